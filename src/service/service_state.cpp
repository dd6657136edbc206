#include "service/service_state.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace skerrow {
namespace {

std::mutex& state_lock() {
  static std::mutex m;
  return m;
}
ServiceStateCode g_state = ServiceStateCode::stopped;

// Write-once: set by the service runtime after it registers its control handler; console runs never
// set it, so every report below is a no-op for them.
std::atomic<void*> g_status_handle{nullptr};

bool status_handle_set() { return g_status_handle.load() != nullptr; }

constexpr std::uint32_t kErrorServiceSpecificError = 1066;

}  // namespace

void set_service_status_handle(void* handle) {
  void* expected = nullptr;
  g_status_handle.compare_exchange_strong(expected, handle);
}

void report_service_status(ServiceStateCode state, std::uint32_t checkpoint, std::uint32_t wait_hint_secs,
                           bool service_specific, std::uint32_t exit_code) {
  void* handle = g_status_handle.load();
  if (handle == nullptr) return;
  platform::send_service_status(handle, static_cast<std::uint32_t>(state), checkpoint, wait_hint_secs * 1000,
                                service_specific ? kErrorServiceSpecificError : exit_code,
                                service_specific ? exit_code : 0);
}

ServiceStateCode current_service_state() {
  std::lock_guard lock(state_lock());
  return g_state;
}

void exit_process(int code) {
  {
    std::lock_guard lock(state_lock());
    if (status_handle_set() && g_state != ServiceStateCode::stopped) {
      g_state = ServiceStateCode::stopped;
      report_service_status(g_state, 0, 0, code != 0, static_cast<std::uint32_t>(code));
    }
  }
  // Everything the program writes goes out with unbuffered write calls; flush the C streams for
  // anything a library may have buffered, then end without running static destructors while the
  // runtime's worker threads are still alive.
  std::fflush(nullptr);
  std::_Exit(code);
}

void mark_service_running() {
  std::lock_guard lock(state_lock());
  if (status_handle_set() && g_state == ServiceStateCode::start_pending) {
    g_state = ServiceStateCode::running;
    report_service_status(g_state, 0, 0, false, 0);
  }
}

}  // namespace skerrow
