// A folder listing as a login host prints it (after whatever its shell
// printed first). Properties: every name is one name (not empty, no "/"
// and no NUL), a listing never holds more than the limit, and the answer
// the browser gets is valid JSON whatever bytes the names hold.
#include "filemanager/remote_listing_output.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  const std::string text = fuzz::as_text(data, size);
  for (size_t limit : {filemanager::kListingLimit, size_t{2}}) {
    const filemanager::FolderListing listing = filemanager::parse_remote_listing(text, "~/x", limit);
    if (listing.problem != filemanager::ListingProblem::None) {
      if (!listing.entries.empty()) fuzz::property_broken("a problem with names");
      continue;
    }
    if (listing.entries.size() > limit) fuzz::property_broken("more names than the limit");
    if (!listing.path.starts_with('/')) fuzz::property_broken("a folder that is not absolute");
    for (const auto& entry : listing.entries)
      if (entry.name.empty() || entry.name.find_first_of(std::string("/\0", 2)) != std::string::npos)
        fuzz::property_broken("a name that is not one name");
    const std::string answer =
        filemanager::listing_json("S", listing).dump(-1, ' ', false, platform::Json::error_handler_t::replace);
    if (platform::Json::parse(answer, nullptr, false).is_discarded()) fuzz::property_broken("an answer that is no JSON");
  }
  return 0;
}
