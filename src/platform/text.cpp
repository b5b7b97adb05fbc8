/*
 * Text helpers that build new strings; characters pass through unsigned char because the C
 * character functions are undefined for negative values.
 */
#include "platform/text.h"

#include <algorithm>
#include <cctype>

namespace vantrel::platform {

std::string trim(std::string_view text) {
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), is_space);
  // The backward search stops at `begin`, so an all-blank text gives an empty string.
  auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), is_space).base();
  return std::string(begin, end);
}

std::string to_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, and the loop would never end.
  if (from.empty()) return text;
  // The search resumes after the inserted text, so "a" to "aa" turns "aba" into "aabaa".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, start)) {
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
  // The rest counts even when empty: "a,,b," gives four parts, "" gives one.
  parts.emplace_back(text.substr(start));
  return parts;
}

}  // namespace vantrel::platform
