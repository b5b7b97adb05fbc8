#pragma once
#include <string>
#include <vector>

#include "platform/shell_words.h"

namespace vantrel::launcher {

// The words of a command line written in a plugin or a setting; none when
// its quoting is unbalanced.
inline std::vector<std::string> words_of(const std::string& text) {
  return platform::split_shell_words(text).value_or(std::vector<std::string>{});
}

inline void append(std::vector<std::string>& to, const std::vector<std::string>& words) {
  to.insert(to.end(), words.begin(), words.end());
}

}  // namespace vantrel::launcher
