#pragma once
#include <sys/stat.h>

#include "test_support.h"

namespace vantrel::testing {

// Sets the process's umask for one scope: a file's mode must not depend on
// the umask the service happens to start with.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace vantrel::testing
