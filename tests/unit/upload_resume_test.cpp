// Resuming a cut upload: what the login host's answer means, the rsync
// words (hostile names stay single words), the state command run by a real
// shell on hostile names, and a whole resume over a recording runner: the
// commands sent, the stream's first line, a failed try handed to the next
// login host, and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "openssh_channel.h"
#include "comms/jobs_cache.h"
#include "fake_command_runner.h"
#include "filemanager/file_manager.h"
#include "filemanager/stream_files.h"
#include "filemanager/upload_resume_plan.h"
#include "launcher/system_launcher.h"
#include "logs/log_system.h"
#include "platform/shell_words.h"
#include "test_support.h"

namespace vantrel::filemanager {
namespace {

namespace fs = std::filesystem;
using Json = platform::Json;
using Kind = RemoteUploadState::Kind;

// One file name that holds a leading dash, blanks, both kinds of quotes, two command
// substitutions, a semicolon, a colon, a glob and UTF-8 bytes. It has no slash, so it stays a
// single path component. If a shell ever ran the substitution, a file called "pwned" would appear.
const std::string kHostile = "-x it's \"q\" $(touch pwned) `id`; a:b *.bin \xc3\xa9";

TEST(RemoteUploadState, AnswersAreReadStrictly) {
  // A size may follow a login banner, as in the second case, but its line must be nothing but
  // digits: "12 MB" and "-5" are unreadable. 18446744073709551615 is the largest 64-bit value, and
  // one more must be reported as unreadable, not wrapped round to 0, which would read as an empty
  // file.
  const std::tuple<std::string, Kind, std::uint64_t> cases[] = {
      {"104857600\n", Kind::Size, 104857600},
      {"Welcome to the cluster\n0\n", Kind::Size, 0},
      {"18446744073709551615", Kind::Size, 18446744073709551615ULL},
      {"18446744073709551616", Kind::Unreadable, 0},  // does not fit: no guess
      {"VANTREL-ABSENT\n", Kind::Absent, 0},
      {"VANTREL-FOLDER\n", Kind::Folder, 0},
      {"VANTREL-NO-RSYNC\n", Kind::NoRsync, 0},
      {"", Kind::Unreadable, 0},
      {"12 MB", Kind::Unreadable, 0},
      {"-5", Kind::Unreadable, 0},
      {"ssh: connect to host login1 port 22: Connection refused\n", Kind::Unreadable, 0},
  };
  for (const auto& [output, kind, size] : cases) {
    const RemoteUploadState state = parse_remote_upload_state(output);
    EXPECT_EQ(state.kind, kind) << output;
    // Kinds other than Size must leave the size at 0.
    EXPECT_EQ(state.size, size) << output;
  }
}

TEST(RemoteUploadState, TheStateCommandTakesHostileNamesLiterally) {
  testing::TempDir dir;
  const fs::path file = dir.path() / kHostile;
  testing::write_text(file, std::string(1234, 'x'));
  fs::create_directories(dir.path() / (kHostile + "-dir"));
  // The shell first changes into the test's folder, so a substitution that ran would leave "pwned"
  // where the last check looks. The output goes through the real parser, which tests the command
  // and its reader as a pair.
  const auto answer = [&](const fs::path& path) {
    const platform::CommandRequest request{
        {"/bin/sh", "-c", "cd " + platform::shell_quote(dir.path().string()) + " && " +
                              remote_upload_state_command(path.string())},
        std::nullopt, 10.0, ""};
    return parse_remote_upload_state(platform::SystemCommandRunner().run(request).out);
  };
  EXPECT_EQ(answer(file).kind, Kind::Size);
  EXPECT_EQ(answer(file).size, 1234u);
  EXPECT_EQ(answer(dir.path() / (kHostile + "-dir")).kind, Kind::Folder);
  EXPECT_EQ(answer(dir.path() / (kHostile + "-gone")).kind, Kind::Absent);
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST(ResumeRsync, EveryOperandIsOneWord) {
  // The transport has blanks and quotes of its own. It must still arrive as the single word after
  // -e, because rsync splits that word itself.
  const std::string transport = "/usr/bin/ssh -o \"ControlPath=/h/.ssh/controlSock%r@%h:%p\"";
  const auto words = platform::split_shell_words(
      resume_rsync_arguments(transport, "/home/ana/" + kHostile, "ana@login1:/scratch/" + kHostile, true));
  ASSERT_TRUE(words);
  // Splitting the command line back into words must give the very strings that went in. The "--"
  // ends the options before the two paths, and --protect-args keeps the remote shell from
  // splitting the destination.
  EXPECT_EQ(*words, (std::vector<std::string>{"--partial", "--append-verify", "--progress", "--protect-args",
                                              "--timeout=60", "-e", transport, "--", "/home/ana/" + kHostile,
                                              "ana@login1:/scratch/" + kHostile}));
  // With false as the last argument the file is sent whole: --inplace takes the place of
  // --append-verify, and --ignore-times makes rsync copy even when size and time already match.
  const auto whole = platform::split_shell_words(resume_rsync_arguments(transport, "/a", "u@h:/b", false));
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)[1], "--inplace");
  EXPECT_EQ((*whole)[2], "--ignore-times");
}

TEST(ResumeRsync, TheStartLineSaysWhereItCarriesOn) {
  EXPECT_EQ(resume_start_line(104857600, 209715200),
            "Resuming at 104,857,600 of 209,715,200 bytes: 104,857,600 bytes left to send.");
  // 999 and 100 take no comma; 1000 is the first value that does.
  EXPECT_EQ(resume_start_line(0, 999), "Resuming at 0 of 999 bytes: 999 bytes left to send.");
  EXPECT_EQ(grouped_bytes(1000), "1,000");
  EXPECT_EQ(grouped_bytes(100), "100");
}

// Runs a resume through a real FileManager and SystemLauncher, with only the command runner
// replaced. A test queues the runner's answers first, calls resume(), then checks the stream's
// text and the recorded commands.
class ResumeUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::log_system().configure_base_logging(dir.path() / "logs", "DEFAULT", "combined.log", false);
    testing::use_openssh(channel, dir.path());
    channel.jobs_cache_file = dir.path() / "jobs_cache.json";
    // Commands sent over the channel end up in this runner, which records them and replies from
    // its queue, so no login host is contacted.
    channel.runner = &runner;
    channel.user_data = Json{{"timeout_frequency", "15"}, {"control_persist", "15"}};
    comms::_create_jobs_cache_file(channel.jobs_cache_file, {"Kestrel"});
    context.channel = &channel;
    context.log_dir = dir.path() / "logs";
    // Two login hosts are listed so that a failed try has another one to move to.
    system = std::make_unique<launcher::SystemLauncher>(
        "Kestrel",
        Json{{"name", "Kestrel"}, {"active", true}, {"auth_type", "KAVROKerberos"},
             {"dns", {"login1.kestrel.example", "login2.kestrel.example"}}, {"scheduler", "Slurm"}},
        context);
    system->set_user("ana");
    folder = dir.path() / "file_manager";
    fs::create_directories(folder);
    source = dir.path() / kHostile;
    // The local file is 1,000 bytes long; the part sizes that the tests queue, such as 400, 700
    // and 1001, are measured against this.
    testing::write_text(source, std::string(1000, 'a'));
  }
  // Starts a resume; its stream once it holds an end marker.
  std::string resume(const std::string& src, std::optional<std::string>* refused = nullptr) {
    // Each call gets a new stream file, so the text of an earlier run cannot satisfy a later
    // check. The path stays in the fixture for tests that read it again.
    stream = create_stream_file(folder).value();
    FileManager manager(stream, dir.path(), nullptr, logs::file_logger("smartq"));
    auto answer = manager.resume_upload(*system, src, "/scratch/" + kHostile);
    if (refused) *refused = answer;
    // The marker may be written after resume_upload has returned, so the file is polled for up to
    // 200 times 50 ms, or 10 s. That has to stay above the 5 s pause before a second try.
    for (int i = 0; i < 200; ++i) {
      const std::string text = testing::read_text(stream);
      if (text.ends_with(kEndMarker) || text.ends_with(kErrorMarker)) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // When time runs out the unfinished text is returned, and the caller's check for a marker then
    // fails and prints it.
    return testing::read_text(stream);
  }

  // The order matters: members are destroyed from last to first, so the launcher goes before the
  // context, channel and runner it was built on, and the folder goes last.
  testing::TempDir dir;
  testing::RecordingCommandRunner runner;
  comms::ChannelContext channel;
  launcher::LauncherContext context;
  std::unique_ptr<launcher::SystemLauncher> system;
  fs::path folder, source, stream;
};

TEST_F(ResumeUploadTest, AsksForThePartThereThenSendsTheRestOverTheSharedConnection) {
  // The first queued reply answers the state question, the second is the copy's output with its
  // exit code 0. 1,000 local bytes less the 400 already there leaves 600 to send.
  runner.answer(0, "400\n");
  runner.stream_lines({"          1,000 100%    1.00MB/s    0:00:00 (xfr#1, to-chk=0/1)"}, 0);
  const std::string text = resume(source.string());
  EXPECT_TRUE(text.starts_with("Resuming at 400 of 1,000 bytes: 600 bytes left to send.\n")) << text;
  EXPECT_TRUE(text.ends_with(kEndMarker)) << text;
  ASSERT_EQ(runner.requests.size(), 2u);
  const auto& ask = runner.requests[0].argv;
  EXPECT_EQ(runner.posix_script(0), remote_upload_state_command("/scratch/" + kHostile));
  EXPECT_NE(std::find(ask.begin(), ask.end(), "ana@login1.kestrel.example"), ask.end());
  const auto& copy = runner.requests[1].argv;
  EXPECT_TRUE(copy[0].ends_with("/rsync")) << copy[0];
  // The last three words are the end of the options, the source and the destination, so neither
  // name was split.
  const std::vector<std::string> tail(copy.end() - 3, copy.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--", source.string(), "ana@login1.kestrel.example:/scratch/" + kHostile}));
  EXPECT_NE(std::find(copy.begin(), copy.end(), "--append-verify"), copy.end());
  const std::string transport = *(std::find(copy.begin(), copy.end(), "-e") + 1);
  EXPECT_NE(transport.find("ControlPath=" + dir.path().string() + "/.ssh/controlSock%r@%h:%p"), std::string::npos)
      << transport;
  EXPECT_EQ(runner.requests[1].env->at("SHELL"), "/bin/sh");
}

TEST_F(ResumeUploadTest, AFailedTryCarriesOnThroughTheNextLoginHost) {
  // Each try asks for the size again, because the broken one may have added to the file: it grew
  // from 400 to 700 bytes, which leaves 300. The copies exit with 12, then 0.
  runner.answer(0, "400\n");
  runner.answer(0, "700\n");
  runner.stream_codes({12, 0});
  const std::string text = resume(source.string());
  EXPECT_NE(text.find("Try 1 of 3 ended with code 12; trying again in 5 s through login2.kestrel.example."),
            std::string::npos) << text;
  EXPECT_NE(text.find("Resuming at 700 of 1,000 bytes: 300 bytes left to send. Through login2.kestrel.example."),
            std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(kEndMarker)) << text;
  ASSERT_EQ(runner.requests.size(), 4u);
  // The requests alternate between question and copy, so index 3 is the second copy.
  EXPECT_EQ(runner.requests[3].argv.back(), "ana@login2.kestrel.example:/scratch/" + kHostile);
}

TEST_F(ResumeUploadTest, WhatCannotBeResumedEndsWithItsReasonAndNoCopy) {
  const std::pair<std::string, std::string> answers[] = {
      {"1001\n", "The file on Kestrel (1,001 bytes) is longer than the local file (1,000 bytes)"},
      {"VANTREL-NO-RSYNC\n", "login1.kestrel.example has no rsync to receive the rest of the file"},
      {"VANTREL-FOLDER\n", "is a folder: there is no upload to resume."},
  };
  for (const auto& [answer, reason] : answers) {
    // The runner is shared by all the cases, so its record is emptied to make the count below
    // cover this case alone.
    runner.requests.clear();
    runner.answer(0, answer);
    const std::string text = resume(source.string());
    EXPECT_NE(text.find(reason), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(kErrorMarker)) << text;
    // The single request is the state question; no copy followed it.
    EXPECT_EQ(runner.requests.size(), 1u) << text;
  }
  std::optional<std::string> refused;
  // These two are refused on the local path alone, so no answer is queued for them.
  resume((dir.path() / "missing").string(), &refused);
  EXPECT_EQ(refused, "File does not exist at source destination");
  resume(folder.string(), &refused);
  EXPECT_EQ(refused, "Only a file's upload can be resumed; copy the folder anew instead.");
  // A refusal also ends the stream with the error marker, so that whoever reads it does not wait
  // for more.
  EXPECT_TRUE(testing::read_text(stream).ends_with(kErrorMarker));
}

}  // namespace
}  // namespace vantrel::filemanager
