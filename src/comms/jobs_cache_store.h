#pragma once
// The jobs cache file as a store of transactions. Several threads of this
// process and other processes of the same user change the file; each change
// is read-modify-write under both the process-wide lock and an advisory
// lock on a side-car file, so no change is ever lost, and each is written
// once, atomically, so a crash never leaves half a file.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/json_file.h"

namespace vantrel::comms {

using platform::Json;

// What a transaction did to the content.
enum class Change { None, Write };

// What a transaction does with a file that is missing or does not parse.
enum class Unreadable {
  Throw,       // platform::JsonFileError reaches the caller; nothing is written
  StartEmpty,  // the change receives null and decides (start-up repair)
};

class JobsCacheStore {
 public:
  // The store of `path` in this process: one per file, made on first use.
  static JobsCacheStore& of(const std::filesystem::path& path);

  // Runs `change` on the current content, then writes the content once
  // (temporary file, fsync, rename, fsync of the folder) when it returns
  // Change::Write, then calls `committed` with what is now on disk. All of
  // it holds the jobs cache lock and an exclusive flock on "<file>.lock"
  // (0600). The content is read again unless the file is the one this
  // process last read or wrote (same write count in the lock file, same
  // device, inode, size and mtime).
  // Throws platform::JsonFileError when the file cannot be read (see
  // `unreadable`), parsed or written; what `change` throws propagates. In
  // both cases nothing is written. REQUIRES: `change` and `committed` call
  // no operation of the jobs cache (the lock is not recursive).
  void transact(const std::function<Change(Json& content)>& change,
                const std::function<void(const Json& content)>& committed = nullptr,
                Unreadable unreadable = Unreadable::Throw);

  // Calls `read` with the current content under the same locks.
  void read(const std::function<void(const Json& content)>& read);

  // How many writes all processes made through the lock file so far.
  uint64_t writes();

  const std::filesystem::path& path() const { return path_; }

  explicit JobsCacheStore(std::filesystem::path path);

 private:
  struct Identity {
    uint64_t generation = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Identity& other) const;
  };
  static std::optional<Identity> identity_of(const std::filesystem::path& path, uint64_t generation);

  // Brings content_ up to date with the file; false when the file is
  // missing or does not parse (content_ is then null).
  bool load(uint64_t generation, Unreadable unreadable);
  void write(uint64_t generation);
  void remove_stale_temporaries() const;

  const std::filesystem::path path_;  // Constant after construction
  Json content_;                      // Guarded by the jobs cache lock
  std::optional<Identity> identity_;  // Guarded by the jobs cache lock; what content_ was read from
};

// Appends a member to a JSON object without looking for an equal key:
// linear refreshes cannot afford ordered_json's search. REQUIRES: the key
// is not yet in `object`.
void append_member(Json& object, const std::string& key, Json value);

}  // namespace vantrel::comms
