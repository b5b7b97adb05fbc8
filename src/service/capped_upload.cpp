/*
 * Streams a multipart body through two callbacks, one opening each part and one taking its data,
 * which share flags and a byte count; the outcome is settled once the reader returns.
 */
#include "service/capped_upload.h"

namespace vantrel::service {
namespace {

// Reading on past the limit lets the client finish sending and read the
// 413; beyond this many limits the sender is cut off instead.
constexpr size_t kDrainFactor = 8;

}  // namespace

CappedUpload read_capped_upload(const httplib::Request& req, const httplib::ContentReader& reader,
                                const std::string& field, size_t limit) {
  CappedUpload upload;
  if (!req.is_multipart_form_data()) {
    upload.outcome = CappedUpload::Outcome::Malformed;
    return upload;
  }
  // With a limit of 1 MiB, a declared length above 8 MiB is refused before the reader runs.
  if (req.has_header("Content-Length") &&
      req.get_header_value<uint64_t>("Content-Length") > static_cast<uint64_t>(limit) * kDrainFactor) {
    upload.outcome = CappedUpload::Outcome::TooLarge;
    return upload;
  }
  bool in_field = false, seen = false, too_large = false;
  size_t received = 0;
  bool read = reader(
      [&](const httplib::MultipartFormData& part) {
        // The first part with this name wins; a later duplicate is skipped but still counts in
        // `received`.
        in_field = part.name == field && !seen;
        if (in_field) upload.filename = part.filename;
        seen = seen || in_field;
        return true;
      },
      [&](const char* data, size_t length) {
        received += length;
        if (received > limit * kDrainFactor) return false;
        if (!in_field || too_large) return true;
        // With a limit of 10 and 8 bytes held, 2 more fit but 3 drop everything.
        if (upload.content.size() + length > limit) {
          too_large = true;
          upload.content.clear();
          upload.content.shrink_to_fit();
          return true;
        }
        upload.content.append(data, length);
        return true;
      });
  // Tested before `read`, since stopping at the drain cap also fails the read and would come out
  // as Malformed.
  if (too_large || received > limit * kDrainFactor)
    upload.outcome = CappedUpload::Outcome::TooLarge;
  else if (!read)
    upload.outcome = CappedUpload::Outcome::Malformed;
  else
    upload.outcome = seen ? CappedUpload::Outcome::Read : CappedUpload::Outcome::Missing;
  return upload;
}

}  // namespace vantrel::service
