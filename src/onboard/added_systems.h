#pragma once
// The systems the user added, kept in a file of their own
// (~/.Vantrel/systems/added-systems.json) beside the catalogue. The
// catalogue's copy of each is what the rest of Vantrel reads; this file is
// what survives when a newer packaged catalogue replaces the user's copy,
// and what tells an added system from one of the site's.
#include <filesystem>
#include <string>

#include "platform/json_file.h"

namespace vantrel::onboard {

using platform::Json;

class AddedSystems {
 public:
  explicit AddedSystems(std::filesystem::path file) : file_(std::move(file)) {}

  // name -> {"record", "queue_set"}, in the order they were added; empty
  // when there is no file. Throws platform::JsonFileError when the file
  // is damaged.
  Json read() const;
  bool contains(const std::string& name) const;
  // Written whole and atomically; throw platform::JsonFileError when the
  // file cannot be written (nothing is changed then).
  void put(const std::string& name, const Json& record, const Json& queue_set) const;
  void remove(const std::string& name) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// Puts every added system into `catalogue` (the content of systems.json):
// its record under "systems" (keeping the catalogue's "active" switch when
// the record is already there) and its queue set under "queues". A site
// system of the same name wins and the added one is left out; its name is
// returned in `shadowed`. Returns whether the catalogue changed.
bool merge_added_systems(Json& catalogue, const Json& added, std::vector<std::string>* shadowed = nullptr);

// Takes an added system out of `catalogue`; false when it held none of
// that name.
bool drop_added_system(Json& catalogue, const std::string& name);

// Whether the catalogue's record of `name` is one the user added.
bool is_added_record(const Json& record);

}  // namespace vantrel::onboard
