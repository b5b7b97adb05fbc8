/*
 * Lists one folder of the workstation as the entries that folder_listing.h describes. The path is
 * made absolute, its status sorts out the problems, and then each name is read and the result
 * sorted. Failing to read one entry's details leaves fields unset, whereas failing to walk the
 * folder discards the whole listing.
 */
#include "filemanager/local_folder_listing.h"

#include <chrono>

namespace vantrel::filemanager {

namespace {

namespace fs = std::filesystem;

std::string local_kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::regular: return "file";
    case fs::file_type::directory: return "folder";
    case fs::file_type::symlink: return "link";
    default: return "other";
  }
}

std::optional<std::int64_t> mtime_of(const fs::path& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  // floor rounds towards the past, so half a second before 1970 gives -1, where a plain cast would
  // give 0.
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

FolderEntry entry_of(const fs::directory_entry& item) {
  std::error_code ec;
  FolderEntry entry;
  entry.name = item.path().filename().string();
  entry.kind = local_kind_of(item.symlink_status(ec).type());
  if (entry.kind == "file") {
    const auto size = item.file_size(ec);
    if (!ec) entry.size = size;
  }
  if (entry.kind == "link") {
    entry.target = fs::read_symlink(item.path(), ec).string();
    // status follows the link to its end, while the kind above came from symlink_status; a target
    // that cannot be examined for another reason becomes "other".
    const fs::file_type target = fs::status(item.path(), ec).type();
    entry.target_kind = target == fs::file_type::not_found ? "missing" : local_kind_of(target);
  }
  entry.mtime = mtime_of(item.path());  // a link's target's time; none for a link to nothing
  return entry;
}

std::optional<fs::path> absolute_path(const std::string& path, const fs::path& home) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  if (path.empty() || path == "~") return home;
  if (path.starts_with("~/")) return home / path.substr(2);
  if (fs::path(path).is_absolute()) return fs::path(path);
  return std::nullopt;
}

FolderListing local_problem(ListingProblem kind, std::string message = "") {
  FolderListing listing;
  listing.problem = kind;
  listing.message = std::move(message);
  return listing;
}

}  // namespace

FolderListing list_local_folder(const std::string& path, const fs::path& home) {
  const auto folder = absolute_path(path, home);
  if (!folder) return local_problem(ListingProblem::BadPath);
  std::error_code ec;
  const fs::file_status status = fs::status(*folder, ec);
  // Tested before ec, because a missing path may set ec as well and would then be reported as
  // Denied.
  if (status.type() == fs::file_type::not_found) return local_problem(ListingProblem::Missing);
  if (ec) return local_problem(ListingProblem::Denied, ec.message());
  if (status.type() != fs::file_type::directory) return local_problem(ListingProblem::NotAFolder);
  FolderListing listing;
  listing.path = fs::canonical(*folder, ec).string();
  fs::directory_iterator it(*folder, ec);
  if (ec) return local_problem(ListingProblem::Denied, ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Checked with one more name at hand: a folder of exactly 5000 names ends the loop first and
    // is complete, one of 5001 is marked truncated.
    if (listing.entries.size() == kListingLimit) {
      listing.truncated = true;
      break;
    }
    listing.entries.push_back(entry_of(*it));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished
  // and only ec tells the difference.
  if (ec) return local_problem(ListingProblem::Denied, ec.message());
  sort_and_cap(listing);
  return listing;
}

}  // namespace vantrel::filemanager
