/*
 * Turns the text printed by the remote listing command into a FolderListing. parse_remote_listing
 * looks for the token, reads the state and the folder, then hands the same FieldReader on to
 * read_entries, which takes a tag and its fields through read_entry until the end tag. The
 * reader's position is the state they share, so fields must be taken in exactly the order the
 * command prints them. A break in that order drops the names read so far and returns a problem
 * listing instead.
 */
#include "filemanager/remote_listing_output.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

namespace vantrel::filemanager {

namespace {

// One less than the fields the command prints for a name, because the tag is taken before
// read_entry runs. It must change together with find's format in the command.
constexpr size_t kFieldsPerEntry = 6;  // after the "entry" tag

// Reads NUL-ended fields one by one; a field without its NUL is no field.
class FieldReader {
 public:
  // The reader holds a view and copies nothing, so the text has to outlive it and every field it
  // gives out.
  explicit FieldReader(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next() {
    const size_t end = text_.find('\0', at_);
    // The position stays put here, so a later call finds nothing either.
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view field = text_.substr(at_, end - at_);
    at_ = end + 1;
    return field;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

FolderListing remote_problem(ListingProblem kind, std::string message = "") {
  FolderListing listing;
  listing.problem = kind;
  listing.message = std::move(message);
  return listing;
}

std::string find_kind_of(std::string_view type) {
  if (type == "f") return "file";
  if (type == "d") return "folder";
  if (type == "l") return "link";
  return "other";
}

// Looked at for links only. A loop (L) comes out as "other", just as a device or a socket does.
std::string target_kind_of(std::string_view type) {
  if (type == "N") return "missing";
  if (type == "f" || type == "d") return find_kind_of(type);
  return "other";
}

template <typename Number>
std::optional<Number> whole_number(std::string_view text) {
  Number value{};
  // A number too large for the type is an error here and gives nothing, not a wrapped value.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// "1734480000.1234567890" -> 1734480000 (seconds, rounded down).
std::optional<std::int64_t> seconds_of(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also accepts "inf" and "nan", and the bound keeps the cast below within the range
  // of int64.
  if (error != std::errc() || end == text.data() || !std::isfinite(value) || std::fabs(value) > 1e15)
    return std::nullopt;
  // floor also rounds down before 1970: -0.5 becomes -1, where a plain cast would give 0.
  return static_cast<std::int64_t>(std::floor(value));
}

std::optional<FolderEntry> read_entry(FieldReader& fields) {
  // In the order of the command's format: type, target type, size, mtime, link text, name.
  std::string_view f[kFieldsPerEntry];
  for (auto& field : f) {
    auto next = fields.next();
    if (!next) return std::nullopt;
    field = *next;
  }
  FolderEntry entry;
  entry.kind = find_kind_of(f[0]);
  if (entry.kind == "file") entry.size = whole_number<std::uint64_t>(f[2]);
  entry.mtime = seconds_of(f[3]);
  if (entry.kind == "link") {
    entry.target_kind = target_kind_of(f[1]);
    entry.target = std::string(f[4]);
  }
  entry.name = std::string(f[5]);
  // find prints a bare name, so an empty one or one with a slash means the fields have slipped out
  // of step.
  if (entry.name.empty() || entry.name.find('/') != std::string::npos) return std::nullopt;
  return entry;
}

// The names after the folder's path, up to the end tag.
FolderListing read_entries(FieldReader& fields, FolderListing listing, size_t limit) {
  for (;;) {
    auto tag = fields.next();
    if (!tag) return remote_problem(ListingProblem::Unreachable, "the listing ended midway");
    if (*tag == "end") break;
    if (*tag != "entry") return remote_problem(ListingProblem::Unreachable, "the listing holds a record it cannot read");
    auto entry = read_entry(fields);
    if (!entry) return remote_problem(ListingProblem::Unreachable, "the listing holds a record it cannot read");
    // Tested after the record's fields are read, so the reader stands at the next tag. With a
    // limit of 2 and three names, the third only sets truncated, and the loop still goes on to the
    // end tag to prove the listing complete.
    if (listing.entries.size() == limit) {
      listing.truncated = true;  // the command sends one name more than the limit to show this
      continue;
    }
    listing.entries.push_back(std::move(*entry));
  }
  sort_and_cap(listing);
  return listing;
}

}  // namespace

FolderListing parse_remote_listing(const std::string& output, const std::string& path, size_t limit) {
  // The NUL is part of what is searched for, so the token inside other text does not match unless
  // a NUL follows it.
  const std::string opening = std::string(kListingToken) + '\0';
  const size_t start = output.find(opening);
  if (start == std::string::npos) return remote_problem(ListingProblem::Unreachable, "the login host answered without a listing");
  FieldReader fields(std::string_view(output).substr(start + opening.size()));
  const auto state = fields.next();
  if (!state) return remote_problem(ListingProblem::Unreachable, "the listing ended midway");
  if (*state == "missing") return remote_problem(ListingProblem::Missing);
  if (*state == "notfolder") return remote_problem(ListingProblem::NotAFolder);
  if (*state == "denied") return remote_problem(ListingProblem::Denied);
  if (*state != "ok") return remote_problem(ListingProblem::Unreachable, "the listing holds a state it cannot read");
  const auto folder = fields.next();
  // The command prints the folder with pwd -P, which is absolute; an empty field fails this test
  // too.
  if (!folder || !folder->starts_with('/'))
    return remote_problem(ListingProblem::Unreachable, "the listing names no folder for '" + path + "'");
  FolderListing listing;
  listing.path = std::string(*folder);
  return read_entries(fields, std::move(listing), limit);
}

}  // namespace vantrel::filemanager
