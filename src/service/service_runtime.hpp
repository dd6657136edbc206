// Running under the Service Control Manager: the dispatcher, the service main that moves the
// service through its states around the program body, the control handler that turns stop
// requests into the shutdown notification, and the two watchdog threads that keep the manager
// informed while the service starts ("svc-start") and stops ("svc-stop").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "service/service_state.hpp"
#include "service/service_system.hpp"

namespace skerrow {

inline constexpr std::chrono::seconds kStartLimit{180};
inline constexpr std::chrono::seconds kStartStep{5};
inline constexpr std::chrono::seconds kStopStep{1};
inline constexpr std::uint32_t kStartWaitHintSecs = 30;
inline constexpr std::uint32_t kStopWaitHintSecs = 20;

class ServiceRuntime {
 public:
  // `body` builds the runtime and runs server or client mode, as a console run does; it runs once,
  // on the service main's thread, after the log file is open.
  ServiceRuntime(ServiceSystem& sys, ServiceState& state, std::string name, std::string log_path,
                 std::function<void()> body);

  // Hands the thread to the dispatcher until the service has stopped; gives the process's exit
  // code (1 when the program was not started by the Service Control Manager).
  int run_dispatcher();

  // Called by the Service Control Manager on a thread of its own.
  void service_main();
  // The control handler's table.
  std::uint32_t handle_control(std::uint32_t control);
  // The watchdog threads' bodies.
  void start_watchdog();
  void stop_watchdog();

 private:
  ServiceSystem& sys_;
  ServiceState& state_;
  std::string name_;
  std::string log_path_;
  std::mutex body_mutex_;
  std::function<void()> body_;  // taken out exactly once
};

}  // namespace skerrow
