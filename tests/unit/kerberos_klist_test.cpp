#include <gtest/gtest.h>

#include "auth/klist.h"
#include "test_support.h"

namespace vantrel {
namespace {

using auth::LocalTime;
using auth::LogEvent;
using logs::Level;

std::string fixture(const std::string& name) {
  return testing::read_text(std::filesystem::path(VANTREL_TEST_FIXTURES) / name);
}

const LogEvent kExpired{Level::Warning, "Expired Ticket Found"};
const LogEvent kNoTicketLine{Level::Critical, "Failed to parse klist. Could not check ticket status!"};

struct Case {
  const char* name;
  std::string output;
  const char* realm;
  LocalTime now;
  bool valid;
  std::optional<std::string> username;
  std::vector<LogEvent> events;
};

void expect_reading(const Case& c) {
  auto reading = auth::read_klist(c.output, c.realm, c.now);
  EXPECT_EQ(reading.valid, c.valid) << c.name;
  EXPECT_EQ(reading.username, c.username) << c.name;
  EXPECT_EQ(reading.events, c.events) << c.name;
}

// MIT klist prints the expiry in the locale's form: 12/16/26 under LANG=C,
// 12/16/2026 under en_US. Both must expire at the same instant.
TEST(KerberosKlist, RealCapturesInBothYearFormsExpireAtTheirSecondDate) {
  const LocalTime before{2026, 12, 16, 12, 41, 5};
  const LocalTime at{2026, 12, 16, 12, 41, 6};
  const LocalTime next_year{2027, 1, 2, 0, 0, 0};
  for (const char* file : {"kerberos/klist-LANG-C.txt", "kerberos/klist-en_US.txt"}) {
    std::string out = fixture(file);
    std::string name = file;
    expect_reading({(name + " before").c_str(), out, "SANDBOX.TEST", before, true, "sbxuser", {}});
    expect_reading({(name + " at").c_str(), out, "SANDBOX.TEST", at, false, "sbxuser", {kExpired}});
    expect_reading({(name + " later").c_str(), out, "SANDBOX.TEST", next_year, false, "sbxuser", {kExpired}});
  }
}

// The page counts the ticket's life down: the owner and the expiry of the
// realm's ticket-granting ticket come with the reading, even once expired.
TEST(KerberosKlist, PrincipalAndExpiryOfTheTicket) {
  for (const char* file : {"kerberos/klist-LANG-C.txt", "kerberos/klist-en_US.txt"}) {
    for (const LocalTime& now : {LocalTime{2026, 12, 16, 0, 0, 0}, LocalTime{2027, 1, 1, 0, 0, 0}}) {
      auto reading = auth::read_klist(fixture(file), "SANDBOX.TEST", now);
      EXPECT_EQ(reading.principal, "sbxuser@SANDBOX.TEST") << file;
      ASSERT_TRUE(reading.expires) << file;
      EXPECT_EQ(*reading.expires, (LocalTime{2026, 12, 16, 12, 41, 6})) << file;
    }
  }
  // A line that cannot be read gives no expiry, and no klist no owner.
  auto unreadable = auth::read_klist("12/15/26 12:41:06  krbtgt/S.T@S.T", "S.T", {2026, 12, 15, 0, 0, 0});
  EXPECT_FALSE(unreadable.expires);
  EXPECT_FALSE(unreadable.principal);

  const char* zone = std::getenv("TZ");
  const std::string saved = zone ? zone : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(auth::utc_iso_of({2026, 12, 16, 12, 41, 6}), "2026-12-16T11:41:06Z");
  EXPECT_EQ(auth::utc_iso_of({2026, 7, 1, 12, 0, 0}), "2026-07-01T10:00:00Z");
  if (zone) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(KerberosKlist, RealCaptures) {
  const LocalTime dec15{2026, 12, 15, 13, 0, 0};
  const Case cases[] = {
      // A host service ticket follows the ticket-granting ticket of a three-label realm.
      {"service LANG=C", fixture("klist/klist-service-LANG-C.txt"), "KAVRO.EXAMPLE.ORG", dec15, true, "alice", {}},
      {"service en_US", fixture("klist/klist-service-en_US.txt"), "KAVRO.EXAMPLE.ORG", dec15, true, "alice", {}},
      // Listed after its five seconds ran out.
      {"expired", fixture("klist/klist-expired-en_US.txt"), "KAVRO.EXAMPLE.ORG", {2026, 12, 15, 12, 50, 25},
       false, "alice", {kExpired}},
      // Tickets of another realm only: the principal is still read.
      {"other realm", fixture("kerberos/klist-LANG-C.txt"), "KAVRO.EXAMPLE.ORG", dec15, false, "sbxuser",
       {kNoTicketLine}},
      {"no cache", fixture("kerberos/klist-no-credentials.txt"), "SANDBOX.TEST", dec15, false, std::nullopt, {}},
      // No klist ran at all.
      {"no output", "", "SANDBOX.TEST", dec15, false, std::nullopt, {kNoTicketLine}},
      {"empty realm", fixture("kerberos/klist-LANG-C.txt"), "", dec15, false, "sbxuser", {kNoTicketLine}},
  };
  for (const auto& c : cases) expect_reading(c);
}

// The Windows kit prints 12-hour times, the marker right before the
// service principal, and CRLF line ends.
TEST(KerberosKlist, WindowsTwelveHourTimes) {
  const std::string head = "Default principal: alice@R.ORG\r\n\r\nValid starting     Expires     Service principal\r\n";
  const std::string pm = head + "12/14/2026 12:05:00 PM  12/14/2026 1:05:00 PM  krbtgt/R.ORG@R.ORG\r\n";
  const std::string am = head + "12/13/2026 2:00:00 PM  12/14/2026 12:30:00 AM  krbtgt/R.ORG@R.ORG\r\n";
  const Case cases[] = {
      {"1:05 PM before", pm, "R.ORG", {2026, 12, 14, 13, 4, 59}, true, "alice", {}},
      {"1:05 PM at 13:05", pm, "R.ORG", {2026, 12, 14, 13, 5, 0}, false, "alice", {kExpired}},
      {"1:05 PM at 1:05 in the morning", pm, "R.ORG", {2026, 12, 14, 1, 5, 0}, true, "alice", {}},
      {"12:30 AM before", am, "R.ORG", {2026, 12, 14, 0, 29, 59}, true, "alice", {}},
      {"12:30 AM at 00:30", am, "R.ORG", {2026, 12, 14, 0, 30, 0}, false, "alice", {kExpired}},
  };
  for (const auto& c : cases) expect_reading(c);
}

// A ticket line without exactly two readable dates and times cannot be
// judged; it is taken as valid, and said so.
TEST(KerberosKlist, UnreadableTicketLineIsTakenAsValid) {
  const LocalTime now{2030, 1, 1, 0, 0, 0};
  for (const char* line : {
           "12/15/26 12:41:06  krbtgt/SANDBOX.TEST@SANDBOX.TEST",                      // one date
           "12/15/26 12:41:06  12/16/26  krbtgt/SANDBOX.TEST@SANDBOX.TEST",            // one time
           "02/27/26 12:41:06  02/30/26 12:41:06  krbtgt/SANDBOX.TEST@SANDBOX.TEST",   // no 30 February
           "12/15/2026 9:00:00 AM  12/16/2026 13:00:00 PM  krbtgt/SANDBOX.TEST@SANDBOX.TEST",
       }) {
    std::string message = std::string("Could not parse date and time from '") + line +
                          "'. Unable to verify if ticket is expired! Assuming ticket is valid.";
    expect_reading({line, line, "SANDBOX.TEST", now, true, std::nullopt, {{Level::Error, message}}});
  }
}

TEST(KerberosKlist, DefaultPrincipalNeedsExactlyThreeWords) {
  const std::string ticket = "\n12/15/26 12:41:06  12/16/26 12:41:06  krbtgt/S.T@S.T\n";
  const LocalTime now{2026, 12, 15, 0, 0, 0};
  expect_reading({"odd principal line", "Default principal: bob@S.T extra" + ticket, "S.T", now, true,
                  std::nullopt, {}});
  expect_reading({"single-label realm", "Default principal: bob@S" + std::string(
                      "\n12/15/26 12:41:06  12/16/26 12:41:06  krbtgt/S@S\n"), "S", now, true, "bob", {}});
}

}  // namespace
}  // namespace vantrel
