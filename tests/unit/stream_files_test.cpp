// Each transfer gets a stream file of its own, and a folder where none can
// be made is an answer, not a fault.
#include <gtest/gtest.h>

#include <set>

#include "filemanager/stream_files.h"
#include "test_support.h"

namespace vantrel::filemanager {
namespace {

namespace fs = std::filesystem;

TEST(StreamFiles, EachCallMakesANewFileAndAMissingFolderGivesNone) {
  testing::TempDir dir;
  std::set<fs::path> made;
  for (int i = 0; i < 3; ++i) {
    auto file = create_stream_file(dir.path());
    ASSERT_TRUE(file);
    EXPECT_TRUE(fs::is_regular_file(*file));
    made.insert(*file);
  }
  // A removed file leaves a gap the count would fill again: the next name is still free.
  fs::remove(dir.path() / "stream_2.txt");
  auto after_gap = create_stream_file(dir.path());
  ASSERT_TRUE(after_gap);
  EXPECT_FALSE(made.contains(*after_gap));
  EXPECT_EQ(create_stream_file(dir.path() / "gone"), std::nullopt);
}

}  // namespace
}  // namespace vantrel::filemanager
