/*
 * Runs the program body as a Windows service and keeps the state seen by the service manager in
 * step with it. run_dispatcher blocks its thread while service_main, on another one, registers the
 * control handler, installs the reporter, opens the log and runs the body. The control handler and
 * the two watchdogs run beside it. They meet in state_: each takes its lock, reads the code again
 * and only then changes or reports it, so a thread that comes late finds another state and leaves
 * it alone.
 */
#include "service/service_runtime.hpp"

#include <exception>
#include <limits>

#include <fmt/format.h>

namespace skerrow {

ServiceRuntime::ServiceRuntime(ServiceSystem& sys, ServiceState& state, std::string name, std::string log_path,
                               std::function<void()> body)
    : sys_(sys), state_(state), name_(std::move(name)), log_path_(std::move(log_path)), body_(std::move(body)) {}

int ServiceRuntime::run_dispatcher() {
  if (Status ran = sys_.run_dispatcher(name_, [this] { service_main(); }); !ran) {
    sys_.write_stderr(fmt::format(
        "Error: --service only works when started by the Windows Service Control Manager (use --install-service, "
        "then `sc.exe start {}`): {}\n",
        name_, ran.error()));
    return 1;
  }
  return 0;
}

void ServiceRuntime::service_main() {
  Result<void*> handle = sys_.register_control_handler(name_, [this](std::uint32_t c) { return handle_control(c); });
  if (!handle) {
    sys_.write_stderr(fmt::format("Error: cannot register service control handler: {}\n", handle.error()));
    return;
  }
  // set_reporter takes the state's lock itself and the mutex is not recursive, so this stays
  // outside the locked block below. Without a reporter the StartPending record would be dropped.
  state_.set_reporter([&sys = sys_, h = handle.value()](const ServiceStatusRecord& r) { sys.send_status(h, r); });
  {
    auto lock = state_.lock();
    state_.set(ServiceStateCode::start_pending);
    state_.report(ServiceStateCode::start_pending, 1, kStartWaitHintSecs, false, 0);
  }

  if (Status opened = sys_.open_log_file(log_path_); !opened) {
    const std::string message =
        fmt::format("{}: cannot open log file {}: {}. The service stops with service-specific exit code {}.", name_,
                    log_path_, opened.error(), 2);
    sys_.report_error_event(name_, message);
    // The record carries Win32 code 1066 with service code 2. The process is not ended here;
    // returning lets the dispatcher finish.
    auto lock = state_.lock();
    state_.set(ServiceStateCode::stopped);
    state_.report(ServiceStateCode::stopped, 0, 0, true, 2);
    return;
  }

  try {
    sys_.start_thread("svc-start", [this] { start_watchdog(); });
  } catch (const std::exception& e) {
    // The start goes on; only the check points and the time limit are missing.
    sys_.write_stderr(fmt::format("Warning: cannot start the svc-start thread: {}\n", e.what()));
  }

  std::function<void()> body;
  {
    // The body is moved out under the mutex and run without it. A second call would find null and
    // skip the run.
    std::lock_guard guard(body_mutex_);
    body = std::exchange(body_, nullptr);
  }
  if (body) body();

  auto lock = state_.lock();
  // An exit path may already have reported Stopped, and then nothing is sent again. StartPending
  // gives 1066 with service code 1; Running or StopPending gives 0.
  const ServiceStateCode was = state_.code();
  if (was != ServiceStateCode::stopped) {
    state_.set(ServiceStateCode::stopped);
    // A body that returns before the run declared itself started has failed to start.
    const bool failed_start = was == ServiceStateCode::start_pending;
    state_.report(ServiceStateCode::stopped, 0, 0, failed_start, failed_start ? 1 : 0);
  }
}

std::uint32_t ServiceRuntime::handle_control(std::uint32_t control) {
  switch (control) {
    case kControlStop:
    case kControlShutdown:
    case kControlPreshutdown: {
      bool end_now = false;
      {
        auto lock = state_.lock();
        // A repeated stop finds StopPending, matches neither branch and so starts no second
        // watchdog.
        if (state_.code() == ServiceStateCode::running) {
          state_.set(ServiceStateCode::stop_pending);
          state_.report(ServiceStateCode::stop_pending, 1, kStopWaitHintSecs, false, 0);
          try {
            sys_.start_thread("svc-stop", [this] { stop_watchdog(); });
          } catch (const std::exception& e) {
            sys_.write_stderr(fmt::format("Warning: cannot start the svc-stop thread: {}\n", e.what()));
          }
        } else if (state_.code() == ServiceStateCode::start_pending) {
          state_.set(ServiceStateCode::stopped);
          state_.report(ServiceStateCode::stopped, 0, 0, false, 0);
          end_now = true;
        }
      }
      // Exiting waits until the lock is released, because the process's exit path takes the state
      // lock to report Stopped.
      if (end_now) {
        // The run gets no chance to drain: nothing has been measured yet.
        sys_.write_stderr("Service stop requested during start-up; exiting\n");
        sys_.exit_process(0);
        return kNoError;
      }
      sys_.notify_stop();
      return kNoError;
    }
    case kControlInterrogate:
      return kNoError;
    default:
      return kErrorCallNotImplemented;
  }
}

void ServiceRuntime::start_watchdog() {
  const auto started = sys_.now();
  std::uint32_t checkpoint = 1;
  for (;;) {
    // With steps of 5 s the limit of 180 s is reached after about 36 sleeps, the last check point
    // being 37.
    if (sys_.now() - started >= kStartLimit) {
      bool timed_out = false;
      {
        auto lock = state_.lock();
        // Start-up may have finished during the last sleep, so the state decides, not the clock
        // alone.
        if (state_.code() == ServiceStateCode::start_pending) {
          state_.set(ServiceStateCode::stopped);
          sys_.write_stderr(fmt::format("Error: start-up did not finish within {} s; stopping (exit code {})\n",
                                        kStartLimit.count(), 3));
          state_.report(ServiceStateCode::stopped, 0, 0, true, 3);
          timed_out = true;
        }
      }
      if (timed_out) sys_.exit_process(3);
      return;
    }
    sys_.sleep_for(kStartStep);
    auto lock = state_.lock();
    if (state_.code() != ServiceStateCode::start_pending) return;
    ++checkpoint;
    state_.report(ServiceStateCode::start_pending, checkpoint, kStartWaitHintSecs, false, 0);
  }
}

void ServiceRuntime::stop_watchdog() {
  std::uint32_t checkpoint = 1;
  for (;;) {
    sys_.sleep_for(kStopStep);
    // Staying at the maximum keeps the check point from wrapping to 0.
    if (checkpoint < std::numeric_limits<std::uint32_t>::max()) ++checkpoint;
    auto lock = state_.lock();
    if (state_.code() != ServiceStateCode::stop_pending) return;
    state_.report(ServiceStateCode::stop_pending, checkpoint, kStopWaitHintSecs, false, 0);
  }
}

}  // namespace skerrow
