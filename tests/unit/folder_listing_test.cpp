// Folder listings for the file manager's panes: the remote listing command
// run by a real /bin/sh over a folder of hostile names, the parser on a
// listing captured from the sandbox (a login banner before it, cut midway,
// more names than the limit), the exact command the channel sends, and the
// workstation's own folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "filemanager/folder_listing.h"
#include "filemanager/local_folder_listing.h"
#include "filemanager/remote_folder_listing.h"
#include "filemanager/remote_listing_output.h"
#include "platform/process.h"
#include "platform/shell_words.h"
#include "scheduler_rig.h"
#include "test_support.h"

namespace vantrel::filemanager {
namespace {

namespace fs = std::filesystem;

// Every character a shell would act on, a leading "-", non-ASCII, a line
// break, a name that is our own record tag, and bytes that are no UTF-8.
const std::vector<std::string> kHostileNames = {
    "-x it's \"q\" $ $(touch c) `touch c`; \xc3\xa9\nz.txt",
    " lead and trail ",
    "end",
    "entry",
    "ends with a break\n",
    "\xff\xfe not utf-8",
    "Vantrel-list-token",
};

std::string read_fixture(const std::string& name) {
  std::ifstream in(fs::path(VANTREL_TEST_FIXTURES) / "listing" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A folder of hostile names, a subfolder, links to it and to nothing, and
// a file of five bytes.
fs::path make_hostile_folder(const fs::path& root) {
  const fs::path folder = root / "d";
  fs::create_directories(folder / "sub dir");
  for (const auto& name : kHostileNames) testing::write_text(folder / name, "");
  testing::write_text(folder / "five", "12345");
  fs::create_directory_symlink("sub dir", folder / "to sub");
  fs::create_symlink("nowhere", folder / "dangling");
  return folder;
}

std::map<std::string, FolderEntry> by_name(const FolderListing& listing) {
  std::map<std::string, FolderEntry> entries;
  for (const auto& entry : listing.entries) entries[entry.name] = entry;
  return entries;
}

void expect_hostile_folder(const FolderListing& listing, const fs::path& folder) {
  ASSERT_EQ(listing.problem, ListingProblem::None) << listing.message;
  EXPECT_EQ(listing.path, fs::canonical(folder).string());
  EXPECT_FALSE(listing.truncated);
  auto entries = by_name(listing);
  ASSERT_EQ(entries.size(), kHostileNames.size() + 4);
  for (const auto& name : kHostileNames) {
    ASSERT_TRUE(entries.contains(name)) << name;
    EXPECT_EQ(entries[name].kind, "file") << name;
    EXPECT_EQ(entries[name].size, 0u) << name;
  }
  EXPECT_EQ(entries["five"].size, 5u);
  EXPECT_GT(entries["five"].mtime.value_or(0), 1'600'000'000);
  EXPECT_EQ(entries["sub dir"].kind, "folder");
  EXPECT_EQ(entries["sub dir"].size, std::nullopt);
  EXPECT_EQ((std::pair{entries["to sub"].kind, entries["to sub"].target_kind}), (std::pair<std::string, std::string>{"link", "folder"}));
  EXPECT_EQ(entries["to sub"].target, "sub dir");
  EXPECT_EQ((std::pair{entries["dangling"].kind, entries["dangling"].target_kind}), (std::pair<std::string, std::string>{"link", "missing"}));
  // Folders and links to folders first.
  EXPECT_EQ(listing.entries[0].name, "sub dir");
  EXPECT_EQ(listing.entries[1].name, "to sub");
}

// The remote command as the login shell receives it, run by a real shell
// with `home` as HOME.
platform::ProcessResult run_listing(const std::string& path, const fs::path& home, size_t limit = kListingLimit,
                                    const std::string& path_variable = "/usr/bin:/bin") {
  auto words = platform::split_shell_words(remote_listing_command(path, limit));
  EXPECT_TRUE(words && words->size() == 1);
  platform::ProcessOptions options;
  options.env = std::map<std::string, std::string>{{"HOME", home.string()}, {"PATH", path_variable},
                                                    {"WORK", (home / "d").string()}};
  options.time_limit_s = 10;
  return platform::run_process({"/bin/sh", "-c", "echo a banner; " + words->front()}, options);
}

TEST(RemoteListingTest, AShellListsHostileNamesExactlyWhereverThePathPoints) {
  testing::TempDir root;
  const fs::path folder = make_hostile_folder(root.path());
  for (const std::string path : {folder.string(), std::string("~/d"), std::string("$WORK"), folder.string() + "/"}) {
    SCOPED_TRACE(path);
    auto run = run_listing(path, root.path());
    ASSERT_EQ(run.rc, 0) << run.err;
    expect_hostile_folder(parse_remote_listing(run.out, path), folder);
  }
  // Through a link the answer is the folder itself.
  auto linked = parse_remote_listing(run_listing("~/d/to sub", root.path()).out, "~/d/to sub");
  EXPECT_EQ(linked.path, fs::canonical(folder / "sub dir").string());
  EXPECT_TRUE(linked.entries.empty());
  EXPECT_EQ(parse_remote_listing(run_listing("", root.path()).out, "").path, fs::canonical(root.path()).string());
}

TEST(RemoteListingTest, MissingAndNonFolderPathsAreToldApart) {
  testing::TempDir root;
  const fs::path folder = make_hostile_folder(root.path());
  const std::pair<std::string, ListingProblem> cases[] = {
      {(folder / "no such").string(), ListingProblem::Missing},
      {(folder / "dangling").string(), ListingProblem::Missing},
      {(folder / "five").string(), ListingProblem::NotAFolder},
      {"$UNSET_VARIABLE/x", ListingProblem::Missing},
  };
  for (const auto& [path, expected] : cases) {
    auto run = run_listing(path, root.path());
    EXPECT_EQ(parse_remote_listing(run.out, path).problem, expected) << path << run.out;
  }
}

// One name more than the limit is sent, so that a cut listing says so and
// a full one at the limit does not.
TEST(RemoteListingTest, ALargeFolderIsCutAtTheLimitAndSaysSo) {
  testing::TempDir root;
  fs::create_directory(root.path() / "d");
  for (int i = 0; i < 3; ++i) testing::write_text(root.path() / "d" / std::to_string(i), "");
  auto at_limit = parse_remote_listing(run_listing("~/d", root.path(), 3).out, "~/d", 3);
  EXPECT_EQ(at_limit.entries.size(), 3u);
  EXPECT_FALSE(at_limit.truncated);
  testing::write_text(root.path() / "d" / "3", "");
  testing::write_text(root.path() / "d" / "4", "");
  auto over = parse_remote_listing(run_listing("~/d", root.path(), 3).out, "~/d", 3);
  EXPECT_EQ(over.entries.size(), 3u);
  EXPECT_TRUE(over.truncated);
  EXPECT_EQ(over.problem, ListingProblem::None);
  // An older head that knows no -z: every name passes, the reader cuts.
  fs::create_directory(root.path() / "old");
  testing::write_text(root.path() / "old" / "head", "#!/bin/sh\necho \"head: invalid option -- 'z'\" >&2\nexit 1\n");
  fs::permissions(root.path() / "old" / "head", fs::perms::owner_all);
  auto old = run_listing("~/d", root.path(), 3, (root.path() / "old").string() + ":/usr/bin:/bin");
  EXPECT_NE(old.out.find("entry"), std::string::npos);
  auto cut_here = parse_remote_listing(old.out, "~/d", 3);
  EXPECT_EQ(cut_here.entries.size(), 3u);
  EXPECT_TRUE(cut_here.truncated);
}

// Output captured from a sandbox login host (a folder with the hostile
// names of the copy tests) read whole, and broken in the ways a lost
// connection or a strange shell would break it.
TEST(RemoteListingTest, TheParserReadsACapturedListingAndRefusesBrokenOnes) {
  const std::string captured = read_fixture("sandbox_hostile.bin");
  ASSERT_FALSE(captured.empty());
  auto listing = parse_remote_listing("Welcome to the site\n" + captured, "~/x");
  ASSERT_EQ(listing.problem, ListingProblem::None) << listing.message;
  EXPECT_TRUE(listing.path.starts_with("/"));
  auto entries = by_name(listing);
  EXPECT_TRUE(entries.contains("-x it's \"q\" $ $(touch c) `touch c`; \xc3\xa9\nz.txt"));
  EXPECT_EQ(entries["a folder"].kind, "folder");

  const std::string token = std::string(kListingToken) + '\0';
  const std::pair<std::string, ListingProblem> cases[] = {
      {captured.substr(0, captured.size() - 2), ListingProblem::Unreachable},  // cut before its end
      {captured.substr(0, captured.size() / 2), ListingProblem::Unreachable},
      {"bash: /bin/sh: No such file or directory", ListingProblem::Unreachable},
      {token + "ok" + '\0' + "relative" + '\0' + "end" + '\0', ListingProblem::Unreachable},
      {token + "ok" + '\0' + "/f" + '\0' + "entry" + '\0' + "f" + '\0' + "f" + '\0' + "1" + '\0' + "1" + '\0' + '\0' +
           "a/b" + '\0' + "end" + '\0',
       ListingProblem::Unreachable},
      {token + "weird" + '\0', ListingProblem::Unreachable},
      {token + "denied" + '\0', ListingProblem::Denied},
      {token + "ok" + '\0' + "/" + '\0' + "end" + '\0', ListingProblem::None},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_remote_listing(text, "~/x").problem, expected) << text;
}

// The channel sends one command to the active login host, the path one
// word expanded there; a lost connection is a problem of the system, and
// moves on to the next login host.
TEST(RemoteListingTest, TheChannelSendsOneCommandAndReportsALostConnection) {
  testing::SchedulerRig rig;
  auto heron = rig.launcher({{"name", "Heron"}, {"auth_type", "KAVROKerberos"}, {"dns", {"login1.heron", "login2.heron"}},
                             {"scheduler", "Slurm"}});
  rig.runner.answer(0, read_fixture("sandbox_hostile.bin"));
  auto listed = list_remote_folder(*heron, "~/a b/$(x)");
  EXPECT_EQ(listed.problem, ListingProblem::None) << listed.message;
  ASSERT_EQ(rig.runner.requests.size(), 1u);
  EXPECT_EQ(rig.runner.destination(0), "ana@login1.heron");
  const std::string script = rig.runner.posix_script(0);
  EXPECT_TRUE(script.starts_with("/bin/sh -c 'CDPATH=; d=$1; ")) << script;
  EXPECT_TRUE(script.ends_with("' vantrel-list \"${HOME}/a b/\\$(x)\" 35007")) << script;

  rig.runner.answer(255, "", "ssh: connect to host login1.heron port 22: Connection refused");
  auto lost = list_remote_folder(*heron, "/data");
  EXPECT_EQ(lost.problem, ListingProblem::Unreachable);
  EXPECT_NE(lost.message.find("Connection refused"), std::string::npos) << lost.message;
  ASSERT_EQ(rig.runner.requests.size(), 3u);
  EXPECT_EQ(rig.runner.destination(2), "ana@login2.heron");
}

TEST(RemoteListingTest, OnlyPathsASystemCanNameAreListed) {
  for (const char* path : {"", "~", "~/x", "/", "/a b", "$WORKDIR", "${PROJECTS_HOME}/x"})
    EXPECT_TRUE(is_listable_remote_path(path)) << path;
  for (const std::string& path : std::vector<std::string>{"rel", "./x", "~user/x", "-rf", "$", "$1", std::string("/a\0b", 4)})
    EXPECT_FALSE(is_listable_remote_path(path)) << path;
}

TEST(LocalListingTest, TheWorkstationListsHostileNamesLinksAndProblems) {
  testing::TempDir root;
  const fs::path folder = make_hostile_folder(root.path());
  expect_hostile_folder(list_local_folder(folder.string(), root.path()), folder);
  expect_hostile_folder(list_local_folder("~/d", root.path()), folder);
  EXPECT_EQ(list_local_folder("~", root.path()).path, fs::canonical(root.path()).string());
  EXPECT_EQ(list_local_folder("", root.path()).path, fs::canonical(root.path()).string());
  EXPECT_EQ(list_local_folder((folder / "to sub").string(), root.path()).path, fs::canonical(folder / "sub dir").string());
  const std::pair<std::string, ListingProblem> cases[] = {
      {"d", ListingProblem::BadPath},
      {"$HOME/d", ListingProblem::BadPath},
      {(folder / "missing").string(), ListingProblem::Missing},
      {(folder / "dangling").string(), ListingProblem::Missing},
      {(folder / "five").string(), ListingProblem::NotAFolder},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(list_local_folder(path, root.path()).problem, expected) << path;
  if (::geteuid() != 0) {  // root reads every folder
    fs::create_directory(root.path() / "closed");
    fs::permissions(root.path() / "closed", fs::perms::none);
    EXPECT_EQ(list_local_folder((root.path() / "closed").string(), root.path()).problem, ListingProblem::Denied);
    fs::permissions(root.path() / "closed", fs::perms::owner_all);
  }
}

TEST(FolderListingTest, TheAnswerSortsNamesGivesTheParentAndMarksNamesABrowserCannotHold) {
  FolderListing listing;
  listing.path = "/a/b";
  for (const auto& [name, kind] : std::vector<std::pair<std::string, std::string>>{
           {"b", "file"}, {"B", "file"}, {"a", "file"}, {"z", "folder"}, {"\xff", "file"}, {"Y", "folder"}})
    listing.entries.push_back({.name = name, .kind = kind});
  sort_and_cap(listing);
  Json json = listing_json("Heron", listing);
  std::vector<std::string> names;
  for (const auto& entry : json["entries"]) names.push_back(entry["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Y", "z", "a", "B", "b", "\xff"}));
  EXPECT_EQ(json["entries"][5]["exact_name"], false);
  EXPECT_FALSE(json["entries"][0].contains("exact_name"));
  EXPECT_EQ(json["parent"], "/a");
  // The bytes a browser cannot hold are shown as replacement characters.
  EXPECT_NE(json.dump(-1, ' ', false, Json::error_handler_t::replace).find("\"\xef\xbf\xbd\""), std::string::npos);

  const std::pair<const char*, const char*> parents[] = {{"/a/b", "/a"}, {"/a", "/"}, {"/a b/c\n", "/a b"}};
  for (const auto& [path, parent] : parents) EXPECT_EQ(parent_folder(path), parent) << path;
  EXPECT_EQ(parent_folder("/"), std::nullopt);
  for (const char* text : {"plain", "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80", ""}) EXPECT_TRUE(is_exact_text(text)) << text;
  for (const char* text : {"\xff", "\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x82"})
    EXPECT_FALSE(is_exact_text(text)) << text;
}

}  // namespace
}  // namespace vantrel::filemanager
