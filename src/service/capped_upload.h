#pragma once
#include <httplib.h>

#include <optional>
#include <string>

namespace vantrel::service {

// One file field of a multipart upload, read with a size limit.
struct CappedUpload {
  enum class Outcome { Read, TooLarge, Missing, Malformed };
  Outcome outcome = Outcome::Missing;
  std::string content;   // the field's bytes when Read
  std::string filename;  // the file name the client gave the field
};

// Reads the field `field` of a multipart request body, keeping at most
// `limit` bytes. A larger field is never kept whole: its bytes are counted
// and dropped (so the browser still reads the refusal), and a body whose
// Content-Length claims more than a few times the limit is not read at all.
CappedUpload read_capped_upload(const httplib::Request& req, const httplib::ContentReader& reader,
                                const std::string& field, size_t limit);

}  // namespace vantrel::service
