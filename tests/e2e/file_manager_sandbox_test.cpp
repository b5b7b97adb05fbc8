// Transfers against the sandbox site: real scp and rsync between the
// workstation and the login hosts, names that would run something in a
// shell, progress written while the copy runs, and a host lost midway.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <tuple>
#include <fstream>
#include <thread>

#include "filemanager/file_manager.h"
#include "filemanager/remote_path_check.h"
#include "filemanager/remote_folder_listing.h"
#include "filemanager/stream_files.h"
#include "launcher/system_launcher.h"
#include "logs/log_system.h"
#include "platform/shell_words.h"
#include "launch_rig.h"
#include "sandbox_support.h"
#include "site_context.h"

namespace vantrel::filemanager {
namespace {

using launcher::SystemLauncher;
using vantrel::testing::SandboxHome;
using Json = platform::Json;
namespace fs = std::filesystem;

const std::string kCanary = "vfm_canary_" + std::to_string(::getpid());
// Every character a shell would act on, a leading "-", non-ASCII and a newline.
const std::string kHostileName =
    "-x it's \"q\" $ $(touch " + kCanary + ") `touch " + kCanary + "`; touch " + kCanary + " \xc3\xa9\nz.txt";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FileManagerSandboxTest : public vantrel::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (!ready()) return;
    vantrel::testing::connect_to_site(*site, channel, context, vantrel::testing::site_systems(*site));
    folder = site->path() / ".Vantrel" / "file_manager";
    fs::create_directories(folder);
    local = site->path() / "work";
    fs::create_directories(local);
    remote_dir = "vfm-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
  }
  void TearDown() override {
    if (!site || !site->available) return;
    if (HasFailure()) std::cerr << read_all(site->path() / "logs" / "combined.log");
    for (const char* system : {"SandSlurm", "SandCloud", "SandLSF", "SandPBS"}) {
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
    return l.exec_ssh_cmd(l.user(), l.active_login_host(), platform::shell_quote(remote), "", l.hpc_data(),
                          comms::RemoteCall{.check_output = false, .retry = false, .posix_shell = true});
  }
  std::unique_ptr<FileManager> manager() {
    auto stream_file = create_stream_file(folder);
    EXPECT_TRUE(stream_file);
    return std::make_unique<FileManager>(stream_file.value_or(folder / "unmade"), site->path(), nullptr,
                                         logs::file_logger("smartq"));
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

  comms::ChannelContext channel;
  launcher::LauncherContext context;
  fs::path folder, local;
  std::string remote_dir;
};

// Up to SandSlurm, across to the gateway (the copy runs on SandSlurm and
// pushes), across to SandLSF (the copy runs on SandLSF and pulls from the
// gateway), and down again: every "~" is expanded on the system it names.
TEST_F(FileManagerSandboxTest, HostileNamesTravelEveryDirectionByteForByte) {
  auto slurm = launcher("SandSlurm");
  auto cloud = launcher("SandCloud");
  auto lsf = launcher("SandLSF");
  for (auto* l : {slurm.get(), cloud.get(), lsf.get()}) ASSERT_EQ(run(*l, "mkdir -p ~/" + remote_dir).rc, 0);
  const std::string content = "line one\n\xc3\xa9 $(x) `y`\n";
  write_file(local / kHostileName, content);
  fs::create_directories(local / ("dir " + kHostileName));
  write_file(local / ("dir " + kHostileName) / kHostileName, content);

  struct Case { std::string name; std::string type; };
  for (const Case& c : {Case{kHostileName, "file"}, Case{"dir " + kHostileName, "directory"}}) {
    SCOPED_TRACE(c.type);
    const std::string on_slurm = "~/" + remote_dir + "/" + c.name;
    auto up = manager();
    ASSERT_EQ(up->transfer_local_and_remote(*slurm, (local / c.name).string(), on_slurm, true, 8e6), std::nullopt);
    EXPECT_EQ(up->is_dir(), c.type == "directory");
    EXPECT_TRUE(finished(up->out_file()).ends_with(kEndMarker)) << read_all(up->out_file());
    EXPECT_TRUE(read_all(up->out_file()).starts_with("upload-est-0:00:0"));

    auto across = manager();  // HPC to gateway: the key goes to the HPC side
    const std::string on_cloud = "~/" + remote_dir + "/" + c.name;
    ASSERT_EQ(across->transfer_remote_to_remote(*slurm, on_slurm, *cloud, on_cloud), std::nullopt);
    EXPECT_TRUE(finished(across->out_file()).ends_with(kEndMarker)) << read_all(across->out_file());

    auto pull = manager();  // gateway to HPC: the HPC side pulls
    const std::string on_lsf = "~/" + remote_dir + "/" + c.name;
    ASSERT_EQ(pull->transfer_remote_to_remote(*cloud, on_cloud, *lsf, on_lsf), std::nullopt);
    EXPECT_TRUE(finished(pull->out_file()).ends_with(kEndMarker)) << read_all(pull->out_file());

    auto down = manager();
    const fs::path back = local / ("back " + c.type);
    ASSERT_EQ(down->transfer_local_and_remote(*lsf, on_lsf, back.string(), false), std::nullopt);
    EXPECT_TRUE(finished(down->out_file()).ends_with(kEndMarker)) << read_all(down->out_file());
    const fs::path got = c.type == "file" ? back : back / kHostileName;
    EXPECT_EQ(read_all(got), content);
  }
  for (auto* l : {slurm.get(), cloud.get(), lsf.get()}) EXPECT_EQ(run(*l, "test -e ~/" + kCanary).rc, 1);
}

// A folder of hostile names on a login host, listed over its shared
// connection by the engine and through the running program's route: every
// name comes back exactly (a name that is no UTF-8 is marked), nothing in
// a name runs, and a missing, unreadable or non-folder path is its own 4xx.
TEST_F(FileManagerSandboxTest, FoldersOfHostileNamesAreListedExactly) {
  auto slurm = launcher("SandSlurm");
  const std::string q = platform::shell_quote(kHostileName);
  ASSERT_EQ(run(*slurm, "mkdir -p ~/" + remote_dir + "/closed && cd ~/" + remote_dir + " && printf 12345 > " + q +
                            " && mkdir -- " + platform::shell_quote("dir " + kHostileName) + " && ln -s -- " +
                            platform::shell_quote("dir " + kHostileName) + " link && touch \"$(printf 'bad\\377')\"" +
                            " && chmod 000 closed")
                .rc,
            0);
  const std::string folder = "~/" + remote_dir;
  const FolderListing listing = list_remote_folder(*slurm, folder);
  ASSERT_EQ(listing.problem, ListingProblem::None) << listing.message;
  const std::string home = run(*slurm, "printf %s \"$HOME\"").out;
  EXPECT_EQ(listing.path, home + "/" + remote_dir);
  std::map<std::string, FolderEntry> entries;
  for (const auto& entry : listing.entries) entries[entry.name] = entry;
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[kHostileName].kind, "file");
  EXPECT_EQ(entries[kHostileName].size, 5u);
  EXPECT_EQ(entries["dir " + kHostileName].kind, "folder");
  EXPECT_EQ(entries["link"].target, "dir " + kHostileName);
  EXPECT_EQ(entries["link"].target_kind, "folder");
  EXPECT_TRUE(entries.contains("bad\xff"));
  EXPECT_EQ(list_remote_folder(*slurm, folder + "/link").path, home + "/" + remote_dir + "/dir " + kHostileName);

  vantrel::testing::LaunchRig rig(*site);
  ASSERT_EQ(rig.get("/validate-ticket")->status, 200);
  auto list = [&](const std::string& system, const std::string& path) {
    return rig.get("/file-manager/list?system=" + httplib::detail::encode_query_param(system) +
                   "&path=" + httplib::detail::encode_query_param(path));
  };
  auto answered = list("SandSlurm", folder);
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 200) << answered->body;
  const Json answer = Json::parse(answered->body);
  EXPECT_EQ(answer["path"], home + "/" + remote_dir);
  EXPECT_EQ(answer["parent"], home);
  EXPECT_EQ(answer["truncated"], false);
  std::vector<std::string> names;
  for (const auto& entry : answer["entries"]) names.push_back(entry["name"]);
  // Folders first (a link to one too), then by name; the undecodable name
  // shown with a replacement character and marked.
  EXPECT_EQ(names, (std::vector<std::string>{"closed", "dir " + kHostileName, "link", kHostileName, "bad\xef\xbf\xbd"}));
  EXPECT_EQ(answer["entries"][4]["exact_name"], false);

  const std::tuple<std::string, std::string, int, std::string> refusals[] = {
      {"SandSlurm", folder + "/absent", 404, "There is no folder"},
      {"SandSlurm", folder + "/closed", 403, "cannot be read"},
      {"SandSlurm", folder + "/" + kHostileName, 400, "is not a folder"},
      {"SandSlurm", "relative/path", 400, "is not a folder path"},
      {"NoSuchSystem", "~", 400, "was not found"},
  };
  for (const auto& [system, path, status, words] : refusals) {
    auto refused = list(system, path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, status) << path << refused->body;
    EXPECT_NE(Json::parse(refused->body).get<std::string>().find(words), std::string::npos) << refused->body;
  }
  run(*slurm, "chmod 700 ~/" + remote_dir + "/closed");
  EXPECT_EQ(run(*slurm, "test -e ~/" + kCanary).rc, 1);
}

// A login shell of the csh family reads quoting and line breaks otherwise:
// the listing of hostile names is the same for a tcsh user.
TEST_F(FileManagerSandboxTest, ATcshUsersFoldersAreListedExactly) {
  site->use_tcsh_user();
  vantrel::testing::connect_to_site(*site, channel, context, vantrel::testing::site_systems(*site));
  auto pbs = launcher("SandPBS");
  ASSERT_EQ(pbs->user(), site->credentials["tcsh_user"]);
  ASSERT_EQ(run(*pbs, "mkdir -p ~/" + remote_dir + " && cd ~/" + remote_dir + " && printf 12345 > " +
                          platform::shell_quote(kHostileName) + " && mkdir -- " +
                          platform::shell_quote("dir " + kHostileName))
                .rc,
            0);
  const FolderListing listing = list_remote_folder(*pbs, "~/" + remote_dir);
  ASSERT_EQ(listing.problem, ListingProblem::None) << listing.message;
  EXPECT_EQ(listing.path, run(*pbs, "printf %s \"$HOME\"").out + "/" + remote_dir);
  std::map<std::string, FolderEntry> entries;
  for (const auto& entry : listing.entries) entries[entry.name] = entry;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[kHostileName].size, 5u);
  EXPECT_EQ(entries["dir " + kHostileName].kind, "folder");
  EXPECT_EQ(list_remote_folder(*pbs, "~/" + remote_dir + "/absent").problem, ListingProblem::Missing);
}

TEST_F(FileManagerSandboxTest, MissingSourceIsRefusedAndNothingStarts) {
  auto slurm = launcher("SandSlurm");
  auto m = manager();
  const std::string refusal = "File does not exist at source destination";
  EXPECT_EQ(m->transfer_local_and_remote(*slurm, "~/" + remote_dir + "/absent", (local / "x").string(), false),
            refusal);
  auto upload = manager();
  EXPECT_EQ(upload->transfer_local_and_remote(*slurm, (local / "absent").string(), "~/x", true), refusal);
  // Nothing started: each stream holds only the refusal and the failure marker.
  for (const auto* refused : {m.get(), upload.get()})
    EXPECT_EQ(read_all(refused->out_file()), refusal + "\n" + filemanager::kErrorMarker);
}

// A large upload through the running program: the SSE route delivers
// several progress updates while the copy runs, well before its end.
TEST_F(FileManagerSandboxTest, ProgressIsDeliveredLiveByTheStreamRoute) {
  auto slurm = launcher("SandSlurm");
  ASSERT_EQ(run(*slurm, "mkdir -p ~/" + remote_dir).rc, 0);
  const fs::path big = local / "big.bin";
  ASSERT_EQ(std::system(("head -c 400000000 /dev/urandom > " + platform::shell_quote(big.string())).c_str()), 0);
  vantrel::testing::LaunchRig rig(*site);
  ASSERT_EQ(rig.get("/validate-ticket")->status, 200);
  auto started = rig.post("/file-manager/transfer",
                          {{"source", {{"system", "local"}, {"path", big.string()}}},
                           {"dest", {{"system", "SandSlurm"}, {"path", "~/" + remote_dir + "/big.bin"}}}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  const Json answer = Json::parse(started->body)["results"];
  EXPECT_EQ(answer["fileType"], "file");

  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> progress_events;
  std::string body, pending;
  Clock::time_point ended{};
  httplib::Client client("127.0.0.1", 6001);
  client.set_read_timeout(300, 0);
  auto streamed = client.Get("/file-manager/stream?outFile=" + answer["outFile"].get<std::string>(),
                             {{"X-Vantrel-Token", rig.process().token()}}, [&](const char* data, size_t size) {
                               body.append(data, size);
                               pending.append(data, size);
                               for (size_t end = pending.find("\n\n"); end != std::string::npos;
                                    end = pending.find("\n\n")) {
                                 const std::string event = pending.substr(0, end);
                                 pending.erase(0, end + 2);
                                 if (event.find("Complete") != std::string::npos) ended = Clock::now();
                                 else if (event.find('%') != std::string::npos) progress_events.push_back(Clock::now());
                               }
                               return true;
                             });
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200);
  ASSERT_TRUE(body.ends_with("data: ===== File Transfer Complete =====\n\n")) << body;
  ASSERT_GE(progress_events.size(), 3u) << body;
  // Live, not all at once at the end: the first update came a good while
  // before the copy ended.
  EXPECT_GE(ended - progress_events.front(), std::chrono::milliseconds(300)) << body;
  EXPECT_EQ(run(*slurm, "stat -c %s ~/" + remote_dir + "/big.bin").out, "400000000");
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

// An upload over a lossy link cut midway (both login hosts down, so the
// copy's own retry fails too, then up again) leaves its first part at the
// destination; resuming sends only the rest, through whichever login host
// the channel moved to, and the file arrives byte for byte.
// The rsync the workstation's PATH gives the program, for as long as this
// lives, wrapped so that each run logs what it really sent over the
// connection (rsync's "sent N bytes" summary) to a file of its own, while
// the program sees rsync's output unchanged.
class MeasuredRsync {
 public:
  explicit MeasuredRsync(const fs::path& folder) : log_(folder / "rsync-sent.log") {
    const char* path = std::getenv("PATH");
    path_ = path ? path : "/usr/bin:/bin";
    const auto real = platform::run_process({"/bin/sh", "-c", "command -v rsync"}, {});
    const std::string rsync = real.out.substr(0, real.out.find('\n'));
    EXPECT_FALSE(rsync.empty()) << "no rsync on this workstation";
    fs::create_directories(folder / "bin");
    std::ofstream(folder / "bin" / "rsync") << "#!/bin/sh\nexec " << platform::shell_quote(rsync)
                                            << " --log-file=" << platform::shell_quote(log_.string()) << " \"$@\"\n";
    fs::permissions(folder / "bin" / "rsync", fs::perms::owner_all);
    ::setenv("PATH", ((folder / "bin").string() + ":" + path_).c_str(), 1);
  }
  ~MeasuredRsync() { ::setenv("PATH", path_.c_str(), 1); }

  // Bytes sent by every run so far, protocol included; and how many runs.
  std::uint64_t bytes_sent(int* runs) const {
    const std::string log = read_all(log_);
    std::uint64_t sent = 0;
    *runs = 0;
    for (size_t at = log.find("] sent "); at != std::string::npos; at = log.find("] sent ", at + 1)) {
      sent += std::stoull(log.substr(at + 7));
      ++*runs;
    }
    return sent;
  }

 private:
  fs::path log_;
  std::string path_;
};

TEST_F(FileManagerSandboxTest, ACutUploadResumesWithOnlyTheRest) {
  auto slurm = launcher("SandSlurm");
  ASSERT_EQ(run(*slurm, "mkdir -p ~/" + remote_dir).rc, 0);
  const fs::path big = local / "big upload's.bin";
  const std::uint64_t whole = 60'000'000;
  ASSERT_EQ(std::system(("head -c " + std::to_string(whole) + " /dev/urandom > " +
                         platform::shell_quote(big.string())).c_str()), 0);
  const std::string dest = "~/" + remote_dir + "/big upload's.bin";
  const auto& dns = site->catalogue["SandSlurm"]["dns"];
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::string first;
  {
    vantrel::testing::BadLink lossy(dns[0].get<std::string>(), "lossy");
    auto m = manager();
    // A stopped host's connections hang rather than reset: the stall limit
    // ends the copy, held short here.
    m->set_stall_limit(std::chrono::seconds(15));
    ASSERT_FALSE(m->transfer_local_and_remote(*slurm, big.string(), dest, true));
    // Cut once a fifth has gone (more goes while the hosts stop): the latest "NN%" of scp's meter.
    const auto percent = [&] {
      const std::string text = read_all(m->out_file());
      const size_t sign = text.rfind('%');
      size_t start = sign;
      while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
      return sign == std::string::npos || start == sign ? 0 : std::stoi(text.substr(start, sign - start));
    };
    for (int i = 0; i < 1200 && percent() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    vantrel::testing::StoppedHost cut(dns[0].get<std::string>());
    vantrel::testing::StoppedHost other(dns[1].get<std::string>());
    first = finished(m->out_file());
  }
  const std::chrono::duration<double> first_took = Clock::now() - started;
  // How the cut copy itself ends is HostLostMidwayEndsWithTheFailureMarker's
  // matter; here what counts is the part it left behind.
  ASSERT_TRUE(first.ends_with(kErrorMarker) || first.ends_with(kEndMarker)) << first;

  const auto resumed_at = Clock::now();
  auto m = manager();
  MeasuredRsync rsync(site->path() / "measured-rsync");
  ASSERT_FALSE(m->resume_upload(*slurm, big.string(), dest));
  const std::string text = finished(m->out_file());
  const std::chrono::duration<double> resume_took = Clock::now() - resumed_at;
  ASSERT_TRUE(text.ends_with(kEndMarker)) << text;
  std::uint64_t have = 0, total = 0;
  char grouped_have[32] = {}, grouped_total[32] = {};
  ASSERT_EQ(std::sscanf(text.c_str(), "Resuming at %31[0-9,] of %31[0-9,] bytes", grouped_have, grouped_total), 2)
      << text;
  const auto number = [](std::string grouped) {
    std::erase(grouped, ',');
    return std::stoull(grouped);
  };
  have = number(grouped_have);
  total = number(grouped_total);
  EXPECT_EQ(total, whole);
  EXPECT_GT(have, 0u) << text;
  EXPECT_LT(have, whole) << text;
  // What went over the connection: the rest, and the protocol's few bytes
  // (file list, block checksums of nothing, the whole file's digest), never
  // the part the host held already.
  int runs = 0;
  const std::uint64_t sent = rsync.bytes_sent(&runs);
  EXPECT_GE(runs, 1) << "the resume ran no rsync";
  EXPECT_GE(sent, whole - have) << text;
  EXPECT_LE(sent, whole - have + (whole - have) / 100 + 65536) << "sent " << sent << " bytes\n" << text;

  const auto sum = run(*slurm, "sha256sum < " + remote_expandable_word(dest));
  auto local_sum = platform::run_process({"sha256sum", big.string()}, {});
  ASSERT_EQ(sum.rc, 0) << sum.err;
  EXPECT_EQ(sum.out.substr(0, 64), local_sum.out.substr(0, 64));
  std::cerr << "resumed " << (whole - have) << " of " << whole << " bytes (" << 100.0 * (whole - have) / whole
            << " %); cut copy " << first_took.count() << " s, resume " << resume_took.count() << " s\n";
}

}  // namespace
}  // namespace vantrel::filemanager
