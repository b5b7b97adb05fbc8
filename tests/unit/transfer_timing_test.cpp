// Transfer timing: the best source from a timing table, the speed test's
// start and figures, and the upload estimate from earlier transfers.
#include <gtest/gtest.h>

#include "logs/log_system.h"
#include "smartq/transfer_table.h"
#include "smartq/transfer_timing.h"
#include "test_support.h"

namespace vantrel::smartq {
namespace {

// Rows are sources and columns destinations, and the lowest figure wins: for C, row A has 3 and
// row B has 2, so B is best.
const char* kTable = ",A,B,C\nA,0,5,3\nB,5,0,2\nC,3,2,0\n";

TEST(TransferTableTest, BestSourceFollowsTheLowestFigure) {
  TransferTable table = parse_transfer_table(kTable);
  ASSERT_FALSE(table.error);
  struct Case {
    std::string target;
    std::vector<std::string> limits;
    std::optional<std::string> best;
  };
  const Case cases[] = {
      {"C", {}, "B"},
      {"C", {"A"}, "A"},  // B and C are in the header but not the limits: their rows go
      {"A", {}, "C"},     // A's own 0 never counts
      {"D", {}, std::nullopt},
      {"A", {"A"}, std::nullopt},  // only A's row is left, and it has no figure for A
      {"B", {"A", "B", "C"}, "C"},
  };
  for (const Case& c : cases) EXPECT_EQ(best_source(table, c.target, c.limits).system, c.best) << c.target;
  // Rows and columns need not name the same systems: X and Y are destinations here, Y and Z
  // sources.
  TransferTable ties = parse_transfer_table(",X,Y\nY,4,\nZ,4,1\n");
  EXPECT_EQ(best_source(ties, "X", {}).system, "Y");  // a tie: the upper row
  EXPECT_EQ(best_source(ties, "Y", {}).system, "Z");  // an empty cell is no figure
  // Limiting to X means dropping Y's row, but Y stands only in the header, so the result is an
  // error and not just an empty answer.
  BestSource missing_row = best_source(parse_transfer_table(",X,Y\nX,0,1\n"), "Y", {"X"});
  EXPECT_NE(missing_row.error->find("no row to drop"), std::string::npos);
}

TEST(TransferTableTest, MalformedTablesAreRefused) {
  // In turn: a word for a figure, a row longer than the header, empty text, an unclosed quote, and
  // nan, which number parsers often accept but which cannot be ranked.
  for (const char* text : {",A\nA,fast\n", ",A\nA,0,1\n", "", ",A\n\"A,0\n", ",A\nA,nan\n"})
    EXPECT_TRUE(parse_transfer_table(text).error) << text;
}

TEST(TransferTableTest, PackagedTableIsSquareAndReadable) {
  auto text = vantrel::testing::read_text(std::filesystem::path(VANTREL_TEST_FIXTURES) / ".." / ".." / "resources" /
                                 "smartqueue" / "xfer.csv");
  TransferTable table = parse_transfer_table(text);
  ASSERT_FALSE(table.error);
  // A destination without a row of its own would make a limited lookup fail with the "no row to
  // drop" error tested above.
  EXPECT_EQ(table.sources, table.destinations);
  EXPECT_EQ(best_source(table, "SandPBS", {}).system, "SandSlurm");
}

class TransferTimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::log_system().configure_base_logging(dir.path() / "logs", "DEFAULT", "combined.log", false);
    vantrel::testing::write_text(table_file(), kTable);
  }
  std::filesystem::path table_file() const { return dir.path() / "xfer.csv"; }
  logs::Logger& log() { return logs::log_system().add_file_logger("smartq"); }
  // A stand-in for speedtest-cli that leaves a mark when it runs.
  std::vector<std::string> speed_test(const std::string& script) {
    // The mark is made before the script runs, so it shows a start even when the script then fails
    // or hangs.
    return {"/bin/sh", "-c", "touch '" + (dir.path() / "ran").string() + "'; " + script};
  }
  bool ran() const { return std::filesystem::exists(dir.path() / "ran"); }

  vantrel::testing::TempDir dir;
};

TEST_F(TransferTimingTest, DontSpeedtestTrueNeverRunsTheTest) {
  // Must be set before the constructor, which decides whether to start the test. The value is
  // case-sensitive: "TRUE" in the next test does not switch it off.
  vantrel::testing::ScopedEnv env("VANTREL_DONT_SPEEDTEST", "true");
  TransferTiming timing(table_file(), log(), speed_test("echo '{\"download\": 1, \"upload\": 2}'"));
  EXPECT_FALSE(timing.speed_test_started());
  timing.wait_for_speed_test();
  EXPECT_FALSE(ran());
  EXPECT_EQ(timing.get_upload_bps("A"), 0);
  // 1,000,000 bytes x 8 / 2 s = 4,000,000 bits per second, kept for A alone: B still has 0.
  timing.record_transfer("A", 1'000'000, 2);  // 4 Mbit/s measured on the real path
  EXPECT_EQ(timing.get_upload_bps("A"), 4'000'000);
  EXPECT_EQ(timing.get_upload_bps("B"), 0);
  timing.record_transfer("B", 0, 0);  // nothing measured: no estimate
  EXPECT_EQ(timing.get_upload_bps("B"), 0);
}

TEST_F(TransferTimingTest, OtherwiseTheTestRunsInTheBackground) {
  vantrel::testing::ScopedEnv env("VANTREL_DONT_SPEEDTEST", "TRUE");
  auto started = std::chrono::steady_clock::now();
  TransferTiming timing(table_file(), log(),
                        speed_test("sleep 1; echo '{\"download\": 93400000.5, \"upload\": 11200000.25}'"));
  // The script sleeps for 1 s, so returning within 500 ms shows that the constructor did not wait
  // for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_TRUE(timing.speed_test_started());
  timing.wait_for_speed_test();
  EXPECT_TRUE(ran());
  // Exact comparison works because .5 and .25 have exact binary forms.
  EXPECT_EQ(timing.get_download_bps(), 93400000.5);
  EXPECT_EQ(timing.get_upload_bps("A"), 11200000.25);
  timing.record_transfer("A", 1'000'000, 1);
  // 1,000,000 x 8 / 1 = 8,000,000 is below the tested 11,200,000.25, so the measured figure
  // replaces the test's and is not picked for being larger.
  EXPECT_EQ(timing.get_upload_bps("A"), 8'000'000);  // what the path achieved beats the one-off test
}

TEST_F(TransferTimingTest, ASpeedTestThatHangsOrFailsLeavesZero) {
  vantrel::testing::ScopedEnv env("VANTREL_DONT_SPEEDTEST", nullptr);
  TransferTiming hung(table_file(), log(), speed_test("sleep 30"), 0.5);
  hung.wait_for_speed_test();
  EXPECT_EQ(hung.get_upload_bps(), 0);
  TransferTiming missing(table_file(), log(), {"/nonexistent/speedtest-cli"});
  missing.wait_for_speed_test();
  EXPECT_EQ(missing.get_upload_bps(), 0);
}

TEST(SpeedTestOutputTest, FiguresOrReasons) {
  EXPECT_EQ(parse_speed_test_output(R"({"download": 5.0, "upload": 3.0})", "", 0).upload_bits_sec, 3.0);
  SpeedTestResult offline = parse_speed_test_output("", "Cannot retrieve speedtest configuration\n", 1);
  EXPECT_TRUE(offline.error);
  EXPECT_TRUE(offline.no_server_list);
  EXPECT_TRUE(parse_speed_test_output("", "", 127).error);
  // An exit status of 0 is not enough: the figures must be numbers.
  EXPECT_TRUE(parse_speed_test_output("{\"download\": \"fast\"}", "", 0).error);
}

TEST_F(TransferTimingTest, BestSystemReadsTheFileEachTime) {
  vantrel::testing::ScopedEnv env("VANTREL_DONT_SPEEDTEST", "true");
  TransferTiming timing(table_file(), log());
  EXPECT_EQ(timing.get_best_system("C").system, "B");
  EXPECT_EQ(timing.get_best_system("C", {"A"}).system, "A");
  const BestSystem none = timing.get_best_system("D");
  EXPECT_EQ(none.system, std::nullopt);
  EXPECT_EQ(none.error, std::nullopt);  // a table without an answer is no fault of the file
  // B is gone and A's 1 is now the lowest figure for C, since C's own 0 does not count; an answer
  // of B would come from stale data.
  vantrel::testing::write_text(table_file(), ",A,C\nA,0,1\nC,1,0\n");
  EXPECT_EQ(timing.get_best_system("C").system, "A");
  std::filesystem::remove(table_file());
  const BestSystem unread = timing.get_best_system("C");
  EXPECT_EQ(unread.system, std::nullopt);
  EXPECT_EQ(unread.error, "Cannot read the transfer timing file " + table_file().string());
}

}  // namespace
}  // namespace vantrel::smartq
