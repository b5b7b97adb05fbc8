// A request body without a declared length, counted as the server reads
// it: its content is held to the route's limit, and chunked framing that
// the server's parser could read differently is refused.
#include <gtest/gtest.h>

#include "service/body_limits.h"

namespace vantrel::service {
namespace {

using State = BodyMeter::State;

std::string chunk(std::size_t size, char fill = 'x') {
  char head[32];
  std::snprintf(head, sizeof head, "%zx\r\n", size);
  return head + std::string(size, fill) + "\r\n";
}

TEST(BodyMeter, ChunkedBodiesAgainstTheLimit) {
  const std::string end = "0\r\n\r\n";
  struct Case {
    const char* what;
    std::string body;
    State state;
  };
  const Case cases[] = {
      {"exactly the limit, in pieces", chunk(40) + chunk(60) + end, State::Ended},
      {"an extension and a blank", "64;name=value\r\n" + std::string(100, 'x') + "\r\n0 \r\n\r\n", State::Ended},
      {"upper-case digits, no CR on the size line", "3A\n" + std::string(58, 'x') + "\r\n" + end, State::Ended},
      {"one byte over, across chunks", chunk(60) + chunk(41) + end, State::TooLarge},
      {"a size past the limit, nothing sent after it", "40000000\r\n", State::TooLarge},
      {"a size of many digits", "0000000000000000000000000000001\r\n", State::Reading},
      {"the body goes on", chunk(10), State::Reading},
      {"0x10: another parser reads 16", "0x10\r\n" + std::string(16, 'x') + "\r\n" + end, State::Malformed},
      {"a sign", "+10\r\n", State::Malformed},
      {"a leading blank", " 10\r\n", State::Malformed},
      {"no size", "\r\n", State::Malformed},
      {"data longer than its size", "2\r\nxyz\r\n", State::Malformed},
      {"a trailer field", "0\r\nX-Trailer: 1\r\n\r\n", State::Malformed},
      {"an endless extension", "1;" + std::string(2000, 'e'), State::Malformed},
  };
  for (const Case& c : cases) {
    BodyMeter whole(BodyFraming::Chunked, 100);
    EXPECT_EQ(whole.take(c.body), c.state) << c.what;
    // The server reads framing a byte at a time and data in pieces: the
    // split never changes the outcome.
    BodyMeter bytewise(BodyFraming::Chunked, 100);
    for (char byte : c.body) bytewise.take(std::string_view(&byte, 1));
    EXPECT_EQ(bytewise.state(), c.state) << c.what << ", a byte at a time";
    EXPECT_LE(whole.content(), 100u) << c.what;
  }
}

TEST(BodyMeter, ABodyReadUntilTheClientClosesCountsEveryByte) {
  BodyMeter meter(BodyFraming::UntilClose, 10);
  EXPECT_EQ(meter.take("0123456789"), State::Reading);
  EXPECT_EQ(meter.take("a"), State::TooLarge);
  EXPECT_EQ(meter.take(""), State::TooLarge) << "stays refused";
}

}  // namespace
}  // namespace vantrel::service
