#pragma once
// One direction of a spliced connection: what is read from one socket
// waits in a pipe of its own until the other socket takes it, so the bytes
// never pass through this process's memory (splice(2)).
#include <cstddef>

#include "platform/unique_fd.h"

namespace vantrel::platform {

class SpliceFlow {
 public:
  enum class Step {
    Waiting,  // for the events wants_from() and wants_to() name
    Done,     // the last byte has passed and `to` was shut for writing
    Broken,   // a socket failed: the connection is over
  };

  // `from` and `to` stay the caller's and must outlive the flow. False
  // when no pipe can be had (out of descriptors).
  bool open(int from, int to);

  // Moves what can be moved now without blocking, a bounded amount per
  // call so that one busy connection leaves the others their turn.
  Step pump();

  // The poll events this flow waits for on each socket (0 for none).
  short wants_from() const { return wants_from_; }
  short wants_to() const { return wants_to_; }

 private:
  Step drain();

  int from_ = -1, to_ = -1;
  UniqueFd pipe_out_, pipe_in_;  // the pipe's read and write ends
  std::size_t pipe_size_ = 0;
  std::size_t buffered_ = 0;     // bytes in the pipe
  bool ended_ = false;           // `from` sent its last byte
  bool passed_end_ = false;      // and `to` was shut for writing
  short wants_from_ = 0, wants_to_ = 0;
};

}  // namespace vantrel::platform
