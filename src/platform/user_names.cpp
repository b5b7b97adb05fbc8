/*
 * Checks names against fixed ASCII sets, independent of locale. User names are tested character by
 * character and bounded in length; remote names go through a pattern that also takes '+', '%' and
 * ':' and sets no length limit.
 */
#include "platform/user_names.h"

#include <re2/re2.h>

#include <algorithm>

namespace vantrel::platform {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_valid_user_name(std::string_view name) {
  if (name.empty() || name.size() > kLongestUserName) return false;
  if (!is_ascii_alnum(name.front()) && name.front() != '_') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::optional<std::string> user_name_error(std::string_view name, std::string_view field) {
  // The same check decides validity and the message, so the two cannot disagree.
  if (is_valid_user_name(name)) return std::nullopt;
  return "Invalid '" + std::string(field) + "': a user name is 1 to " + std::to_string(kLongestUserName) +
         " letters, digits, '.', '_' or '-', and starts with a letter, a digit or '_'.";
}

bool is_safe_remote_name(const std::string& name) {
  // Compiled once, on the first call, and shared by later ones.
  static const RE2 kSafe("[A-Za-z0-9_][A-Za-z0-9._+%:-]*");
  return RE2::FullMatch(name, kSafe);
}

}  // namespace vantrel::platform
