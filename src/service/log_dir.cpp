/*
 * Works out, vets and prepares the directory a Windows service logs into, to which the service
 * account gets modify access. log_dir_rules() gathers the reference paths that the checks compare
 * against. prepare_log_directory() first runs precheck(), then creates and protects the missing
 * levels under ProgramData, and at the end resolves the result and checks it again, because links
 * can make a path lead elsewhere than its spelling says. Once it has started making changes, a
 * failure goes through undo(). The system is reached through ServiceSystem.
 */
#include "service/log_dir.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "service/windows_path.hpp"

namespace skerrow {
namespace {

// A variable that is set but empty counts as missing, so no path gets built on an empty root.
std::string env_or(ServiceSystem& sys, std::string_view name, std::string_view fallback) {
  std::optional<std::string> value = sys.env(name);
  return value && !value->empty() ? *value : std::string(fallback);
}

// A path that cannot be resolved is kept as given, so the rules can still be built.
std::string canonical_or_same(ServiceSystem& sys, const std::string& path) {
  Result<std::string> canonical = sys.final_path(path);
  return canonical ? strip_verbatim_prefix(canonical.value()) : path;
}

bool same_or_inside(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  return inner == outer || components_inside(inner, outer);
}

// The SID of one service's own account, NT SERVICE\NAME: S-1-5-80 and five more sub-authorities.
// NT SERVICE\ALL SERVICES (S-1-5-80-0) is not one: it would hand the logs to every service.
bool is_individual_service_sid(std::string_view sid) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last part, which no dash follows, is pushed
  // too.
  for (std::size_t i = 0; i <= sid.size(); ++i) {
    if (i == sid.size() || sid[i] == '-') {
      parts.push_back(sid.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts.size() == 9 && equal_ignoring_ascii_case(parts[0], "S") && parts[2] == "5" && parts[3] == "80";
}

// Accepts SYSTEM, the Administrators group, the current user, and an account whose local groups
// include Administrators. A lookup that fails never makes an owner acceptable: it moves on to the
// next test or ends in a refusal.
bool owner_is_acceptable(ServiceSystem& sys, const std::string& owner) {
  for (WellKnownSid which : {WellKnownSid::local_system, WellKnownSid::administrators}) {
    Result<std::string> sid = sys.well_known_sid(which);
    if (sid && sid.value() == owner) return true;
  }
  if (Result<std::string> me = sys.current_user_sid(); me && me.value() == owner) return true;
  Result<std::string> account = sys.account_name(owner);
  if (!account) return false;
  Result<std::vector<std::string>> groups = sys.local_groups(account.value());
  if (!groups) return false;
  return std::any_of(groups->begin(), groups->end(),
                     [](const std::string& g) { return equal_ignoring_ascii_case(g, "Administrators"); });
}

std::string junction_message(const LogDirRules& rules, const std::string& dir, const std::string& canonical) {
  return fmt::format(
      "log directory {} resolves to {}, not {}; a junction would give the service account modify access to the "
      "target. Remove the link and run --install-service again",
      dir, canonical, rules.default_dir);
}

// Takes back what a failed preparation changed; the restore error joins the first error.
Error undo(ServiceSystem& sys, std::string error, const std::optional<SavedPermissions>& saved,
           const std::vector<std::string>& created) {
  if (saved) {
    if (Status restored = restore_permissions(sys, *saved); !restored) {
      error = fmt::format("{}; {}", error, restored.error());
    }
  }
  // Reverse order of creation, so that a child goes before the parent it was made in. Failed
  // removals are ignored and the caller still gets the first error.
  for (auto it = created.rbegin(); it != created.rend(); ++it) (void)sys.remove_directory(*it);
  return Error{std::move(error)};
}

}  // namespace

std::string program_data_directory(ServiceSystem& sys) { return env_or(sys, "ProgramData", "C:\\ProgramData"); }

std::string default_log_directory(ServiceSystem& sys) {
  return join_path(join_path(program_data_directory(sys), "brannick"), "logs");
}

std::string default_log_path(ServiceSystem& sys, const std::string& name) {
  return join_path(default_log_directory(sys), fmt::format("{}.log", name));
}

// A full path, so the program search order has no say in which icacls.exe is meant.
std::string icacls_path(ServiceSystem& sys) {
  return join_path(join_path(env_or(sys, "SystemRoot", "C:\\Windows"), "System32"), "icacls.exe");
}

LogDirRules log_dir_rules(ServiceSystem& sys, const std::optional<std::string>& executable) {
  LogDirRules rules;
  rules.program_data = program_data_directory(sys);
  rules.program_data_canonical = path_components(canonical_or_same(sys, rules.program_data));
  rules.system_root = env_or(sys, "SystemRoot", "C:\\Windows");
  rules.default_dir = default_log_directory(sys);
  // Built on the resolved ProgramData, so a ProgramData that is itself redirected still matches,
  // while a link at brannick or logs makes the resolved path differ.
  rules.expected_default = rules.program_data_canonical;
  rules.expected_default.push_back("brannick");
  rules.expected_default.push_back("logs");
  // Without an executable, check_location() skips its test on the executable's directory.
  if (executable) rules.executable = canonical_or_same(sys, *executable);
  return rules;
}

bool is_default_log_directory(const LogDirRules& rules, const std::string& dir) {
  return same_path(dir, rules.default_dir);
}

// Gives nothing when the directory is allowed, otherwise the whole error text with the first
// reason that applies. It compares spellings and resolves no links, which is why
// prepare_log_directory() hands it the canonical path.
std::optional<std::string> check_location(const LogDirRules& rules, const std::string& dir) {
  const std::vector<std::string> components = path_components(dir);
  std::optional<std::string> reason;
  if (std::any_of(components.begin(), components.end(), [](const std::string& c) { return c == "." || c == ".."; })) {
    // A verbatim path is taken literally by Windows and never normalised before it is compared.
    reason = "has . or .. components";
  } else if (!components_inside(components, rules.program_data_canonical)) {
    reason = fmt::format("is not inside {}", rules.program_data);
  } else if (same_or_inside(components, path_components(rules.system_root))) {
    reason = "is under %SystemRoot%";
  } else if (rules.executable) {
    // Here the test runs the other way: the executable's directory must not lie in the log
    // directory. With C:\ProgramData\app\bin\x.exe, the directory C:\ProgramData\app is refused,
    // while C:\ProgramData\app\logs passes.
    const std::optional<std::string> exe_dir = parent_directory(*rules.executable);
    if (exe_dir && same_or_inside(path_components(*exe_dir), components)) reason = "contains the executable";
  }
  if (!reason) return std::nullopt;
  return fmt::format(
      "log directory {} {}; the service account gets modify access to it, so it must be a directory under {} "
      "(default {}) that does not contain the executable",
      dir, *reason, rules.program_data, rules.default_dir);
}

// Looks at the levels from ProgramData down to dir; missing ones are skipped, as they have neither
// link nor owner yet. The whole chain is searched for links before any owner is read, so a link is
// reported ahead of a bad owner.
Status check_chain(ServiceSystem& sys, const LogDirRules& rules, const std::string& dir) {
  const std::vector<std::string> chain = ancestors_inside(dir, rules.program_data_canonical);
  std::vector<std::string> existing;
  for (const std::string& level : chain) {
    Result<std::optional<FileAttributes>> attrs = sys.attributes(level, false);
    if (!attrs) return Error{fmt::format("cannot inspect {}: {}", level, attrs.error())};
    if (!attrs.value()) continue;
    if (attrs.value()->reparse_point) {
      return Error{fmt::format(
          "{} is a junction or symbolic link; the service account would get modify access to its target. Remove the "
          "link and run --install-service again",
          level)};
    }
    existing.push_back(level);
  }
  for (const std::string& level : existing) {
    // On Windows an owner can rewrite a directory's access list whatever that list says, so
    // protect() alone would not shut out a foreign owner.
    Result<std::string> owner = sys.owner_sid(level);
    if (!owner) return Error{fmt::format("cannot read the owner of {}: {}", level, owner.error())};
    if (!owner_is_acceptable(sys, owner.value())) {
      return Error{fmt::format(
          "log directory {} is owned by an account that is not an administrator or SYSTEM, so that account would "
          "keep control of the logs. Delete the directory (and its parent, if you did not create that either) and "
          "run --install-service again",
          level)};
    }
  }
  return ok_status();
}

// Changes nothing on disk. After the chain, the first of dir and its ancestors that exists settles
// the result; on a fresh install without brannick, that is ProgramData itself.
Status precheck(ServiceSystem& sys, const LogDirRules& rules, const std::string& dir) {
  if (Status chain = check_chain(sys, rules, dir); !chain) return chain;
  for (const std::string& candidate : path_and_ancestors(dir)) {
    Result<std::optional<FileAttributes>> attrs = sys.attributes(candidate, true);
    if (!attrs || !attrs.value()) continue;
    Result<std::string> resolved = sys.final_path(candidate);
    // Not a refusal yet: prepare_log_directory() resolves dir again at its end and fails there if
    // it still cannot.
    if (!resolved) return ok_status();
    const std::string canonical = strip_verbatim_prefix(resolved.value());
    // ProgramData itself is where a fresh install starts from.
    if (!same_or_inside(path_components(canonical), rules.program_data_canonical)) {
      return Error{fmt::format("{} resolves to {}, outside %ProgramData%", candidate, canonical)};
    }
    // The default has one known resolved form, so ending up elsewhere inside ProgramData, which
    // the test above lets through, is refused here.
    if (candidate == dir && is_default_log_directory(rules, dir) &&
        path_components(canonical) != rules.expected_default) {
      return Error{junction_message(rules, dir, canonical)};
    }
    return ok_status();
  }
  return ok_status();
}

// Has to run before protect() on the same directory, which replaces the very list read here.
Result<SavedPermissions> save_permissions(ServiceSystem& sys, const std::string& dir) {
  Result<DirectoryPermissions> read = sys.read_permissions(dir);
  if (!read) return Error{fmt::format("cannot save the permissions of {}: {}", dir, read.error())};
  return SavedPermissions{dir, std::move(read.value())};
}

Status restore_permissions(ServiceSystem& sys, const SavedPermissions& saved) {
  Result<std::string> acl = sys.dacl_of(saved.permissions);
  if (!acl) return Error{fmt::format("cannot restore the permissions of {} ({}): {}", saved.dir, "read", acl.error())};
  // protect() cuts off inheritance, so the saved flag goes back with the list; entries from the
  // parent would otherwise stay blocked.
  if (Status written = sys.write_dacl(saved.dir, acl.value(), saved.permissions.dacl_protected); !written) {
    return Error{fmt::format("cannot restore the permissions of {} ({}): {}", saved.dir, "write", written.error())};
  }
  return ok_status();
}

// Replaces the access list: full control for SYSTEM and Administrators, and modify for each
// individual service account that already had an allow entry of its own, whatever that entry gave.
// Other entries are dropped. A service account without such an entry gets none here.
Status protect(ServiceSystem& sys, const std::string& dir) {
  Result<DirectoryPermissions> current = sys.read_permissions(dir);
  if (!current) return Error{fmt::format("cannot read the permissions of {}: {}", dir, current.error())};
  std::vector<std::string> services;
  for (const AccessEntry& entry : current->entries) {
    // Inherited entries belong to the parent's list and are not carried over. An account with two
    // entries is granted once.
    if (entry.allowed && !entry.inherited && is_individual_service_sid(entry.sid) &&
        std::find(services.begin(), services.end(), entry.sid) == services.end()) {
      services.push_back(entry.sid);
    }
  }
  Result<std::string> system = sys.well_known_sid(WellKnownSid::local_system);
  Result<std::string> admins = sys.well_known_sid(WellKnownSid::administrators);
  if (!system || !admins) return Error{fmt::format("cannot build an ACL for {}", dir)};
  std::vector<AccessGrant> grants{{system.value(), kFullControl}, {admins.value(), kFullControl}};
  for (const std::string& sid : services) grants.push_back({sid, kModify});
  Result<std::string> acl = sys.build_acl(grants);
  if (!acl) return Error{fmt::format("cannot build permissions for {}: {}", dir, acl.error())};
  // The last argument makes the list protected, so inheritable entries of the parent no longer
  // apply.
  if (Status written = sys.write_dacl(dir, acl.value(), true); !written) {
    return Error{fmt::format("cannot set permissions on {}: {}", dir, written.error())};
  }
  return ok_status();
}

Result<PreparedLogDir> prepare_log_directory(ServiceSystem& sys, const LogDirRules& rules, const std::string& dir) {
  // Nothing has changed yet, so a refusal here needs no undo().
  if (Status checked = precheck(sys, rules, dir); !checked) return Error{checked.error()};
  const bool is_default = is_default_log_directory(rules, dir);
  PreparedLogDir prepared;

  bool raced = false;
  for (const std::string& level : ancestors_inside(dir, rules.program_data_canonical)) {
    Result<std::optional<FileAttributes>> attrs = sys.attributes(level, false);
    if (!attrs) return undo(sys, fmt::format("cannot inspect {}: {}", level, attrs.error()), {}, prepared.created);
    // An existing level stays out of prepared.created, so undo() never removes a directory that
    // was there before.
    if (attrs.value()) continue;
    Result<CreateDirectoryOutcome> made = sys.create_directory(level);
    if (!made) return undo(sys, fmt::format("cannot create {}: {}", level, made.error()), {}, prepared.created);
    if (made.value() == CreateDirectoryOutcome::already_exists) {
      // Someone created it since it was looked at.
      if (level == dir && !is_default) {
        return undo(sys,
                    fmt::format("log directory {} already exists; a directory other than the default {} must be one "
                                "that the install creates",
                                dir, rules.default_dir),
                    {}, prepared.created);
      }
      // Losing the race is acceptable for a level above dir and for the default directory; the
      // chain is checked again after the loop.
      raced = true;
      continue;
    }
    // Recorded ahead of protect(), so that a failure there removes this directory as well.
    prepared.created.push_back(level);
    if (Status protected_now = protect(sys, level); !protected_now) {
      return undo(sys, protected_now.error(), {}, prepared.created);
    }
  }
  // A directory that appeared meanwhile gets the link and owner checks it would have had.
  if (raced) {
    if (Status chain = check_chain(sys, rules, dir); !chain) return undo(sys, chain.error(), {}, prepared.created);
  }

  // Derived from what was created here and not from an earlier look, so a default directory that
  // appeared during the loop counts as existing and has its permissions saved too.
  const bool existed = std::find(prepared.created.begin(), prepared.created.end(), dir) == prepared.created.end();
  if (existed && is_default) {
    Result<SavedPermissions> saved = save_permissions(sys, dir);
    if (!saved) return undo(sys, saved.error(), {}, prepared.created);
    // Stored before protect() runs, so that undo() can put the old list back if protect() or a
    // later step fails.
    prepared.saved = std::move(saved.value());
    if (Status protected_now = protect(sys, dir); !protected_now) {
      return undo(sys, protected_now.error(), prepared.saved, prepared.created);
    }
  }

  // precheck() may have judged only an ancestor, and links may have appeared since; now that dir
  // exists, its real location can be checked.
  Result<std::string> resolved = sys.final_path(dir);
  if (!resolved) {
    return undo(sys, fmt::format("cannot resolve {}: {}", dir, resolved.error()), prepared.saved, prepared.created);
  }
  prepared.canonical = strip_verbatim_prefix(resolved.value());
  if (is_default && path_components(prepared.canonical) != rules.expected_default) {
    return undo(sys, junction_message(rules, dir, prepared.canonical), prepared.saved, prepared.created);
  }
  // The canonical path is what counts: a harmless spelling could still lead to the directory that
  // holds the executable.
  if (std::optional<std::string> refused = check_location(rules, prepared.canonical)) {
    return undo(sys, *refused, prepared.saved, prepared.created);
  }
  return prepared;
}

}  // namespace skerrow
