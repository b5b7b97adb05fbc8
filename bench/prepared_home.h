#pragma once
// What a benchmark against the sandbox site reads first: the site's state
// folder and a workstation HOME made by sandbox/prepare-home (the program's
// only argument), with the settings the program would read there.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json_file.h"

namespace vantrel::bench {

struct PreparedHome {
  std::filesystem::path sandbox;  // the site's state folder
  std::filesystem::path home;
  platform::Json deployment, catalogue, user_data;
};

// The prepared HOME named by argv[1]; nothing (after saying how to call
// the program) without one.
inline std::optional<PreparedHome> read_prepared_home(int argc, char** argv) {
  const char* state = std::getenv("VANTREL_SANDBOX_DIR");
  PreparedHome prepared;
  prepared.sandbox = state && *state ? state : "/tmp/vantrel-sandbox";
  if (argc < 2) {
    fmt::print(stderr, "usage: {} PREPARED_HOME   (made by sandbox/prepare-home)\n", argv[0]);
    return std::nullopt;
  }
  prepared.home = argv[1];
  prepared.deployment = platform::read_json_file(prepared.sandbox / "deployment.json");
  prepared.catalogue = platform::read_json_file(prepared.home / ".Vantrel" / "systems" / "systems.json")["systems"];
  prepared.user_data = platform::read_json_file(prepared.home / ".Vantrel" / "user" / "user.json");
  return prepared;
}

// How the prepared HOME signs in to a key system's first login host.
struct KeyLogin {
  std::string address;  // the login host's address, from the deployment's table
  std::string user;
  std::string key;      // the private key file
};
inline KeyLogin key_login(const PreparedHome& prepared, const std::string& system) {
  const std::string host = prepared.catalogue[system]["dns"][0];
  const platform::Json& credentials = prepared.user_data["pki_creds"][system];
  return {prepared.deployment["HPC_DNS_CACHE_DICT"][host], credentials["username"], credentials["private_key"]};
}

}  // namespace vantrel::bench
