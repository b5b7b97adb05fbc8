// The POSIX word splitter and the quoting: any words joined into a command
// line split back into the same words, and any text that splits gives words
// that survive the round trip.
#include "fuzz_support.h"
#include "platform/shell_words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  const std::string text = fuzz::as_text(data, size);
  auto words = fuzz::split_on(text, '\0');
  auto again = platform::split_shell_words(platform::join_shell_words(words));
  if (!again || *again != words) fuzz::property_broken("split(join(words)) != words");

  if (auto split = platform::split_shell_words(text)) {
    auto round = platform::split_shell_words(platform::join_shell_words(*split));
    if (!round || *round != *split) fuzz::property_broken("split(join(split(text))) != split(text)");
  }
  return 0;
}
