#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::launcher {

using platform::Json;

// The site's allocation usage report (`show_usage`), read into rows.
struct UsageReport {
  // One object per data row, in report order: column title -> field text.
  Json rows = Json::array();
  // The line at which reading stopped on an error; the rows before it stay.
  std::optional<std::string> error_line;
};

// Reads the usage rows of `subproject_system` from the report text. The
// second header line starts with "System"; the dashed rule line below it
// fixes the columns (each group's length plus one, from position 0) and a
// title is the first header line's text over the column, a blank and the
// second's. Data rows are the lines that start, in lower case, with
// `subproject_system`; their blank-separated fields pair with the titles.
UsageReport parse_show_usage(std::string_view output, std::string_view subproject_system);

// How a site lays out its queue report.
struct QueueReportLayout {
  // Fixed character columns, with the line after each heading dropped.
  bool fixed_columns = false;
  // The column titled "queue type ena run" is renamed "queue typ e r".
  bool rename_queue_type_title = false;
};

struct QueueReport {
  // Section's first word (lower case) -> its rows, each keyed by the lower
  // case column titles. A later section with the same first word wins.
  Json sections = Json::object();
  // "Error parsing line: '<line>' -- <reason>", one per lost section.
  std::vector<std::string> errors;
  // Parts of the text between empty lines, stored or not.
  size_t section_count = 0;
};

// Reads the queue report (`show_queues` and the scheduler variants): the
// text loses its terminal escape sequences and goes to lower case, splits
// into sections at empty lines, and each section's rows follow its last
// "queue name" or "node type" header. A row with more fields than titles
// gives the last title the list of the remaining fields; a row with fewer
// loses its whole section.
QueueReport parse_show_queues(std::string_view output, const QueueReportLayout& layout);

// The text without ECMA-48 escape sequences (two-character escapes and
// control sequences such as colour codes).
std::string strip_ansi_escapes(std::string_view text);

// The report program `name` in the folder `prefix` (the search path when
// the prefix is empty), with "/" separators.
std::string report_program_path(std::string_view prefix, std::string_view name);

}  // namespace vantrel::launcher
