// The data folder is the user's alone before the program reads anything in
// it: one another account made, or could change, stops the start with a
// message that names it; one of the user's that others could read is
// closed to them and the start goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service_process.h"
#include "token_client.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// What another account could have left: its own folder, open to all, with
// settings that name its own ssh.
TEST(DataFolder, AnotherAccountsFolderStopsTheStartBeforeAnythingIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make another account's folder";
  testing::TempDir home;
  const fs::path data = home.path() / ".Vantrel";
  testing::write_text(data / "user" / "user.json", R"({"ssh_dir": "/tmp/theirs/"})");
  fs::permissions(data, fs::perms(0777));
  ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);

  testing::ServiceProcess service(home.path());
  const auto status = service.wait_exit(20s);
  ASSERT_TRUE(status) << service.output();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(service.output(), "Vantrel cannot start: " + data.string() +
                                  " is owned by another account (uid 65534): move it away and start Vantrel again\n");
  // Not even the lock or a log was made in it.
  EXPECT_FALSE(fs::exists(data / "instance.lock"));
  EXPECT_FALSE(fs::exists(data / "logs"));
  EXPECT_EQ(mode_of(data), 0777u);
}

TEST(DataFolder, ALinkInTheTreeStopsTheStart) {
  testing::TempDir home;
  const fs::path data = home.path() / ".Vantrel";
  fs::create_directories(data);
  fs::create_directories(home.path() / "elsewhere");
  fs::create_directory_symlink(home.path() / "elsewhere", data / "user");

  testing::ServiceProcess service(home.path());
  const auto status = service.wait_exit(20s);
  ASSERT_TRUE(status) << service.output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(service.output().find("Vantrel cannot start: " + (data / "user").string() + " is a symbolic link"),
            std::string::npos)
      << service.output();
  EXPECT_TRUE(fs::is_empty(home.path() / "elsewhere"));
}

TEST(DataFolder, AFolderOfOursOthersCouldReachIsClosedAndTheStartGoesOn) {
  testing::TempDir home;
  const fs::path data = home.path() / ".Vantrel";
  fs::create_directories(data / "logs");
  fs::permissions(data, fs::perms(0755));
  fs::permissions(data / "logs", fs::perms(0775));

  testing::ServiceProcess service(home.path());
  ASSERT_TRUE(testing::wait_until_serving(service)) << service.output();
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
}

}  // namespace
}  // namespace vantrel
