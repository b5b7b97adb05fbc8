/*
 * Formats each log record as one line and writes it to a file as JSON or to standard output as
 * readable text. Both handlers build the line before taking their lock, so threads wait for each
 * other only during the write, and flush after every record. The console escapes the record's text
 * before adding its own colour codes.
 */
#include "logs/handlers.h"

#include <unistd.h>

#include <fmt/format.h>

#include "logs/safe_text.h"
#include "platform/files.h"

namespace vantrel::logs {
namespace {

const char* colour_of(const std::string& level) {
  if (level == "debug") return "\x1b[2m";
  if (level == "warning") return "\x1b[33m";
  if (level == "error") return "\x1b[31m";
  if (level == "critical") return "\x1b[1;31m";
  // Green serves "info" and any name not matched above.
  return "\x1b[32m";
}

// Records carry outside text (request lines, remote output): on a terminal
// it must stay one inert line.
std::string field_text(const Json& value) {
  // Strings go in without JSON quotes; other values appear as their JSON text.
  return escape_control_characters(value.is_string() ? value.get<std::string>() : to_json_text(value));
}

std::string other_fields(const Json& record) {
  std::string text;
  for (const auto& [key, value] : record.items()) {
    // These three have fixed places in the line; the rest follow as " key=value".
    if (key == "timestamp" || key == "level" || key == "event") continue;
    text += fmt::format(" {}={}", escape_control_characters(key), field_text(value));
  }
  return text;
}

}  // namespace

FileHandler::FileHandler(const std::filesystem::path& path)
    : file_(platform::create_private_stream(path)) {}

FileHandler::~FileHandler() {
  // fclose must not be given null, which file_ is after a failed open.
  if (file_) std::fclose(file_);
}

void FileHandler::handle(const Record& record) {
  std::string line = to_sorted_json_line(record.fields) + "\n";
  std::lock_guard lock(mutex_);
  // Without a file the record is dropped silently, and logging goes on.
  if (!file_) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

// Asked once: the answer does not change, and a system call per record
// shows in the cost of every HTTP request.
ConsoleHandler::ConsoleHandler() : ConsoleHandler(isatty(STDOUT_FILENO) == 1) {}

ConsoleHandler::ConsoleHandler(bool colour) : colour_(colour) {}

std::string ConsoleHandler::plain_line(const Json& record) {
  // The level is padded to 8 columns, the length of "critical", so events line up.
  return fmt::format("{} [{:<8}] {}{}", escape_control_characters(record.value("timestamp", "")),
                     escape_control_characters(record.value("level", "")),
                     field_text(record.value("event", Json(""))), other_fields(record));
}

void ConsoleHandler::handle(const Record& record) {
  const Json& r = record.fields;
  std::string level = escape_control_characters(r.value("level", ""));
  std::string line;
  if (colour_) {
    // The padding covers the level alone; colour codes inside it would count towards the width.
    line = fmt::format("\x1b[2m{}\x1b[0m [{}{:<8}\x1b[0m] \x1b[1m{}\x1b[0m\x1b[36m{}\x1b[0m\n",
                       escape_control_characters(r.value("timestamp", "")), colour_of(level), level,
                       field_text(r.value("event", Json(""))), other_fields(r));
  } else {
    line = plain_line(r) + "\n";
  }
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vantrel::logs
