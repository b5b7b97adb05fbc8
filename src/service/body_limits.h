#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::service {

// The largest request body the API server reads at all (the library's own
// check, before any route): an uploaded log file is the largest body the
// browser sends.
inline constexpr size_t kMaxRequestBody = 32 * 1024 * 1024;

// The body a route takes: most routes read a few fields of JSON, so a body
// far beyond that is refused before it is read. Uploads have their own
// limits (read_capped_upload), checked as they are read.
size_t body_limit_of(const std::string& path);

// The refusal (status 413) of a request whose declared Content-Length is
// larger than its route takes; nothing when it may be read. A body sent
// without a length is counted as it arrives (BodyMeter).
std::optional<std::string> body_too_large(const std::string& method, const std::string& path,
                                          std::optional<uint64_t> content_length);

// The refusal (status 413) of a body without a declared length once it
// has passed what its route takes.
std::string body_over_limit(const std::string& method, const std::string& path);

// How a request body whose head gives no Content-Length ends: chunked
// (Transfer-Encoding: chunked), or when the client closes.
enum class BodyFraming { Chunked, UntilClose };

// Follows such a body byte for byte as the server reads it, so that its
// content is held to the route's limit before it is all in memory. A
// chunk counts in full as soon as its size line ends, before its data is
// read. Chunked framing is read strictly: a size line is hex digits, then
// optionally ';' or blanks and up to kMaxChunkLine bytes of extension;
// after the data comes CRLF; the last chunk "0" ends with an empty line
// (no trailer fields). Anything else is Malformed, so the meter never
// reads a size that the server's own parser would read otherwise.
class BodyMeter {
 public:
  enum class State { Reading, Ended, TooLarge, Malformed };
  static constexpr std::size_t kMaxChunkLine = 1024;

  BodyMeter(BodyFraming framing, std::size_t limit) : framing_(framing), limit_(limit) {}

  // Takes the next bytes the server reads; the state after them. Once it
  // is no longer Reading, more bytes change nothing.
  State take(std::string_view bytes);
  State state() const { return state_; }
  // The content counted so far (announced chunks in full).
  std::size_t content() const { return content_; }

 private:
  enum class Step { SizeFirst, SizeDigits, SizeRest, Data, DataCr, DataLf, LastCr, LastLf };
  std::size_t take_chunked(std::string_view bytes);
  void size_digit(int digit);
  void size_line_ended();
  void expect(char seen, char wanted, Step next);

  const BodyFraming framing_;
  const std::size_t limit_;
  State state_ = State::Reading;
  std::size_t content_ = 0;
  Step step_ = Step::SizeFirst;
  std::size_t chunk_ = 0;      // the size being read, then the data left of it
  std::size_t line_ = 0;       // bytes of the size line so far
};

}  // namespace vantrel::service
