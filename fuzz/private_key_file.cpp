// An uploaded key file is judged before it is stored: any bytes at all.
// Property: what counts as a key still counts with blank lines around it,
// since ssh reads such a file the same.
#include "auth/private_key_file.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  const std::string text = fuzz::as_text(data, size);
  if (auth::is_private_key_text(text) && text.size() + 2 <= auth::kMaxPrivateKeyBytes &&
      !auth::is_private_key_text("\n" + text + "\n"))
    fuzz::property_broken("a key stopped being one with blank lines around it");
  return 0;
}
