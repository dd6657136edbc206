// The thin layer between the service logic and Windows: the Service Control Manager, the registry,
// the security calls, the event log, files, processes, threads and the clock. The decisions (which
// state to report, which path to refuse, what to undo) live in portable code that talks only to
// this interface; service_system_win.cpp implements it with the real calls, and the unit tests
// implement it with a scripted fake that records every call and can fail any of them.
//
// Paths and names are UTF-8 text in Windows form (backslashes, drive letters). Every error is one
// line of text as the program displays it ("Access is denied. (os error 5)").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace skerrow {

// Service control codes and answers in the Service Control Manager's numbering.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPreshutdown = 15;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kServiceStopped = 1;

// One status record as the Service Control Manager receives it (the controls accepted follow
// from the state: stop, shutdown and pre-shutdown while StartPending or Running).
struct ServiceStatusRecord {
  std::uint32_t state = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
  bool operator==(const ServiceStatusRecord&) const = default;
};

struct FileAttributes {
  bool directory = false;
  bool reparse_point = false;  // a junction or symbolic link
};

enum class CreateDirectoryOutcome { created, already_exists };

struct ProcessOutcome {
  std::uint32_t exit_code = 0;
  std::string out;
  std::string err;
};

enum class WellKnownSid { local_system, administrators };

// One entry of a directory's access list as read back.
struct AccessEntry {
  std::string sid;  // "S-1-5-80-..."
  bool allowed = false;
  bool inherited = false;
};

// A directory's access list as read: the opaque security descriptor (kept to write it back), whether
// its DACL was protected from inheritance, and its entries.
struct DirectoryPermissions {
  std::string descriptor;
  bool dacl_protected = false;
  std::vector<AccessEntry> entries;
};

// One entry of a new access list: access allowed to the SID with `mask`, inherited by
// subdirectories and files.
struct AccessGrant {
  std::string sid;
  std::uint32_t mask = 0;
  bool operator==(const AccessGrant&) const = default;
};

// A handle of the Service Control Manager or of one service.
using ScHandle = std::uintptr_t;

enum class ScmAccess { connect, connect_and_create };

// What CreateServiceW receives (the service is created with delete, query-configuration,
// change-configuration and start rights).
struct ServiceDefinition {
  std::string name;
  std::string display_name;
  std::string binary_path;  // the executable and the service arguments, quoted
  std::string account;
  std::vector<std::string> dependencies;
  bool auto_start = true;
};

// The settings given one at a time to ChangeServiceConfig2W.
struct ServiceDescription {
  std::string text;
};
struct ServiceSidTypeUnrestricted {};
struct DelayedAutoStart {
  bool on = true;
};
struct FailureActions {
  std::uint32_t reset_period_secs = 0;
  std::vector<std::uint32_t> restart_delays_ms;
};
struct FailureActionsOnNonCrashFailures {
  bool on = true;
};
struct PreshutdownTimeout {
  std::uint32_t ms = 0;
};
using ServiceConfigChange = std::variant<ServiceDescription, ServiceSidTypeUnrestricted, DelayedAutoStart,
                                         FailureActions, FailureActionsOnNonCrashFailures, PreshutdownTimeout>;

class ServiceSystem {
 public:
  virtual ~ServiceSystem() = default;

  // --- environment, output, process end
  virtual std::optional<std::string> env(std::string_view name) = 0;
  virtual void write_stdout(std::string_view text) = 0;
  virtual void write_stderr(std::string_view text) = 0;
  // Ends the process with `code` after flushing; the fake records the code and throws.
  virtual void exit_process(int code) = 0;

  // --- files and processes
  virtual Result<std::string> executable_path() = 0;
  // GetFullPathNameW: the path made absolute against the current directory.
  virtual Result<std::string> full_path(const std::string& path) = 0;
  // The final path after resolving links (may start with the verbatim prefix \\?\).
  virtual Result<std::string> final_path(const std::string& path) = 0;
  // nullopt when the path does not exist. With follow_links false a link is itself inspected.
  virtual Result<std::optional<FileAttributes>> attributes(const std::string& path, bool follow_links) = 0;
  // One level, never recursive.
  virtual Result<CreateDirectoryOutcome> create_directory(const std::string& path) = 0;
  virtual Status remove_directory(const std::string& path) = 0;
  // Starts `program` with exactly these arguments (no shell, nothing interpreted) and waits for it.
  virtual Result<ProcessOutcome> run_process(const std::string& program, const std::vector<std::string>& args) = 0;

  // --- accounts and security
  virtual Result<std::string> well_known_sid(WellKnownSid which) = 0;
  virtual Result<std::string> owner_sid(const std::string& path) = 0;
  virtual Result<std::string> current_user_sid() = 0;
  // "DOMAIN\name" of a SID.
  virtual Result<std::string> account_name(const std::string& sid) = 0;
  // The local groups of an account, including indirect membership.
  virtual Result<std::vector<std::string>> local_groups(const std::string& account) = 0;
  virtual Result<DirectoryPermissions> read_permissions(const std::string& path) = 0;
  // The access list of grants, in the form write_dacl takes.
  virtual Result<std::string> build_acl(const std::vector<AccessGrant>& grants) = 0;
  // The access list inside a saved descriptor.
  virtual Result<std::string> dacl_of(const DirectoryPermissions& saved) = 0;
  virtual Status write_dacl(const std::string& path, const std::string& acl, bool protected_dacl) = 0;

  // --- Service Control Manager
  virtual Result<ScHandle> open_scm(ScmAccess access) = 0;
  virtual Result<ScHandle> create_service(ScHandle scm, const ServiceDefinition& definition) = 0;
  virtual Status change_service_config(ScHandle service, const ServiceConfigChange& change) = 0;
  // Opened with delete, stop, query-status and query-configuration rights.
  virtual Result<ScHandle> open_service(ScHandle scm, const std::string& name) = 0;
  virtual Result<std::uint32_t> query_service_state(ScHandle service) = 0;
  virtual Status stop_service(ScHandle service) = 0;
  // The configured executable path with its arguments (QueryServiceConfigW).
  virtual Result<std::string> service_command_line(ScHandle service) = 0;
  virtual Status delete_service(ScHandle service) = 0;
  virtual void close_handle(ScHandle handle) = 0;

  // --- registry, under HKEY_LOCAL_MACHINE
  virtual Status set_registry_string(const std::string& key, const std::string& value, const std::string& data) = 0;
  virtual Result<std::string> registry_string(const std::string& key, const std::string& value) = 0;

  // --- the service runtime
  // StartServiceCtrlDispatcherW with one entry; blocks until the service has stopped.
  virtual Status run_dispatcher(const std::string& name, std::function<void()> service_main) = 0;
  // RegisterServiceCtrlHandlerExW; stores nothing, gives the status handle.
  virtual Result<void*> register_control_handler(const std::string& name,
                                                 std::function<std::uint32_t(std::uint32_t)> handler) = 0;
  virtual void send_status(void* status_handle, const ServiceStatusRecord& record) = 0;
  // The log file as a console run opens it: standard output and error redirected, rotation started.
  virtual Status open_log_file(const std::string& path) = 0;
  // One error entry in the Application event log from the source `source`; dropped when the
  // source cannot be registered.
  virtual void report_error_event(const std::string& source, const std::string& message) = 0;
  // A named detached thread.
  virtual void start_thread(const std::string& name, std::function<void()> body) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // Notifies the process-wide stop notification once.
  virtual void notify_stop() = 0;
};

// The real calls; these exist in the Windows build only.
ServiceSystem& windows_service_system();
// SetServiceStatus with the controls accepted in the state.
void send_service_status_record(void* handle, const ServiceStatusRecord& record);

}  // namespace skerrow
