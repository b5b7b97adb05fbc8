// The user's plugin files as the catalogue reads them from disk: a packaged
// group's file (its version compared with the packaged one), a group of the
// user's own, or the single file of old releases upgraded into one file per
// group. Properties: a bad file is skipped or refused with the documented
// errors, never more; nothing is written outside the plugins folder; every
// group read has its applications and an icon path the page can load.
//
// Input: a first byte (the case: 0 packaged group, 1 own group, 2 old
// single file), then the file's bytes.
#include <fstream>

#include "fuzz_support.h"
#include "logs/logger.h"
#include "plugins/plugin_catalogue.h"
#include "plugins/plugin_files.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

const char* kPackaged = R"({"version": 2, "title": "Jupyter", "applications": {"jupyter": {"port": 8888}}})";

fs::path make_root() {
  const fs::path root = fs::temp_directory_path() / ("vantrel-fuzz-plugins-" + std::to_string(getpid()));
  fs::create_directories(root / "packaged");
  fs::create_directories(root / "icons");
  std::ofstream(root / "packaged" / "jupyter.json") << kPackaged;
  std::ofstream(root / "packaged" / "README") << "The packaged plugins.\n";
  std::ofstream(root / "icons" / "jupyter.png") << "png";
  return root;
}

bool icon_path_loads(const std::string& path, const plugins::PluginFolders& folders) {
  if (path == plugins::kDefaultIcon || path.rfind("data:image", 0) == 0) return true;
  if (path.rfind("assets/", 0) != 0) return false;
  const std::string name = path.substr(7);
  return !name.empty() && name.find('/') == std::string::npos && name != ".." && fs::is_regular_file(folders.icons_dir / name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path root = make_root();
  static logs::Logger log("plugins", logs::Level::Critical, nullptr);
  static const plugins::PluginFolders folders{root / "plugins", root / "packaged", root / "icons"};
  static const std::vector<std::string> packaged = plugins::list_packaged_plugin_files(folders.packaged_plugins_dir);
  if (size == 0) return 0;
  const int which = data[0] % 3;
  fs::remove_all(folders.plugins_dir);
  fs::create_directories(folders.plugins_dir);
  const char* names[] = {"jupyter.json", "mine.json", "plugins.json"};
  std::ofstream(folders.plugins_dir / names[which], std::ios::binary) << fuzz::as_text(data + 1, size - 1);

  plugins::PluginCatalogueData catalogue;
  try {
    if (which == 2)
      plugins::upgrade_from_legacy_plugin_files(folders.plugins_dir, folders.plugins_dir / names[2],
                                                folders.packaged_plugins_dir, packaged, log);
    catalogue = plugins::get_plugin_and_icon_data(folders, packaged, which == 0, log).data;
  } catch (const plugins::PluginInstallError&) {
  }

  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name != "plugins" && name != "packaged" && name != "icons") fuzz::property_broken("a file outside the plugins folder");
  }
  for (const auto& [group, definition] : catalogue.PLUGINS_DATA.items()) {
    if (!definition.is_object() || !definition["applications"].is_object())
      fuzz::property_broken("a group without its applications");
    if (!catalogue.PLUGIN_ICONS.contains(group) || !icon_path_loads(catalogue.PLUGIN_ICONS[group], folders))
      fuzz::property_broken("a group icon the page cannot load");
  }
  for (const auto& [app, icon] : catalogue.APP_ICONS.items())
    if (!icon.is_string() || !icon_path_loads(icon.get<std::string>(), folders))
      fuzz::property_broken("an application icon the page cannot load");
  return 0;
}
