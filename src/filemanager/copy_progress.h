#pragma once
#include <string>
#include <string_view>

namespace vantrel::filemanager {

// What a line of a copy's output says was moved, with the parts that change
// while nothing moves (rate, time left, "stalled") set aside:
//   scp:   "big.bin   45%  360MB  50.0MB/s   00:08 ETA" -> "big.bin 45% 360MB"
//   rsync: "    360,251,392  45%   50.00MB/s    0:00:08"  -> "360,251,392 45%"
// A line with no percentage is its own figure (a file name, a message).
std::string progress_figure(std::string_view line);

// Follows a copy's output line by line. Not safe for concurrent use.
class CopyProgress {
 public:
  // True when `line` shows the copy moved on: its figure is not empty and
  // differs from the last line's (a progress meter redrawn while the
  // connection hangs repeats the same amount).
  bool moved(std::string_view line);

 private:
  std::string last_figure_;
};

}  // namespace vantrel::filemanager
