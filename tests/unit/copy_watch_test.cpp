// A copy that stops making progress is ended with its reason; one that moves
// on is left alone. The copies are real programs that print a progress
// meter and then hang, as scp and rsync do when their connection does.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "filemanager/copy_progress.h"
#include "filemanager/copy_watch.h"
#include "filemanager/stream_files.h"
#include "platform/process.h"
#include "test_support.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(CopyProgressTest, TheFigureLeavesOutWhatChangesWhileNothingMoves) {
  const std::pair<const char*, const char*> cases[] = {
      {"big.bin                     45%  360MB  50.0MB/s   00:08 ETA", "big.bin 45% 360MB"},
      {"big.bin                     45%  360MB  12.1MB/s - stalled -", "big.bin 45% 360MB"},
      {"    360,251,392  45%   50.00MB/s    0:00:08", "360,251,392 45%"},
      {"    800,000,000 100%   55.00MB/s    0:00:14 (xfr#1, to-chk=0/1)", "800,000,000 100%"},
      {"sending incremental file list", "sending incremental file list"},
      {"  50% done", "50%"},
      {"a 5 % b", "a 5 % b"},
      {"   ", ""},
  };
  for (const auto& [line, figure] : cases) EXPECT_EQ(filemanager::progress_figure(line), figure) << line;

  filemanager::CopyProgress progress;
  EXPECT_TRUE(progress.moved("big.bin   45%  360MB  50.0MB/s   00:08 ETA"));
  EXPECT_FALSE(progress.moved("big.bin   45%  360MB  40.0MB/s   00:09 ETA"));
  EXPECT_FALSE(progress.moved("big.bin   45%  360MB  12.0MB/s - stalled -"));
  EXPECT_FALSE(progress.moved(""));
  EXPECT_TRUE(progress.moved("big.bin   45%  361MB  12.0MB/s   00:10 ETA"));
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class CopyWatchTest : public ::testing::Test {
 protected:
  // Runs `script` as a copy would run (its output streamed into the stream
  // file, then the runner's end marker) under a watch with `limit`, on a
  // thread of its own; true when it ended within `deadline`.
  bool copy(const std::string& script, std::chrono::milliseconds limit, std::chrono::seconds deadline) {
    std::thread([this, script, limit] {
      int rc = 0;
      {
        filemanager::CopyWatch watch(stream_, limit);
        std::ofstream out(stream_, std::ios::app | std::ios::binary);
        rc = platform::stream_process({"/bin/sh", "-c", script}, std::nullopt,
                                      [&](const std::string& line) -> std::optional<std::string> {
          out << line << '\n' << std::flush;
          return std::nullopt;
        });
        stalled_ = watch.stalled();
      }
      std::ofstream(stream_, std::ios::app | std::ios::binary)
          << (rc == 0 ? filemanager::kEndMarker : filemanager::kErrorMarker) << std::flush;
      ended_ = true;
    }).detach();
    for (auto end = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < end;) {
      if (ended_) return true;
      std::this_thread::sleep_for(20ms);
    }
    // Not stopped: the program ends by itself; the thread uses this fixture.
    while (!ended_) std::this_thread::sleep_for(100ms);
    return false;
  }

  testing::TempDir dir_;
  fs::path stream_ = dir_.path() / "stream_1.txt";
  std::atomic<bool> ended_{false}, stalled_{false};
};

// The program hangs after its first figure, as scp does on a dead link
// (one that even ignores SIGTERM is killed after the grace); the stream ends
// with the reason and one failure marker, long before the program would.
TEST_F(CopyWatchTest, ACopyWithoutProgressIsStoppedWithTheReason) {
  for (const char* script : {"echo 'big.bin  5%  40MB  9.0MB/s  01:00 ETA'; exec sleep 60",
                             "trap '' TERM; echo '  40,000,000  5%  9.00MB/s  0:01:00'; sleep 60"}) {
    ended_ = false;
    std::filesystem::remove(stream_);
    ASSERT_TRUE(copy(script, 500ms, 20s)) << script << ": the copy was not stopped";
    const std::string text = testing::read_text(stream_);
    EXPECT_TRUE(stalled_) << script;
    EXPECT_NE(text.find("The copy was stopped: no progress for 0.5 s.\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(filemanager::kErrorMarker)) << text;
    EXPECT_EQ(count_of(text, "<====="), 1u) << text;
  }
}

TEST_F(CopyWatchTest, ACopyThatMovesOnIsLeftAlone) {
  ASSERT_TRUE(copy("for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo \"f $i% ${i}MB 1MB/s\"; sleep 0.1; done", 1500ms,
                   30s));
  const std::string text = testing::read_text(stream_);
  EXPECT_FALSE(stalled_);
  EXPECT_EQ(text.find("no progress"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(filemanager::kEndMarker)) << text;
}

}  // namespace
}  // namespace vantrel
