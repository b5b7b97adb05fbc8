/*
 * Reduces a line of copy output to the part that shows how much was moved, and compares it with
 * the figure before. Lines are split into words and rejoined with single blanks, so a change in
 * column padding alone does not count as progress.
 */
#include "filemanager/copy_progress.h"

#include <cctype>
#include <vector>

namespace vantrel::filemanager {
namespace {

// The views point into `line`, which must outlive them.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    size_t end = at;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

bool is_percentage(std::string_view word) {
  if (word.size() < 2 || word.back() != '%') return false;
  for (char c : word.substr(0, word.size() - 1))
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// scp's amount after the percentage ("360MB"), never its rate ("50.0MB/s").
bool is_amount(std::string_view word) {
  return !word.empty() && std::isdigit(static_cast<unsigned char>(word.front())) &&
         word.find('/') == std::string_view::npos;
}

std::string joined(const std::vector<std::string_view>& words, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += words[i];
  }
  return text;
}

}  // namespace

std::string progress_figure(std::string_view line) {
  const std::vector<std::string_view> words = words_of(line);
  for (size_t i = 0; i < words.size(); ++i) {
    if (!is_percentage(words[i])) continue;
    // For "a 45% 360MB" the percentage is word 1 and three words are kept; if a rate follows it
    // instead, two are.
    const bool amount_follows = i + 1 < words.size() && is_amount(words[i + 1]);
    return joined(words, i + (amount_follows ? 2 : 1));
  }
  return joined(words, words.size());
}

bool CopyProgress::moved(std::string_view line) {
  std::string figure = progress_figure(line);
  // A blank line leaves the last figure in place, so the same figure repeated after it is still no
  // progress.
  if (figure.empty() || figure == last_figure_) return false;
  last_figure_ = std::move(figure);
  return true;
}

}  // namespace vantrel::filemanager
