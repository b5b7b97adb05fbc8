/*
 * Checks a request to add a system, and later turns it and the findings of a probe into the record
 * to keep. read_add_request stops at the first problem and puts it in `error`; the request beside
 * it is fit for use only when that is empty. system_entry checks nothing itself and relies on a
 * request that has passed. site_tools_folder gives the one path that the copy and the record have
 * to agree on.
 */
#include "onboard/system_record.h"

#include "comms/remote_communicator.h"
#include "comms/user_key_systems.h"
#include "platform/clock.h"
#include "platform/user_names.h"

namespace vantrel::onboard {

namespace {

// A missing field, a null and a value of another type all give "", so has_wrong_type has to run
// first to tell a number from a field left out.
std::string text_field(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

bool has_wrong_type(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && !it->is_string() && !it->is_null();
}

}  // namespace

ParsedRequest read_add_request(const Json& body) {
  ParsedRequest parsed;
  if (!body.is_object()) {
    parsed.error = "Expected {\"name\", \"host\", \"user\", \"key_file\"}.";
    return parsed;
  }
  for (const char* key : {"name", "host", "user", "key_file"})
    if (has_wrong_type(body, key)) {
      parsed.error = std::string("'") + key + "' must be text.";
      return parsed;
    }
  AddRequest& r = parsed.request;
  r.name = text_field(body, "name");
  r.host = text_field(body, "host");
  r.user = text_field(body, "user");
  r.key_file = text_field(body, "key_file");
  // Splits at the last "@": the host u1@login with no user becomes user u1 and host login. The
  // same user in both places is accepted, two different ones are an error.
  if (const size_t at = r.host.rfind('@'); at != std::string::npos) {
    const std::string typed_user = r.host.substr(0, at);
    if (!r.user.empty() && r.user != typed_user) {
      parsed.error = "The host names the user '" + typed_user + "' and the user field '" + r.user + "'.";
      return parsed;
    }
    r.user = typed_user;
    r.host = r.host.substr(at + 1);
  }
  // The first failing test gives the message. The host is tested after the split, so it no longer
  // carries a user, and before the user, whose message names it.
  if (r.name.empty()) parsed.error = "Give the system a name.";
  else if (!is_plain_system_name(r.name))
    parsed.error = "'" + r.name + "' is not a plain name: use letters, digits, '-' and '_' (at most 40, starting "
                   "with a letter or digit).";
  else if (r.host.empty()) parsed.error = "Give the host, as your ssh configuration names it or as user@host.";
  else if (!is_plain_host_name(r.host))
    parsed.error = "'" + r.host + "' is not a plain host name.";
  else if (r.user.empty()) parsed.error = "Give the user name on " + r.host + ".";
  else if (!platform::is_valid_user_name(r.user)) parsed.error = "'" + r.user + "' is not a plain user name.";
  else if (!r.key_file.empty() && r.key_file.front() != '/')
    parsed.error = "The key file must be a full path (it starts with '/').";
  return parsed;
}

std::string added_queue_set_name(const std::string& system_name) { return "added-" + system_name; }

std::string site_tools_folder(const std::string& remote_home, const std::string& version) {
  // Trailing slashes go, so /home/u/ and /home/u both give /home/u/.vantrel/site-tools/1.2 for
  // version 1.2. The version must stay the last part: install_site_tools cuts it off at the last
  // slash.
  std::string home = remote_home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + "/.vantrel/site-tools/" + version;
}

SystemEntry system_entry(const AddRequest& request, const DetectedSystem& detected,
                         const std::string& projects_home, const std::string& version) {
  SystemEntry entry;
  entry.queue_set = Json::array();
  for (const auto& q : detected.queues) {
    Json queue = {{"name", q.name}};
    // A limit of zero or less is left out rather than written as a limit of no minutes; `default`
    // likewise appears only on a queue that is one.
    if (q.max_walltime_minutes > 0) queue["max_walltime_minutes"] = q.max_walltime_minutes;
    if (q.is_default) queue["default"] = true;
    entry.queue_set.push_back(std::move(queue));
  }
  Json nodes = Json::array();
  for (const auto& type : detected.node_types) nodes.push_back({{"name", type.name}, {"batch_opts", type.batch_opts}});
  Json& r = entry.record;
  r["name"] = request.name;
  r["active"] = true;
  r["auth_type"] = comms::kUserKeyAuthType;
  r["dns"] = Json::array({request.host});
  r["user"] = request.user;
  if (!request.key_file.empty()) r["key_file"] = request.key_file;
  r["scheduler"] = detected.scheduler;
  r["scheduler_path"] = "";
  // Holds a reference, not the queues: for a system named lab it is ${{added-lab}}. The queues
  // themselves are returned beside the record in queue_set.
  r["queues"] = "${{" + added_queue_set_name(request.name) + "}}";
  r["nodes"] = nodes;
  // Each node type also becomes a key of the record itself, with the value 1, besides its place in
  // `nodes`.
  for (const auto& type : detected.node_types) r[type.name] = 1;
  // Must match the path under which tool_set adds the profile to the copy.
  r["bashrc_path"] = projects_home + "/datools/etc/profile.sh";
  r["projects_home"] = projects_home;
  r["subproject"] = {{"required", false}, {"system", ""}, {"prefix", ""}};
  r["cray"] = 0;
  r["X_enabled"] = false;
  r["internal_ssh_ip_prefix"] = "";
  // Created as an array, and `missing` as an object, so that a probe that found none writes [] and
  // {} instead of null.
  Json accounts = Json::array();
  for (const auto& a : detected.accounts) accounts.push_back(a);
  Json missing = Json::object();
  for (const auto& [script, programs] : detected.missing_programs) missing[script] = programs;
  // Keeps what the probe learned apart from the settings above; probed_at is the time this entry
  // is built, after the copy.
  r["added"] = {{"site_tools_version", version},
                {"probed_at", platform::utc_iso_now()},
                {"accounts", accounts},
                {"missing_programs", missing}};
  return entry;
}

}  // namespace vantrel::onboard
