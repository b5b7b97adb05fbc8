// Folders Vantrel trusts: its data tree, which must be the user's alone
// before anything in it is read, and the kit folders whose programs run as
// the user, which no other account may be able to change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "host/data_dir.h"
#include "platform/folder_safety.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using platform::EntryFacts;
using platform::EntryKind;
using platform::EntryOwner;
using testing::mode_of;
using testing::TempDir;

// Another account's uid, for the layouts only root can make.
constexpr uid_t kOther = 65534;

// Changing an owner to another uid takes root, so each call sits behind a geteuid() check:
// needs_root in the table, or a test in the body. lchown acts on the entry itself and would not
// follow a link. A failed ASSERT leaves only this helper; the calling test runs on with the entry
// still ours.
void give_away(const fs::path& path) { ASSERT_EQ(lchown(path.c_str(), kOther, kOther), 0) << path; }

struct TreeCase {
  const char* layout;
  std::function<void(const host::DataPaths&)> make;
  const char* refusal;  // "" when the tree is accepted
  // True for rows that call give_away, which fails for an ordinary user; the loop passes over them
  // unless the tests run as root.
  bool needs_root;
};

// Each row builds its layout in a new home and calls secure_data_tree once. A refused row must
// return the expected text; an accepted one must return nothing and also end with closed folders,
// so 0777, 0775 and 0755 all have to become 0700, not merely be tolerated.
TEST(DataTree, EveryLayoutAnotherAccountCouldSteerIsRefusedAndOurOwnIsClosed) {
  const TreeCase cases[] = {
      {"no data folder yet", [](const host::DataPaths&) {}, "", false},
      {"another account's data folder, open to all, with its settings",
       [](const host::DataPaths& p) {
         testing::write_text(p.USER_FILE, R"({"ssh_dir": "/tmp/theirs/"})");
         // Set after the file is written, because the folder has to exist first. The owner is
         // changed last and only on the top folder, so the refusal must name that folder and not
         // the settings inside it.
         fs::permissions(p.DATA_DIR, fs::perms(0777));
         give_away(p.DATA_DIR);
       },
       "/.Vantrel is owned by another account (uid 65534): move it away and start Vantrel again", true},
      {"another account's sub-folder",
       [](const host::DataPaths& p) {
         fs::create_directories(p.LOG_DIR);
         give_away(p.LOG_DIR);
       },
       "/.Vantrel/logs is owned by another account (uid 65534)", true},
      {"another account's file in a folder of ours",
       [](const host::DataPaths& p) {
         testing::write_text(p.USER_FILE, "{}");
         give_away(p.USER_FILE);
       },
       "/.Vantrel/user/user.json is owned by another account (uid 65534)", true},
      {"the data folder a symbolic link",
       [](const host::DataPaths& p) {
         fs::create_directories(p.HOME / "elsewhere");
         fs::create_directory_symlink(p.HOME / "elsewhere", p.DATA_DIR);
       },
       "/.Vantrel is a symbolic link, and Vantrel keeps its data only in its own folders", false},
      {"a sub-folder a symbolic link",
       [](const host::DataPaths& p) {
         fs::create_directories(p.DATA_DIR);
         // The target exists and is a folder, so a check that followed the link would find nothing
         // missing. The refusal has to come from looking at the link itself.
         fs::create_directory_symlink("/tmp", p.USER_DIR);
       },
       "/.Vantrel/user is a symbolic link", false},
      {"the data folder a file",
       [](const host::DataPaths& p) { testing::write_text(p.DATA_DIR, "x"); },
       "/.Vantrel is not a folder: move it away", false},
      {"ours, open to all (0777)",
       [](const host::DataPaths& p) {
         fs::create_directories(p.USER_DIR);
         fs::permissions(p.DATA_DIR, fs::perms(0777));
       },
       "", false},
      {"ours, group-writable (0775) deep down",
       [](const host::DataPaths& p) {
         // Only the innermost folder gets the loose mode, two levels below PLUGINS_DIR, so the
         // tightening has to walk the whole tree and not just the folders DataPaths names.
         fs::create_directories(p.PLUGINS_DIR / "mine" / "icons");
         fs::permissions(p.PLUGINS_DIR / "mine" / "icons", fs::perms(0775));
       },
       "", false},
      {"ours, readable by others (0755)",
       [](const host::DataPaths& p) {
         fs::create_directories(p.LOG_DIR);
         fs::permissions(p.DATA_DIR, fs::perms(0755));
         fs::permissions(p.LOG_DIR, fs::perms(0755));
       },
       "", false},
  };
  for (const auto& c : cases) {
    if (c.needs_root && geteuid() != 0) continue;
    TempDir home;
    const host::DataPaths paths(home.path());
    c.make(paths);
    const auto problem = host::secure_data_tree(paths);
    // Tests the first character: an empty text means the row expects acceptance.
    if (*c.refusal) {
      ASSERT_TRUE(problem) << c.layout;
      // The refusal text is what follows the home path, so a home of /tmp/h and "/.Vantrel/user is
      // a symbolic link" are searched for as one string. It is a search, not an equality, so a row
      // may give only the start of a longer message.
      EXPECT_NE(problem->find(home.path().string() + c.refusal), std::string::npos) << c.layout << ": " << *problem;
      continue;
    }
    EXPECT_EQ(problem, std::nullopt) << c.layout;
    // Every folder of ours is left to its owner alone; nothing is followed.
    if (fs::exists(paths.DATA_DIR))
      for (const auto& entry : fs::recursive_directory_iterator(paths.DATA_DIR))
        if (entry.is_directory()) EXPECT_EQ(mode_of(entry.path()), 0700u) << c.layout << ": " << entry.path();
    // The recursive iterator yields what is below its starting folder but not that folder, so the
    // top one is checked here. Both checks are conditional because the row without a data folder
    // may leave none behind.
    if (fs::exists(paths.DATA_DIR)) EXPECT_EQ(mode_of(paths.DATA_DIR), 0700u) << c.layout;
  }
}

// The user folder is ours with mode 0777, which would be closed to 0700 in an accepted tree. Root
// could change it here too, so finding 0777 afterwards shows that the refusal came before any
// tightening of that folder.
TEST(DataTree, ARefusedTreeIsLeftAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make another account's folder";
  TempDir home;
  const host::DataPaths paths(home.path());
  fs::create_directories(paths.USER_DIR);
  fs::permissions(paths.USER_DIR, fs::perms(0777));
  give_away(paths.DATA_DIR);
  ASSERT_TRUE(host::secure_data_tree(paths));
  EXPECT_EQ(mode_of(paths.USER_DIR), 0777u);
}

// The system as a table: every path not named is a folder of the
// administrator's that only it can change.
class TableSafety : public platform::FolderSafety {
 public:
  explicit TableSafety(std::map<std::string, EntryFacts> entries) : entries_(std::move(entries)) {}
  EntryFacts inspect(const fs::path& path) const override {
    // The key is the exact path text, so an entry for "/opt/kit" would not answer for "/opt/kit/".
    // A row therefore lists just the folders that differ from the default below.
    auto found = entries_.find(path.string());
    if (found != entries_.end()) return found->second;
    return folder(EntryOwner::Administrator, "0755");
  }
  // Gives back a problem text whatever the path, since a table has no modes to change.
  std::optional<std::string> make_owner_only(const fs::path&) const override { return "not here"; }

  // The access text is only shown in messages and is not parsed: a caller that passes "0775" must
  // also pass others_write as true, and "1777" needs sticky as well, or the facts contradict each
  // other.
  static EntryFacts folder(EntryOwner owner, const std::string& access, bool others_write = false,
                           bool sticky = false) {
    EntryFacts facts;
    facts.kind = EntryKind::Folder;
    facts.owner = owner;
    facts.owner_name = owner == EntryOwner::Other ? "uid 1001" : "uid 0";
    facts.access = access;
    facts.others_can_write = others_write;
    facts.guards_entries = sticky;
    return facts;
  }

 private:
  std::map<std::string, EntryFacts> entries_;
};

// A sticky folder is judged by its place in the path. /tmp with mode 1777 is accepted above
// /tmp/kit, but refused when it is the program folder itself. A folder higher up counts as much as
// the last one: /opt owned by another account spoils /opt/kit, although the table gives /opt/kit
// to the administrator.
TEST(ProgramFolder, OnlyAFolderNoOtherAccountCanChangeOnTheWayDown) {
  using F = TableSafety;
  const EntryFacts mine = F::folder(EntryOwner::Me, "0755");
  // Left with its default values, which the row using it expects to be reported as "does not
  // exist".
  EntryFacts missing;
  // Copied from a folder that passes, so the kind is the one thing that can cause the refusal.
  EntryFacts file = mine;
  file.kind = EntryKind::File;
  struct Case {
    const char* folder;
    std::map<std::string, EntryFacts> entries;
    const char* problem;  // "" when accepted
  };
  const Case cases[] = {
      {"/opt/kit/", {}, ""},  // the administrator's all the way
      {"/home/ada/kit", {{"/home/ada", mine}, {"/home/ada/kit", mine}}, ""},
      {"/tmp/kit", {{"/tmp", F::folder(EntryOwner::Administrator, "1777", true, true)}, {"/tmp/kit", mine}}, ""},
      {"/tmp", {{"/tmp", F::folder(EntryOwner::Administrator, "1777", true, true)}},
       "/tmp can be changed by other accounts (mode 1777)"},
      {"/opt/kit", {{"/opt/kit", F::folder(EntryOwner::Other, "0755")}},
       "/opt/kit belongs to another account (uid 1001)"},
      {"/opt/kit", {{"/opt", F::folder(EntryOwner::Other, "0755")}}, "/opt belongs to another account (uid 1001)"},
      {"/opt/kit", {{"/opt/kit", F::folder(EntryOwner::Me, "0775", true)}},
       "/opt/kit can be changed by other accounts (mode 0775)"},
      {"/opt/kit", {{"/opt", F::folder(EntryOwner::Administrator, "0777", true)}},
       "/opt can be changed by other accounts (mode 0777)"},
      {"/opt/kit", {{"/opt/kit", missing}}, "/opt/kit does not exist"},
      {"/opt/kit", {{"/opt/kit", file}}, "/opt/kit is not a folder"},
      {"kit/bin", {}, "kit/bin is not a full path"},
      {"", {}, " is not a full path"},
  };
  for (const auto& c : cases) {
    const auto problem = platform::program_folder_problem(c.folder, TableSafety(c.entries));
    // Compares the whole message, unlike the search in the DataTree test, and fails as well when
    // no problem is returned.
    if (*c.problem) EXPECT_EQ(problem, c.problem) << c.folder;
    else EXPECT_EQ(problem, std::nullopt) << c.folder << ": " << problem.value_or("");
  }
}

// The same rules on this system's folders, links followed to where they lead.
TEST(ProgramFolder, TheSystemsOwnAnswers) {
  TempDir dir;  // /tmp/vantrel-test-XXXXXX: ours, 0700, in the sticky /tmp
  const fs::path& d = dir.path();
  // The mode is set in a second step because the umask limits what create_directories can give.
  // Parents that already exist keep their mode, so "sticky" and "open" must be made before
  // "sticky/kit" and "open/kit".
  auto folder = [&](const std::string& name, unsigned mode) {
    fs::create_directories(d / name);
    fs::permissions(d / name, fs::perms(mode));
    return d / name;
  };
  EXPECT_EQ(platform::program_folder_problem(folder("kit", 0755)), std::nullopt);
  EXPECT_EQ(platform::program_folder_problem(folder("open", 0777)),
            (d / "open").string() + " can be changed by other accounts (mode 0777)");
  EXPECT_EQ(platform::program_folder_problem(folder("group", 0775)),
            (d / "group").string() + " can be changed by other accounts (mode 0775)");
  EXPECT_EQ(platform::program_folder_problem(folder("sticky", 01777)),
            (d / "sticky").string() + " can be changed by other accounts (mode 1777)");
  // The sticky bit stops other accounts from renaming or removing our kit folder, though they may
  // add entries beside it; that is why the parent passes here but fails as the program folder.
  EXPECT_EQ(platform::program_folder_problem(folder("sticky/kit", 0755)), std::nullopt);
  // The kit folder is 0755, but anyone who can write to "open" could rename it and put another in
  // its place.
  EXPECT_EQ(platform::program_folder_problem(folder("open/kit", 0755)),
            (d / "open").string() + " can be changed by other accounts (mode 0777)");
  // A link of ours is fine where it leads is; ".." after it is where it leads.
  fs::create_directory_symlink(d / "open" / "kit", d / "to-open-kit");
  fs::create_directory_symlink(d / "kit", d / "to-kit");
  EXPECT_EQ(platform::program_folder_problem(d / "to-kit"), std::nullopt);
  // The message names the real folder "open", not the link through which it was reached.
  EXPECT_EQ(platform::program_folder_problem(d / "to-open-kit"),
            (d / "open").string() + " can be changed by other accounts (mode 0777)");
  // Shortening the text first would turn to-open-kit/../kit into d/kit, which is accepted. The
  // system follows the link to open/kit, so ".." is "open", and its 0777 must be reported.
  EXPECT_EQ(platform::program_folder_problem(d / "to-open-kit" / ".." / "kit"),
            (d / "to-open-kit" / "..").string() + " can be changed by other accounts (mode 0777)");
  if (geteuid() == 0) {
    // Mode 0755 gives no reason to refuse, so the owner alone decides.
    give_away(folder("theirs", 0755));
    EXPECT_EQ(platform::program_folder_problem(d / "theirs"),
              (d / "theirs").string() + " belongs to another account (uid 65534)");
  }
}

}  // namespace
}  // namespace vantrel
