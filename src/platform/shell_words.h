#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {

// Splits text into words by POSIX shell rules: blanks separate words,
// single quotes keep everything literally, double quotes keep everything
// but let a backslash escape $ ` " \ and newline, a bare backslash escapes
// the next character. No expansion of any kind happens. Returns nothing
// when a quote is left open or the text ends in a lone backslash.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

// Quotes one word for a POSIX shell: 'it'\''s' for it's.
std::string shell_quote(std::string_view word);

// Joins words into one command line, each quoted.
std::string join_shell_words(const std::vector<std::string>& words);

}  // namespace vantrel::platform
