/*
 * Creates a Windows service together with its protected log directory, and later removes the
 * service and its account's access again. The install makes its first checks before it changes the
 * system; once the service exists, a failing step goes through roll_back. The uninstall works in
 * the order stop, remove access, delete. Both depend on the account name resolving only while its
 * service exists, so access is granted after creation and removed before deletion. The LogDir
 * registry value links the two: the install writes it and the uninstall reads it to find the
 * directory.
 */
#include "service/service_install.hpp"

#include <fmt/format.h>

#include "service/log_dir.hpp"
#include "service/service_args.hpp"
#include "service/windows_path.hpp"

namespace skerrow {
namespace {

constexpr std::chrono::seconds kStopLimit{30};
constexpr std::chrono::milliseconds kStopPoll{500};

// Install and uninstall must build the same account text, since the entry that icacls grants under
// it is later removed by it. The name "web" gives NT SERVICE\web.
std::string account_of(const std::string& name) { return fmt::format("NT SERVICE\\{}", name); }

std::string parameters_key(const std::string& name) {
  return fmt::format("SYSTEM\\CurrentControlSet\\Services\\{}\\Parameters", name);
}

// Closes a Service Control Manager handle when it goes out of scope.
class ScopedHandle {
 public:
  // The destructor closes the handle without testing it, so only one that was really opened may be
  // wrapped. Copying is barred because two owners would close it twice.
  ScopedHandle(ServiceSystem& sys, ScHandle handle) : sys_(sys), handle_(handle) {}
  ~ScopedHandle() { sys_.close_handle(handle_); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScHandle get() const { return handle_; }

 private:
  ServiceSystem& sys_;
  ScHandle handle_;
};

// Returns the exit code as well, so a failing step can report and leave in one return statement.
int fail(ServiceSystem& sys, const std::string& message) {
  sys.write_stderr(fmt::format("Error: {}\n", message));
  return 1;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// std::visit picks the overload by the kind of change, so a kind without an overload here does not
// compile. The visitor borrows the error text only during the call.
std::string config_error(const ServiceConfigChange& change, const std::string& error) {
  struct Message {
    const std::string& e;
    std::string operator()(const ServiceDescription&) const { return fmt::format("cannot set the description: {}", e); }
    std::string operator()(const ServiceSidTypeUnrestricted&) const {
      return fmt::format("cannot set the service SID type: {}", e);
    }
    std::string operator()(const DelayedAutoStart&) const {
      return fmt::format("cannot set delayed automatic start: {}", e);
    }
    std::string operator()(const FailureActions&) const {
      return fmt::format("cannot set the recovery actions: {}", e);
    }
    std::string operator()(const FailureActionsOnNonCrashFailures&) const {
      return fmt::format("cannot enable recovery on non-crash failures: {}", e);
    }
    std::string operator()(const PreshutdownTimeout&) const {
      return fmt::format("cannot set the preshutdown timeout: {}", e);
    }
  };
  return std::visit(Message{error}, change);
}

// Removes the account's entries from `dir` with icacls; the error is the text the uninstall shows.
Status remove_grant(ServiceSystem& sys, const std::string& account, const std::string& dir) {
  const std::string icacls = icacls_path(sys);
  Result<ProcessOutcome> ran = sys.run_process(icacls, {dir, "/remove", account});
  if (!ran) return Error{fmt::format("cannot run {}: {}", icacls, ran.error())};
  if (ran->exit_code != 0) return Error{fmt::format("icacls {}: {}", ran->exit_code, trimmed(ran->out + ran->err))};
  return ok_status();
}

// A failed query, an absent path, a file and a link all give false; a caller that must tell a
// failure from the others has to test attrs first.
bool is_plain_directory(const Result<std::optional<FileAttributes>>& attrs) {
  return attrs && attrs.value() && attrs.value()->directory && !attrs.value()->reparse_point;
}

}  // namespace

std::vector<ServiceConfigChange> service_config_changes() {
  return {
      ServiceDescription{std::string(kServiceDescriptionText)},
      ServiceSidTypeUnrestricted{},
      DelayedAutoStart{true},
      FailureActions{86400, {5000, 10000, 60000}},
      FailureActionsOnNonCrashFailures{true},
      PreshutdownTimeout{30000},
  };
}

int install_service(ServiceSystem& sys, const std::string& name, const std::vector<std::string>& args,
                    const StartChecks& checks) {
  if (checks) {
    // A nonzero result becomes the exit code as it is; no message is added here.
    if (const int refused = checks(sys); refused != 0) return refused;
  }
  Result<std::string> executable = sys.executable_path();
  if (!executable) return fail(sys, executable.error());

  Result<ServiceArguments> service_args =
      build_service_arguments(args, name, [&sys](const std::string& path) { return sys.full_path(path); });
  if (!service_args) return fail(sys, service_args.error());
  // The check needs the final words, after the paths were made absolute, and runs before the
  // service exists, so a refusal leaves nothing to undo.
  if (Status plain = check_not_expandable(executable.value(), service_args->args); !plain) {
    return fail(sys, plain.error());
  }
  const std::string hint = start_hint(service_args->args, name);

  const std::string log_path = service_args->log_file ? *service_args->log_file : default_log_path(sys, name);
  // "D:\logs\" names a directory: the service could never open it as its log file.
  if (ends_with_separator(log_path)) return fail(sys, fmt::format("--log-file {} names a directory, not a file", log_path));
  const std::optional<std::string> log_dir = parent_directory(log_path);
  if (!log_dir) return fail(sys, "--log-file has no directory");

  const LogDirRules rules = log_dir_rules(sys, executable.value());
  if (std::optional<std::string> refused = check_location(rules, *log_dir)) return fail(sys, *refused);
  // The default directory may exist already, and prepare_log_directory then hands back its earlier
  // permissions for a roll-back. Anywhere else an existing directory is refused, and so is one
  // whose attributes cannot be read.
  if (!is_default_log_directory(rules, *log_dir)) {
    Result<std::optional<FileAttributes>> attrs = sys.attributes(*log_dir, false);
    if (!attrs) return fail(sys, fmt::format("cannot inspect {}: {}", *log_dir, attrs.error()));
    if (attrs.value()) {
      return fail(sys, fmt::format("log directory {} already exists; the service account gets modify access to its "
                                   "log directory, so a directory other than the default {} must be a new one that "
                                   "the install creates",
                                   *log_dir, rules.default_dir));
    }
  }
  if (Status checked = precheck(sys, rules, *log_dir); !checked) return fail(sys, checked.error());

  Result<ScHandle> scm = sys.open_scm(ScmAccess::connect_and_create);
  if (!scm) return fail(sys, fmt::format("cannot open the Service Control Manager (run as Administrator): {}", scm.error()));
  ScopedHandle scm_handle(sys, scm.value());

  const std::string account = account_of(name);
  ServiceDefinition definition;
  definition.name = name;
  definition.display_name = name;
  definition.binary_path = windows_command_line(executable.value(), service_args->args);
  definition.account = account;
  definition.dependencies = {"Tcpip"};
  Result<ScHandle> created = sys.create_service(scm_handle.get(), definition);
  if (!created) return fail(sys, fmt::format("cannot create service '{}': {}", name, created.error()));
  ScopedHandle service(sys, created.value());

  // From here on the service exists: a failure deletes it again and undoes the log directory.
  std::optional<PreparedLogDir> prepared;
  // Undoes the service first, then the saved permissions, then the created directories in reverse,
  // so that a child goes before its parent: after creating A and A\logs, A\logs is removed first.
  // A failed deletion or restore is added to the message and does not stop the remaining steps; a
  // directory that cannot be removed stays without a note. prepared is captured by reference
  // because it is filled only later.
  auto roll_back = [&](const std::string& error) {
    std::string notes;
    if (Status deleted = sys.delete_service(service.get()); deleted) {
      notes = "the service was removed again";
    } else {
      notes = fmt::format("removing the service also failed: {}", deleted.error());
    }
    if (prepared && prepared->saved) {
      if (Status restored = restore_permissions(sys, *prepared->saved); restored) {
        notes += fmt::format("; the permissions of {} were restored", prepared->saved->dir);
      } else {
        notes += fmt::format("; {}", restored.error());
      }
    }
    if (prepared) {
      for (auto it = prepared->created.rbegin(); it != prepared->created.rend(); ++it) (void)sys.remove_directory(*it);
    }
    return fail(sys, fmt::format("{}; {}", error, notes));
  };

  // The settings come before the log directory, so a failure here finds prepared empty and has
  // only the service to delete.
  for (const ServiceConfigChange& change : service_config_changes()) {
    if (Status changed = sys.change_service_config(service.get(), change); !changed) {
      return roll_back(config_error(change, changed.error()));
    }
  }
  Result<PreparedLogDir> ready = prepare_log_directory(sys, rules, *log_dir);
  // On failure prepare_log_directory has undone its own changes, so prepared stays empty and
  // roll_back does not repeat that work.
  if (!ready) return roll_back(ready.error());
  prepared = std::move(ready.value());

  // The canonical path is recorded, the same one the grant below goes to, so the uninstall takes
  // access from the directory that really received it.
  if (Status recorded = sys.set_registry_string(parameters_key(name), "LogDir", prepared->canonical); !recorded) {
    return roll_back(fmt::format("cannot record the log directory in the registry: {}", recorded.error()));
  }
  const std::string icacls = icacls_path(sys);
  // The account resolves only once its service exists, which is why the grant cannot come earlier.
  // (OI)(CI) lets files and subdirectories inherit the entry, and M is modify access.
  Result<ProcessOutcome> granted =
      sys.run_process(icacls, {prepared->canonical, "/grant", fmt::format("{}:(OI)(CI)M", account)});
  if (!granted) return roll_back(fmt::format("cannot run {}: {}", icacls, granted.error()));
  if (granted->exit_code != 0) {
    return roll_back(fmt::format("cannot grant {} modify access to {} (icacls {}): {}", account, prepared->canonical,
                                 granted->exit_code, trimmed(granted->out + granted->err)));
  }

  sys.write_stdout(fmt::format("Installed service '{}' (account {}, {}; not started).\n", name, account,
                               "automatic, delayed start"));
  sys.write_stdout(fmt::format("Log file: {}\n", log_path));
  sys.write_stdout(hint + "\n");
  return 0;
}

int uninstall_service(ServiceSystem& sys, const std::string& name) {
  Result<ScHandle> scm = sys.open_scm(ScmAccess::connect);
  if (!scm) return fail(sys, fmt::format("cannot open the Service Control Manager (run as Administrator): {}", scm.error()));
  ScopedHandle scm_handle(sys, scm.value());
  Result<ScHandle> opened = sys.open_service(scm_handle.get(), name);
  if (!opened) return fail(sys, fmt::format("cannot open service '{}': {}", name, opened.error()));
  ScopedHandle service(sys, opened.value());

  Result<std::uint32_t> state = sys.query_service_state(service.get());
  if (!state) return fail(sys, fmt::format("cannot query service '{}': {}", name, state.error()));
  if (state.value() != kServiceStopped) {
    if (Status stopped = sys.stop_service(service.get()); !stopped) {
      // It may have stopped on its own in the meantime.
      Result<std::uint32_t> again = sys.query_service_state(service.get());
      if (!again || again.value() != kServiceStopped) {
        return fail(sys, fmt::format("cannot stop service '{}': {}", name, stopped.error()));
      }
    }
    const auto start = sys.now();
    for (;;) {
      Result<std::uint32_t> now_state = sys.query_service_state(service.get());
      if (!now_state) return fail(sys, fmt::format("cannot query service '{}': {}", name, now_state.error()));
      // Tested before the time limit, so a service already stopped passes at the first look, and
      // one that stops during the last pause is still accepted.
      if (now_state.value() == kServiceStopped) break;
      if (sys.now() - start >= kStopLimit) {
        return fail(sys, fmt::format("service '{}' did not stop within {} s; not removed", name, kStopLimit.count()));
      }
      sys.sleep_for(kStopPoll);
    }
  }

  std::string log_dir;
  // The recorded directory comes first, then the parent of the --log-file in the stored command
  // line, then the default. For "--log-file D:\app\web.log" the second choice gives D:\app. An
  // unreadable command line ends the uninstall, as there is then no way to tell which directory
  // was used.
  if (Result<std::string> recorded = sys.registry_string(parameters_key(name), "LogDir"); recorded) {
    log_dir = recorded.value();
  } else {
    Result<std::string> command_line = sys.service_command_line(service.get());
    if (!command_line) {
      return fail(sys, fmt::format("cannot read the configuration of service '{}': {}", name, command_line.error()));
    }
    const std::optional<std::string> log_file = log_file_in_command_line(command_line.value());
    const std::optional<std::string> parent = log_file ? parent_directory(*log_file) : std::nullopt;
    log_dir = parent ? *parent : default_log_directory(sys);
  }

  const std::string account = account_of(name);
  const std::string tls_dir = join_path(join_path(program_data_directory(sys), "brannick"), fmt::format("{}-tls", name));
  std::string removed;
  for (const std::string& dir : {log_dir, tls_dir}) {
    Result<std::optional<FileAttributes>> attrs = sys.attributes(dir, false);
    Status result = ok_status();
    if (!attrs) {
      result = Error{fmt::format("cannot inspect {}: {}", dir, attrs.error())};
    } else if (!is_plain_directory(attrs)) {
      continue;  // gone, or not a directory of ours: nothing to take back
    } else {
      result = remove_grant(sys, account, dir);
    }
    if (!result) {
      // Returning here keeps the service, because without it icacls could no longer find the entry
      // by account name. A second run finds the service stopped and skips the stop request.
      return fail(sys, fmt::format("cannot remove {0} from {1}: {2}\nService '{3}' is stopped and was NOT removed, so "
                                   "the account still resolves. Fix the cause and run --uninstall-service {3} again, "
                                   "or remove the grant with: icacls \"{1}\" /remove \"{0}\" and then run "
                                   "--uninstall-service {3} again.",
                                   account, dir, result.error(), name));
    }
    // Only a directory whose entry was removed gets here, so the final message does not mention
    // skipped ones.
    removed += fmt::format(" and its access to {}", dir);
  }

  // Deletion comes last because the steps above need the service or its account to exist.
  if (Status deleted = sys.delete_service(service.get()); !deleted) {
    return fail(sys, fmt::format("cannot delete service '{}': {}", name, deleted.error()));
  }
  sys.write_stdout(fmt::format("Removed service '{}'{}. Log files are kept. TLS files are kept.\n", name, removed));
  return 0;
}

}  // namespace skerrow
