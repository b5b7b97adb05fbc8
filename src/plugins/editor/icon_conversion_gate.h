#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace vantrel::plugins {

// Decoding an uploaded picture costs up to a few hundred MiB and seconds of
// a core, so only a few run at once. Safe for concurrent use.
class IconConversionGate {
 public:
  explicit IconConversionGate(int slots) : free_(slots) {}

  // A held slot; gives it back when destroyed.
  class Slot {
   public:
    explicit Slot(IconConversionGate& gate) : gate_(&gate) {}
    Slot(Slot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (gate_) gate_->release();
    }

   private:
    IconConversionGate* gate_;
  };

  // A slot, waiting at most `wait` for one to free; nothing when none did.
  std::optional<Slot> acquire(std::chrono::milliseconds wait);

  // The most slots held at once so far (what the limit is checked by).
  int peak_in_use() const;

 private:
  void release();

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int free_;             // Guarded by mutex_
  int in_use_ = 0;       // Guarded by mutex_
  int peak_in_use_ = 0;  // Guarded by mutex_
};

// The conversions the plugin editor's route runs: two at once.
inline constexpr int kIconConversionSlots = 2;
IconConversionGate& icon_conversion_gate();

}  // namespace vantrel::plugins
