// The process-wide service status and the one exit path of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace skerrow {

// Service states in the Service Control Manager's numbering.
enum class ServiceStateCode : std::uint32_t { stopped = 1, start_pending = 2, stop_pending = 3, running = 4 };

struct ServiceStatusRecord;

// The service state behind one lock, and the write-once reporter that sends status records to the
// Service Control Manager. Without a reporter (console runs) every report is a no-op. Every
// read-modify-report sequence holds the lock across the change and its report, so two threads
// never report conflicting states:
//
//   auto lock = state.lock();
//   if (state.code() == ServiceStateCode::running) { state.set(...); state.report(...); }
class ServiceState {
 public:
  using Reporter = std::function<void(const ServiceStatusRecord&)>;

  // Set once, after the control handler is registered; later calls change nothing.
  void set_reporter(Reporter reporter);
  bool has_reporter() const;

  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // The next three are called with the lock held.
  ServiceStateCode code() const { return code_; }
  void set(ServiceStateCode code) { code_ = code; }
  // One status record: the service-specific flag turns the exit code into a service-specific one
  // (Win32 exit code 1066); the wait hint is given in seconds.
  void report(ServiceStateCode state, std::uint32_t checkpoint, std::uint32_t wait_hint_secs, bool service_specific,
              std::uint32_t exit_code) const;

  // StartPending -> Running, reported; nothing otherwise.
  void mark_running();
  // The status half of exit_process: a service not yet Stopped reports Stopped with the code
  // (service-specific when not 0).
  void report_exit(int code);

 private:
  mutable std::mutex mutex_;
  ServiceStateCode code_ = ServiceStateCode::stopped;
  Reporter reporter_;
  bool reporter_set_ = false;
};

// The process's one ServiceState.
ServiceState& process_service_state();

// Sends one status record through the process's state; callers hold its lock.
void report_service_status(ServiceStateCode state, std::uint32_t checkpoint, std::uint32_t wait_hint_secs,
                           bool service_specific, std::uint32_t exit_code);

// Reports Stopped to a running service, flushes what was written, and ends the process.
[[noreturn]] void exit_process(int code);

// StartPending -> Running once start-up is complete; harmless in console runs and when repeated.
void mark_service_running();

// The current state (tests and the service runtime).
ServiceStateCode current_service_state();

}  // namespace skerrow
