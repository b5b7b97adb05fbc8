// The ticket check reads whatever klist printed.
#include "auth/klist.h"
#include "fuzz_support.h"

// Reads the same text for two realms; the results are dropped, so a run fails only by crashing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  const std::string text = fuzz::as_text(data, size);
  // A fixed clock keeps a found input reproducible.
  auth::LocalTime now{2026, 12, 15, 12, 0, 0};
  auth::read_klist(text, "SANDBOX.TEST", now);
  auth::read_klist(text, "A.B.C", now);
  return 0;
}
