// The guard's table of Host × Origin × Sec-Fetch-Site × credential, sent
// to the running program over real sockets on both ports.
#include <gtest/gtest.h>

#include "../unit/guard_cases.h"
#include "guard_support.h"

namespace vantrel::testing {
namespace {

// Writes the request by hand so that a header the case leaves unset is missing altogether, while
// one set to an empty string is still sent with no value.
std::string request_text(const GuardCase& c, const std::string& token) {
  std::string text = c.method + " " + c.path + " HTTP/1.1\r\n";
  if (c.host) text += "Host: " + *c.host + "\r\n";
  if (c.origin) text += "Origin: " + *c.origin + "\r\n";
  if (c.site) text += "Sec-Fetch-Site: " + *c.site + "\r\n";
  if (c.mode) text += "Sec-Fetch-Mode: " + *c.mode + "\r\n";
  switch (c.credential) {
    case Credential::Cookie: text += "Cookie: vantrel_token=" + token + "\r\n"; break;
    case Credential::WrongCookie: text += "Cookie: other=1; vantrel_token=" + std::string(64, '0') + "\r\n"; break;
    case Credential::Header: text += "X-Vantrel-Token: " + token + "\r\n"; break;
    case Credential::Protocol: text += "Sec-WebSocket-Protocol: vantrel, vantrel-token-" + token + "\r\n"; break;
    case Credential::WrongProtocol:
      text += "Sec-WebSocket-Protocol: vantrel, vantrel-token-" + std::string(64, '0') + "\r\n";
      break;
    case Credential::None: break;
  }
  // The upgrade headers let an admitted websocket case be answered with 101. Other cases ask for
  // the connection to be closed after their one answer.
  if (c.port == GuardPort::WebSocket)
    text += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  else
    text += "Connection: close\r\n";
  return text + "\r\n";
}

// One process and one token serve the whole table. A wrong status is recorded and the next case
// still runs.
TEST(GuardOnTheRealServer, HostOriginFetchSiteAndTokenTable) {
  TempDir home;
  auto service = start_service(home.path());
  const std::string token = service->token();
  for (const auto& c : guard_cases()) {
    std::string answer = raw_exchange(static_cast<int>(c.port), request_text(c, token), true);
    int status = status_of(answer);
    // Status 0 has to stop here: it is below 400, so an allowed HTTP case without an answer would
    // otherwise pass the last check.
    ASSERT_NE(status, 0) << c.what << ": no answer";
    if (!c.allowed) EXPECT_EQ(status, 403) << c.what;
    else if (c.port == GuardPort::WebSocket) EXPECT_EQ(status, 101) << c.what;
    else EXPECT_LT(status, 400) << c.what;
  }
}

}  // namespace
}  // namespace vantrel::testing
