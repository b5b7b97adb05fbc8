// Stopping one plugin's applications and opening terminals, over the
// recording runner: the exact remote command texts, what the jobs cache and
// the status record keep, hostile values quoted or refused, and the
// terminal programs a recording script stands in for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <cstdlib>
#include <thread>

#include "platform/process.h"
#include "scheduler_rig.h"

namespace vantrel::launcher {
namespace {

using testing::SchedulerRig;
namespace fs = std::filesystem;

// The one system record used by both fixtures. The cray argument goes in as a number and is what
// switches the node options in the Cray tests. login1.heron, the first of its two hosts, is also
// the login node app_of gives each application.
Json heron_record(int cray = 0) {
  return {{"name", "Heron"},        {"auth_type", "KAVROKerberos"}, {"dns", {"login1.heron", "login2.heron"}},
          {"scheduler", "Slurm"},  {"projects_home", "/p/app"},    {"cray", cray}};
}

// Builds on the launcher's own empty structure, so the entry has each field that structure has.
// session_index is Json so that a test can pass a number, a string such as "2;x", or null, which
// leaves the structure's default in place.
Json app_of(const std::string& name, const std::string& group, const Json& session_index) {
  Json app = SystemLauncher::app_status_structure();
  app["name"] = name;
  app["app_group"] = group;
  app["login_node"] = "login1.heron";
  if (!session_index.is_null()) app["session_index"] = session_index;
  return app;
}

// Writes an executable script.
void write_script(const fs::path& path, const std::string& text) {
  testing::write_text(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// The lines a recording program wrote, once it has written them (it runs
// detached, so the test waits a little for it).
std::vector<std::string> recorded_lines(const fs::path& file, size_t at_least = 1) {
  // 100 rounds of 50 ms give the detached program about five seconds.
  for (int i = 0; i < 100; ++i) {
    if (fs::exists(file)) {
      std::vector<std::string> lines;
      std::string text = testing::read_text(file), line;
      std::istringstream in(text);
      while (std::getline(in, line)) lines.push_back(line);
      // The file can exist while it is still being written, so only finished calls count: with
      // at_least 2, a file holding one "--end--" is polled again.
      size_t calls = 0;
      for (const auto& l : lines) calls += l == "--end--";
      if (calls >= at_least) return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // On a timeout the caller gets an empty list, so its size or equality check fails instead of the
  // test hanging.
  return {};
}

// Each call: one argument a line, then "--end--".
constexpr const char* kRecorder = "#!/bin/bash\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.calls\"; done\n"
                                  "echo --end-- >> \"$0.calls\"\n";

class StopPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher = rig.launcher(heron_record());
    // With the home known in advance, the stop needs no lookup on the system, and the recorded
    // requests are the kills alone.
    launcher->set_hpc_variables(Json{{"$HOME", "/home/ana"}});
    rig.cache_job("Heron", "77",
                  {{"exec_vnode", {"node01"}},
                   {"plugins", {"jupyter", "tensorboard"}},
                   {"apps",
                    {app_of("lab", "jupyter", 1), app_of("board", "tensorboard", 3), app_of("voila", "jupyter", 2)}}});
    // Output for both plugins and an old stderr let a test tell what a stop keeps, what it drops
    // and what it resets.
    Json status = SystemLauncher::_job_status_dict();
    status["tunnel_out"] = {{"jupyter", {"up"}}, {"tensorboard", {"up too"}}};
    status["stderr"] = "old";
    launcher->job_status().set_job("77", status);
  }
  // Asks the rig for the cached job at each call, so an assertion made after a stop sees the
  // entries as they are by then.
  Json apps() { return rig.cached("Heron")["77"]["apps"]; }

  SchedulerRig rig;
  // Members are destroyed in reverse order, so the launcher goes before the rig that made it.
  std::unique_ptr<SystemLauncher> launcher;
};

TEST_F(StopPluginTest, KillsEachApplicationsSessionOnTheNodeAndForgetsThePlugin) {
  EXPECT_EQ(launcher->stop_plugin_and_apps("77", "jupyter"), std::nullopt);

  // One command for each jupyter application; tensorboard's gets none.
  ASSERT_EQ(rig.count(), 2u);
  // The session index selects a line of the job's session file: sed "1q;d" deletes lines until the
  // numbered one, prints that and quits. pkill -s then signals the processes of that session. The
  // single quotes keep the login host's shell from expanding $( ), so the file is read on the
  // node.
  EXPECT_EQ(rig.remote(0), "ssh -i /home/ana/.ssh/Vantrel -o StrictHostKeyChecking=accept-new node01 "
                           "'pkill -s $(sed \"1q;d\" /home/ana/.Vantrel/sessions/77-Session)'");
  EXPECT_EQ(rig.remote(1), "ssh -i /home/ana/.ssh/Vantrel -o StrictHostKeyChecking=accept-new node01 "
                           "'pkill -s $(sed \"2q;d\" /home/ana/.Vantrel/sessions/77-Session)'");
  // The outer connection goes to the application's login node; the node itself is reached by the
  // inner ssh.
  EXPECT_NE(rig.runner.line(0).find(" ana@login1.heron "), std::string::npos) << rig.runner.line(0);

  EXPECT_EQ(apps()[0]["stopped"], true);
  EXPECT_EQ(apps()[1]["stopped"], false);
  EXPECT_EQ(apps()[2]["stopped"], true);
  EXPECT_EQ(rig.cached("Heron")["77"]["plugins"], Json({"tensorboard"}));
  // A fresh status record that keeps the other plugin's tunnel output.
  EXPECT_EQ(launcher->job_status().value("77", "tunnel_out"), Json({{"tensorboard", {"up too"}}}));
  // The "old" text set up for the job is gone, although the other plugin's tunnel output was
  // carried over.
  EXPECT_EQ(launcher->job_status().value("77", "stderr"), "");

  // Stopped applications are not stopped twice.
  EXPECT_EQ(launcher->stop_plugin_and_apps("77", "jupyter"), std::nullopt);
  // The count still stands at the two requests of the first stop.
  EXPECT_EQ(rig.count(), 2u);
}

// The answers are used up in order: the plain kill of lab fails, its repeat with -9 fails too, and
// the plain kill of voila succeeds. One stubborn application therefore doesn't keep the next from
// being stopped, and the call still returns no error; the failure is only logged.
TEST_F(StopPluginTest, AFailedKillIsTriedWithSignalNineThenReported) {
  rig.runner.answer(1);
  rig.runner.answer(1);
  rig.runner.answer(0);
  EXPECT_EQ(launcher->stop_plugin_and_apps("77", "jupyter"), std::nullopt);
  ASSERT_EQ(rig.count(), 3u);
  EXPECT_NE(rig.remote(1).find("'pkill -9 -s $(sed \"1q;d\" "), std::string::npos) << rig.remote(1);
  EXPECT_NE(rig.remote(2).find("'pkill -s $(sed \"2q;d\" "), std::string::npos) << rig.remote(2);
  EXPECT_TRUE(rig.logged("Could not kill application 'lab' with session_index '1'. Either the session ID is invalid "
                         "or the session id has already been killed."));
  EXPECT_FALSE(rig.logged("application 'voila'"));
  // The entry is marked stopped even though both kills failed.
  EXPECT_EQ(apps()[0]["stopped"], true);
}

TEST_F(StopPluginTest, NodeReachForms) {
  // The port-203 system reaches its nodes without the node key.
  EXPECT_EQ(launcher->stop_plugin_and_apps("77", "tensorboard", "Heron"), std::nullopt);
  EXPECT_EQ(rig.remote(0), "ssh -p 203 -o StrictHostKeyChecking=accept-new node01 "
                           "'pkill -s $(sed \"3q;d\" /home/ana/.Vantrel/sessions/77-Session)'");

  // A login-node job: the kill runs on the application's own login host.
  rig.cache_job("Heron", "HN5", {{"exec_vnode", {"Login"}}, {"plugins", {"rstudio"}},
                                 {"apps", {app_of("rs", "rstudio", 1)}}});
  // Clears the first stop's request, so that count and remote(0) below speak of the second stop
  // only.
  rig.runner.requests.clear();
  EXPECT_EQ(launcher->stop_plugin_and_apps("HN5", "rstudio"), std::nullopt);
  ASSERT_EQ(rig.count(), 1u);
  // Only one shell reads this command, so there is neither an inner ssh nor a layer of single
  // quotes around it.
  EXPECT_EQ(rig.remote(0), "pkill -s $(sed \"1q;d\" /home/ana/.Vantrel/sessions/HN5-Session)");
  EXPECT_NE(rig.runner.line(0).find(" ana@login1.heron "), std::string::npos);
}

// One index is null and the other is text that would end up inside the sed script if it were used.
// Neither leads to a command, yet both entries are marked and the plugin is dropped from the job.
TEST_F(StopPluginTest, EntriesWithoutAUsableSessionIndexAreOnlyMarkedStopped) {
  rig.cache_job("Heron", "78", {{"exec_vnode", {"node01"}}, {"plugins", {"jupyter"}},
                                {"apps", {app_of("lab", "jupyter", nullptr), app_of("voila", "jupyter", "2;x")}}});
  EXPECT_EQ(launcher->stop_plugin_and_apps("78", "jupyter"), std::nullopt);
  EXPECT_EQ(rig.count(), 0u);
  // Kept in a named value because the loop below holds a reference into it; a range over part of a
  // temporary would outlive its owner.
  const Json cached = rig.cached("Heron");
  for (const Json& app : cached["78"]["apps"]) EXPECT_EQ(app["stopped"], true);
  EXPECT_TRUE(rig.logged("Could not kill app 'lab' since it did not have a cached session index"));
  // The last plugin leaves an empty array behind, not a missing key.
  EXPECT_EQ(rig.cached("Heron")["78"]["plugins"], Json::array());
}

TEST_F(StopPluginTest, RefusalsLeaveEverythingRunning) {
  launcher->set_user("");
  EXPECT_EQ(launcher->stop_plugin_and_apps("77", "jupyter"), "User not set!");

  // No remote home, even after asking the system: no command can name the
  // session file, so nothing is marked stopped.
  launcher->set_user("ana");
  launcher->set_hpc_variables(Json::object());
  // This is the answer to the home lookup, which the emptied variables make necessary. It fails,
  // so the stop gives up with the same text in its result and in the log.
  rig.runner.answer(1, "", "no");
  EXPECT_EQ(launcher->stop_plugin_and_apps("77", "jupyter"),
            "Unable to resolve user's $HOME on Heron. Cannot stop plugin 'jupyter' of job 77.");
  EXPECT_TRUE(rig.logged("Unable to resolve user's $HOME on Heron. Cannot stop plugin 'jupyter' of job 77."));
  EXPECT_EQ(apps()[0]["stopped"], false);

  // A node that is not a plain host name is never addressed.
  launcher->set_hpc_variables(Json{{"$HOME", "/home/ana"}});
  // A name starting with a dash would be read by ssh as an option, here one that runs a command.
  rig.cache_job("Heron", "79", {{"exec_vnode", {"-oProxyCommand=touch /tmp/x"}}, {"plugins", {"jupyter"}},
                                {"apps", {app_of("lab", "jupyter", 1)}}});
  rig.runner.requests.clear();
  // The refusal doesn't show in the result: it shows in the request count and in the entry staying
  // unstopped.
  EXPECT_EQ(launcher->stop_plugin_and_apps("79", "jupyter"), std::nullopt);
  EXPECT_EQ(rig.count(), 0u);
  EXPECT_EQ(rig.cached("Heron")["79"]["apps"][0]["stopped"], false);
}

// The command text goes through two real shells (login host, then node)
// with a hostile job ID and remote home: the canaries stay unmade and the
// session of the right line is the one killed.
TEST_F(StopPluginTest, HostileJobIdAndHomeStayWordsThroughBothShells) {
  testing::TempDir remote;
  // The quote would end a single-quoted word, the semicolon would start a new command, and the
  // last two parts are command substitutions. Each form would create its own canary, so a leftover
  // file tells which one got through.
  const std::string job_id = "77';touch canary1;'$(touch canary2)`touch canary3`";
  const std::string home = (remote.path() / "h me$(touch canary4)").string();
  fs::create_directories(fs::path(home) / ".Vantrel" / "sessions");
  // Two different sessions, so that index 2 must give 4242; 4001 would mean the wrong line was
  // read.
  testing::write_text(fs::path(home) / ".Vantrel" / "sessions" / (job_id + "-Session"), "4001\n4242\n");
  const fs::path bin = remote.path() / "bin";
  fs::create_directories(bin);
  // ssh: the node's shell reads the last argument; pkill: records itself.
  write_script(bin / "ssh", "#!/bin/bash\nexec bash -c \"${@: -1}\"\n");
  // Appends instead of overwriting, so a second kill would show up in the exact comparison at the
  // end.
  write_script(bin / "pkill", "#!/bin/bash\necho \"$*\" >> " + (remote.path() / "killed").string() + "\n");

  rig.cache_job("Heron", job_id, {{"exec_vnode", {"node01"}}, {"plugins", {"jupyter"}},
                                  {"apps", {app_of("lab", "jupyter", 2)}}});
  launcher->set_hpc_variables(Json{{"$HOME", home}});
  EXPECT_EQ(launcher->stop_plugin_and_apps(job_id, "jupyter"), std::nullopt);
  ASSERT_EQ(rig.count(), 1u);

  platform::ProcessOptions options;
  options.env = platform::current_environment();
  (*options.env)["PATH"] = bin.string() + ":" + (*options.env)["PATH"];
  // This bash plays the login host's shell and gets only the remote part of the recorded request.
  // The cd matters because the canaries have relative names: they would be made in this directory,
  // where the check looks for them.
  auto run = platform::run_process({"bash", "-c", "cd " + platform::shell_quote(remote.path().string()) + " && " +
                                                      rig.remote(0)},
                                   options);
  EXPECT_EQ(run.rc, 0) << run.err;
  EXPECT_EQ(testing::read_text(remote.path() / "killed"), "-s 4242\n");
  for (const char* canary : {"canary1", "canary2", "canary3", "canary4"})
    EXPECT_FALSE(fs::exists(remote.path() / canary)) << canary;
}

// --- terminals ---------------------------------------------------------------

class TerminalTest : public ::testing::Test {
 protected:
  // The launcher takes its terminal program from TERMINAL, so the recorder runs in place of a real
  // window. The variable belongs to the whole process, which is why TearDown removes it again.
  void SetUp() override {
    write_script(tools.path() / "term", kRecorder);
    setenv("TERMINAL", (tools.path() / "term").c_str(), 1);
  }
  void TearDown() override { unsetenv("TERMINAL"); }
  std::vector<std::string> terminal_calls(size_t at_least = 1) {
    // The recorder writes to its own path plus ".calls". It appends, so a test that launches twice
    // removes the file in between.
    return recorded_lines(tools.path() / "term.calls", at_least);
  }

  SchedulerRig rig;
  testing::TempDir tools;
};

// The arguments expected before each command on Linux. After bash -c the word following the script
// becomes $0, so "vantrel-terminal" is only a name, and what comes after it is "$@", the command
// that exec runs.
const std::vector<std::string> kBashrcThenRun{"-e", "bash", "-c", "[ -r ~/.bashrc ] && . ~/.bashrc; exec \"$@\"",
                                              "vantrel-terminal"};

// The recorded lines cut into one argument list per call.
std::vector<std::vector<std::string>> calls_of(const std::vector<std::string>& lines) {
  // Starts with one open list, and each marker opens another. Lines a, --end--, b, --end-- give
  // {a}, {b} and an empty list, which is removed at the end; no lines at all give no calls.
  std::vector<std::vector<std::string>> calls(1);
  for (const auto& line : lines) {
    if (line == "--end--") calls.emplace_back();
    else calls.back().push_back(line);
  }
  calls.pop_back();
  return calls;
}

// The first list is taken by value, so the shared prefix is copied and not changed.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(TerminalTest, LinuxOpensOneWindowOnTheLoginHostOrOnePerNode) {
  auto launcher = rig.launcher(heron_record());
  launcher->set_hpc_variables(Json{{"$HOME", "/home/ana"}});
  EXPECT_EQ(launcher->launch_terminal("ana", "10.0.0.5", {{"PATH", "/usr/bin:/bin"}}, {}, "77"), std::nullopt);
  // Without nodes the window runs a plain ssh to the login host: no -t and no remote command.
  auto expected = joined(kBashrcThenRun, {"/usr/bin/ssh", "ana@10.0.0.5", "--end--"});
  EXPECT_EQ(terminal_calls(), expected);
  EXPECT_TRUE(rig.logged("Launching Terminal"));
  EXPECT_EQ(rig.count(), 0u);  // the remote home was known: no user check

  // Otherwise the first launch's marker would count towards the two calls awaited next.
  fs::remove(tools.path() / "term.calls");
  EXPECT_EQ(launcher->launch_terminal("ana", "10.0.0.5", {}, {"node01", "node02"}, "77"), std::nullopt);
  // Detached starts may record in either order.
  auto calls = calls_of(terminal_calls(2));
  std::vector<std::vector<std::string>> expected_calls;
  for (const char* node : {"node01", "node02"})
    expected_calls.push_back(joined(kBashrcThenRun,
                                    {"/usr/bin/ssh", "-t", "ana@10.0.0.5",
                                     std::string("bash -c 'ssh -i ~/.ssh/Vantrel -o StrictHostKeyChecking=accept-new ") +
                                         node + "'"}));
  // The expected calls differ only in the node name and were built with node01 first, so they are
  // already in sorted order.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, expected_calls);
}

TEST_F(TerminalTest, CrayNodeOptions) {
  auto launcher = rig.launcher(heron_record(1));
  launcher->set_hpc_variables(Json{{"$HOME", "/home/ana"}});
  EXPECT_EQ(launcher->launch_terminal("ana", "10.0.0.5", {}, {"batch3"}, "77"), std::nullopt);
  auto calls = terminal_calls();
  ASSERT_GE(calls.size(), 9u);
  // Index 8 is the remote command: five words of prefix, then ssh, -t and the login address come
  // before it. For this batch node the port is the first line of a file under the remote home,
  // named after the job.
  EXPECT_EQ(calls[8], "bash -c 'ssh -p $(head -1 /home/ana/.ssh/vantrel-connect-77.pbs01)  "
                      "-o StrictHostKeyChecking=accept-new batch3'");

  fs::remove(tools.path() / "term.calls");
  EXPECT_EQ(launcher->launch_terminal("ana", "10.0.0.5", {}, {"nid001"}, "77"), std::nullopt);
  calls = terminal_calls();
  ASSERT_GE(calls.size(), 9u);
  // The other kind of node name gets the fixed port 203, with no file and no key.
  EXPECT_EQ(calls[8], "bash -c 'ssh -p 203 -o StrictHostKeyChecking=accept-new nid001'");

  // A batch node needs the remote home for its port file.
  launcher->set_hpc_variables(Json{{"other", 1}});
  fs::remove(tools.path() / "term.calls");
  EXPECT_EQ(launcher->launch_terminal("ana", "10.0.0.5", {}, {"batch3"}, "77"),
            "Unable to resolve user's $HOME on Heron. Cannot open terminal to batch3.");
  // A terminal would start detached and record a little later, so looking at once could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(tools.path() / "term.calls"));
}

// The job ID and remote home reach the login host's shell and the inner
// bash inside the Cray port option: through real shells, the node's ssh
// gets the port from the file and no canary is made.
TEST_F(TerminalTest, HostileJobIdInTheCrayPortOptionStaysOneWord) {
  testing::TempDir remote;
  const std::string job_id = "7';touch canary1;'$(touch canary2)`touch canary3`";
  const std::string home = (remote.path() / "h me$(touch canary4)").string();
  fs::create_directories(fs::path(home) / ".ssh");
  // The port file's name contains the hostile job ID and its directory the hostile home, so 2222
  // is found only if both come through unchanged.
  testing::write_text(fs::path(home) / ".ssh" / ("vantrel-connect-" + job_id + ".pbs01"), "2222\n");
  write_script(remote.path() / "ssh", "#!/bin/bash\necho \"$*\" > " + (remote.path() / "ssh-args").string() + "\n");

  auto launcher = rig.launcher(heron_record(1));
  launcher->set_hpc_variables(Json{{"$HOME", home}});
  EXPECT_EQ(launcher->launch_terminal("ana", "10.0.0.5", {}, {"batch1"}, job_id), std::nullopt);
  auto calls = calls_of(terminal_calls());
  ASSERT_EQ(calls.size(), 1u);
  // The login host's shell reads the remote command ssh was given.
  platform::ProcessOptions options;
  options.env = platform::current_environment();
  (*options.env)["PATH"] = remote.path().string() + ":" + (*options.env)["PATH"];
  // The last recorded argument is itself a bash -c command, so the text is parsed twice: by this
  // bash, standing for the login host's shell, and by the inner one. The cd again puts any canary
  // where it is looked for.
  auto run = platform::run_process(
      {"bash", "-c", "cd " + platform::shell_quote(remote.path().string()) + " && " + calls[0].back()}, options);
  EXPECT_EQ(run.rc, 0) << run.err;
  EXPECT_EQ(testing::read_text(remote.path() / "ssh-args"), "-p 2222 -o StrictHostKeyChecking=accept-new batch1\n");
  for (const char* canary : {"canary1", "canary2", "canary3", "canary4"})
    EXPECT_FALSE(fs::exists(remote.path() / canary)) << canary;
}

// The first three cases have a bad node name, the fourth a bad user and the last a bad host.
TEST_F(TerminalTest, HostileNamesAreRefusedBeforeAnythingStarts) {
  auto launcher = rig.launcher(heron_record());
  launcher->set_hpc_variables(Json{{"$HOME", "/home/ana"}});
  const std::vector<std::vector<std::string>> cases{
      {"ana", "10.0.0.5", "-oProxyCommand=touch /tmp/canary"},
      {"ana", "10.0.0.5", "node01;touch /tmp/canary"},
      {"ana", "10.0.0.5", "node01 node02"},
      {"-oProxyCommand=x", "10.0.0.5", "node01"},
      {"ana", "login1 -oProxyCommand=x", "node01"},
  };
  for (const auto& c : cases)
    EXPECT_NE(launcher->launch_terminal(c[0], c[1], {}, {"node02", c[2]}, "77"), std::nullopt) << c[2];
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(tools.path() / "term.calls"));
  EXPECT_EQ(rig.count(), 0u);
}

TEST_F(TerminalTest, WindowsStartsPuttyWithARemoteCommandFilePerNode) {
  rig.channel.platform = platform::Platform::Windows;
  auto launcher = rig.launcher(heron_record());
  launcher->set_hpc_variables(Json{{"$HOME", "/home/ana"}});
  // None of the places searched holds a PuTTY yet.
  EXPECT_EQ(launcher->launch_terminal("ana", "10.0.0.5", {}, {}, "77", tools.path() / "base"),
            "error finding terminal for windows");

  // The kit's PuTTY comes before the one beside the packaged files.
  const fs::path base = tools.path() / "base";
  const fs::path kit = rig.dir.path() / "Desktop" / "Vantrel" / "bin" / "putty.exe";
  const fs::path build = tools.path() / "build" / "KAVRO Kerberos" / "putty.exe";
  // base has to exist for the path through base/.. to resolve.
  fs::create_directories(base);
  fs::create_directories(build.parent_path());
  write_script(build, kRecorder);
  // The three copies are added from the least to the most preferred, and each search must return
  // the newest. Paths compare by their text, so the expected one keeps its "..".
  EXPECT_EQ(SystemLauncher::find_terminal_windows(rig.dir.path(), base), base / ".." / "build" / "KAVRO Kerberos" / "putty.exe");
  write_script(base / "putty.exe", kRecorder);
  EXPECT_EQ(SystemLauncher::find_terminal_windows(rig.dir.path(), base), base / "putty.exe");
  fs::create_directories(kit.parent_path());
  write_script(kit, kRecorder);
  EXPECT_EQ(SystemLauncher::find_terminal_windows(rig.dir.path(), base), kit);

  EXPECT_EQ(launcher->launch_terminal("ana", "10.0.0.5", {}, {"node01"}, "77", base), std::nullopt);
  auto calls = recorded_lines(kit.string() + ".calls");
  ASSERT_EQ(calls.size(), 6u);
  // The command file's name isn't known beforehand, so calls[4] is compared with itself here; its
  // content and directory are checked below.
  EXPECT_EQ(calls, (std::vector<std::string>{"-ssh", "-t", "ana@10.0.0.5", "-m", calls[4], "--end--"}));
  EXPECT_EQ(testing::read_text(calls[4]), "ssh -i ~/.ssh/Vantrel -o StrictHostKeyChecking=accept-new node01");
  EXPECT_EQ(calls[4].find(rig.dir.path().string()), 0u);
}

TEST_F(TerminalTest, MacOsOpensAQuotedCommandFileInTerminal) {
  rig.channel.platform = platform::Platform::Darwin;
  rig.channel.macos_catalina_or_newer = true;
  write_script(tools.path() / "open", kRecorder);
  // Copied into a string, because the pointer from getenv may not survive the setenv that follows.
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (tools.path().string() + ":" + old_path).c_str(), 1);
  auto launcher = rig.launcher(heron_record());
  launcher->set_hpc_variables(Json{{"$HOME", "/home/ana"}});
  EXPECT_EQ(launcher->launch_terminal("ana", "10.0.0.5", {{"KRB5CCNAME", "DIR:/t/my tickets"}}, {"node01"}, "77"), std::nullopt);
  setenv("PATH", old_path.c_str(), 1);
  auto calls = recorded_lines(tools.path() / "open.calls");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "-a");
  EXPECT_EQ(calls[1], "Terminal");
  // A shell reads this file, so the ticket variable is passed as an export line, and its value and
  // each ssh argument are quoted: the space in "my tickets" must not split the word.
  EXPECT_EQ(testing::read_text(calls[2]),
            "export KRB5CCNAME='DIR:/t/my tickets'\n'/usr/bin/ssh' '-t' 'ana@10.0.0.5' "
            "'ssh -i ~/.ssh/Vantrel -o StrictHostKeyChecking=accept-new node01'");
  // The mask leaves only the nine read, write and execute bits, which must make the file
  // executable.
  EXPECT_EQ(fs::status(calls[2]).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

}  // namespace
}  // namespace vantrel::launcher
