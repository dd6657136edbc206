// The process-wide service status and the one exit path of the process.
#pragma once

#include <cstdint>

namespace skerrow {

// Service states in the Service Control Manager's numbering.
enum class ServiceStateCode : std::uint32_t { stopped = 1, start_pending = 2, stop_pending = 3, running = 4 };

// Sends one status record when a status handle is set; does nothing otherwise (console runs).
// Callers hold the state lock (see with_service_state) so that a change and its report stay together.
void report_service_status(ServiceStateCode state, std::uint32_t checkpoint, std::uint32_t wait_hint_secs,
                           bool service_specific, std::uint32_t exit_code);

// Reports Stopped to a running service, flushes what was written, and ends the process.
[[noreturn]] void exit_process(int code);

// StartPending -> Running once start-up is complete; harmless in console runs and when repeated.
void mark_service_running();

// The current state (tests and the service runtime).
ServiceStateCode current_service_state();

// The service runtime stores the status handle once, after it registers its control handler.
// Until then (and always in console runs) every report is a no-op.
void set_service_status_handle(void* handle);

namespace platform {
// Sends one status record for the handle; failures are ignored. No-op where there are no services.
void send_service_status(void* handle, std::uint32_t state, std::uint32_t checkpoint,
                         std::uint32_t wait_hint_ms, std::uint32_t win32_exit_code,
                         std::uint32_t service_exit_code);
}  // namespace platform

}  // namespace skerrow
