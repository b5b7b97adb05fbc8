/*
 * Collects host names from an ssh client configuration by walking its files depth first.
 * read_ssh_config_text only splits text into names and include patterns; Walk opens the files,
 * hands it one line at a time and descends into an include as soon as it meets one. The sets in
 * Walk are shared by the whole recursion, which keeps hosts unique and ends include cycles.
 * ssh_config_to_name stands apart and only decides whether a configuration path must be given to
 * ssh.
 */
#include "onboard/ssh_config_hosts.h"

#include <glob.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "onboard/plain_names.h"

namespace vantrel::onboard {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxFiles = 64;
constexpr size_t kMaxFileBytes = 1 << 20;
// The first file is at depth 0, so a file at depth 8 is still read and one at depth 9 is not.
constexpr int kMaxDepth = 8;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A line's words: the keyword ends at a blank or "=" ("Host=a b" is
// allowed), the arguments are separated by blanks and double quotes hold
// blanks. An unclosed quote gives no words: ssh refuses such a line too.
std::vector<std::string> line_words(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i >= line.size() || line[i] == '#') return {};
  size_t keyword_end = i;
  while (keyword_end < line.size() && !is_blank(line[keyword_end]) && line[keyword_end] != '=') ++keyword_end;
  std::vector<std::string> words{std::string(line.substr(i, keyword_end - i))};
  i = keyword_end;
  while (i < line.size() && is_blank(line[i])) ++i;
  // One "=" is skipped after the keyword, with or without blanks around it: Host = a "b c" gives
  // the words Host, a and b c.
  if (i < line.size() && line[i] == '=') ++i;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    // A "#" starts a comment only where a word would begin; a#b stays one word.
    if (i >= line.size() || line[i] == '#') break;
    if (line[i] == '"') {
      const size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) return {};
      words.emplace_back(line.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    const size_t word_start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    words.emplace_back(line.substr(word_start, i - word_start));
  }
  return words;
}

std::string lower(std::string text) {
  // The unsigned char matters: tolower is undefined for negative values, which bytes above 127 can
  // be in a plain char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool names_one_host(const std::string& name) {
  return name.find_first_of("*?!") == std::string::npos && is_plain_host_name(name);
}

std::vector<fs::path> matching_files(const std::string& pattern, const fs::path& ssh_dir) {
  std::string full = pattern;
  if (full.rfind("~/", 0) == 0) full = (ssh_dir.parent_path() / full.substr(2)).string();
  else if (!full.empty() && full[0] != '/') full = (ssh_dir / full).string();
  glob_t found{};
  std::vector<fs::path> files;
  // glob returns the paths sorted, which fixes the order of the hosts; a pattern without a match
  // gives an empty list.
  if (::glob(full.c_str(), 0, nullptr, &found) == 0)
    for (size_t i = 0; i < found.gl_pathc; ++i) files.emplace_back(found.gl_pathv[i]);
  ::globfree(&found);
  return files;
}

struct Walk {
  const fs::path& ssh_dir;
  std::vector<std::string> hosts;
  std::set<std::string> seen_hosts;
  std::set<fs::path> seen_files;

  void file(const fs::path& path, int depth) {
    // A path is marked as seen before it is opened, so a file that includes itself is not entered
    // again, and an unreadable one also counts towards the 64.
    if (depth > kMaxDepth || seen_files.size() >= kMaxFiles || !seen_files.insert(path).second) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::string text(kMaxFileBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cut to what was really read; a file over the limit is used up to that byte and the rest is
    // ignored.
    text.resize(static_cast<size_t>(in.gcount()));
    // Includes are read where they stand, so the hosts keep the file's order.
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      // Given the whole text at once, the parser would return hosts and includes as two lists and
      // lose their order. Line by line, Host a, an include holding Host b, then Host c give a, b,
      // c.
      SshConfigText line = read_ssh_config_text(std::string_view(text).substr(start, end - start));
      for (auto& host : line.hosts)
        if (seen_hosts.insert(host).second) hosts.push_back(host);
      for (const auto& pattern : line.includes)
        for (const auto& included : matching_files(pattern, ssh_dir)) file(included, depth + 1);
      start = end + 1;
    }
  }
};

}  // namespace

SshConfigText read_ssh_config_text(std::string_view text) {
  SshConfigText result;
  size_t start = 0;
  // With <=, a text that is empty or ends in a newline has one more, empty line, which gives no
  // words.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string> words = line_words(text.substr(start, end - start));
    if (!words.empty()) {
      const std::string keyword = lower(words[0]);
      for (size_t i = 1; i < words.size(); ++i) {
        // Drops repeats within this text; Walk does the same across lines and files.
        if (keyword == "host" && names_one_host(words[i]) &&
            std::find(result.hosts.begin(), result.hosts.end(), words[i]) == result.hosts.end())
          result.hosts.push_back(words[i]);
        if (keyword == "include" && !words[i].empty()) result.includes.push_back(words[i]);
      }
    }
    start = end + 1;
  }
  return result;
}

std::vector<std::string> ssh_config_hosts(const fs::path& config, const fs::path& ssh_dir) {
  Walk walk{ssh_dir, {}, {}, {}};
  walk.file(config, 0);
  return walk.hosts;
}

std::string ssh_config_to_name(const fs::path& home, const fs::path& account_home) {
  std::error_code ec;
  const fs::path config = home / ".ssh" / "config";
  if (!fs::is_regular_file(config, ec)) return "";
  // equivalent compares the folders themselves, not their spelling, so a link to the same home
  // counts as equal. If the comparison fails it gives false, and the configuration is named.
  if (fs::equivalent(home, account_home, ec)) return "";
  return config.string();
}

}  // namespace vantrel::onboard
