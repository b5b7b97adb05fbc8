/*
 * Keeps one deadline under a mutex: expect() sets it, and take() tests and clears it in one locked
 * step.
 */
#include "service/gateway_hand_back.h"

namespace vantrel::service {

GatewayHandBack::GatewayHandBack(std::chrono::minutes window, Clock now) : window_(window), now_(std::move(now)) {}

void GatewayHandBack::expect() {
  std::lock_guard lock(mutex_);
  // A second start replaces the deadline, so two starts still allow one take.
  pending_until_ = now_() + window_;
}

bool GatewayHandBack::take() {
  std::lock_guard lock(mutex_);
  const bool pending = pending_until_ && now_() < *pending_until_;
  pending_until_.reset();
  return pending;
}

}  // namespace vantrel::service
