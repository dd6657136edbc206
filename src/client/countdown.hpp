// The packet-quota countdown of one generation of sessions: how many sessions have not yet used up
// their quota. The decrement that reaches 0 notifies the client run (a kept permit, so a run that is
// not waiting yet still sees it).
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/sync.hpp"

namespace skerrow {

class Countdown {
 public:
  explicit Countdown(std::uint16_t sessions) : remaining_(sessions) {}

  void decrement() {
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) reached_zero.notify();
  }
  std::uint16_t remaining() const { return remaining_.load(std::memory_order_acquire); }

  OnePermitNotify reached_zero;

 private:
  std::atomic<std::uint16_t> remaining_;
};

}  // namespace skerrow
