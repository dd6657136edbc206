// One shutdown signal for the whole process: Ctrl+C (handled only while a wait, or a run's hold
// across its waits, exists) or a stop request from the service manager.
#pragma once

#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/sync.hpp"

namespace skerrow {

// The process-wide stop notification, notified once per service stop request.
OnePermitNotify& stop_notify();

// Completes on the first Ctrl+C or stop notification (a kept permit included).
asio::awaitable<void> wait_for_shutdown();
// Completes after `d`, or earlier when a shutdown wait started beside the timer completes.
asio::awaitable<void> sleep_or_shutdown(std::chrono::steady_clock::duration d);
// Called by the service control handler, from any thread.
void notify_stop();

// Keeps Ctrl+C handled across the consecutive shutdown waits of a run. Without it each wait
// handles Ctrl+C only while it lasts, so a second press that falls between two waits (the first
// Ctrl+C ended one, the drain's has not begun) meets the default handling and ends the process
// without its final report. While a hold exists the waits share its registration: a press
// between them is kept for the next wait. Once the hold is gone the default handling is back, so a
// press during the final report still ends the process at once. One hold at a time, made on the
// run's own task before its first wait and dropped after its last.
class CtrlCHold {
 public:
  explicit CtrlCHold(const asio::any_io_executor& ex);
  ~CtrlCHold();
  CtrlCHold(const CtrlCHold&) = delete;
  CtrlCHold& operator=(const CtrlCHold&) = delete;

  struct Registration;

 private:
  std::unique_ptr<Registration> registration_;
};

}  // namespace skerrow
