// The usage and queue report readers, on the site tools' real output and on
// small reports that show one rule each.
#include <gtest/gtest.h>

#include "launcher/report_parsers.h"
#include "test_support.h"

namespace vantrel::launcher {
namespace {

std::string report_fixture(const std::string& name) {
  // The name is joined to VANTREL_TEST_FIXTURES, a macro that must be defined when this is
  // compiled. Names therefore start below the fixture folder, as in "site-tools/show_usage.txt".
  return testing::read_text(std::filesystem::path(VANTREL_TEST_FIXTURES) / name);
}

TEST(UsageReport, RealReportGivesOneRowPerSubprojectOfTheSystem) {
  UsageReport report = parse_show_usage(report_fixture("site-tools/show_usage.txt"), "sandslurm");
  // error_line is set when reading stops at a fault, so its absence shows that the whole report
  // was understood, not just the rows of this system.
  EXPECT_FALSE(report.error_line);
  // The numbers are expected as strings: the reader passes on what the report prints and does no
  // arithmetic with it.
  EXPECT_EQ(report.rows, Json::parse(R"([
    {"System": "sandslurm", "Subproject": "SBXS0001", "Hours Allocated": "250000", "Hours Used": "18250",
     "Hours Remaining": "231750"},
    {"System": "sandslurm", "Subproject": "SBXS0002", "Hours Allocated": "40000", "Hours Used": "39990",
     "Hours Remaining": "10"}])"));
  // Key order is checked on its own here. An object sorted by key would begin with "Hours
  // Allocated" instead.
  EXPECT_EQ(report.rows[0].begin().key(), "System");  // report order kept

  EXPECT_TRUE(parse_show_usage(report_fixture("site-tools/show_usage.txt"), "sandpbs").rows.empty());
}

TEST(UsageReport, ColumnsFollowTheRuleLineGroupsNotTheWords) {
  // "Hours" starts at 18; the second header has one blank between words;
  // the groups of 6, 10 and 9 dashes make columns 7, 11 and 10 wide.
  const std::string report =
      "                  Hours\n"
      "System Subproject Remaining\n"
      "------ ---------- ---------\n"
      "sysx ABC123 1500\n"
      "sysy XYZ999 20\n"
      "  SYSX DEF456 7 surplus\n"
      "sysx short\n";
  // Only the titles follow the columns; the data rows are split at blanks. In "sysx ABC123 1500"
  // the last field starts at offset 12, under Subproject (7 to 17), and still becomes "Hours
  // Remaining". The sysy row is filtered out, while SYSX matches "sysx" whatever its case and
  // keeps its own spelling. A surplus word is dropped, and a short row simply lacks the later
  // keys.
  UsageReport usage = parse_show_usage(report, "sysx");
  EXPECT_EQ(usage.rows, Json::parse(R"([
    {"System": "sysx", "Subproject": "ABC123", "Hours Remaining": "1500"},
    {"System": "SYSX", "Subproject": "DEF456", "Hours Remaining": "7"},
    {"System": "sysx", "Subproject": "short"}])"));
}

TEST(UsageReport, ReadingStopsAtAFaultAndKeepsTheRowsBefore) {
  // The rule groups of 7 and 9 dashes put the second column at offset 8, right under "Hours", so
  // the titles come out as "System" and "Hours Remaining".
  const std::string header = "        Hours\nSystem  Remaining\n------- ---------\n";
  struct Case {
    const char* what;
    std::string text;
    size_t rows;
    std::string error_line;
  };
  // The first text yields its one row before the unfinished header ends the reading. In the second
  // the fault comes first, so the valid header and row after it are not read, and the count is 0.
  const Case cases[] = {
      {"a header without its rule line", header + "sysx 10\nSystem  Remaining", 1, "System  Remaining"},
      {"a row before any header", "sysx 10\n" + header + "sysx 20\n", 0, "sysx 10"},
  };
  for (const auto& c : cases) {
    UsageReport usage = parse_show_usage(c.text, "sysx");
    EXPECT_EQ(usage.rows.size(), c.rows) << c.what;
    // The faulty line is reported as it was printed, with its two blanks. A missing error_line
    // turns into "(none)", so that case fails with a readable message.
    EXPECT_EQ(usage.error_line.value_or("(none)"), c.error_line) << c.what;
  }
}

TEST(QueueReport, RealReportsOfEveryScheduler) {
  struct Case {
    const char* file;
    std::vector<std::string> queues;
    std::vector<std::string> node_types;
  };
  const Case cases[] = {
      {"site-tools/slurm_show_queues.txt", {"standard", "debug", "gpu"}, {"cpu", "gpu"}},
      {"site-tools/show_queues-pbs.txt", {"standard", "hie", "debug", "gpu"}, {"cpu", "gpu"}},
      {"site-tools/lsf_show_queues.txt", {"standard", "hie", "debug"}, {"cpu"}},
  };
  for (const auto& c : cases) {
    QueueReport report = parse_show_queues(report_fixture(c.file), {});
    // The message after << is evaluated only when the check fails, that is when errors holds
    // something. That is why front() can be called here and in the later tests.
    EXPECT_TRUE(report.errors.empty()) << c.file << ": " << report.errors.front();
    std::vector<std::string> queues, node_types;
    // Sections are keyed by the first word of their title line in lower case, so "Queue
    // Information:" is found under "queue". The names are collected in report order and compared
    // in that order too.
    for (const Json& row : report.sections["queue"]) queues.push_back(row["queue name"]);
    for (const Json& row : report.sections["node"]) node_types.push_back(row["node type"]);
    EXPECT_EQ(queues, c.queues) << c.file;
    EXPECT_EQ(node_types, c.node_types) << c.file;
  }

  QueueReport slurm = parse_show_queues(report_fixture("site-tools/slurm_show_queues.txt"), {});
  // Titles spread over two header lines are joined and lowered in case, so "Max" above "Jobs"
  // reads "max jobs". Numbers stay strings here as well.
  EXPECT_EQ(slurm.sections["queue"][1], Json::parse(R"(
    {"queue name": "debug", "queue type": "batch", "max walltime": "1:00:00", "max jobs": "1", "jobs run": "0",
     "jobs pend": "0", "max nodes": "2", "status": "up"})"));
  EXPECT_EQ(slurm.sections["node"][0], Json::parse(R"(
    {"node type": "cpu", "nodes available": "1", "cores per node": "2", "cores running": "0", "cores free": "2"})"));
  // The title line above the tables is a section of its own, without rows.
  EXPECT_EQ(slurm.sections["sandslurm"], Json::array());
  // The three are the title line's section, "queue" and "node": a section without rows counts too.
  EXPECT_EQ(slurm.section_count, 3u);
}

// Two tables in one report: a queue section and a node section.
const char* kQueueSection =
    "Queue Information:\n"
    "           Queue Max\n"
    "Queue Name Type  Jobs\n"
    "---------- ----- ----\n";

TEST(QueueReport, SurplusFieldsGoToTheLastTitleAsAList) {
  // The first two rule groups take 11 and 9 places, so "a" at offset 20 stands above "1" and the
  // titles run from "a 1" to "h 8". With "queue name" and "kind" that makes 10 titles.
  std::string report = "Queue Information:\n"
                       "                    a b c d e f g h\n"
                       "Queue Name Kind     1 2 3 4 5 6 7 8\n"
                       "---------- -------- - - - - - - - -\n"
                       "standard q 1 2 3 4 5 6 7 8 9 10\n";
  QueueReport queues = parse_show_queues(report, {});
  // Stops the test here on an error, because the lines below index into a row that might not
  // exist.
  ASSERT_TRUE(queues.errors.empty()) << queues.errors.front();
  const Json& row = queues.sections["queue"][0];
  ASSERT_EQ(row.size(), 10u);
  // The row has 12 fields for 10 titles. The first nine fields fill one title each, and the last
  // title takes the remaining three as a list. A title with a single field holds a plain string,
  // as "kind" does.
  EXPECT_EQ(row["h 8"], Json::array({"8", "9", "10"}));
  EXPECT_EQ(row["queue name"], "standard");
  EXPECT_EQ(row["kind"], "q");
}

TEST(QueueReport, TheLaterOfTwoSectionsWithTheSameFirstWordWins) {
  std::string report = std::string(kQueueSection) + "old 1 2\n\n" + kQueueSection + "new 3 4\n";
  QueueReport queues = parse_show_queues(report, {});
  // One row, not two: the later section replaces the earlier one and is not appended to it.
  ASSERT_EQ(queues.sections["queue"].size(), 1u);
  EXPECT_EQ(queues.sections["queue"][0]["queue name"], "new");
}

TEST(QueueReport, ColourCodesReadAsIfAbsent) {
  std::string plain = report_fixture("site-tools/slurm_show_queues.txt");
  std::string coloured = plain;
  auto colour = [&](const std::string& text, const std::string& before, const std::string& after) {
    // Wraps the first occurrence of the text. If the report lacks it, find gives npos and replace
    // throws std::out_of_range, so a changed fixture can't let this test pass without any codes in
    // it.
    coloured.replace(coloured.find(text), text.size(), before + text + after);
  };
  colour("Queue Information:", "\x1b[1;34m", "\x1b[0m");
  colour("Queue Name", "\x1b[4m", "\x1b[m");
  colour("168:00:00", "\x1b[31m", "\x1b[39;49m");
  // Not only colours have to go: this pair has an escape without a bracket, one with a "?"
  // parameter and one with no number at all.
  colour("Node Type", "\x1bM\x1b[?25l", "\x1b[K");
  EXPECT_EQ(strip_ansi_escapes("a\x1b[1;31mb\x1b\\c\x1b[0m"), "abc");
  // The codes sit inside titles and values, where they would shift the columns and alter the keys
  // if they were counted as text.
  EXPECT_EQ(parse_show_queues(coloured, {}).sections, parse_show_queues(plain, {}).sections);
}

TEST(QueueReport, AFaultLosesOnlyItsSection) {
  const std::string nodes =
      "\n\nNode Information:\n"
      "            Nodes\n"
      "Node Type   Available\n"
      "---------   ---------\n"
      "cpu         4\n";
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // Each text breaks the queue section in one way and is followed by a sound node section. The
  // expected errors quote the line in lower case, which shows that the text is lowered before it
  // is reported.
  const Case cases[] = {
      {"a row with fewer fields than titles", std::string(kQueueSection) + "standard batch\n" + nodes,
       "Error parsing line: 'standard batch' -- 2 fields for 3 columns"},
      {"a header without its rule line", "Queue Information:\nQueue Name Type" + nodes,
       "Error parsing line: 'queue name type' -- no rule line below it"},
      {"a header on the report's first line", "Queue Name Type\n---- ----\nstandard batch" + nodes,
       "Error parsing line: 'queue name type' -- no header line above it"},
  };
  // The first case leaves three line breaks before the node table: its
  // section starts with a line break and is a node section all the same.
  for (const auto& c : cases) {
    QueueReport report = parse_show_queues(c.text, {});
    EXPECT_EQ(report.errors, std::vector<std::string>{c.error}) << c.what;
    // contains is used because operator[] on this non-const object would add the missing key.
    EXPECT_FALSE(report.sections.contains("queue")) << c.what;
    EXPECT_EQ(report.sections["node"], Json::parse(R"([{"node type": "cpu", "nodes available": "4"}])")) << c.what;
  }
}

TEST(QueueReport, FixedColumnSite) {
  QueueReportLayout fixed{.fixed_columns = true};
  // "standard compute" and "large memory" hold a blank, so splitting at blanks would give one
  // field too many. With fixed_columns the values are cut by position.
  QueueReport report = parse_show_queues(report_fixture("reports/show_queues-fixed-columns.txt"), fixed);
  ASSERT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_EQ(report.sections["queue"][0], Json::parse(R"(
    {"queue name": "standard", "max walltime": "168:00:00", "max cores": "8192", "max jobs": "50",
     "jobs run": "12", "jobs pend": "3", "max nodes": "256", "max ncpus": "8192", "queue type": "batch",
     "status": "enabled"})"));
  EXPECT_EQ(report.sections["node"], Json::parse(R"([
    {"node type": "standard compute", "nodes available": "512", "cores per node": "128",
     "cores available": "65536", "cores running": "50000", "cores free": "15536"},
    {"node type": "large memory", "nodes available": "16", "cores per node": "256",
     "cores available": "4096", "cores running": "1024", "cores free": "3072"}])"));
}

TEST(QueueReport, QueueTypeTitleOfTheSystemThatNeedsIt) {
  const std::string report =
      "Queue Information:\n"
      "           Queue Type\n"
      "Queue Name Ena Run\n"
      "---------- -----------\n"
      "standard   E R\n";
  // The rule line has two groups, so both header lines merge into one title, "queue type ena run".
  // With the option set the key becomes "queue typ e r". The row has three fields for two titles,
  // so the last title gets a list, in lower case like the rest.
  QueueReport renamed = parse_show_queues(report, {.rename_queue_type_title = true});
  EXPECT_EQ(renamed.sections["queue"][0]["queue typ e r"], Json::array({"e", "r"}));
  QueueReport kept = parse_show_queues(report, {});
  EXPECT_TRUE(kept.sections["queue"][0].contains("queue type ena run"));
}

}  // namespace
}  // namespace vantrel::launcher
