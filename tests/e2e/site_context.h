#pragma once
#include <string>
#include <vector>

#include "../unit/openssh_channel.h"
#include "comms/jobs_cache.h"
#include "launcher/system_launcher.h"
#include "logs/log_system.h"
#include "sandbox_support.h"

namespace vantrel::testing {

// Fills the channel and launcher context so that launchers reach the
// sandbox site as the program does: real ssh and scp, the site's host
// table, a jobs cache for `systems` and empty report caches, logs in the
// site HOME.
inline void connect_to_site(SandboxHome& site, comms::ChannelContext& channel, launcher::LauncherContext& context,
                            const std::vector<std::string>& systems) {
  logs::log_system().configure_base_logging(site.path() / "logs", "DEFAULT", "combined.log", false);
  fs::create_directories(site.path() / ".ssh");
  const auto user_dir = site.path() / ".Vantrel" / "user";
  testing::use_openssh(channel, site.path());
  channel.jobs_cache_file = user_dir / "jobs_cache.json";
  channel.user_data = site.user_data;
  channel.host_table = site.deployment["HPC_DNS_CACHE_DICT"];
  comms::_create_jobs_cache_file(channel.jobs_cache_file, systems);
  context.channel = &channel;
  context.log_dir = site.path() / "logs";
  context.port_file = user_dir / "local_port.txt";
  context.direct_node_domain_marker = site.deployment.value("DIRECT_NODE_DOMAIN_MARKER", "");
  context.show_usage_file = user_dir / "show_usage.json";
  context.show_queues_file = user_dir / "show_queues.json";
  write_text(context.show_usage_file, "{}");
  write_text(context.show_queues_file, "{}");
}

// Every system of the site's catalogue, in its order.
inline std::vector<std::string> site_systems(SandboxHome& site) {
  std::vector<std::string> systems;
  for (auto& [name, record] : site.catalogue.items()) systems.push_back(name);
  return systems;
}

}  // namespace vantrel::testing
