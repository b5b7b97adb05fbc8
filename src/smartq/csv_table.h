#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::smartq {

// A comma-separated table as files from outside write it: fields may be
// quoted with '"' (a doubled quote stands for one), line breaks are "\n"
// or "\r\n", and a last line without a break still counts.
struct CsvTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::optional<std::string> error;  // set when the text is not a table

  // The column's position in the header, if it has one.
  std::optional<size_t> column(std::string_view name) const;
};

// Never throws. An unterminated quote is an error; rows keep the number of
// fields they have (callers decide what a short row means).
CsvTable parse_csv(std::string_view text);

// A cell as a finite number (blanks around it allowed); nothing for an
// empty cell or one that is not wholly a number.
std::optional<double> finite_number(const std::string& cell);

}  // namespace vantrel::smartq
