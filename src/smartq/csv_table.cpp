/*
 * Splits CSV text into a header and rows in one forward pass, and turns single cells into numbers.
 * parse_csv drives a CsvReader that builds each record field by field; the first record that is
 * not blank becomes the header. An open quote stops the parse with an error but leaves the rows
 * read so far in the table, so callers must look at the error first.
 */
#include "smartq/csv_table.h"

#include <charconv>
#include <cmath>

#include "platform/text.h"

namespace vantrel::smartq {

std::optional<size_t> CsvTable::column(std::string_view name) const {
  // Names must match exactly, case included; with a duplicate name the leftmost column wins.
  for (size_t i = 0; i < header.size(); ++i)
    if (header[i] == name) return i;
  return std::nullopt;
}

namespace {

// Reads records one field at a time; `pos` moves through the text.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }

  // One record; nothing when a quote is left open.
  std::optional<std::vector<std::string>> next_record() {
    std::vector<std::string> fields;
    while (true) {
      auto field = next_field();
      if (!field) return std::nullopt;
      fields.push_back(std::move(*field));
      // A last line without a break ends here. After the comma in a final "a," the loop runs once
      // more, so that record has two fields, the second one empty.
      if (at_end()) return fields;
      char c = text_[pos_++];
      if (c == ',') continue;
      if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
      return fields;
    }
  }

 private:
  std::optional<std::string> next_field() {
    std::string field;
    if (pos_ < text_.size() && text_[pos_] == '"') return quoted_field();
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ',' || c == '\n') break;
      // In an unquoted field a '\r' ends the field only as part of "\r\n"; alone it is kept as
      // text.
      if (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') break;
      field += c;
      ++pos_;
    }
    return field;
  }

  std::optional<std::string> quoted_field() {
    std::string field;
    ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c != '"') {
        field += c;
        continue;
      }
      // A doubled quote is one literal quote, so "a""b" in quotes reads as a"b; a single one
      // closes the field.
      if (pos_ < text_.size() && text_[pos_] == '"') {
        field += '"';
        ++pos_;
        continue;
      }
      // Text after the closing quote up to the separator belongs to the field.
      while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\n' && text_[pos_] != '\r')
        field += text_[pos_++];
      return field;
    }
    return std::nullopt;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

bool is_blank_record(const std::vector<std::string>& fields) {
  return fields.size() == 1 && fields[0].empty();
}

}  // namespace

CsvTable parse_csv(std::string_view text) {
  CsvTable table;
  // A UTF-8 byte order mark would otherwise become part of the first column's name, and column()
  // would not find it.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  CsvReader reader(text);
  bool have_header = false;
  while (!reader.at_end()) {
    auto record = reader.next_record();
    if (!record) {
      table.error = "a quoted field is not closed";
      return table;
    }
    // Blank lines are skipped before the header as well as between rows; a line holding just ""
    // counts as blank too.
    if (is_blank_record(*record)) continue;
    if (!have_header) {
      table.header = std::move(*record);
      have_header = true;
    } else {
      table.rows.push_back(std::move(*record));
    }
  }
  if (!have_header) table.error = "the table has no header row";
  return table;
}

std::optional<double> finite_number(const std::string& cell) {
  std::string text = platform::trim(cell);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses "12abc"; from_chars accepts "inf" and "nan", so isfinite has to refuse
  // those.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace vantrel::smartq
