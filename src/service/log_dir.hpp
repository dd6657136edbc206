// Where a service's log directory may be and how it is protected. The service account gets modify
// access to that directory, so the install refuses a directory in the wrong place (outside
// ProgramData, under the system directory, holding the executable, behind a link, owned by an
// ordinary user), creates it one level at a time with an access list that keeps out everyone but
// SYSTEM, administrators and individual service accounts, and undoes its changes on failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "service/service_system.hpp"

namespace skerrow {

inline constexpr std::uint32_t kFullControl = 0x1F01FF;
inline constexpr std::uint32_t kModify = 0x1301BF;

// %ProgramData% (or C:\ProgramData), and the default log directory and file inside it.
std::string program_data_directory(ServiceSystem& sys);
std::string default_log_directory(ServiceSystem& sys);
std::string default_log_path(ServiceSystem& sys, const std::string& name);
// %SystemRoot%\System32\icacls.exe (or C:\Windows\...).
std::string icacls_path(ServiceSystem& sys);

// The reference directories, looked up once per install.
struct LogDirRules {
  std::string program_data;                 // as configured
  std::vector<std::string> program_data_canonical;  // components after resolving links, when possible
  std::string system_root;
  std::string default_dir;                  // program_data\brannick\logs
  std::vector<std::string> expected_default;  // program_data_canonical + brannick + logs
  std::optional<std::string> executable;    // canonical when it resolves
};
LogDirRules log_dir_rules(ServiceSystem& sys, const std::optional<std::string>& executable);

bool is_default_log_directory(const LogDirRules& rules, const std::string& dir);

// nullopt when `dir` may hold the logs; otherwise the whole message.
std::optional<std::string> check_location(const LogDirRules& rules, const std::string& dir);
// Links and owners of the existing directories between ProgramData and `dir`.
Status check_chain(ServiceSystem& sys, const LogDirRules& rules, const std::string& dir);
// check_chain, then where the deepest existing directory really is.
Status precheck(ServiceSystem& sys, const LogDirRules& rules, const std::string& dir);

struct SavedPermissions {
  std::string dir;
  DirectoryPermissions permissions;
};
Result<SavedPermissions> save_permissions(ServiceSystem& sys, const std::string& dir);
// The error text is the whole message.
Status restore_permissions(ServiceSystem& sys, const SavedPermissions& saved);
// Replaces the access list of `dir` by the protective one (kept: explicit entries of individual
// service accounts, as modify; added: SYSTEM and administrators with full control).
Status protect(ServiceSystem& sys, const std::string& dir);

struct PreparedLogDir {
  std::optional<SavedPermissions> saved;  // a reused default directory's permissions before protect
  std::vector<std::string> created;       // in creation order
  std::string canonical;
};
// Checks, creates and protects `dir`; on failure undoes what it changed.
Result<PreparedLogDir> prepare_log_directory(ServiceSystem& sys, const LogDirRules& rules, const std::string& dir);

}  // namespace skerrow
