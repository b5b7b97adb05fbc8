// The packaged feature files (node types per system).
#include "fuzz_support.h"
#include "smartq/cuda_version.h"
#include "smartq/feature_table.h"

// Parses the input as one feature file, where a parse that reports an error must come back with no
// rows. The CUDA versions of all rows go into one list, so the sorter gets them mixed and with
// duplicates, before each is parsed alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::smartq;
  const std::string text = vantrel::fuzz::as_text(data, size);
  FeatureFileParse parsed = parse_feature_file(text);
  if (parsed.error && !parsed.rows.empty()) vantrel::fuzz::property_broken("rows kept beside an error");
  std::vector<std::string> versions;
  for (const auto& row : parsed.rows) versions.insert(versions.end(), row.cuda_versions.begin(), row.cuda_versions.end());
  sorted_cuda_versions(versions);
  for (const auto& v : versions) parse_cuda_version(v);
  return 0;
}
