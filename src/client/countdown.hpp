// The packet-quota countdown of one generation of sessions: how many sessions have not yet used up
// their quota. The decrement that reaches 0 notifies the client run (a kept permit, so a run that is
// not waiting yet still sees it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/sync.hpp"

namespace skerrow {

class Countdown {
 public:
  // `also` (optional) is notified too at zero: a run whose one wake-up has other causes as well.
  explicit Countdown(std::uint16_t sessions, std::shared_ptr<OnePermitNotify> also = nullptr)
      : remaining_(sessions), also_(std::move(also)) {}

  void decrement() {
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    reached_zero.notify();
    if (also_) also_->notify();
  }
  std::uint16_t remaining() const { return remaining_.load(std::memory_order_acquire); }

  OnePermitNotify reached_zero;

 private:
  std::atomic<std::uint16_t> remaining_;
  const std::shared_ptr<OnePermitNotify> also_;
};

}  // namespace skerrow
