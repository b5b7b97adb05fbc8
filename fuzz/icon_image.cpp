// Uploaded icons: any bytes are decoded, shrunk and encoded, or refused
// with a reason; an icon never exceeds its square.
#include "fuzz_support.h"
#include "plugins/editor/icon_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  plugins::IconConversion icon = plugins::convert_image(fuzz::as_text(data, size));
  if (icon.ok() == icon.data_uri.empty()) fuzz::property_broken("neither an icon nor a reason");
  if (icon.ok() && (icon.width > plugins::kIconSide || icon.height > plugins::kIconSide))
    fuzz::property_broken("the icon is larger than its square");
  return 0;
}
