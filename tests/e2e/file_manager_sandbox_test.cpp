// Transfers against the sandbox site: real scp and rsync between the
// workstation and the login hosts, names that would run something in a
// shell, progress written while the copy runs, and a host lost midway.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <fstream>
#include <set>
#include <thread>

#include "comms/jobs_cache.h"
#include "filemanager/file_manager.h"
#include "filemanager/stream_files.h"
#include "launcher/system_launcher.h"
#include "logs/log_system.h"
#include "platform/shell_words.h"
#include "sandbox_support.h"

namespace vantrel::filemanager {
namespace {

using launcher::SystemLauncher;
using vantrel::testing::SandboxHome;
namespace fs = std::filesystem;

const std::string kCanary = "vfm_canary_" + std::to_string(::getpid());
// Every character a shell would act on, a leading "-", non-ASCII and a newline.
const std::string kHostileName =
    "-x it's \"q\" $ $(touch " + kCanary + ") `touch " + kCanary + "`; touch " + kCanary + " \xc3\xa9\nz.txt";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FileManagerSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = std::make_unique<SandboxHome>();
    if (!site->available) GTEST_SKIP() << "the sandbox site is not up (sandbox/up)";
    ASSERT_TRUE(site->get_ticket());
    logs::log_system().configure_base_logging(site->path() / "logs", "DEFAULT", "combined.log", false);
    fs::create_directories(site->path() / ".ssh");
    folder = site->path() / ".Vantrel" / "file_manager";
    fs::create_directories(folder);
    local = site->path() / "work";
    fs::create_directories(local);
    const auto user_dir = site->path() / ".Vantrel" / "user";
    channel.home = site->path();
    channel.jobs_cache_file = user_dir / "jobs_cache.json";
    channel.user_data = site->user_data;
    channel.host_table = site->deployment["HPC_DNS_CACHE_DICT"];
    channel.ssh_path = [](const std::string&) { return std::string("/usr/bin/ssh"); };
    channel.scp_path = [](const std::string&) { return std::string("/usr/bin/scp"); };
    channel.ssh_config_arg = [] { return std::string(); };
    std::vector<std::string> systems;
    for (auto& [name, record] : site->catalogue.items()) systems.push_back(name);
    comms::_create_jobs_cache_file(channel.jobs_cache_file, systems);
    context.channel = &channel;
    context.log_dir = site->path() / "logs";
    remote_dir = "vfm-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
  }
  void TearDown() override {
    if (!site || !site->available) return;
    if (HasFailure()) std::cerr << read_all(site->path() / "logs" / "combined.log");
    for (const char* system : {"SandSlurm", "SandCloud", "SandLSF"}) {
      auto l = launcher(system);
      run(*l, "rm -rf -- ~/" + remote_dir + " ~/" + kCanary);
    }
    EXPECT_FALSE(fs::exists(kCanary));
    EXPECT_FALSE(fs::exists(site->path() / kCanary));
  }

  std::unique_ptr<SystemLauncher> launcher(const std::string& system) {
    auto l = std::make_unique<SystemLauncher>(system, site->catalogue[system], context);
    l->set_user(site->user_of(system));
    return l;
  }
  comms::CommandOutcome run(SystemLauncher& l, const std::string& remote) {
    return l.exec_ssh_cmd(l.user(), l.active_login_host(), platform::shell_quote(remote), "", l.hpc_data(), true,
                          false, false, false);
  }
  std::unique_ptr<FileManager> manager() {
    return std::make_unique<FileManager>(folder, site->path(), nullptr, logs::file_logger("smartq"));
  }
  // The stream file once it holds an end marker (at most two minutes).
  std::string finished(const fs::path& stream) {
    for (int i = 0; i < 1200; ++i) {
      std::string text = read_all(stream);
      if (text.ends_with(kEndMarker) || text.ends_with(kErrorMarker)) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return read_all(stream);
  }
  void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  std::unique_ptr<SandboxHome> site;
  comms::ChannelContext channel;
  launcher::LauncherContext context;
  fs::path folder, local;
  std::string remote_dir;
};

TEST_F(FileManagerSandboxTest, HostileNamesTravelEveryDirectionByteForByte) {
  auto slurm = launcher("SandSlurm");
  auto cloud = launcher("SandCloud");
  ASSERT_EQ(run(*slurm, "mkdir -p ~/" + remote_dir).rc, 0);
  ASSERT_EQ(run(*cloud, "mkdir -p ~/" + remote_dir).rc, 0);
  const std::string content = "line one\n\xc3\xa9 $(x) `y`\n";
  write_file(local / kHostileName, content);
  fs::create_directories(local / ("dir " + kHostileName));
  write_file(local / ("dir " + kHostileName) / kHostileName, content);

  struct Case { std::string name; std::string type; };
  for (const Case& c : {Case{kHostileName, "file"}, Case{"dir " + kHostileName, "directory"}}) {
    SCOPED_TRACE(c.type);
    const std::string on_slurm = "~/" + remote_dir + "/" + c.name;
    auto up = manager();
    ASSERT_NO_THROW(up->transfer_local_and_remote(*slurm, (local / c.name).string(), on_slurm, true, 8e6));
    EXPECT_EQ(up->is_dir(), c.type == "directory");
    EXPECT_TRUE(finished(up->out_file()).ends_with(kEndMarker)) << read_all(up->out_file());
    EXPECT_TRUE(read_all(up->out_file()).starts_with("upload-est-0:00:0"));

    auto across = manager();  // HPC to gateway: the key goes to the HPC side
    const std::string on_cloud = "~/" + remote_dir + "/" + c.name;
    ASSERT_NO_THROW(across->transfer_remote_to_remote(*slurm, on_slurm, *cloud, on_cloud));
    EXPECT_TRUE(finished(across->out_file()).ends_with(kEndMarker)) << read_all(across->out_file());

    auto down = manager();
    const fs::path back = local / ("back " + c.type);
    ASSERT_NO_THROW(down->transfer_local_and_remote(*cloud, on_cloud, back.string(), false));
    EXPECT_TRUE(finished(down->out_file()).ends_with(kEndMarker)) << read_all(down->out_file());
    const fs::path got = c.type == "file" ? back : back / kHostileName;
    EXPECT_EQ(read_all(got), content);
  }
  EXPECT_EQ(run(*slurm, "test -e ~/" + kCanary).rc, 1);
  EXPECT_EQ(run(*cloud, "test -e ~/" + kCanary).rc, 1);
}

TEST_F(FileManagerSandboxTest, MissingSourceIsRefusedAndNothingStarts) {
  auto slurm = launcher("SandSlurm");
  auto m = manager();
  EXPECT_THROW(m->transfer_local_and_remote(*slurm, "~/" + remote_dir + "/absent", (local / "x").string(), false),
               TransferRefused);
  EXPECT_THROW(m->transfer_local_and_remote(*slurm, (local / "absent").string(), "~/x", true), TransferRefused);
  EXPECT_TRUE(fs::exists(m->out_file()));
  EXPECT_EQ(read_all(m->out_file()), "");
}

// A large upload: the stream file shows several progress updates before the
// copy ends, and then the success marker.
TEST_F(FileManagerSandboxTest, ProgressGrowsWhileTheCopyRuns) {
  auto slurm = launcher("SandSlurm");
  ASSERT_EQ(run(*slurm, "mkdir -p ~/" + remote_dir).rc, 0);
  const fs::path big = local / "big.bin";
  ASSERT_EQ(std::system(("head -c 400000000 /dev/urandom > " + platform::shell_quote(big.string())).c_str()), 0);
  auto m = manager();
  m->transfer_local_and_remote(*slurm, big.string(), "~/" + remote_dir + "/big.bin", true);
  std::set<size_t> sizes_seen_before_end;
  for (int i = 0; i < 1200; ++i) {
    std::string text = read_all(m->out_file());
    if (text.ends_with(kEndMarker) || text.ends_with(kErrorMarker)) break;
    sizes_seen_before_end.insert(text.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string text = finished(m->out_file());
  ASSERT_TRUE(text.ends_with(kEndMarker)) << text;
  size_t updates = 0;
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) ++updates;
  EXPECT_GE(updates, 3u) << text;
  EXPECT_GE(sizes_seen_before_end.size(), 3u) << "the file grew only at the end";
}

// The destination's only login host stops during the copy: the stream ends
// with the failure marker, never with success.
TEST_F(FileManagerSandboxTest, HostLostMidwayEndsWithTheFailureMarker) {
  auto lsf = launcher("SandLSF");
  ASSERT_EQ(run(*lsf, "mkdir -p ~/" + remote_dir).rc, 0);
  const fs::path big = local / "big.bin";
  ASSERT_EQ(std::system(("head -c 800000000 /dev/urandom > " + platform::shell_quote(big.string())).c_str()), 0);
  auto m = manager();
  m->transfer_local_and_remote(*lsf, big.string(), "~/" + remote_dir + "/big.bin", true);
  for (int i = 0; i < 100 && read_all(m->out_file()).find('%') == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string text;
  {
    vantrel::testing::StoppedHost stopped(site->catalogue["SandLSF"]["dns"][0].get<std::string>());
    text = finished(m->out_file());
  }
  EXPECT_TRUE(text.ends_with(kErrorMarker)) << text;
  EXPECT_EQ(text.find(kEndMarker), std::string::npos) << text;
}

}  // namespace
}  // namespace vantrel::filemanager
