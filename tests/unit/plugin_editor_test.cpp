// Saving and deleting plugin files, the schema's errors, and icons.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>

#include "logs/logger.h"
#include "plugins/editor/icon_image.h"
#include "plugins/editor/plugin_editor.h"
#include "plugins/editor/plugin_file_name.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using plugins::Json;

// The schema comes from the project's own resources directory, so a change to it there can change
// the results of these tests.
const fs::path kResources = fs::path(VANTREL_TEST_FIXTURES) / ".." / ".." / "resources";

// Runs the editor against a temporary directory of its own for each test, so files() shows exactly
// what the test's saves and deletions left there.
class PluginEditorTest : public ::testing::Test {
 protected:
  // Each call makes a new editor, so nothing but the files in the directory carries over from one
  // save to the next.
  plugins::SaveOutcome save(const std::string& form_text) {
    plugins::PluginEditor editor(dir_.path(), schema_, log_);
    return editor.format_and_save(Json::parse(form_text), {node_types_, groups_});
  }
  // Directory iteration has no fixed order. The tests expect one name or none, and a test with
  // more files would have to sort them first.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    return names;
  }

  testing::TempDir dir_;
  logs::Logger log_{"plugins", logs::Level::Debug, nullptr};
  plugins::PluginSchema schema_{plugins::plugin_schema_file(kResources)};
  plugins::NodeTypeMap node_types_;
  Json groups_ = Json::object();
};

TEST_F(PluginEditorTest, SavesAValidFormOwnerOnlyWithOneBlankIndent) {
  ::umask(0);
  // With the umask cleared, the mode checked below is the one the editor sets itself. The umask is
  // set again before the first ASSERT, which could leave the test early.
  auto outcome = save(R"({"filename": "web.json", "version": 1, "title": "Web",
      "applications": [{"name": "http", "command": "python3 -m http.server ${port}", "port": "8642", "params": []}]})");
  ::umask(022);
  ASSERT_TRUE(outcome.saved) << outcome.failure;
  EXPECT_EQ(outcome.file, dir_.path() / "web.json");
  struct stat info {};
  ASSERT_EQ(::stat(outcome.file.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const Json saved = Json::parse(R"({"version": 1, "title": "Web", "applications": {"http": {
      "command": "python3 -m http.server ${port}", "port": 8642, "params": {}}}})");
  // This compares the text byte for byte, so it covers the indent and the key order as well as the
  // values. The port typed as "8642" is saved as a number, and the list of parameters as an
  // object.
  EXPECT_EQ(testing::read_text(outcome.file), saved.dump(1));
  // Saving again overwrites in place; no temporary file is left behind.
  EXPECT_TRUE(save(R"({"filename": "web", "applications": []})").saved);
  // "web" and "web.json" lead to the same file.
  EXPECT_EQ(files(), std::vector<std::string>{"web.json"});
  // The title and version of the first save are gone, so a save replaces the file's content and
  // does not merge with it.
  EXPECT_EQ(Json::parse(testing::read_text(outcome.file)), Json::parse(R"({"applications": {}})"));
}

TEST_F(PluginEditorTest, SchemaErrorIsNamedAfterTheFailingKeyAndNothingIsWritten) {
  struct Case {
    const char* app;
    const char* type;
    const char* name;
  };
  // A wrong type is named after the key that holds it. A missing key has no value to point at, so
  // the error takes the name of the application that lacks it. The last row has neither a port nor
  // a socket.
  const Case cases[] = {
      {R"({"name": "a", "command": "c", "port": 2000, "ssl": "yes", "params": []})", "type", "ssl"},
      {R"({"name": "a", "command": "c", "port": 2000, "params": [{"name": "p", "arg": 5}]})", "type", "arg"},
      {R"({"name": "a", "port": 2000, "params": []})", "required", "a"},
      {R"({"name": "a", "command": "c", "params": []})", "required", "a"},
  };
  for (const auto& c : cases) {
    auto outcome = save(std::string(R"({"filename": "x", "title": "T", "applications": [)") + c.app + "]}");
    EXPECT_FALSE(outcome.saved) << c.app;
    ASSERT_EQ(outcome.errors.size(), 1u) << c.app;
    EXPECT_EQ(outcome.errors[0].type, c.type) << c.app;
    EXPECT_EQ(outcome.errors[0].name, c.name) << c.app;
    EXPECT_TRUE(outcome.errors[0].description.starts_with(std::string(c.name) + ": ")) << outcome.errors[0].description;
    // The message begins with the form's title, "T".
    EXPECT_EQ(outcome.failure, "T : This plugin's form has errors and cannot be saved. See 'errors' attribute for details.");
  }
  // A top-level fault has an empty path: the quoted property names it.
  auto violation = plugins::SchemaViolation{"required", {}, "Missing required property 'applications'."};
  // With no path to take a name from, the name is cut out of the quotes in the description.
  EXPECT_EQ(plugins::schema_error(violation, log_).name, "applications");
  EXPECT_TRUE(files().empty());
}

TEST_F(PluginEditorTest, FormErrorsAndOneSchemaErrorAreAnsweredTogether) {
  // This form has four faults: no filename, the name "a" used twice, port 80 below the allowed
  // range, and a version that is text.
  auto outcome = save(R"({"title": "T", "version": "one", "applications": [{"name": "a", "command": "c", "port": 80,
                          "params": []}, {"name": "a", "command": "c", "port": 9000, "params": []}]})");
  ASSERT_EQ(outcome.errors.size(), 4u);
  EXPECT_EQ(outcome.errors[0].name, "filename");
  EXPECT_EQ(outcome.errors[1].type, "unique");
  // Port 80 is still reported although its application is then replaced by the later one of the
  // same name, because the form is checked as it was sent.
  EXPECT_EQ(outcome.errors[2].type, "Number");
  // The repeated name keeps the later application (port 9000): the one
  // schema complaint left is the version's.
  EXPECT_EQ(outcome.errors[3].name, "version");
  EXPECT_EQ(outcome.errors[3].type, "type");
  EXPECT_TRUE(files().empty());
}

TEST_F(PluginEditorTest, DeletesOnlyPlainNamesOfExistingFiles) {
  testing::write_text(dir_.path() / "mine.json", "{}");
  testing::write_text(dir_.path().parent_path() / (dir_.path().filename().string() + "-outside.json"), "{}");
  // The last name would resolve to the existing mine.json, yet it is refused: the rule judges the
  // name as written. That mine.json can still be deleted below shows that none of these calls
  // removed it.
  for (const char* name : {"../outside.json", "/etc/hostname", ".hidden", "-x.json", "..", "a/../mine.json"})
    EXPECT_EQ(plugins::delete_plugin_file(dir_.path(), name, log_), plugins::kPlainFileNameRule) << name;
  // A plain name passes the rule, so a missing file gets its own message with the full path.
  EXPECT_EQ(plugins::delete_plugin_file(dir_.path(), "other.json", log_),
            "Could not delete file: filename '" + (dir_.path() / "other.json").string() + "' does not exist!");
  // No value means that the file was deleted; a value is the reason why not.
  EXPECT_EQ(plugins::delete_plugin_file(dir_.path(), "mine.json", log_), std::nullopt);
  EXPECT_TRUE(files().empty());
  // This file lies beside the temporary directory and not in it, so it is removed separately.
  fs::remove(dir_.path().parent_path() / (dir_.path().filename().string() + "-outside.json"));
}

std::string png_of(int width, int height) {
  // Three bytes per pixel, all 200, give an even grey RGB picture. The cast comes first so that
  // the product is computed in size_t and not in int.
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3, 200);
  std::string png;
  // stb hands over the encoded bytes through a plain function pointer, so the lambda captures
  // nothing and gets the string through the context argument.
  stbi_write_png_to_func([](void* out, void* data, int size) { static_cast<std::string*>(out)->append(
                             static_cast<char*>(data), size); },
                         &png, width, height, 3, pixels.data(), width * 3);
  return png;
}

// Width and height of the PNG inside a data URI, read back by the decoder.
std::pair<int, int> size_of_data_uri(const std::string& uri) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(uri.starts_with(prefix));
  std::string base64 = uri.substr(prefix.size());
  // Decoding turns four characters into three bytes, so a buffer as long as the base64 text is
  // large enough.
  std::string bytes(base64.size(), '\0');
  // EVP_DecodeBlock counts padding as data, so the length may include up to two zero bytes at the
  // end. They do no harm here, since just the picture's header is read.
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                               reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  int width = 0, height = 0, channels = 0;
  EXPECT_TRUE(stbi_info_from_memory(reinterpret_cast<unsigned char*>(bytes.data()), length, &width, &height, &channels));
  return {width, height};
}

TEST(IconImageTest, ShrinksIntoTheIconSquareKeepingTheShapeAndNeverEnlarges) {
  struct Case {
    int width, height, icon_width, icon_height;
  };
  // The longer side is brought down to 128 and the other follows: 512x256 is divided by 4 to
  // 128x64, and 100x400 is scaled by 0.32 to 32x128. For 1000x1 the height would come to 0.128, so
  // it is held at 1.
  const Case cases[] = {{512, 256, 128, 64}, {100, 400, 32, 128}, {64, 32, 64, 32}, {128, 128, 128, 128},
                        {1000, 1, 128, 1}};
  for (const auto& c : cases) {
    auto icon = plugins::convert_image(png_of(c.width, c.height));
    ASSERT_TRUE(icon.ok()) << icon.error;
    EXPECT_EQ(size_of_data_uri(icon.data_uri), std::make_pair(c.icon_width, c.icon_height)) << c.width << "x" << c.height;
  }
}

// A tiny file can claim a huge picture: a 24-bit BMP header of 2,228,226 x 2
// pixels (found by fuzzing; shrinking it took seconds) is refused unread.
TEST(IconImageTest, RefusesAPictureWithAnEndlessSide) {
  static const char kBmp[] =
      "BMF\0\0\0\x90\0\0\0\x36\0\0\0\x28\0\0\0\x02\0\x22\0\x02\0\0\0\x01\0\x18\0\0\0\0\0\0\0\0\x36\0\0\0\0"
      "\x61\x10\0\0\x45\0\0\x02\0\0\0\x01\0\x6d\0\0\0\0\0\0\0\x18\0\0\0\0\0\x10\0\xff\0\xff\0\0\0\0\0\xff\0"
      "UUUUUUUUUUUUUUUUUUUUUUEUUUUUUU\xff\0\0\0";
  // The data contains zero bytes, so the length is given explicitly, less the terminating zero
  // that the literal adds.
  auto icon = plugins::convert_image(std::string_view(kBmp, sizeof kBmp - 1));
  // At 2,228,226 x 2 the picture has 4,456,452 pixels, well below the 16 Mi limit on pixels, so it
  // takes a separate limit on the sides to refuse it.
  EXPECT_EQ(icon.error, "the image is too large to make an icon of");
}

// The header of a PNG claiming `width` x `height` RGBA pixels, no pixels.
std::string png_header(uint32_t width, uint32_t height) {
  // The length of 16 is needed because the literal holds zero bytes, at which a plain conversion
  // from a C string would stop.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // PNG stores numbers with the high byte first: 5000 is 0x1388 and is written as 00 00 13 88.
  for (uint32_t value : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xff);
  bytes += std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');  // 8-bit RGBA; CRC unchecked
  return bytes;
}

// A picture is refused from its header when decoding it would take more
// than 64 MiB (16 Mi pixels), whatever the file's own size; a picture of
// that size is decoded (and here fails for want of pixels, not for size).
TEST(IconImageTest, RefusesAPictureOfTooManyPixelsBeforeDecoding) {
  EXPECT_EQ(plugins::convert_image(png_header(5000, 5000)).error, "the image is too large to make an icon of");
  // 16384 x 1024 is exactly 16 Mi pixels, so this picture is one row over the limit. The next one,
  // 4096 x 4096, is exactly at the limit and gets as far as decoding.
  EXPECT_EQ(plugins::convert_image(png_header(16384, 1025)).error, "the image is too large to make an icon of");
  EXPECT_TRUE(plugins::convert_image(png_header(4096, 4096)).error.starts_with("the image cannot be decoded"))
      << plugins::convert_image(png_header(4096, 4096)).error;
}

TEST(IconImageTest, RefusesWhatIsNotAnImageWithAReason) {
  const std::string png = png_of(40, 40);
  // The inputs are no bytes at all, plain text, a real PNG cut in half, and a PNG signature with
  // nothing after it.
  for (const std::string& bytes : {std::string(), std::string("just some text"), png.substr(0, png.size() / 2),
                                   std::string("\x89PNG\r\n\x1a\n", 8)}) {
    auto icon = plugins::convert_image(bytes);
    EXPECT_FALSE(icon.ok());
    EXPECT_FALSE(icon.error.empty());
    // A refused picture leaves no partial URI behind, so a caller finds either a reason or an
    // icon.
    EXPECT_TRUE(icon.data_uri.empty());
  }
}

}  // namespace
}  // namespace vantrel
