#pragma once
#include <string>
#include <string_view>

namespace vantrel::logs {

// Text from outside (request lines, remote output) made safe to print on a
// terminal: C0 controls, DEL and C1 controls become visible escapes ("\n",
// "\x1b", "\u009b") and bytes that are not UTF-8 become "\xff". A line
// break or an escape sequence can then neither start a forged log line nor
// drive the terminal (titles, colours, cursor). Printable text, including
// non-ASCII letters, is kept as it is.
std::string escape_control_characters(std::string_view text);

// A JSON text whose strings may still hold DEL or C1 controls (the JSON
// writer escapes only C0) with those written as \u escapes: the same JSON
// value, safe to `cat` on a terminal.
std::string escape_json_controls(std::string_view json);

}  // namespace vantrel::logs
