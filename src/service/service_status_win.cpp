/*
 * Translates one portable status record into the SERVICE_STATUS structure and hands it to the
 * service manager.
 */
#include <windows.h>

#include "service/service_system.hpp"

namespace skerrow {

void send_service_status_record(void* handle, const ServiceStatusRecord& record) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = record.state;
  const bool accepting = record.state == SERVICE_START_PENDING || record.state == SERVICE_RUNNING;
  // StopPending and Stopped accept no controls, so the manager sends no further stop request while
  // the service is already draining.
  status.dwControlsAccepted =
      accepting ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN) : 0;
  status.dwWin32ExitCode = record.win32_exit_code;
  status.dwServiceSpecificExitCode = record.service_exit_code;
  status.dwCheckPoint = record.checkpoint;
  status.dwWaitHint = record.wait_hint_ms;
  // A failed report is ignored: there is nobody left to tell.
  SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(handle), &status);
}

}  // namespace skerrow
