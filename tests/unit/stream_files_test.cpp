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

// At start-up a finished copy's file goes; a failed one stays as it is;
// one cut short by the program's end (no marker) is ended as a failure
// that says why, on a line of its own, and stays.
TEST(StreamFiles, AStartSettlesWhatAnEarlierRunLeft) {
  testing::TempDir dir;
  const std::string done = std::string("100%\n") + kEndMarker;
  const std::string failed = std::string("lost connection\n") + kErrorMarker;
  const std::string cut = "file.bin    37%   22MB   7.1MB/s   00:05 ETA";
  testing::write_text(dir.path() / "stream_1.txt", done);
  testing::write_text(dir.path() / "stream_2.txt", failed);
  testing::write_text(dir.path() / "stream_3.txt", cut);
  testing::write_text(dir.path() / "stream_4.txt", "");
  settle_stream_files_of_earlier_run(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "stream_1.txt"));
  EXPECT_EQ(testing::read_text(dir.path() / "stream_2.txt"), failed);
  EXPECT_EQ(testing::read_text(dir.path() / "stream_3.txt"),
            cut + "\n" + kCutShortByEnd + "\n" + kErrorMarker);
  EXPECT_EQ(testing::read_text(dir.path() / "stream_4.txt"), std::string(kCutShortByEnd) + "\n" + kErrorMarker);
  EXPECT_TRUE(ends_with_failure(dir.path() / "stream_3.txt"));
  // Settling again changes nothing.
  settle_stream_files_of_earlier_run(dir.path());
  EXPECT_EQ(list_stream_files(dir.path()).size(), 3u);
  EXPECT_EQ(testing::read_text(dir.path() / "stream_2.txt"), failed);
}

}  // namespace
}  // namespace vantrel::filemanager
