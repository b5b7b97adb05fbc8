#pragma once
// The one rule every user name meets before Vantrel keeps it or puts it
// on a command line: a workstation or cluster login name, nothing more.
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::platform {

// The longest user name taken. Login names are at most 32 bytes on Linux;
// directory services allow longer ones, so there is room to spare.
inline constexpr size_t kLongestUserName = 64;

// True when `name` is 1 to kLongestUserName characters of the portable
// set (ASCII letters, digits, '.', '_', '-') and starts with a letter, a
// digit or '_'. Such a name can never be read as an option ("-o…"), split
// a host ("a:b", "a@b"), name a path ("a/b") or mean anything to a shell.
bool is_valid_user_name(std::string_view name);

// Why `name`, given as `field` of a request, is not a user name; nothing
// when it is one. The text names the field and what is allowed.
std::optional<std::string> user_name_error(std::string_view name, std::string_view field);

// A host or node name that cannot be mistaken for an option or split:
// starts with a letter, digit or '_', then letters, digits and ._+%:-.
bool is_safe_remote_name(const std::string& name);

}  // namespace vantrel::platform
