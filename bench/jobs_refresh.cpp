// Time of one jobs cache refresh (update_jobs_cache) on the sandbox Slurm
// system with 1, 100, 1,000 and 5,000 of the user's jobs, beside a bare
// squeue over the same shared connection, with their ratio. The jobs are
// held (sbatch -H), so they stay pending and take no node; they are
// cancelled at the end. Needs sandbox/up; usage:
// build/bench_jobs_refresh PREPARED_HOME [largest count].
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

#include "comms/jobs_cache.h"
#include "launcher/system_launcher.h"
#include "logs/log_system.h"
#include "platform/process.h"
#include "platform/text.h"
#include "schedulers/scheduler_helpers.h"
#include "prepared_home.h"

using namespace vantrel;
namespace fs = std::filesystem;
using platform::Json;

namespace {

const std::string kSystem = "SandSlurm";
// Odd, so the middle element that median picks has as many values below it as above.
constexpr int kWarmPasses = 3;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename F>
double timed(F&& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return seconds_since(start);
}

// Sends the password to kinit on standard input, so it does not show among the process's
// arguments. main sets KRB5_CONFIG and KRB5CCNAME before the call, because kinit takes its
// configuration and the place for the ticket from them.
bool get_ticket(const Json& credentials) {
  platform::ProcessOptions options;
  options.stdin_text = credentials["kerberos_password"].get<std::string>() + "\n";
  options.time_limit_s = 20;
  return platform::run_process({"/usr/bin/kinit", credentials["kerberos_principal"].get<std::string>()}, options).rc == 0;
}

// Owns the ids of the jobs submitted so far and cancels them on destruction, so an early return
// from main cancels them too. It keeps a reference to the launcher, which must therefore outlive
// it.
class HeldJobs {
 public:
  explicit HeldJobs(launcher::SystemLauncher& l) : launcher_(l) {}
  ~HeldJobs() { cancel(); }

  // Submits jobs named like Vantrel's until `total` are held.
  bool grow_to(size_t total) {
    // Tops up rather than starting afresh: going from 100 to 1,000 submits 900 more, in batches of
    // 250, 250, 250 and 150, each batch being one remote command.
    while (ids_.size() < total) {
      size_t batch = std::min<size_t>(total - ids_.size(), 250);
      std::string loop = fmt::format(
          "for i in $(seq {}); do sbatch --parsable -H -J Vantrel -t 10 -o /dev/null -e /dev/null --wrap 'sleep 600'"
          " || exit 1; done", batch);
      auto result = run(loop);
      if (result.rc != 0) {
        fmt::print(stderr, "sbatch failed: {}\n", result.err);
        return false;
      }
      // With --parsable, sbatch prints the id, or the id and cluster name as "1234;name". Cutting
      // at the semicolon keeps "1234"; without one, find gives npos and the whole word stays.
      for (const auto& id : schedulers::split_words(result.out)) ids_.push_back(id.substr(0, id.find(';')));
    }
    return true;
  }

  void cancel() {
    // Takes 500 ids per scancel to bound the length of the command: 1,101 jobs need three
    // commands, the last with 101 ids. Nothing is sent when the list is empty.
    for (size_t at = 0; at < ids_.size(); at += 500) {
      std::string command = "scancel";
      for (size_t i = at; i < std::min(ids_.size(), at + 500); ++i) command += " " + ids_[i];
      run(command);
    }
    // Emptying the list makes a second call harmless, as when the destructor runs after main has
    // already cancelled.
    ids_.clear();
  }

 private:
  comms::CommandOutcome run(const std::string& command) {
    const Json& record = launcher_.hpc_data();
    return launcher_.exec_ssh_cmd(launcher_.user(), record["dns"][0], schedulers::login_shell_command(command), "",
                                  record, comms::RemoteCall{.log_message = false});
  }

  launcher::SystemLauncher& launcher_;
  std::vector<std::string> ids_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto prepared = bench::read_prepared_home(argc, argv);
  if (!prepared) return 2;
  const fs::path& sandbox = prepared->sandbox;
  const fs::path& home = prepared->home;
  const Json& deployment = prepared->deployment;
  const Json credentials = platform::read_json_file(sandbox / "credentials.json");
  const Json& catalogue = prepared->catalogue;
  // Both variables must be set before get_ticket. The ticket goes to a file in the prepared HOME,
  // which keeps it apart from the default cache of whoever runs the benchmark.
  setenv("KRB5_CONFIG", credentials["krb5_config"].get<std::string>().c_str(), 1);
  setenv("KRB5CCNAME", ("FILE:" + (home / "bench-krb5cc").string()).c_str(), 1);
  if (!get_ticket(credentials)) {
    fmt::print(stderr, "kinit failed\n");
    return 1;
  }

  logs::log_system().configure_base_logging(home / "bench-logs", "WARNING", "combined.log", false);
  fs::create_directories(home / ".ssh");
  comms::ChannelContext channel;
  channel.home = home;
  channel.jobs_cache_file = home / "bench-jobs_cache.json";
  channel.user_data = prepared->user_data;
  channel.user_data["timeout_frequency"] = 300;  // 250 submissions per command on a busy machine
  channel.host_table = deployment["HPC_DNS_CACHE_DICT"];
  channel.ssh_path = [](const std::string&) { return std::string("/usr/bin/ssh"); };
  channel.scp_path = [](const std::string&) { return std::string("/usr/bin/scp"); };
  channel.ssh_config_arg = [] { return std::string(); };
  comms::_create_jobs_cache_file(channel.jobs_cache_file, {kSystem});
  launcher::LauncherContext context;
  // The context holds a bare pointer, so channel must outlive the launcher; being declared first,
  // it is destroyed last.
  context.channel = &channel;
  context.log_dir = home / "bench-logs";
  context.scheduler_settings = schedulers::SchedulerSettings::from_deployment(deployment);
  launcher::SystemLauncher launcher(kSystem, catalogue[kSystem], context);
  // Needed before the first remote command, since HeldJobs::run and bare_squeue both ask the
  // launcher for its user.
  launcher.set_user(credentials["remote_user"]);

  const size_t largest = argc > 2 ? std::stoul(argv[2]) : 5000;
  std::vector<size_t> counts;
  // The sizes must rise, because grow_to adds jobs and does not take them away. A largest count of
  // 1,000 leaves 1, 100 and 1,000.
  for (size_t count : {1, 100, 1000, 5000})
    if (count <= largest) counts.push_back(count);

  // Declared after the launcher so that it is destroyed before it: its destructor still sends
  // scancel through the launcher.
  HeldJobs jobs(launcher);
  // Uses the launcher's own exec_ssh_cmd with logging off, so the ratio to a cache pass is not
  // skewed by a different way of reaching the host.
  auto bare_squeue = [&] {
    return timed([&] {
      launcher.exec_ssh_cmd(launcher.user(), catalogue[kSystem]["dns"][0],
                            schedulers::login_shell_command("squeue -u " + launcher.user()), "", catalogue[kSystem],
                            comms::RemoteCall{.log_message = false});
    });
  };
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  fmt::print("One update_jobs_cache pass on {} (held jobs named Vantrel; seconds, medians of {})\n", kSystem,
             kWarmPasses);
  fmt::print("{:>6} {:>7} {:>11} {:>11} {:>11} {:>13} {:>9}\n", "jobs", "listed", "first pass", "later pass",
             "squeue", "pass/squeue", "cache KB");
  std::map<size_t, double> later_by_count;
  for (size_t count : counts) {
    if (!jobs.grow_to(count)) return 1;
    Json listing;
    // Timed apart from the later passes because it is the first to meet the jobs just added, 900
    // of them at size 1,000. The later passes run over an unchanged set.
    double first = timed([&] { listing = launcher.update_jobs_cache(Json::object(), true); });
    std::vector<double> later, squeue;
    // Passes and bare squeues alternate, so a change in the machine's load falls on both medians.
    for (int i = 0; i < kWarmPasses; ++i) {
      later.push_back(timed([&] { launcher.update_jobs_cache(Json::object(), true); }));
      squeue.push_back(bare_squeue());
    }
    later_by_count[count] = median(later);
    fmt::print("{:>6} {:>7} {:>11.3f} {:>11.3f} {:>11.3f} {:>12.2f}x {:>9}\n", count, listing.size(), first,
               median(later), median(squeue), median(later) / median(squeue),
               fs::file_size(channel.jobs_cache_file) / 1024);
  }
  // Both sizes are needed, so a run with a largest count below 5,000 prints no growth line. Later
  // passes of 0.5 s and 2.0 s would print 4.00x, which is better than linear.
  if (later_by_count.contains(1000) && later_by_count.contains(5000))
    fmt::print("Growth 1,000 -> 5,000 jobs: {:.2f}x the time for 5x the jobs (linear: 5x)\n",
               later_by_count[5000] / later_by_count[1000]);
  jobs.cancel();
  return 0;
}
