#pragma once
#include <string>
#include <string_view>

namespace vantrel::plugins {

// Icons are shrunk to fit this square; smaller images keep their size.
inline constexpr int kIconSide = 128;

struct IconConversion {
  std::string data_uri;  // "data:image/png;base64,..." on success
  std::string error;     // why the bytes could not be made an icon; "" on success
  int width = 0, height = 0;
  bool ok() const { return error.empty(); }
};

// Decodes an uploaded image (PNG, JPEG, GIF, BMP, ...), shrinks it (never
// enlarges it) to fit within kIconSide x kIconSide keeping its aspect
// ratio, and encodes it as an inline PNG. Never throws for any input.
IconConversion convert_image(std::string_view bytes);

}  // namespace vantrel::plugins
