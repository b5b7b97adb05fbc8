#include "plugins/editor/icon_image.h"

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "platform/base64.h"

namespace vantrel::plugins {
namespace {

// A decoded image bigger than this would take more memory than an icon
// upload deserves (a small file can claim huge dimensions): 16 Mi pixels
// are 64 MiB decoded, and hold a 12-megapixel photo (4000 x 3000).
constexpr long long kMaxDecodedPixels = 16LL * 1024 * 1024;
// A side longer than this is no picture anyone draws an icon from, and a
// claimed width in the millions makes the shrinking take many seconds.
constexpr int kMaxSide = 16384;
constexpr int kChannels = 4;

struct PixelsFree {
  void operator()(unsigned char* pixels) const { stbi_image_free(pixels); }
};

void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::string*>(context);
  out->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::pair<int, int> fitted_size(int width, int height) {
  if (width <= kIconSide && height <= kIconSide) return {width, height};
  double scale = std::min(static_cast<double>(kIconSide) / width, static_cast<double>(kIconSide) / height);
  return {std::max(1, static_cast<int>(std::lround(width * scale))),
          std::max(1, static_cast<int>(std::lround(height * scale)))};
}

}  // namespace

IconConversion convert_image(std::string_view bytes) {
  IconConversion result;
  if (bytes.empty()) return {.error = "the file is empty"};
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return {.error = "the file is too large"};
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(data, length, &width, &height, &channels))
    return {.error = "the file is not an image in a format Vantrel reads (PNG, JPEG, GIF, BMP, TGA, PSD, PNM)"};
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
      static_cast<long long>(width) * height > kMaxDecodedPixels)
    return {.error = "the image is too large to make an icon of"};
  std::unique_ptr<unsigned char, PixelsFree> pixels(
      stbi_load_from_memory(data, length, &width, &height, &channels, kChannels));
  if (!pixels) return {.error = std::string("the image cannot be decoded: ") + stbi_failure_reason()};
  auto [icon_width, icon_height] = fitted_size(width, height);
  std::vector<unsigned char> icon(static_cast<size_t>(icon_width) * icon_height * kChannels);
  if (!stbir_resize_uint8(pixels.get(), width, height, 0, icon.data(), icon_width, icon_height, 0, kChannels))
    return {.error = "the image cannot be resized"};
  std::string png;
  if (!stbi_write_png_to_func(append_bytes, &png, icon_width, icon_height, kChannels, icon.data(),
                              icon_width * kChannels))
    return {.error = "the icon cannot be encoded as PNG"};
  result.data_uri = "data:image/png;base64," + platform::base64_encode(png);
  result.width = icon_width;
  result.height = icon_height;
  return result;
}

}  // namespace vantrel::plugins
