/*
 * Cleans and classifies the text that remote commands print, and cuts marked answers out of it.
 * The functions share no changing state, so one call does not affect another. Order matters for
 * error output: remove_banners has to run before is_noise, because the lines of a banner that is
 * still there can count as a real message. Of the two extractors, one reads between the last two
 * marks, the other between the outermost pair.
 */
#include "comms/output_filters.h"

#include <re2/re2.h>

#include <algorithm>
#include <string_view>

#include "platform/text.h"

namespace vantrel::comms {
namespace {

// Login banners some sites print on every connection.
const RE2& banner(int i) {
  // Compiled on first use and kept, since building an RE2 is costly. remove_banners counts to 4 by
  // hand: a pattern added here needs that bound raised too.
  static const RE2 kBanners[] = {
      RE2("(?s)WARNING \\*\\*.+\\*\\* CAUTION"),
      RE2("(?s)((?:\\*+|You are accessing).+(?:\\*|for details.))"),
      RE2("(?s)\\s*Login Version.*%\\s+(\\d+|\\d+%)"),
      RE2("(?s)\\s*mesg: ttyname failed: Invalid argument\\s*"),
  };
  return kBanners[i];
}

const char* kStderrNoise[] = {"Warning: Permanently added",
                              "Warning: No xauth data",
                              "error in locking authority file",
                              "X11 connection rejected because of wrong authentication.",
                              "X11 forwarding",
                              "host key is not cached in the registry",
                              "muxclient: master hello exchange failed"};

const char* kRoutineCommands[] = {"qstat", "etc-hosts", "/etc/hosts", "squeue", "scontrol", "show_queues",
                                  "netstat", "show_usage", "stat", "bjobs", "remote_env_check"};

bool printable_ascii(unsigned char c) {
  return (c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_noise_line(std::string_view line) {
  for (const char* phrase : kStderrNoise)
    if (line.find(phrase) != std::string_view::npos) return true;
  // A blank line is noise, so empty lines between two warnings do not turn the whole text into a
  // real message.
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

std::string remove_banners(const std::string& error_text) {
  std::string text = error_text;
  for (int i = 0; i < 4; ++i) {
    RE2::GlobalReplace(&text, banner(i), " ");
    text = platform::trim(text);
  }
  return text;
}

// Line by line: ssh's first-contact warning comes before the error that
// says why it failed ("Permission denied"), which must not go with it.
bool is_noise(const std::string& error_text) {
  if (error_text.find("qsub") != std::string::npos) return false;
  std::string_view rest = error_text;
  while (!rest.empty()) {
    // find gives npos on a last line without a newline; min turns that into the length of the
    // rest. For "ab\ncd" the cuts are "ab" (end 2, drop 3), then "cd" (end 2, drop 2), and the
    // loop ends.
    const size_t end = std::min(rest.find('\n'), rest.size());
    if (!is_noise_line(rest.substr(0, end))) return false;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return true;
}

std::string remove_site_banner(const std::string& output, const std::string& banner_word) {
  if (banner_word.empty()) return output;
  // The word is quoted so that a dot or star in it stands for itself.
  RE2 site_banner("(?s)\\s*" + RE2::QuoteMeta(banner_word) + ".*TYPING exit\\.");
  std::string text = output;
  RE2::GlobalReplace(&text, site_banner, "");
  return text;
}

bool is_routine_output(const std::string& command_line) {
  for (const char* fragment : kRoutineCommands)
    if (command_line.find(fragment) != std::string::npos) return true;
  return false;
}

std::string clean_stream_line(const std::string& line) {
  // The patterns leave the escape byte in front of a code; the printable_ascii pass below drops
  // it.
  static const RE2 kColourRemains("\\s*\\[34m\\s*|\\s*\\[31m\\s*|\\s*\\[0m|\\(B.*\\[m");
  std::string text = line;
  RE2::GlobalReplace(&text, kColourRemains, "");
  std::string kept;
  for (unsigned char c : text)
    if (printable_ascii(c)) kept += static_cast<char>(c);
  return kept;
}

Json extract_marked_json(const std::string& text, const std::string& token, std::string* problem) {
  std::vector<size_t> marks;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + token.size()))
    marks.push_back(at);
  if (marks.size() < 2) {
    *problem = "JSON parser did not match unique token '" + token + "' from provided text: " + text;
    return Json::object();
  }
  // With marks at 0, 10 and 40 and a token of 3 characters, the cut runs from 13 up to 40, so an
  // earlier copy of the token does no harm.
  size_t start = marks[marks.size() - 2] + token.size();
  std::string inner = text.substr(start, marks.back() - start);
  // Bounded nesting: the caller copies and dumps the value recursively.
  platform::ParsedJson parsed = platform::parse_json(inner);
  if (!parsed.ok() || !parsed.value.is_object()) {
    *problem = "Invalid JSON string: " + inner;
    return Json::object();
  }
  problem->clear();
  return std::move(parsed.value);
}

std::optional<std::string> extract_marked_text(const std::string& text, const std::string& token) {
  if (token.empty()) return std::nullopt;
  const size_t first = text.find(token);
  const size_t last = text.rfind(token);
  if (first == std::string::npos || last == first) return std::nullopt;
  const size_t start = first + token.size();
  if (last < start) return std::nullopt;  // overlapping copies of the token
  return text.substr(start, last - start);
}

}  // namespace vantrel::comms
