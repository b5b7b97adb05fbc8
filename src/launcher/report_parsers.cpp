/*
 * Turns the text of usage and queue reports into JSON rows keyed by column title. Titles are
 * usually joined from two header lines cut at the same character ranges, while data rows are split
 * at blanks, so titles depend on positions and rows on field counts. Queue text is cleaned,
 * lowercased and cut into sections, each given to a fresh SectionReader; the last line seen is
 * carried from section to section, since a header may need a line that stands above the empty
 * line. A bad queue section loses only itself, whereas usage reading stops at its first error.
 */
#include "launcher/report_parsers.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include "platform/text.h"

namespace vantrel::launcher {
namespace {

using platform::to_lower;
using platform::trim;

// The cast matters: std::isspace is undefined for negative values, which a plain char can hold for
// bytes above 0x7F.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view lstrip(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && is_blank(text[at])) ++at;
  return text.substr(at);
}

// substr clamps the length, so a text shorter than the prefix compares unequal; an empty prefix
// matches every text.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Lines without their breaks; a final break ends the last line rather than
// starting an empty one.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines = platform::split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_blank(text[at])) ++at;
    size_t end = at;
    while (end < text.size() && !is_blank(text[end])) ++end;
    if (end > at) found.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return found;
}

// Character range [begin, end) of a column; npos runs to the line's end.
struct Range {
  size_t begin;
  size_t end;
};

std::string slice(std::string_view line, Range r) {
  // substr throws when it starts past the end, and header lines are often shorter than their rule
  // line, so such a column reads as empty.
  if (r.begin >= line.size()) return "";
  return std::string(line.substr(r.begin, r.end == std::string::npos ? std::string::npos : r.end - r.begin));
}

// Consecutive columns from position 0, one per group of the rule line,
// each as wide as its group plus `extra`.
std::vector<Range> columns_of_rule(std::string_view rule, size_t extra) {
  std::vector<Range> ranges;
  size_t at = 0;
  // Only the group widths count, not the real gaps between groups: "---- ------" with extra 1
  // gives [0,5) and [5,12).
  for (const std::string& group : words(rule)) {
    ranges.push_back({at, at + group.size() + extra});
    at += group.size() + extra;
  }
  return ranges;
}

// The outer trim removes the joining blank when one half is empty, so "" and "system" give
// "system".
std::string joined_title(const std::string& first, const std::string& second) {
  return trim(trim(first) + " " + trim(second));
}

// A row of `titles`; surplus fields are dropped unless `last_takes_rest`,
// which gives the last title the list of every field from its own on.
Json make_row(const std::vector<std::string>& titles, const std::vector<std::string>& fields, bool last_takes_rest) {
  Json row = Json::object();
  size_t paired = std::min(titles.size(), fields.size());
  // Holds the last title back for the list: two titles and fields 1, 2, 3 pair only the first, and
  // the second gets ["2","3"]. The titles must not be empty here, or the subtraction wraps around;
  // read_row checks that before calling.
  if (last_takes_rest && fields.size() > titles.size()) paired = titles.size() - 1;
  for (size_t k = 0; k < paired; ++k) row[titles[k]] = fields[k];
  if (paired < titles.size() && fields.size() > titles.size())
    row[titles.back()] = Json(std::vector<std::string>(fields.begin() + paired, fields.end()));
  return row;
}

// The RE2 object is never freed, so callers keep the reference in a function-local static and
// build each pattern once. Latin-1 makes every byte a character, so output that is not valid UTF-8
// can still match.
const RE2& latin1(const char* pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return *new RE2(pattern, options);
}

// --- the queue report ---

struct SectionError {
  std::string line;
  std::string reason;
};

// Start offsets of the queue table's columns; each column ends where the next starts, and the last
// runs to the end of the line.
constexpr std::array<size_t, 10> kFixedQueueColumns = {0, 13, 23, 29, 35, 42, 48, 55, 62, 70};

// Expects text that is already lower case, as parse_show_queues provides.
bool is_queue_header(std::string_view line) {
  std::string_view start = lstrip(line);
  return starts_with(start, "queue name") || starts_with(start, "node type");
}

// Node-type titles of a fixed-column site: "node type", then one title per
// further word (columns there are two or more blanks apart).
std::vector<std::string> fixed_node_titles(std::string_view header) {
  static const RE2& title = latin1("(.+?\\s\\w+)");
  static const std::pair<const char*, const char*> kRenames[] = {
      {"count", "nodes available"}, {"size", "cores per node"}, {"avail", "cores available"},
      {"running", "cores running"}, {"free", "cores free"}};
  std::vector<std::string> titles;
  std::string trimmed = trim(header);
  re2::StringPiece rest(trimmed);
  std::string match;
  // The lazy match needs a character, a blank and a word. "node type  count  size" yields "node
  // type", then "  count" and "  size", trimmed and renamed. With a single blank before "count"
  // the match would run on and merge "count size" into one title.
  while (RE2::FindAndConsume(&rest, title, &match)) {
    std::string t = trim(match);
    for (const auto& [from, to] : kRenames)
      if (t == from) t = to;
    titles.push_back(t);
  }
  return titles;
}

// Reads one section; the kind of section is fixed at construction from its first words, the titles
// change with each header. It keeps a reference to the layout, which must outlive it.
class SectionReader {
 public:
  SectionReader(const QueueReportLayout& layout, std::string_view section)
      : layout_(layout),
        node_section_(starts_with(lstrip(section), "node")),
        node_information_(starts_with(lstrip(section), "node information:")),
        node_usage_(layout.fixed_columns && starts_with(lstrip(section), "node usage information:")) {}

  // Throws SectionError.
  Json read(const std::vector<std::string>& lines, std::optional<std::string>& previous) {
    Json rows = Json::array();
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (is_queue_header(line)) {
        // Even a header that opens the section is fine as long as an earlier section left a line
        // behind; only a header on the very first line of the text has none.
        if (!previous) throw SectionError{line, "no header line above it"};
        if (layout_.fixed_columns) {
          read_fixed_header(*previous, line);
        } else {
          if (i + 1 >= lines.size()) throw SectionError{line, "no rule line below it"};
          read_ruled_header(*previous, line, lines[i + 1]);
          // Steps over the rule line, which would otherwise be read as a data row; `previous` then
          // becomes that rule line.
          ++i;
        }
        // Lines before the first header are skipped. A further header in the same section replaces
        // the titles, while the rows gathered so far stay.
        in_data_ = true;
      } else if (in_data_) {
        rows.push_back(read_row(line));
      }
      previous = lines[i];
    }
    return rows;
  }

 private:
  void read_ruled_header(const std::string& first, const std::string& header, const std::string& rule) {
    titles_.clear();
    // Node tables use three characters per column beyond the rule group, other tables one. The
    // section heading can be the line right above the header, so its text is cut out of the upper
    // half, and rule characters are removed from the lower half.
    for (Range r : columns_of_rule(rule, node_section_ ? 3 : 1)) {
      std::string upper = platform::replace_all(trim(slice(first, r)), "node information:", "");
      std::string lower = slice(header, r);
      std::erase_if(lower, [](char c) { return c == '*' || c == '-' || c == '='; });
      std::string title = joined_title(upper, lower);
      if (layout_.rename_queue_type_title && !node_information_ && title == "queue type ena run")
        title = "queue typ e r";
      titles_.push_back(title);
    }
  }

  void read_fixed_header(const std::string& first, const std::string& header) {
    titles_.clear();
    if (starts_with(lstrip(header), "queue name")) {
      for (size_t k = 0; k < kFixedQueueColumns.size(); ++k) {
        Range r{kFixedQueueColumns[k], k + 1 < kFixedQueueColumns.size() ? kFixedQueueColumns[k + 1] : std::string::npos};
        titles_.push_back(joined_title(slice(first, r), slice(header, r)));
      }
      return;
    }
    titles_ = fixed_node_titles(header);
    size_t count = header.find("count");
    // The offset is taken in the untrimmed header, so it can be applied directly to the raw data
    // lines.
    node_type_end_ = count == std::string::npos ? std::nullopt : std::optional<size_t>(count);
  }

  Json read_row(const std::string& line) {
    std::vector<std::string> fields;
    if (node_usage_) {
      if (!node_type_end_) throw SectionError{line, "the node header has no 'count' column"};
      // A node type may itself contain blanks, so it is cut by position and kept as one field;
      // only the rest of the line is split into words.
      fields.push_back(trim(line.substr(0, std::min(*node_type_end_, line.size()))));
      for (auto& w : words(slice(line, {*node_type_end_, std::string::npos}))) fields.push_back(std::move(w));
    } else {
      fields = words(line);
    }
    if (titles_.empty()) throw SectionError{line, "no column titles"};
    // A blank-only line after the header also ends here, with 0 fields. The exception discards the
    // rows already read from this section.
    if (fields.size() < titles_.size())
      throw SectionError{line, fmt::format("{} fields for {} columns", fields.size(), titles_.size())};
    return make_row(titles_, fields, true);
  }

  const QueueReportLayout& layout_;
  const bool node_section_;      // the section starts with "node"
  const bool node_information_;  // ... with "node information:"
  const bool node_usage_;        // fixed columns and "node usage information:"
  std::vector<std::string> titles_;
  std::optional<size_t> node_type_end_;
  bool in_data_ = false;
};

// Fixed-column sites put a line below each heading that is no table row.
std::string drop_lines_below_headings(const std::string& text) {
  static const char* kHeadings[] = {"queue name", "node type", "queue information:", "node usage information:"};
  std::vector<std::string> lines = platform::split(text, '\n');
  std::string kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    bool below_heading = false;
    // Looks at the original line above, kept or not, so a dropped line that is itself a heading
    // still removes the one after it.
    if (i > 0)
      for (const char* heading : kHeadings) below_heading = below_heading || starts_with(lstrip(lines[i - 1]), heading);
    if (below_heading) continue;
    if (i > 0) kept += '\n';
    kept += lines[i];
  }
  return kept;
}

// Gives at least one section, even for empty text. Matches do not overlap: "a\n\n\nb" becomes "a"
// and "\nb", and a text ending in an empty line adds an empty last section.
std::vector<std::string> split_sections(const std::string& text) {
  std::vector<std::string> sections;
  size_t start = 0;
  for (size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", start)) {
    sections.push_back(text.substr(start, at - start));
    start = at + 2;
  }
  sections.push_back(text.substr(start));
  return sections;
}

}  // namespace

std::string strip_ansi_escapes(std::string_view text) {
  // The first alternative leaves out "[" (0x5B), so that a control sequence is taken whole by the
  // second: in ESC[1;32m, "1;32" are the parameters and "m" ends it.
  static const RE2& escape = latin1("\\x1B(?:[\\x40-\\x5A\\x5C-\\x5F]|\\[[\\x30-\\x3F]*[\\x20-\\x2F]*[\\x40-\\x7E])");
  std::string clean(text);
  RE2::GlobalReplace(&clean, escape, "");
  return clean;
}

std::string report_program_path(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string path(prefix);
  if (path.back() != '/') path += '/';
  return path + std::string(name);
}

UsageReport parse_show_usage(std::string_view output, std::string_view subproject_system) {
  UsageReport report;
  // An empty name is a prefix of every line and would turn all of them into data rows.
  if (subproject_system.empty()) return report;
  std::vector<std::string> lines = split_lines(output);
  std::optional<std::vector<std::string>> titles;
  std::string previous;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Only the line is lowercased here, so `subproject_system` has to be lower case to match.
    std::string start = to_lower(lstrip(line));
    if (starts_with(start, "system")) {
      if (i + 1 >= lines.size()) {
        report.error_line = line;
        break;
      }
      titles.emplace();
      // With the rule "======== ==========" the second column is [9,20); "Hours" above "Allocated"
      // there gives the title "Hours Allocated". A header on the first line joins with an empty
      // `previous`.
      for (Range r : columns_of_rule(lines[i + 1], 1)) titles->push_back(joined_title(slice(previous, r), slice(line, r)));
      previous = lines[++i];
      continue;
    }
    if (starts_with(start, subproject_system)) {
      if (!titles) {  // a row before the header has nothing to pair with
        report.error_line = line;
        break;
      }
      report.rows.push_back(make_row(*titles, words(line), false));
    }
    previous = line;
  }
  return report;
}

QueueReport parse_show_queues(std::string_view output, const QueueReportLayout& layout) {
  QueueReport report;
  // Escapes go first, because lowercasing would alter their letters: ESC M is a two-character
  // escape, ESC m is not matched.
  std::string text = to_lower(strip_ansi_escapes(output));
  if (layout.fixed_columns) text = drop_lines_below_headings(text);
  std::optional<std::string> previous;
  for (const std::string& section : split_sections(text)) {
    ++report.section_count;
    std::vector<std::string> lines = split_lines(section);
    try {
      Json rows = SectionReader(layout, section).read(lines, previous);
      std::vector<std::string> section_words = words(section);
      // Sections are stored under their first word, so "queue information:" goes under "queue".
      // One without a header is stored with no rows, and an empty one is only counted.
      if (!section_words.empty()) report.sections[section_words.front()] = std::move(rows);
    } catch (const SectionError& e) {
      report.errors.push_back(fmt::format("Error parsing line: '{}' -- {}", e.line, e.reason));
      // The reader stopped partway, so `previous` is moved to the section's end, where a full read
      // would have left it for the next header.
      if (!lines.empty()) previous = lines.back();
    }
  }
  return report;
}

}  // namespace vantrel::launcher
