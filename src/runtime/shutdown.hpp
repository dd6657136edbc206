// One shutdown signal for the whole process: Ctrl+C (handled only while a wait exists) or a stop
// request from the service manager.
#pragma once

#include <chrono>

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

}  // namespace skerrow
