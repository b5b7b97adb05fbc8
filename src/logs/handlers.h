#pragma once
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "logs/record.h"

namespace vantrel::logs {

// Something that receives every record a logger passes on.
// Implementations serialise their own output; any thread may call handle.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void handle(const Record& record) = 0;
};

// One sorted-key JSON line per record, to a file opened empty.
class FileHandler : public Handler {
 public:
  explicit FileHandler(const std::filesystem::path& path);
  ~FileHandler() override;
  void handle(const Record& record) override;

 private:
  std::mutex mutex_;
  std::FILE* file_;  // Guarded by mutex_; null when the file could not be opened
};

// One coloured, human-readable line per record on standard output.
class ConsoleHandler : public Handler {
 public:
  ConsoleHandler();  // colours when standard output is a terminal
  explicit ConsoleHandler(bool colour);
  void handle(const Record& record) override;

  // The line without colours, for tests.
  static std::string plain_line(const Json& record);

 private:
  const bool colour_;  // Constant after construction
  std::mutex mutex_;
};

}  // namespace vantrel::logs
