#include "service/service_state.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "logging/output_writer.hpp"
#include "service/service_system.hpp"

namespace skerrow {
namespace {
constexpr std::uint32_t kErrorServiceSpecificError = 1066;
// How long the end of the process waits for lines still queued for a blocked output.
constexpr std::chrono::seconds kOutputWaitAtExit{3};
}  // namespace

void ServiceState::set_reporter(Reporter reporter) {
  auto guard = lock();
  if (reporter_set_) return;
  reporter_ = std::move(reporter);
  reporter_set_ = true;
}

bool ServiceState::has_reporter() const {
  std::lock_guard guard(mutex_);
  return reporter_set_;
}

void ServiceState::report(ServiceStateCode state, std::uint32_t checkpoint, std::uint32_t wait_hint_secs,
                          bool service_specific, std::uint32_t exit_code) const {
  if (!reporter_set_) return;
  ServiceStatusRecord record;
  record.state = static_cast<std::uint32_t>(state);
  record.checkpoint = checkpoint;
  record.wait_hint_ms = wait_hint_secs * 1000;
  record.win32_exit_code = service_specific ? kErrorServiceSpecificError : exit_code;
  record.service_exit_code = service_specific ? exit_code : 0;
  reporter_(record);
}

void ServiceState::mark_running() {
  auto guard = lock();
  if (reporter_set_ && code_ == ServiceStateCode::start_pending) {
    code_ = ServiceStateCode::running;
    report(code_, 0, 0, false, 0);
  }
}

void ServiceState::report_exit(int code) {
  auto guard = lock();
  if (reporter_set_ && code_ != ServiceStateCode::stopped) {
    code_ = ServiceStateCode::stopped;
    report(code_, 0, 0, code != 0, static_cast<std::uint32_t>(code));
  }
}

ServiceState& process_service_state() {
  static ServiceState state;
  return state;
}

void report_service_status(ServiceStateCode state, std::uint32_t checkpoint, std::uint32_t wait_hint_secs,
                           bool service_specific, std::uint32_t exit_code) {
  process_service_state().report(state, checkpoint, wait_hint_secs, service_specific, exit_code);
}

ServiceStateCode current_service_state() {
  ServiceState& state = process_service_state();
  auto guard = state.lock();
  return state.code();
}

void exit_process(int code) {
  // The lines still queued for the output writer go out first, within a bound: a blocked output
  // costs them, never the exit. Everything else the program writes goes out with unbuffered write
  // calls; flush the C streams for anything a library may have buffered, then end without running
  // static destructors while the runtime's worker threads are still alive.
  finish_output(kOutputWaitAtExit);
  process_service_state().report_exit(code);
  std::fflush(nullptr);
  std::_Exit(code);
}

void mark_service_running() { process_service_state().mark_running(); }

}  // namespace skerrow
