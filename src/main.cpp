// The Vantrel process: the start-up sequence, then four threads: the HTTP
// API, the browser opener, the idle watchdog and the websocket endpoint.
#include <csignal>
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_LEAK_CHECK 1
#endif
#endif
#ifdef VANTREL_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include "host/browser.h"
#include "host/data_dir.h"
#include "host/utilities.h"
#include "launcher/port_holder.h"
#include "launcher/tunnel_heal_book.h"
#include "logs/log_system.h"
#include "platform/process.h"
#include "platform/thread_owner.h"
#include "service/added_systems_service.h"
#include "service/application.h"
#include "service/connection_count.h"
#include "service/http_server.h"
#include "service/instance_lock.h"
#include "service/loopback_listener.h"
#include "service/second_start.h"
#include "service/tab_sign_in.h"
#include "service/watchdog.h"
#include "service/websocket_server.h"

namespace {

using namespace vantrel;

// How long the way out waits for the process's own background threads
// (a status check, a connection being answered) to wind up.
constexpr std::chrono::seconds kThreadStopLimit{3};

// SIGTERM (the session or a service manager ending Vantrel) and SIGINT
// (Ctrl-C) end the process as the idle watchdog does: log records written,
// no tunnel rebuilt on the way out. The handler only wakes a thread, since
// none of that may run inside a signal handler: it writes kSignalled; the
// way out writes kWindUp so the watching thread ends with the others.
int stop_signal_pipe[2] = {-1, -1};
constexpr char kSignalled = 1;
constexpr char kWindUp = 0;

// Background threads are asked to end and given a few seconds, then log
// records still queued for the background writer are written.
[[noreturn]] void exit_now(int status) {
  launcher::stop_healing_tunnels();
  if (stop_signal_pipe[1] >= 0) (void)!write(stop_signal_pipe[1], &kWindUp, 1);
  const std::size_t left = platform::process_threads().stop_and_join(kThreadStopLimit);
  if (left > 0)
    logs::file_logger("run").warning("threads left running at exit",
                                     {{"threads", left}, {"limit_s", kThreadStopLimit.count()}});
  logs::log_system().flush();
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef VANTREL_LEAK_CHECK
  // _exit skips the leak check a sanitizer build runs at a normal exit.
  __lsan_do_leak_check();
#endif
  _exit(status);
}

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  (void)!write(stop_signal_pipe[1], &kSignalled, 1);
  errno = saved;
}

void watch_stop_signals() {
  char byte = kWindUp;
  while (read(stop_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  if (byte != kSignalled) return;
  fmt::print("Asked to stop. Shutting down services!\n");
  exit_now(0);
}

void end_on_stop_signals() {
  if (pipe2(stop_signal_pipe, O_CLOEXEC) != 0) return;
  if (!platform::process_threads().start(watch_stop_signals)) return;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

std::string executable_path(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? argv0 : self.string();
}

void run_app(service::ApiServer& server, const service::LoopbackPort& listeners, logs::Logger& log) {
  try {
    service::run_api_server(server, listeners.fds(), log);
  } catch (const std::exception& e) {
    fmt::print(stderr, "Vantrel stopped serving on http://127.0.0.1:{}: {}\n", service::kApiPort, e.what());
  }
}

// The tab is opened on an owner-only page that leads to the UI with a
// one-time code, which the page trades for the token, so no secret is ever
// on a command line. Where no
// browser can run (no desktop), the user is told what to open instead.
void open_webbrowser(service::Application& app) {
  try {
    std::string link = service::new_tab_link(app);
    // Inside a batch job nothing is opened either; the link still lets the
    // user in from a browser there.
    if (host::open_browser(link, app.paths.USER_FILE, app.platform) != host::BrowserOutcome::Opened)
      fmt::print("Vantrel is serving on http://127.0.0.1:{}. {}\n", service::kApiPort,
                 service::open_link_advice(link));
    std::fflush(stdout);
  } catch (const std::exception& e) {
    fmt::print("Exception Raised: {}\n", e.what());
    fmt::print("Vantrel failed to open the default browser for your environment.\n");
    fmt::print("Try manually setting the browser you would like to use.\n");
    fmt::print("Example: BROWSER=/usr/bin/google-chrome ./Vantrel\n");
    exit_now(1);
  }
}

void web_socket_server(service::Application& app, const service::LoopbackPort& listeners,
                       service::ConnectionCount& connections) {
  try {
    service::run_websocket_server(listeners.fds(), app.token, connections, app.logger);
  } catch (const std::exception& e) {
    fmt::print("{}\n", e.what());
  }
}

// Both ports are taken, on 127.0.0.1 and on ::1, before the start-up
// touches any state or opens a browser: when another program holds one, a
// tab would meet that program.
bool listening(const service::LoopbackPort& api, const service::LoopbackPort& websocket) {
  for (const auto* port : {&api, &websocket})
    if (!port->ok()) {
      fmt::print(stderr, "{}\n", port->problem());
      return false;
    }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A tunnel or dialogue child that dies leaves a pipe without a reader;
  // writing to it must be an error value, not the end of the service.
  std::signal(SIGPIPE, SIG_IGN);
  // The detached holder of an application's local port (started by the
  // program itself, never by a user): none of the service starts.
  if (argc > 1 && std::string(argv[1]) == launcher::kHoldPortOption)
    return launcher::run_port_holder(std::vector<std::string>(argv + 1, argv + argc));
  auto base = service::find_base_path(executable_path(argv[0]));
  CLI::App cli{"Vantrel: interactive applications on HPC systems and cloud instances, from your browser."};
  cli.set_version_flag("--version", [&base] {
    auto& quiet = logs::log_system().root();
    std::string v = host::version(base.path, quiet);
    return "Vantrel " + (v.empty() ? std::string("(unknown version)") : v);
  });
  cli.footer(
      "Vantrel serves its UI on http://127.0.0.1:6001 and opens it in your browser (without a "
      "desktop it prints a link to open instead). Starting it again while it runs opens another "
      "tab on the running one. It stops by itself when the last browser tab has been closed for "
      "the idle threshold of your settings.\n"
      "Environment: BROWSER (browser command, %s for the URL), VANTREL_DEPLOYMENT_FILE "
      "(deployment settings), VANTREL_DONT_SPEEDTEST, KRB5_CONFIG, KRB5CCNAME.");
  CLI11_PARSE(cli, argc, argv);
  end_on_stop_signals();

  // Before anything in the data folder is read, even the lock: the folder
  // must be the user's alone, or another account could steer this start.
  const auto home = host::home_folder();
  if (auto problem = host::secure_data_tree(host::DataPaths(home))) {
    fmt::print(stderr, "Vantrel cannot start: {}\n", *problem);
    return 1;
  }
  // Before anything touches the data folder: one Vantrel per user.
  auto lock = service::InstanceLock::acquire(host::DataPaths(home));
  if (lock.state() == service::InstanceLock::State::HeldByAnother)
    return service::open_tab_on_running_instance(host::DataPaths(home), lock.holder_pid());
  if (lock.state() == service::InstanceLock::State::Failed) {
    fmt::print(stderr, "Vantrel cannot start: {}\n", lock.error());
    return 1;
  }

  auto api_listeners = service::LoopbackPort::open(service::kApiPort);
  auto websocket_listeners = service::LoopbackPort::open(service::kWebSocketPort);
  if (!listening(api_listeners, websocket_listeners)) return 1;

  std::unique_ptr<service::Application> app;
  try {
    app = service::load_application(base, home, true, lock.data_dir_existed());
  } catch (const std::exception& e) {
    fmt::print(stderr, "Vantrel cannot start: {}\n", e.what());
    return 1;
  }

  // From here on several threads log at once; a request must not wait for
  // its access record to be formatted and written.
  logs::log_system().write_in_background();
  service::ConnectionCount connections;
  double threshold = service::read_idle_threshold(app->paths.USER_FILE);
  auto server = service::make_http_server(*app);
  std::thread http(run_app, std::ref(*server), std::cref(api_listeners), std::ref(app->logger));
  std::thread browser(open_webbrowser, std::ref(*app));
  std::thread watchdog([threshold, &connections] {
    service::check_connections(threshold, connections, service::WatchdogTiming{}, [] { exit_now(1); });
  });
  std::thread websocket(web_socket_server, std::ref(*app), std::cref(websocket_listeners), std::ref(connections));
  // Added clusters get this version's site tools without holding the start.
  platform::process_threads().start([&app] { service::refresh_outdated_added_systems(*app); });
  // The browser opener ends first and is joined first: the process ends
  // through the watchdog's exit while the other threads still run, and a
  // thread that ended unjoined by then is a leak (ThreadSanitizer exits 66).
  browser.join();
  http.join();
  watchdog.join();
  websocket.join();
  logs::log_system().flush();
  return 0;
}
