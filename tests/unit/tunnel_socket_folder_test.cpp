// The folder of the tunnels' Unix sockets, on real folders.
#include "launcher/tunnel_socket_folder.h"

#include <gtest/gtest.h>

#include "platform/port_splice.h"
#include "test_support.h"

namespace vantrel::launcher {
namespace {

using testing::mode_of;
using testing::TempDir;

// The folder is made only when the returned function is called, so a test can tell whether the
// temporary folder was needed. The path is captured by value and outlives the argument.
MakeTempFolder temp_in(const fs::path& where) {
  return [where] {
    fs::create_directories(where);
    fs::permissions(where, fs::perms::owner_all);
    return std::optional<fs::path>(where);
  };
}

TEST(TunnelSocketFolder, TheFirstSafeShortFolderIsChosenAndMadePrivate) {
  TempDir dir;
  const fs::path runtime = dir.path() / "run", data = dir.path() / "data", temp = dir.path() / "t";
  fs::create_directories(runtime);
  fs::create_directories(data);
  fs::permissions(runtime, fs::perms::owner_all);
  fs::permissions(data, fs::perms::owner_all);

  SocketFolderChoice chosen = choose_socket_folder(runtime, data, temp_in(temp));
  ASSERT_FALSE(chosen.error) << *chosen.error;
  EXPECT_EQ(chosen.folder, runtime / "vantrel");
  EXPECT_EQ(mode_of(chosen.folder), 0700u);
  EXPECT_EQ(tunnel_socket_path(chosen.folder, 13333), runtime / "vantrel" / "13333.sock");

  // A runtime folder others can write, or none: the data folder's.
  fs::permissions(runtime, fs::perms::all);
  // The "vantrel" folder from the first call is still there with mode 0700; the open mode of its
  // parent alone must rule it out.
  chosen = choose_socket_folder(runtime, data, temp_in(temp));
  EXPECT_EQ(chosen.folder, data / "tunnels");
  EXPECT_EQ(choose_socket_folder("", data, temp_in(temp)).folder, data / "tunnels");

  // A folder of ours that others could enter is narrowed to 0700.
  fs::permissions(data / "tunnels", fs::perms::all);
  // Here the parent stays at 0700 and only the folder itself is open, so it is repaired and kept
  // instead of passed over.
  chosen = choose_socket_folder("", data, temp_in(temp));
  EXPECT_EQ(chosen.folder, data / "tunnels");
  EXPECT_EQ(mode_of(data / "tunnels"), 0700u);
}

TEST(TunnelSocketFolder, ALinkATooLongPathOrAColonFallsBackToATemporaryFolder) {
  TempDir dir;
  const fs::path temp = dir.path() / "t";
  const fs::path real = dir.path() / "real";
  fs::create_directories(real);
  fs::permissions(real, fs::perms::owner_all);
  // "vantrel" in the runtime folder is a link someone placed.
  const fs::path runtime = dir.path() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // The link's target is a private 0700 folder, so nothing but its being a link can rule it out.
  fs::create_directory_symlink(real, runtime / "vantrel");
  // This one name is already as long as the longest socket path, so no socket below it can fit,
  // wherever the test's folder lies.
  const fs::path long_data = dir.path() / std::string(platform::longest_socket_path(), 'd');
  SocketFolderChoice chosen = choose_socket_folder(runtime, long_data, temp_in(temp));
  ASSERT_FALSE(chosen.error) << *chosen.error;
  EXPECT_EQ(chosen.folder, temp);

  const fs::path colon = dir.path() / "a:b";
  fs::create_directories(colon);
  fs::permissions(colon, fs::perms::owner_all);
  // The folder's mode is private, which leaves the colon in its name as the reason to pass it
  // over.
  EXPECT_EQ(choose_socket_folder("", colon, temp_in(temp)).folder, temp);
}

TEST(TunnelSocketFolder, NoSafeFolderIsRefusedWithTheReasons) {
  TempDir dir;
  const fs::path open_data = dir.path() / "data";
  fs::create_directories(open_data);
  fs::permissions(open_data, fs::perms::all);
  // All three candidates fail here: the runtime folder does not exist, the data folder has an open
  // mode, and the function yields no temporary folder.
  const SocketFolderChoice chosen =
      choose_socket_folder(dir.path() / "missing", open_data, [] { return std::optional<fs::path>(); });
  ASSERT_TRUE(chosen.error);
  EXPECT_NE(chosen.error->find("others can change " + open_data.string()), std::string::npos) << *chosen.error;
  EXPECT_NE(chosen.error->find("no temporary folder"), std::string::npos) << *chosen.error;
  // A refusal must not leave a new folder behind in a place that others can write to.
  EXPECT_FALSE(fs::exists(open_data / "tunnels"));
}

}  // namespace
}  // namespace vantrel::launcher
