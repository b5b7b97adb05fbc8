/*
 * Counts free slots under one mutex: acquire takes one, and the Slot's destructor returns it
 * through release, which wakes one waiter.
 */
#include "plugins/editor/icon_conversion_gate.h"

#include <algorithm>

namespace vantrel::plugins {

std::optional<IconConversionGate::Slot> IconConversionGate::acquire(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // The count is tested before any waiting, so a wait of zero still gets a free slot.
  if (!freed_.wait_for(lock, wait, [this] { return free_ > 0; })) return std::nullopt;
  --free_;
  peak_in_use_ = std::max(peak_in_use_, ++in_use_);
  return std::optional<Slot>(std::in_place, *this);
}

int IconConversionGate::peak_in_use() const {
  std::lock_guard lock(mutex_);
  return peak_in_use_;
}

void IconConversionGate::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
    --in_use_;
  }
  freed_.notify_one();
}

IconConversionGate& icon_conversion_gate() {
  static IconConversionGate gate(kIconConversionSlots);
  return gate;
}

}  // namespace vantrel::plugins
