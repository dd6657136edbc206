#include <windows.h>

#include "service/service_state.hpp"

namespace skerrow::platform {

void send_service_status(void* handle, std::uint32_t state, std::uint32_t checkpoint, std::uint32_t wait_hint_ms,
                         std::uint32_t win32_exit_code, std::uint32_t service_exit_code) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  const bool accepting = state == SERVICE_START_PENDING || state == SERVICE_RUNNING;
  status.dwControlsAccepted =
      accepting ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN) : 0;
  status.dwWin32ExitCode = win32_exit_code;
  status.dwServiceSpecificExitCode = service_exit_code;
  status.dwCheckPoint = checkpoint;
  status.dwWaitHint = wait_hint_ms;
  // A failed report is ignored: there is nobody left to tell.
  SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(handle), &status);
}

}  // namespace skerrow::platform
