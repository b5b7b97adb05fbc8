// Adding a system from the user's own ssh set-up: reading their ssh
// configuration, the probe's script and answer, what it says about the
// cluster, the request, the catalogue entry and the copy of the site tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "onboard/added_systems.h"
#include "onboard/detected_system.h"
#include "onboard/probe.h"
#include "onboard/site_tools_copy.h"
#include "onboard/ssh_config_hosts.h"
#include "onboard/ssh_failure.h"
#include "onboard/system_record.h"
#include "platform/command_runner.h"
#include "test_support.h"

namespace vantrel::onboard {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// Keywords count in any case and with an equals sign. Names with a wildcard or a leading ! are
// patterns, -oProxyCommand=x would look like an option to ssh, and login:22 is no plain name. The
// host in the Match line names nothing, the second mycluster is dropped, and the line with the
// unclosed quote gives no host.
TEST(SshConfigHosts, OnlyNamesThatStandForOneHost) {
  const SshConfigText read = read_ssh_config_text(
      "# my clusters\n"
      "Host mycluster login.other\n"
      "  HostName 10.0.0.1\n"
      "host=lowercase\n"
      "HOST \"quoted\" *.wild dev? !neg\n"
      "Host -oProxyCommand=x login:22\n"
      "Match host foo\n"
      "\tInclude conf.d/*.conf ~/.ssh/extra\n"
      "Host mycluster\n"
      "Host \"unclosed\n");
  EXPECT_EQ(read.hosts, (std::vector<std::string>{"mycluster", "login.other", "lowercase", "quoted"}));
  // Include patterns come back as written, even from under a Match line; expanding them is left to
  // ssh_config_hosts.
  EXPECT_EQ(read.includes, (std::vector<std::string>{"conf.d/*.conf", "~/.ssh/extra"}));
}

TEST(SshConfigHosts, IncludedFilesInPlaceAndLoopsEnd) {
  testing::TempDir home;
  const fs::path ssh = home.path() / ".ssh";
  // The last line includes the file itself, so reading ends only if a file already being read is
  // not opened again.
  testing::write_text(ssh / "config", "Host first\nInclude conf.d/*.conf\nHost last\nInclude config\n");
  testing::write_text(ssh / "conf.d" / "a.conf", "Host from-a\nInclude ../config\n");
  testing::write_text(ssh / "conf.d" / "b.conf", "Host from-b first\n");
  // The hosts of an included file stand where the Include line was, so from-a and from-b come
  // before last. The second first, in b.conf, adds nothing.
  EXPECT_EQ(ssh_config_hosts(ssh / "config", ssh),
            (std::vector<std::string>{"first", "from-a", "from-b", "last"}));
  EXPECT_TRUE(ssh_config_hosts(ssh / "missing", ssh).empty());
}

// The three cases are no configuration at all, one under a home that differs from the second path,
// and one where both are the same. Only the middle one gives a path; the others give an empty
// string.
TEST(SshConfigHosts, NamedToSshOnlyWhenItWouldNotFindIt) {
  testing::TempDir home;
  EXPECT_EQ(ssh_config_to_name(home.path(), "/nonexistent"), "");
  testing::write_text(home.path() / ".ssh" / "config", "Host a\n");
  EXPECT_EQ(ssh_config_to_name(home.path(), "/nonexistent"), (home.path() / ".ssh" / "config").string());
  EXPECT_EQ(ssh_config_to_name(home.path(), home.path()), "");
}

// The probe's own script, run by a real bash against a made-up cluster:
// a login shell that finds only the commands in `bin`.
class ProbeScript : public ::testing::Test {
 protected:
  void command(const std::string& name, const std::string& body) {
    const fs::path path = bin.path() / name;
    testing::write_text(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  void SetUp() override {
    // PATH will hold nothing but this folder, so the few real tools the stubs and the script may
    // use are linked in.
    for (const char* tool : {"id", "head", "timeout", "sh"})
      fs::create_symlink(fs::path("/usr/bin") / tool, bin.path() / tool);
  }
  ProbeReport probe() {
    // The greeting comes before the probe's own output, as on many login hosts, and the reader has
    // to skip it. The environment is replaced as a whole, so a scheduler installed on the machine
    // running the tests is not found. Bash is given by its full path because it is not in the
    // folder.
    platform::CommandRequest request{{"/bin/bash", "-c", "echo 'Welcome to the cluster'; " + probe_script()},
                                     std::map<std::string, std::string>{{"PATH", bin.path().string()},
                                                                        {"HOME", "/home/ada"}},
                                     30};
    const platform::ProcessResult result = platform::system_command_runner().run(request);
    EXPECT_EQ(result.rc, 0) << result.err;
    return read_probe_output(result.out);
  }
  testing::TempDir bin;
};

TEST_F(ProbeScript, SlurmWithPartitionsFeaturesAndAccounts) {
  command("sbatch", "exit 0");
  command("squeue", "exit 0");
  // The columns are partition, features, GPUs, time limit and state, and the star marks Slurm's
  // default partition. The gpu partition has two rows but must become one queue, and the partition
  // that is down must not appear.
  command("sinfo", "printf 'standard*|cpu|(null)|7-00:00:00|up\\ngpu|gpu,a100|gpu:a100:4|2-00:00:00|up\\n"
                   "gpu|gpu|gpu:2|2-00:00:00|up\\ndown|cpu|(null)|1:00:00|down\\n'");
  command("sacctmgr", "printf 'proj1\\nproj2\\nproj1\\n'");
  command("jupyter", "exit 0");
  const ProbeReport report = probe();
  ASSERT_TRUE(report.complete);
  EXPECT_EQ(report.home, "/home/ada");
  EXPECT_TRUE(report.has("sbatch"));
  EXPECT_FALSE(report.has("qsub"));
  const DetectedSystem system = detect_system(report, "mycluster");
  EXPECT_EQ(system.scheduler, "Slurm");
  // Limits are in minutes: 7 days are 7 * 24 * 60 = 10080 and 2 days are 2880.
  EXPECT_EQ(system.queues, (std::vector<DetectedQueue>{{"standard", 10080, true}, {"gpu", 2880, false}}));
  // The constraint is gpu, the feature that both gpu rows have; a100 is in only one of them.
  EXPECT_EQ(system.node_types, (std::vector<NodeType>{{"cpu", "-N ${num_nodes} -p ${partition}"},
                                                       {"gpu", "-N ${num_nodes} -p ${partition} -C gpu"}}));
  // The repeated proj1 is listed once, in the place where it first came.
  EXPECT_EQ(system.accounts, (std::vector<std::string>{"proj1", "proj2"}));
  // Jupyter is there (python is not); nothing of the desktop is.
  EXPECT_EQ(system.missing_programs.at("vantrel-jupyter.sh"), std::vector<std::string>{"python3"});
  EXPECT_EQ(system.missing_programs.at("vantrel-desktop.sh").size(), 5u);
}

TEST_F(ProbeScript, SlurmCommandsThatDoNotWorkLeavePbs) {
  // A PBS site with Slurm's client installed but no Slurm to talk to.
  command("sbatch", "exit 0");
  command("squeue", "exit 0");
  // The command exists but fails, so finding Slurm's programs is not enough: sinfo has to answer
  // before Slurm is chosen.
  command("sinfo", "echo 'sinfo: error: Could not establish a configuration source' >&2; exit 1");
  command("qsub", "exit 0");
  // The stub answers only the queue listing asked for with -Q and fails on any other call, so the
  // detection has to manage with that listing.
  command("qstat", "[ \"$1\" = -Q ] || exit 2\n"
                   "echo 'Queue              Max   Tot Ena Str   Que   Run   Hld   Wat   Trn   Ext Type'\n"
                   "echo '---------------- ----- ----- --- --- ----- ----- ----- ----- ----- ----- ----'\n"
                   "echo 'workq                0     3 yes yes     1     2     0     0     0     0 Exec'\n"
                   "echo 'debug                0     0 yes yes     0     0     0     0     0     0 Exec'");
  const DetectedSystem system = detect_system(probe(), "pbs");
  EXPECT_EQ(system.scheduler, "PBS");
  // The listing names no default, and the first queue comes out as the default. A limit of 0 means
  // that none is known.
  EXPECT_EQ(system.queues, (std::vector<DetectedQueue>{{"workq", 0, true}, {"debug", 0, false}}));
  EXPECT_EQ(system.node_types.size(), 1u);
  EXPECT_TRUE(system.accounts.empty());
}

TEST_F(ProbeScript, NoSchedulerSaysWhatWasLookedFor) {
  command("sbatch", "exit 0");
  command("squeue", "exit 0");
  command("sinfo", "echo 'slurm_load_partitions: Unable to contact slurm controller' >&2; exit 1");
  const DetectedSystem system = detect_system(probe(), "lonely");
  EXPECT_EQ(system.scheduler, "");
  EXPECT_NE(system.error.find("No batch scheduler answers on lonely"), std::string::npos) << system.error;
  // The text went to standard error in the stub, so the probe has to carry that back too for the
  // user to see the reason.
  EXPECT_NE(system.error.find("Unable to contact slurm controller"), std::string::npos) << system.error;
}

// Answers captured from the sandbox's three login hosts (tests/fixtures/probe).
TEST(ProbeOutput, CapturedAnswersOfTheSandboxSites) {
  // Reads one captured answer and runs it through the same two steps as a live probe, so no shell
  // or scheduler is needed here.
  const auto detected = [](const char* name) {
    const ProbeReport report = read_probe_output(
        testing::read_text(fs::path(VANTREL_TEST_FIXTURES) / "probe" / (std::string("sandbox_") + name + ".txt")));
    EXPECT_TRUE(report.complete) << name;
    EXPECT_EQ(report.home.front(), '/') << name;
    return detect_system(report, name);
  };
  const DetectedSystem slurm = detected("slurm");
  EXPECT_EQ(slurm.scheduler, "Slurm");
  EXPECT_EQ(slurm.queues, (std::vector<DetectedQueue>{{"standard", 10080, true}, {"debug", 60, false}, {"gpu", 2880, false}}));
  EXPECT_EQ(slurm.node_types.size(), 2u);
  EXPECT_TRUE(slurm.accounts.empty());  // no accounting database there
  EXPECT_TRUE(slurm.missing_programs.empty());
  const DetectedSystem pbs = detected("pbs");
  EXPECT_EQ(pbs.scheduler, "PBS");  // Slurm's commands there answer "command not found"
  EXPECT_EQ(pbs.queues.size(), 4u);
  const DetectedSystem lsf = detected("lsf");
  EXPECT_EQ(lsf.scheduler, "LSF");
  // No time limits come from this listing, hence the zeros, and the first queue is again the
  // default.
  EXPECT_EQ(lsf.queues, (std::vector<DetectedQueue>{{"standard", 0, true}, {"HIE", 0, false}, {"debug", 0, false}}));
  EXPECT_EQ(lsf.node_types, (std::vector<NodeType>{{"cpu", "-n ${num_nodes}*1"}}));
}

TEST(ProbeOutput, CutShortOrForeignAnswers) {
  EXPECT_FALSE(read_probe_output("").complete);
  EXPECT_FALSE(read_probe_output("Permission denied (publickey).\n").complete);
  // The answer starts correctly but breaks off inside a query: there is no end line, so it is not
  // complete, and no status line, so the query reads as failed with 255.
  const ProbeReport cut = read_probe_output("vantrel-probe\t1\nhome\t/h\nquery\tsinfo\tgpu|x\n");
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.query("sinfo").rc, 255);  // a query without its status failed
  const ProbeReport odd =
      read_probe_output("motd\nvantrel-probe\t1\r\nhome\t/h o\tme\nstatus\tsinfo\tx\ncommand\t\t/x\nvantrel-probe-end\n");
  EXPECT_TRUE(odd.complete);
  EXPECT_EQ(odd.home, "/h o\tme");
  EXPECT_EQ(odd.query("sinfo").rc, 255);
  EXPECT_TRUE(odd.commands.empty());
}

TEST(SchedulerListings, SlurmTimeLimits) {
  // A bare 30 is minutes, 45:00 is minutes and seconds, and 2-12 is days and hours: (2 * 24 + 12)
  // * 60 = 3600. Words for no limit, unreadable text, a negative number and a number too large for
  // an int all give 0.
  const std::vector<std::pair<std::string, int>> cases = {
      {"7-00:00:00", 10080}, {"1:00:00", 60}, {"30", 30}, {"45:00", 45}, {"2-12", 3600},
      {"infinite", 0},       {"UNLIMITED", 0}, {"", 0},   {"x:y", 0},   {"-5", 0}, {"99999999999", 0}};
  for (const auto& [text, minutes] : cases) EXPECT_EQ(slurm_minutes(text), minutes) << text;
}

TEST(SchedulerListings, LsfQueuesAndPbsGpus) {
  // The heading and the empty line are skipped, and bad;name is dropped for its semicolon. The
  // parser leaves the default flag false; in the LSF answer above, it is set by the time
  // detect_system returns.
  EXPECT_EQ(lsf_queues({"QUEUE_NAME      PRIO STATUS          MAX JL/U JL/P JL/H NJOBS  PEND   RUN  SUSP ",
                        "standard         40  Open:Active       -    -    -    -     0     0     0     0",
                        "bad;name         30  Open:Active       -    -    -    -     0     0     0     0", ""}),
            (std::vector<DetectedQueue>{{"standard", 0, false}}));
  // Blanks before the key do not matter, and only a number above zero counts as having GPUs.
  EXPECT_TRUE(pbs_has_gpus({"pnode02", "     resources_available.ngpus = 1"}));
  EXPECT_FALSE(pbs_has_gpus({"     resources_available.ngpus = 0", "resources_available.ngpus = x"}));
}

TEST(AddRequest, RefusesWhatCannotBeASystem) {
  // In the cases below the first, one field is missing or wrong and the others would pass, so the
  // message must come from that field. A host that starts with a dash would reach ssh as an
  // option. In the ann@h case each value is fine alone, but the two name different users.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array(), "Expected"},
      {{{"name", 5}, {"host", "h"}, {"user", "u"}}, "'name' must be text"},
      {{{"host", "h"}, {"user", "u"}}, "Give the system a name"},
      {{{"name", "my cluster"}, {"host", "h"}, {"user", "u"}}, "not a plain name"},
      {{{"name", "../x"}, {"host", "h"}, {"user", "u"}}, "not a plain name"},
      {{{"name", "ok"}, {"user", "u"}}, "Give the host"},
      {{{"name", "ok"}, {"host", "-oProxyCommand=x"}, {"user", "u"}}, "not a plain host name"},
      {{{"name", "ok"}, {"host", "a:b"}, {"user", "u"}}, "not a plain host name"},
      {{{"name", "ok"}, {"host", "h"}}, "Give the user name"},
      {{{"name", "ok"}, {"host", "h"}, {"user", "$(touch /tmp/x)"}}, "not a plain user name"},
      {{{"name", "ok"}, {"host", "ann@h"}, {"user", "bob"}}, "names the user 'ann'"},
      {{{"name", "ok"}, {"host", "h"}, {"user", "u"}, {"key_file", "id_rsa"}}, "full path"},
  };
  for (const auto& [body, message] : cases) {
    const ParsedRequest parsed = read_add_request(body);
    EXPECT_NE(parsed.error.find(message), std::string::npos) << body.dump() << " -> " << parsed.error;
  }
  // There is no user field here: the part before the @ fills it and is taken off the host.
  const ParsedRequest typed = read_add_request({{"name", "MyCluster"}, {"host", "ada@login.example.org"}});
  EXPECT_EQ(typed.error, "");
  EXPECT_EQ(typed.request.user, "ada");
  EXPECT_EQ(typed.request.host, "login.example.org");
}

TEST(CatalogueEntry, RecordAndQueueSetOfAnAddedSystem) {
  DetectedSystem detected;
  detected.scheduler = "Slurm";
  detected.queues = {{"standard", 60, true}, {"gpu", 0, false}};
  detected.node_types = {{"cpu", "-N ${num_nodes} -p ${partition}"}};
  detected.missing_programs = {{"vantrel-desktop.sh", {"websockify"}}};
  const SystemEntry entry = system_entry({"MyCluster", "mycluster", "ada", "/k/id"}, detected,
                                         "/home/ada/.vantrel/site-tools/1.0.0", "1.0.0");
  const Json& r = entry.record;
  EXPECT_EQ(r["auth_type"], "UserKey");
  EXPECT_EQ(r["dns"], Json::array({"mycluster"}));
  // The record does not hold the queues but refers to a set by name, added- plus the system's
  // name. The set itself is returned beside it as queue_set.
  EXPECT_EQ(r["queues"], "${{added-MyCluster}}");
  EXPECT_EQ(r["bashrc_path"], "/home/ada/.vantrel/site-tools/1.0.0/datools/etc/profile.sh");
  EXPECT_EQ(r["cpu"], 1);
  EXPECT_EQ(r["cray"], 0);
  EXPECT_EQ(r["added"]["missing_programs"]["vantrel-desktop.sh"], Json::array({"websockify"}));
  // A limit of 0 and a false default are left out instead of written, so gpu has only its name.
  EXPECT_EQ(entry.queue_set, Json::parse(R"([{"name":"standard","max_walltime_minutes":60,"default":true},{"name":"gpu"}])"));
}

TEST(AddedSystems, MergedIntoTheCatalogueWithoutShadowingTheSite) {
  testing::TempDir dir;
  AddedSystems added(dir.path() / "added-systems.json");
  // A file that does not exist yet reads as empty, not as an error.
  EXPECT_TRUE(added.read().empty());
  added.put("Mine", {{"name", "Mine"}, {"active", true}, {"added", Json::object()}}, Json::array({{{"name", "q"}}}));
  added.put("Site", {{"name", "Site"}, {"added", Json::object()}}, Json::array());
  // Only the owner may read or write the file. The mask keeps the ordinary permission bits and
  // ignores special ones such as the sticky bit.
  EXPECT_EQ(fs::status(added.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  Json catalogue = {{"version", 2}, {"systems", {{"Site", {{"name", "Site"}, {"auth_type", "PKI"}}}}}};
  std::vector<std::string> shadowed;
  // The result says whether the catalogue changed. Where a name exists on both sides the
  // catalogue's own entry wins, and the name is reported as shadowed.
  EXPECT_TRUE(merge_added_systems(catalogue, added.read(), &shadowed));
  EXPECT_EQ(shadowed, std::vector<std::string>{"Site"});
  EXPECT_EQ(catalogue["systems"]["Site"]["auth_type"], "PKI");
  // The catalogue had no queues at all, so the merge has to create that part as well.
  EXPECT_EQ(catalogue["queues"]["added-Mine"], Json::array({{{"name", "q"}}}));
  // The user's switch survives the next merge; an unchanged merge changes nothing.
  catalogue["systems"]["Mine"]["active"] = false;
  // The stored record still says active is true. The merge must not copy that over the user's
  // false, and with nothing else new it reports no change.
  EXPECT_FALSE(merge_added_systems(catalogue, added.read()));
  EXPECT_EQ(catalogue["systems"]["Mine"]["active"], false);
  // This Site is the catalogue's own entry and not an added one, so it cannot be dropped this way.
  // Dropping Mine takes its queue set along.
  EXPECT_FALSE(drop_added_system(catalogue, "Site"));
  EXPECT_TRUE(drop_added_system(catalogue, "Mine"));
  EXPECT_FALSE(catalogue["systems"].contains("Mine"));
  EXPECT_FALSE(catalogue["queues"].contains("added-Mine"));
  // Dropping changed only the catalogue in memory; the stored file has its own removal.
  added.remove("Mine");
  EXPECT_FALSE(added.contains("Mine"));
  testing::write_text(added.file(), "{\"systems\": 3}");
  // Valid JSON of the wrong shape is an error. Reading it as empty would hide the user's systems.
  EXPECT_THROW(added.read(), platform::JsonFileError);
}

// The copy's commands, run by a real shell into a folder here: every file
// arrives byte for byte, the checksums pass, and a damaged file is caught.
TEST(SiteToolsCopy, CommandsDeliverTheToolsWhole) {
  testing::TempDir dir;
  const fs::path utils = dir.path() / "tools" / "datools" / "utils";
  std::string binary(200000, '\0');
  // Because 7 is odd, every run of 256 bytes holds each byte value once, zero and newline
  // included. Adding i / 256 shifts each run by one, so neighbouring runs differ and swapped ones
  // would be noticed.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + i / 256);
  testing::write_text(utils / "big.bin", binary);
  // The name has a quote and a blank, and the text has quotes and $HOME: the remote shell must
  // neither split the name nor expand the text. The blank in remote home below does the same for
  // the target path.
  testing::write_text(utils / "it's odd.sh", "#!/bin/sh\necho 'quoted' \"$HOME\"\n");
  fs::permissions(utils / "it's odd.sh", fs::perms::owner_all);
  fs::create_symlink("it's odd.sh", utils / "alias");
  const fs::path root = dir.path() / "remote home" / ".vantrel" / "site-tools";
  const ToolSet tools = tool_set(utils, (root / "9.9").string());
  ASSERT_EQ(tools.error, "");
  fs::create_directories(root / "0.1");  // an older version goes
  // Stops at the first command that fails and returns what it printed, so an empty string stands
  // for a run without errors.
  const auto run_all = [&](const std::vector<std::string>& commands) {
    for (const auto& command : commands) {
      const auto result = platform::system_command_runner().run({{"/bin/bash", "-c", command}, std::nullopt, 30});
      if (result.rc != 0) return result.out + result.err;
    }
    return std::string();
  };
  std::vector<std::string> commands = copy_commands(tools, root.string(), "9.9", 4096);
  // At 4096 bytes a piece, 200000 bytes already need 49 pieces, whereas one command per file would
  // give only a handful.
  EXPECT_GT(commands.size(), 60u);  // the big file went in pieces
  EXPECT_EQ(run_all(commands), "");
  EXPECT_EQ(testing::read_text(root / "9.9" / "datools" / "utils" / "big.bin"), binary);
  EXPECT_TRUE(fs::is_symlink(root / "9.9" / "datools" / "utils" / "alias"));
  EXPECT_NE(fs::status(root / "9.9" / "datools" / "utils" / "it's odd.sh").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  // The source folder has no profile.sh; the copy makes this file itself.
  EXPECT_NE(testing::read_text(root / "9.9" / "datools" / "etc" / "profile.sh").find("PROJECTS_HOME="), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "0.1"));
  // A piece lost on the way: the check refuses it and nothing replaces the good copy.
  commands.erase(commands.begin() + 3);
  EXPECT_NE(run_all(commands).find("FAILED"), std::string::npos);
  EXPECT_EQ(testing::read_text(root / "9.9" / "datools" / "utils" / "big.bin"), binary);
}

TEST(SshFailures, TheUsersMessageForWhatSshSaid) {
  // The text about the changed key also contains the line on failed host key verification, so the
  // more telling warning has to decide. The first case ends in a carriage return and newline,
  // which must not disturb the match.
  const std::vector<std::pair<std::string, SshFailure>> cases = {
      {"ssh: Could not resolve hostname nowhere: Name or service not known\r\n", SshFailure::UnknownHost},
      {"ssh: connect to host 10.1.1.1 port 22: Connection refused\n", SshFailure::Unreachable},
      {"ssh: connect to host 10.1.1.1 port 22: Connection timed out\n", SshFailure::Unreachable},
      {"ada@10.1.1.1: Permission denied (publickey).\n", SshFailure::KeyRefused},
      {"@@@@@@@@@@@\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n@@@@@@@@@@@\n"
       "Host key verification failed.\n",
       SshFailure::HostKeyChanged},
      {"something else entirely\n", SshFailure::Other},
  };
  for (const auto& [said, kind] : cases) {
    const ExplainedFailure failure = explain_ssh_failure(255, said, "ada", "mycluster");
    EXPECT_EQ(failure.kind, kind) << said;
    EXPECT_NE(failure.message.find("mycluster"), std::string::npos) << failure.message;
  }
  // Nothing said (blank lines at most): the status tells which side failed,
  // and the user gets the command that shows why.
  for (const auto& [rc, cause] : std::vector<std::pair<int, std::string>>{{255, "refused the key"}, {1, "login shell"}}) {
    // Blanks and line ends alone count as nothing said, so the kind is Silent and not Other.
    const ExplainedFailure silent = explain_ssh_failure(rc, " \r\n\n", "ada", "h");
    EXPECT_EQ(silent.kind, SshFailure::Silent) << rc;
    EXPECT_NE(silent.message.find(cause), std::string::npos) << silent.message;
    EXPECT_NE(silent.message.find("exit status " + std::to_string(rc)), std::string::npos) << silent.message;
    EXPECT_NE(silent.message.find("'ssh -v ada@h true'"), std::string::npos) << silent.message;
  }
}

}  // namespace
}  // namespace vantrel::onboard
