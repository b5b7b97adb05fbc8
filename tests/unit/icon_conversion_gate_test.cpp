// At most two icon conversions run at once; a third waits its bounded time.
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <thread>
#include <vector>

#include "plugins/editor/icon_conversion_gate.h"
#include "plugins/editor/icon_image.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(IconConversionGateTest, AThirdWaitsItsTimeAndGetsASlotOnceOneIsFree) {
  plugins::IconConversionGate gate(2);
  auto first = gate.acquire(0ms);
  auto second = gate.acquire(0ms);
  ASSERT_TRUE(first && second);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(gate.acquire(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 100ms);
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    first.reset();
  });
  EXPECT_TRUE(gate.acquire(10s));  // the freed slot, long before the wait ends
  release.join();
  EXPECT_EQ(gate.peak_in_use(), 2);
}

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Many uploads at once: every one is converted, never more than two at a time.
TEST(IconConversionGateTest, ConversionsThroughTheGateNeverOverlapBeyondItsSlots) {
  std::vector<unsigned char> pixels(1500 * 1500 * 3, 90);
  std::string png;
  ASSERT_TRUE(stbi_write_png_to_func(append_bytes, &png, 1500, 1500, 3, pixels.data(), 1500 * 3));
  plugins::IconConversionGate gate(2);
  std::atomic<int> converted{0};
  std::vector<std::thread> uploads;
  for (int i = 0; i < 6; ++i)
    uploads.emplace_back([&] {
      auto slot = gate.acquire(60s);
      if (slot && plugins::convert_image(png).ok()) ++converted;
    });
  for (auto& upload : uploads) upload.join();
  EXPECT_EQ(converted, 6);
  EXPECT_LE(gate.peak_in_use(), 2);
}

}  // namespace
}  // namespace vantrel
