// The plugin editor's routes in the running program: saving into the
// user's plugins folder (and straight into the catalogue), the refusals,
// hostile file names, icon uploads and deleting.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#include "service_process.h"
#include "token_client.h"

namespace vantrel {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const char* kWebForm = R"({"filename": "web.json", "version": 1, "title": "Web", "description": "Files.\nOver HTTP.",
  "availableOn": [{"name": "Osprey", "nodeTypes": ["gpu"]}],
  "applications": [{"name": "http", "command": "python3 -m http.server ${port}", "port": "8642",
                    "params": [{"name": "port", "type": "string"}]}]})";

std::string png_of(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3, 90);
  std::string png;
  stbi_write_png_to_func([](void* out, void* data, int size) {
    static_cast<std::string*>(out)->append(static_cast<char*>(data), size); }, &png, width, height, 3, pixels.data(),
    width * 3);
  return png;
}

class PluginEditorRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<testing::ServiceProcess>(home.path());
    ASSERT_TRUE(testing::wait_until_serving(*service)) << service->output();
  }
  httplib::Client client() { return testing::token_client(*service); }
  httplib::Result save(const std::string& form) {
    return client().Post("/plugins/editor/save-plugin", form, "application/json");
  }
  httplib::Result remove(const std::string& body) {
    return client().Put("/plugins/editor/delete-plugin", body, "application/json");
  }
  httplib::Result upload(const std::string& content, const std::string& field = "image_file") {
    return client().Post("/plugins/editor/upload-and-convert-image",
                         httplib::MultipartFormDataItems{{field, content, "icon.png", "image/png"}});
  }
  Json catalogue() {
    auto res = client().Get("/plugins/data");
    return res ? Json::parse(res->body)["results"] : Json();
  }
  fs::path plugins_dir() const { return home.path() / ".Vantrel" / "plugins"; }

  testing::TempDir home;
  std::unique_ptr<testing::ServiceProcess> service;
};

TEST_F(PluginEditorRoutesTest, SavedPluginIsWrittenOwnerOnlyAndInTheCatalogueAtOnce) {
  auto res = save(kWebForm);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "");
  const fs::path file = plugins_dir() / "web.json";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const Json definition = Json::parse(testing::read_text(file));
  EXPECT_EQ(definition["available-on"], Json::array({"Osprey:gpu"}));
  EXPECT_EQ(definition["description"], Json::array({"Files.", "Over HTTP."}));
  EXPECT_EQ(definition["applications"]["http"]["port"], 8642);
  EXPECT_EQ(catalogue()["web"], definition);  // the launch form sees it without a reload of its own

  res = remove(R"({"filename": "web.json"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(catalogue().contains("web"));
  res = remove(R"({"filename": "web.json"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(Json::parse(res->body), "Could not delete file: filename '" + file.string() + "' does not exist!");
}

TEST_F(PluginEditorRoutesTest, RefusedFormsAnswerTheirErrorsAndWriteNothing) {
  auto res = save(R"({"title": "T", "applications": [{"name": "a", "command": "c", "port": 9000, "params": []},
                                                      {"name": "a", "command": "c", "port": "80", "params": []}]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(Json::parse(res->body), Json::parse(R"([
    {"type": "required", "name": "filename", "description": "No filename provided"},
    {"type": "unique", "name": "name", "description": "Application names must be unique.", "app_index": 1},
    {"type": "Number", "name": "port", "description": "Port must be a whole number between 1024 and 56535", "app_index": 1},
    {"type": "minimum", "name": "port", "description": "port: Expected number greater than or equal to 1024.000000"}])"));
  // A form of another shape: its reason as a JSON string.
  res = save(R"({"filename": "x", "description": ["a"], "applications": []})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(Json::parse(res->body), "'description' must be text with line breaks");
  res = save("{not json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(Json::parse(res->body).is_string());
  EXPECT_FALSE(fs::exists(plugins_dir() / "x.json"));
}

TEST_F(PluginEditorRoutesTest, HostileFileNamesAreRefusedBeforeAnyPathIsBuilt) {
  const fs::path victim = home.path() / "victim.json";
  testing::write_text(victim, "{}");
  const std::string names[] = {"../victim.json", "../../victim", "/tmp/victim.json", "sub/dir.json", ".hidden.json",
                               "-rf.json", "..", "a..json"};
  for (const auto& name : names) {
    Json form = Json::parse(kWebForm);
    form["filename"] = name;
    auto res = save(form.dump());
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 500) << name;
    Json errors = Json::parse(res->body);
    ASSERT_TRUE(errors.is_array()) << name;
    EXPECT_EQ(errors[0]["type"], "filename") << name;
    res = remove(Json{{"filename", name}}.dump());
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 400) << name;
  }
  EXPECT_EQ(testing::read_text(victim), "{}");
  EXPECT_FALSE(fs::exists("/tmp/victim.json"));
  size_t plugin_files = 0;
  for (const auto& entry : fs::directory_iterator(plugins_dir())) plugin_files += entry.path().extension() == ".json";
  EXPECT_EQ(plugin_files, 4u);  // the packaged ones only
}

TEST_F(PluginEditorRoutesTest, IconsAreConvertedAndBadUploadsRefusedWithAReason) {
  auto res = upload(png_of(512, 256));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(Json::parse(res->body)["results"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));

  struct Case {
    std::string content;
    std::string field;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"plain text, not an image", "image_file", 400, "not an image"},
      {png_of(16, 16), "other_field", 400, "no file field 'image_file'"},
      {std::string(3 * 1024 * 1024, 'x'), "image_file", 413, "larger than 2 MiB"},
  };
  for (const auto& c : cases) {
    res = upload(c.content, c.field);
    ASSERT_TRUE(res) << c.says;
    EXPECT_EQ(res->status, c.status) << c.says;
    EXPECT_NE(Json::parse(res->body).get<std::string>().find(c.says), std::string::npos) << res->body;
  }
  // The program still serves on.
  EXPECT_EQ(upload(png_of(8, 8))->status, 200);
}

TEST_F(PluginEditorRoutesTest, PackagedSystemsAreServedToTheForm) {
  auto res = client().Get("/plugins/editor/systems");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const Json packaged = Json::parse(testing::read_text(fs::path(VANTREL_RESOURCES) / "systems.json"));
  EXPECT_EQ(Json::parse(res->body)["results"], packaged);
}

TEST_F(PluginEditorRoutesTest, RoutesNeedTheToken) {
  httplib::Client anonymous("127.0.0.1", 6001);
  EXPECT_EQ(anonymous.Get("/plugins/editor/systems")->status, 403);
  EXPECT_EQ(anonymous.Post("/plugins/editor/save-plugin", kWebForm, "application/json")->status, 403);
  EXPECT_EQ(anonymous.Put("/plugins/editor/delete-plugin", R"({"filename": "jupyter.json"})", "application/json")->status,
            403);
  EXPECT_TRUE(fs::exists(plugins_dir() / "jupyter.json"));
}

}  // namespace
}  // namespace vantrel
