// Marking the class on Windows, through qWAVE (the QoS2 interface of qwave.dll): Windows ignores
// the IP_TOS socket option, and marks a socket's datagrams only as a flow of the QoS subsystem
// whose outgoing DSCP is set. What that needs on the machine:
// - qwave.dll, the "Quality Windows Audio Video Experience" service's interface: present on client
//   editions, an optional feature on some server ones, a stub or missing under Wine. It is looked
//   up at run time, so that the program starts without it; marking then is an error.
// - QOSSetOutgoingDSCPValue (Windows 7 / Server 2008 R2 on) is for members of Administrators or
//   Network Configuration Operators: another account gets ERROR_ACCESS_DENIED and sends unmarked.
//   Such an account can still be marked by the system instead, with a policy-based QoS rule
//   (Group Policy "Policy-based QoS", or New-NetQosPolicy with -DSCPAction and -AppPathNameMatchCondition
//   naming skerrow.exe), which needs no call from us and applies whatever this code does.
// - The flow is the socket's traffic to the peer it is connected to: mark after connecting.
// Receiving the class (IP_RECVTOS) exists on recent Windows 10 only and could not be answered per
// datagram anyway (no per-send class): enable_receive_class says it is not supported.
//
// The QoS handle and the flows are held by one process-wide table that is never destroyed: the
// system closes the handle when the process ends, which removes every flow on it. A socket's flow
// is removed when the socket is marked again (or set to 0); a closed socket's flow stays until a
// later socket with the same handle value is marked, which removes it first, so the table holds at
// most one flow per socket handle value ever marked.
#include "net/dscp.hpp"

#include <winsock2.h>
#include <windows.h>

#include <mutex>
#include <utility>
#include <vector>

namespace skerrow {
namespace {

// The declarations of qos2.h that we call (mingw's header does not compile as it stands).
struct QosVersion {
  USHORT major;
  USHORT minor;
};
using QosFlowId = UINT32;
constexpr int kTrafficTypeBestEffort = 0;  // QOSTrafficTypeBestEffort
constexpr int kSetOutgoingDscpValue = 2;    // QOSSetOutgoingDSCPValue
constexpr DWORD kNonAdaptiveFlow = 0x2;     // QOS_NON_ADAPTIVE_FLOW: no probing of the path
using CreateHandleFn = BOOL(WINAPI*)(QosVersion*, HANDLE*);
using AddSocketToFlowFn = BOOL(WINAPI*)(HANDLE, SOCKET, sockaddr*, int, DWORD, QosFlowId*);
using SetFlowFn = BOOL(WINAPI*)(HANDLE, QosFlowId, int, ULONG, void*, DWORD, OVERLAPPED*);
using RemoveSocketFromFlowFn = BOOL(WINAPI*)(HANDLE, SOCKET, QosFlowId, DWORD);

std::error_code qos_error(DWORD err) { return {static_cast<int>(err), asio::error::get_system_category()}; }

template <typename Fn>
Fn qos_function(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class Qwave {
 public:
  // The process-wide table, created on first use.
  static Qwave& instance() {
    static Qwave* const table = new Qwave();  // never destroyed: see the top of this file
    return *table;
  }

  std::error_code mark(SOCKET s, std::uint8_t dscp) {
    const std::lock_guard lock(mutex_);
    forget(s);
    if (dscp == 0) return {};  // unmarked is how a socket without a flow sends
    if (load_error_) return qos_error(load_error_);
    QosFlowId flow = 0;
    if (!add_(handle_, s, nullptr, kTrafficTypeBestEffort, kNonAdaptiveFlow, &flow)) {
      const DWORD err = GetLastError();
      return qos_error(err);
    }
    DWORD value = dscp;
    if (!set_(handle_, flow, kSetOutgoingDscpValue, sizeof value, &value, 0, nullptr)) {
      const DWORD err = GetLastError();
      remove_(handle_, 0, flow, 0);
      return qos_error(err);
    }
    flows_.emplace_back(s, flow);
    return {};
  }

 private:
  Qwave() {
    HMODULE module = LoadLibraryExW(L"qwave.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
      load_error_ = GetLastError();
      return;
    }
    auto create = qos_function<CreateHandleFn>(module, "QOSCreateHandle");
    add_ = qos_function<AddSocketToFlowFn>(module, "QOSAddSocketToFlow");
    set_ = qos_function<SetFlowFn>(module, "QOSSetFlow");
    remove_ = qos_function<RemoveSocketFromFlowFn>(module, "QOSRemoveSocketFromFlow");
    if (!create || !add_ || !set_ || !remove_) {
      load_error_ = ERROR_PROC_NOT_FOUND;
      return;
    }
    QosVersion version{1, 0};
    if (!create(&version, &handle_)) {
      load_error_ = GetLastError();
      if (load_error_ == 0) load_error_ = ERROR_NOT_SUPPORTED;
    }
  }

  // Removes the flow of whatever socket last had this handle value: the whole flow, which also
  // covers a socket closed since.
  void forget(SOCKET s) {
    for (auto it = flows_.begin(); it != flows_.end(); ++it) {
      if (it->first != s) continue;
      remove_(handle_, 0, it->second, 0);
      flows_.erase(it);
      return;
    }
  }

  std::mutex mutex_;
  DWORD load_error_ = 0;
  HANDLE handle_ = nullptr;
  AddSocketToFlowFn add_ = nullptr;
  SetFlowFn set_ = nullptr;
  RemoveSocketFromFlowFn remove_ = nullptr;
  std::vector<std::pair<SOCKET, QosFlowId>> flows_;
};

}  // namespace

std::error_code set_socket_dscp(UdpSocket& socket, std::uint8_t dscp) {
  if (dscp > kMaxDscp) return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  socket.remote_endpoint(ec);
  if (ec) return ec;  // not connected: there is no flow to mark
  return Qwave::instance().mark(socket.native_handle(), dscp);
}

std::error_code enable_receive_class(UdpSocket&) { return asio::error::operation_not_supported; }

}  // namespace skerrow
