// The smart filter over a three-system fixture table and the packaged
// feature files.
#include <gtest/gtest.h>

#include "logs/log_system.h"
#include "smartq/cuda_version.h"
#include "smartq/smart_filter.h"
#include "smartq_fixture.h"
#include "test_support.h"

namespace vantrel::smartq {
namespace {

// Builds a complete request that sets no condition. An override replaces the whole entry of its
// key and is not merged into it, so a case that sets a value must bring its operator along.
Json criteria(Json overrides = Json::object()) {
  Json c = {{"ram", {{"value", nullptr}, {"operator", ">="}}},
            {"cpu", {{"value", nullptr}, {"operator", ">="}}},
            {"gpu", {{"value", nullptr}, {"operator", ">="}}},
            {"gpu_ram", {{"value", nullptr}, {"operator", ">="}}},
            {"arch", {{"value", nullptr}}},
            {"cudaVersion", {{"value", nullptr}, {"operator", ">="}}},
            {"systems", {{"value", Json::array()}}},
            {"accounts", {{"value", Json::array()}}}};
  for (auto& [key, value] : overrides.items()) c[key] = value;
  return c;
}

// The members are destroyed in reverse order, so the filter goes before the temporary folder that
// holds its usage report and the logs.
class SmartFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::log_system().configure_base_logging(dir.path() / "logs", "DEFAULT", "combined.log", false);
    // Written before the filter is made, so that the report is there whenever the filter reads it.
    vantrel::testing::write_text(usage_file(), R"({"alpha": [{"Subproject": "ACC1", "Hours Remaining": "100"},
                                                   {"Subproject": "ACC2", "Hours Remaining": "5"}],
                                         "beta": [{"Subproject": "ACC3", "Hours Remaining": "7"}]})");
    filter = std::make_unique<SmartFilter>(smartq::fixture::fixture_rows(), usage_file(),
                                           logs::log_system().add_file_logger("smartq"));
  }
  std::filesystem::path usage_file() const { return dir.path() / "show_usage.json"; }

  vantrel::testing::TempDir dir;
  std::unique_ptr<SmartFilter> filter;
};

TEST_F(SmartFilterTest, CriteriaSelectSystemsAndTheirNodeTypes) {
  struct Case {
    const char* what;
    Json overrides;
    Json expected;
  };
  // Conditions on cores, memory, GPUs and architecture test single node types, and a system goes
  // only when none of its types is left: 4 GPUs or more leaves alpha with GPU_4 alone. A CUDA
  // version, a chosen system or an account passes or fails the whole system, so its CPU node stays
  // listed. Unknown operators differ as well: on a number they drop the condition, on a CUDA
  // version they match nothing.
  const Case cases[] = {
      {"nothing set: every system with all its node types", Json::object(),
       {{"alpha", {"CPU_48", "GPU_4"}}, {"beta", {"CPU_48", "GPU_2"}}, {"gamma", {"ARM_64"}}}},
      {"4 GPUs or more: CPU-only systems disappear", {{"gpu", {{"value", 4}, {"operator", ">="}}}},
       {{"alpha", {"GPU_4"}}}},
      {"exactly 24 cores", {{"cpu", {{"value", 24}, {"operator", "=="}}}}, {{"beta", {"CPU_48"}}}},
      {"memory and GPU memory together",
       {{"ram", {{"value", 100}, {"operator", ">="}}}, {"gpu_ram", {{"value", 16}, {"operator", ">="}}}},
       {{"alpha", {"GPU_4"}}, {"beta", {"GPU_2"}}}},
      {"an unknown operator filters nothing", {{"gpu", {{"value", 4}, {"operator", ">"}}}},
       {{"alpha", {"CPU_48", "GPU_4"}}, {"beta", {"CPU_48", "GPU_2"}}, {"gamma", {"ARM_64"}}}},
      {"arch All filters nothing", {{"arch", {{"value", "All"}}}},
       {{"alpha", {"CPU_48", "GPU_4"}}, {"beta", {"CPU_48", "GPU_2"}}, {"gamma", {"ARM_64"}}}},
      {"one architecture", {{"arch", {{"value", "aarch64"}}}}, {{"gamma", {"ARM_64"}}}},
      {"CUDA 11.0 or newer: the passing system lists its CPU node too",
       {{"cudaVersion", {{"value", "11.0"}, {"operator", ">="}}}}, {{"alpha", {"CPU_48", "GPU_4"}}}},
      {"CUDA 11.0 or older: 10.2 passes", {{"cudaVersion", {{"value", "11.0"}, {"operator", "<="}}}},
       {{"alpha", {"CPU_48", "GPU_4"}}, {"beta", {"CPU_48", "GPU_2"}}}},
      {"CUDA exactly 11.2", {{"cudaVersion", {{"value", "11.2"}, {"operator", "=="}}}},
       {{"alpha", {"CPU_48", "GPU_4"}}}},
      {"an empty CUDA value sets no condition", {{"cudaVersion", {{"value", ""}, {"operator", ">="}}}},
       {{"alpha", {"CPU_48", "GPU_4"}}, {"beta", {"CPU_48", "GPU_2"}}, {"gamma", {"ARM_64"}}}},
      {"an unknown CUDA operator matches nothing", {{"cudaVersion", {{"value", "10.2"}, {"operator", "!="}}}},
       Json::object()},
      {"chosen systems", {{"systems", {{"value", {"gamma", "beta", "nowhere"}}}}},
       {{"beta", {"CPU_48", "GPU_2"}}, {"gamma", {"ARM_64"}}}},
      {"accounts keep the systems that hold one", {{"accounts", {{"value", {"ACC3"}}}}},
       {{"beta", {"CPU_48", "GPU_2"}}}},
      {"an account no system holds: nothing", {{"accounts", {{"value", {"NOPE"}}}}}, Json::object()},
  };
  for (const Case& c : cases) {
    auto options = filter->system_options(criteria(c.overrides));
    EXPECT_EQ(options.systems, c.expected) << c.what;
    // Finding no system is an ordinary answer, an empty object without an error, which keeps it
    // apart from malformed criteria.
    EXPECT_EQ(options.error, std::nullopt) << c.what;
  }
}

TEST_F(SmartFilterTest, MalformedCriteriaFailTheRequest) {
  struct Case {
    Json criteria;
    std::string error;
  };
  // The checks go into the lists: one number among the account names refuses the whole request. A
  // CUDA version needs both parts, so 11 is refused where 11.0 would pass.
  const Case cases[] = {
      {criteria({{"cudaVersion", {{"value", "eleven"}, {"operator", ">="}}}}),
       "'eleven' is not a CUDA version of the form major.minor"},
      {criteria({{"cudaVersion", {{"value", "11"}, {"operator", ">="}}}}),
       "'11' is not a CUDA version of the form major.minor"},
      {criteria({{"cpu", {{"value", "many"}, {"operator", ">="}}}}), "'cpu' must be a number or null"},
      {criteria({{"arch", {{"value", 7}}}}), "'arch' must be a text or null"},
      {criteria({{"systems", {{"value", "alpha"}}}}), "'systems' must be a list of names"},
      {criteria({{"accounts", {{"value", {"ACC1", 2}}}}}), "'accounts' must be a list of names"},
      {Json::array(), "the filter criteria must be an object"},
  };
  for (const Case& c : cases) {
    auto options = filter->system_options(c.criteria);
    EXPECT_EQ(options.error, c.error) << c.criteria.dump();
    // A refused request names no systems, so a caller cannot take an unfiltered list for an
    // answer.
    EXPECT_EQ(options.systems, Json::object()) << c.criteria.dump();
  }
}

TEST_F(SmartFilterTest, AccountsPerSystemAreBuiltOnceFromTheUsageReport) {
  auto accounts = filter->accounts_per_system();
  EXPECT_EQ(accounts["alpha"], (std::vector<std::string>{"ACC1", "ACC2"}));
  // The report now names LATER, yet the same filter goes on answering with ACC1 and ACC2: the
  // account map is kept, not read again on each call.
  vantrel::testing::write_text(usage_file(), R"({"alpha": [{"Subproject": "LATER", "Hours Remaining": "1"}]})");
  EXPECT_EQ(filter->accounts_per_system()["alpha"], (std::vector<std::string>{"ACC1", "ACC2"}));
  EXPECT_EQ(filter->filter_accounts({"alpha", "beta", "gamma"}, {"ACC2"}), (std::vector<std::string>{"alpha"}));
  // An empty account list sets no condition, so both systems stay.
  EXPECT_EQ(filter->filter_accounts({"alpha", "beta"}, {}), (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(SmartFilterTest, OptionsListArchitecturesAndCudaVersionsInOrder) {
  std::vector<FeatureRow> rows = smartq::fixture::fixture_rows();
  // Chosen so that text order and version order differ: as text, 11.10 would come before 11.2 and
  // 9.2 would come last. The 10.2 expected below comes from a row left as it was.
  rows[1].cuda_versions = {"11.10", "9.2", "11.2"};
  SmartFilter with_versions(rows, usage_file(), logs::log_system().add_file_logger("smartq"));
  // The entries that stand for no condition, All and null, lead their lists ahead of the sorted
  // values.
  EXPECT_EQ(with_versions.filter_options(),
            (Json{{"arch", {"All", "aarch64", "x86_64"}}, {"cudaVersion", {nullptr, "9.2", "10.2", "11.2", "11.10"}}}));
}

TEST_F(SmartFilterTest, CoresPerNodeTypeAndNameMapping) {
  EXPECT_EQ(filter->num_cores("gamma", "ARM_64"), 64);
  EXPECT_EQ(filter->num_cores("anything", "ARM_64"), 64);  // one row: its figure whatever the system
  EXPECT_EQ(filter->num_cores("beta", "CPU_48"), 24);      // several rows: the system's own
  // CPU_48 has several rows but none for gamma, so there is no single figure to fall back on and
  // the answer is empty.
  EXPECT_EQ(filter->num_cores("gamma", "CPU_48"), std::nullopt);
  EXPECT_EQ(filter->num_cores("alpha", "NONE"), std::nullopt);
  NodeMap map = filter->node_map();
  ASSERT_TRUE(map.contains("alpha"));
  // The map goes from system to node type label to the name that a given report uses for it;
  // show_queues calls GPU_4 "gpu".
  EXPECT_EQ(map["alpha"]["GPU_4"]["show_queues"], "gpu");
  EXPECT_FALSE(map.contains("beta"));  // no Node_Types: labels are used as they are
}

TEST(FeatureFileTest, BrokenFilesNameTheirFault) {
  struct Case {
    std::string text;
    std::string fault;
  };
  // The two replace() cases damage one value of a good file and leave valid JSON: the search for
  // 64} finds a bare number before a closing brace, and replacing two characters turns it into a
  // text and keeps the brace. The last case has an empty fault, which is found in every message,
  // so it asks only that there be an error.
  const Case cases[] = {
      {"[1, 2]", "object of columns"},
      {R"({"System": {"A": "x"}})", "CPU_Cores"},
      {std::string(smartq::fixture::kGammaFeatures).replace(std::string(smartq::fixture::kGammaFeatures).find("64}"), 2, "\"64\""),
       "not a number"},
      {std::string(smartq::fixture::kGammaFeatures).replace(std::string(smartq::fixture::kGammaFeatures).find("[]"), 2, "\"11.0\""),
       "not a list"},
      {R"({"System": {"A": "x"}, "CPU_Cores": {}, "CPU_RAM": {}, "GPU_Count": {}, "GPU_RAM": {},
           "Architecture": {}, "CUDA_Version": {}})", "has no value for 'A'"},
      {"{\"System\": ", ""},
  };
  for (const Case& c : cases) {
    FeatureFileParse parsed = parse_feature_file(c.text);
    ASSERT_TRUE(parsed.error.has_value()) << c.text;
    EXPECT_NE(parsed.error->find(c.fault), std::string::npos) << *parsed.error;
    // A fault anywhere leaves no rows at all, so a half-read table is never passed on.
    EXPECT_TRUE(parsed.rows.empty());
  }
}

TEST(FeatureFileTest, PackagedTablesDescribeTheSandboxNodesExactly) {
  // Reads the packaged tables instead of the fixture, so an edit under resources/features can fail
  // this test.
  auto rows = load_feature_folder(std::filesystem::path(VANTREL_TEST_FIXTURES) / ".." / ".." / "resources" / "features");
  int sandbox_rows = 0;
  for (const FeatureRow& row : rows) {
    // Stands before the prefix check, so the CUDA versions of every packaged system must parse,
    // not only those of the sandbox.
    for (const auto& v : row.cuda_versions) EXPECT_TRUE(parse_cuda_version(v)) << row.system << " " << v;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (row.system.rfind("Sand", 0) != 0) continue;
    ++sandbox_rows;
    EXPECT_EQ(row.cpu_cores, 2) << row.system;  // NODE_CPUS of the sandbox
    EXPECT_EQ(row.cpu_ram, 1) << row.system;    // RealMemory=1024 MB
    EXPECT_EQ(row.node_types["vantrel"], row.gpu_count > 0 ? "gpu" : "cpu");
  }
  EXPECT_EQ(sandbox_rows, 6);  // SandSlurm and SandPBS: cpu and gpu; SandLSF, SandCloud: cpu
  vantrel::testing::TempDir empty;
  // A folder without tables throws; an empty result would look like a site without systems.
  EXPECT_THROW(load_feature_folder(empty.path()), std::runtime_error);
}

}  // namespace
}  // namespace vantrel::smartq
