/*
 * Puts the entries of a folder in display order, derives the parent path and turns a finished
 * listing into the JSON answer. Names are kept as raw bytes throughout; the UTF-8 check only
 * decides whether an entry is marked as not exact. Nothing here touches a file system, so listings
 * from any source can pass through.
 */
#include "filemanager/folder_listing.h"

#include <algorithm>
#include <cctype>

namespace vantrel::filemanager {

namespace {

bool opens_as_folder(const FolderEntry& entry) {
  return entry.kind == "folder" || (entry.kind == "link" && entry.target_kind == "folder");
}

std::string folded(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Being a folder outweighs the name, so folder "Zeta" comes before file "alpha". "README" and
// "readme" fold to the same text, and the exact bytes then put "README" first, which keeps the
// order definite.
bool listed_before(const FolderEntry& a, const FolderEntry& b) {
  if (opens_as_folder(a) != opens_as_folder(b)) return opens_as_folder(a);
  const std::string fa = folded(a.name), fb = folded(b.name);
  if (fa != fb) return fa < fb;
  return a.name < b.name;
}

// Length of the UTF-8 sequence that `lead` starts, 0 when it starts none.
size_t sequence_length(unsigned char lead) {
  // The gaps give 0: 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 would start overlong
  // forms, and 0xF5 upwards lies past the last code point.
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The second byte's range narrows after E0, ED, F0 and F4 (no overlong
// forms, no surrogates, nothing past U+10FFFF).
bool second_byte_fits(unsigned char lead, unsigned char second) {
  if (lead == 0xE0) return second >= 0xA0 && second <= 0xBF;
  if (lead == 0xED) return second >= 0x80 && second <= 0x9F;
  if (lead == 0xF0) return second >= 0x90 && second <= 0xBF;
  if (lead == 0xF4) return second >= 0x80 && second <= 0x8F;
  return second >= 0x80 && second <= 0xBF;
}

Json entry_json(const FolderEntry& entry) {
  Json json{{"name", entry.name}, {"kind", entry.kind}};
  json["size"] = entry.size ? Json(*entry.size) : Json();
  json["mtime"] = entry.mtime ? Json(*entry.mtime) : Json();
  if (entry.kind == "link") {
    json["target"] = entry.target;
    json["target_kind"] = entry.target_kind;
  }
  if (!is_exact_text(entry.name)) json["exact_name"] = false;
  return json;
}

}  // namespace

void sort_and_cap(FolderListing& listing) {
  if (listing.entries.size() > kListingLimit) {
    listing.entries.resize(kListingLimit);
    listing.truncated = true;
  }
  std::sort(listing.entries.begin(), listing.entries.end(), listed_before);
}

std::optional<std::string> parent_folder(const std::string& path) {
  if (path.empty() || path == "/") return std::nullopt;
  // Starting at size() - 2 skips a trailing "/": for "/a/b/" the search begins at index 3, finds
  // the slash at 2 and yields "/a". For a single character the subtraction wraps round to a search
  // of the whole string, which finds no slash.
  const size_t slash = path.find_last_of('/', path.size() - 2);
  if (slash == std::string::npos) return std::nullopt;
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool is_exact_text(const std::string& name) {
  for (size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    const size_t length = sequence_length(lead);
    // Also catches a sequence cut off by the end of the name: "caf" plus the byte 0xE9 asks for
    // three bytes from index 3, but the size is 4.
    if (length == 0 || i + length > name.size()) return false;
    if (length > 1 && !second_byte_fits(lead, static_cast<unsigned char>(name[i + 1]))) return false;
    for (size_t k = 2; k < length; ++k)
      if ((static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// The problem and its message are not part of the answer, so a caller has to deal with a failed
// listing first.
Json listing_json(const std::string& system, const FolderListing& listing) {
  Json entries = Json::array();
  for (const FolderEntry& entry : listing.entries) entries.push_back(entry_json(entry));
  const auto parent = parent_folder(listing.path);
  return Json{{"system", system},
              {"path", listing.path},
              {"parent", parent ? Json(*parent) : Json()},
              {"entries", std::move(entries)},
              {"truncated", listing.truncated},
              {"limit", kListingLimit}};
}

}  // namespace vantrel::filemanager
