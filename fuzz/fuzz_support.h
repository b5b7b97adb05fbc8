#pragma once
// Shared by the fuzz targets: the input as text, split into lines or words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::fuzz {

inline std::string as_text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

inline std::vector<std::string> split_on(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1)
    parts.push_back(text.substr(from, at - from));
  parts.push_back(text.substr(from));
  return parts;
}

// Stops the run with a message the fuzzer shows beside the input.
[[noreturn]] inline void property_broken(const char* what) {
  __builtin_fprintf(stderr, "property broken: %s\n", what);
  __builtin_trap();
}

}  // namespace vantrel::fuzz
