// A scripted stand-in for the Windows calls behind the service logic: a small file tree with
// owners, links and access lists, a service table, a registry, a clock that moves only when
// slept on, and a log of every call that changes something. Any call can be made to fail.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "service/service_system.hpp"
#include "service/windows_path.hpp"

namespace skerrow::testing {

// Thrown by exit_process so that a test sees where the process would have ended.
struct FakeExit {
  int code;
};

inline constexpr const char* kSystemSid = "S-1-5-18";
inline constexpr const char* kAdminsSid = "S-1-5-32-544";
inline constexpr const char* kUsersSid = "S-1-5-32-545";
// The fake starts out running as this account. The constructor maps it to HOST\admin, a member of
// administrators, while kUserSid maps to HOST\alice, who is in Users alone, so the two stand for
// an accepted and a refused directory owner.
inline constexpr const char* kInstallerSid = "S-1-5-21-7-7-7-500";
inline constexpr const char* kUserSid = "S-1-5-21-7-7-7-1001";

// Operations that enter `calls` do so before their scripted failure is looked up, so a failed
// attempt is logged as well. Plain reads such as env, attributes, final_path and owner_sid leave
// no entry, which lets tests compare the whole log with the expected changes. Each path is turned
// into a tree key by key(), so different spellings of one path meet at the same node.
class FakeServiceSystem : public ServiceSystem {
 public:
  struct Node {
    std::string display;              // the path as it was created
    bool directory = true;
    std::optional<std::string> link;  // a junction or symbolic link to this path
    std::string owner = kAdminsSid;
    // The fields are SID, allowed, inherited. A new node thus starts with one inherited allow
    // entry for Users, and with dacl_protected false, as if its parent had passed that entry down.
    std::vector<AccessEntry> entries{{kUsersSid, true, true}};
    bool dacl_protected = false;
  };

  FakeServiceSystem() {
    environment = {{"ProgramData", "C:\\ProgramData"}, {"SystemRoot", "C:\\Windows"}};
    add_dir("C:\\");
    add_dir("C:\\ProgramData");
    add_dir("C:\\Windows");
    add_dir("C:\\Program Files");
    add_dir("C:\\Program Files\\skerrow");
    add_dir("C:\\Users");
    add_dir("C:\\Users\\admin");
    // Group membership takes two steps: account_name turns a SID into a name here, and
    // local_groups looks that name up in `groups`. The names must be spelled the same in both
    // maps, or the second step reports an unknown user.
    accounts = {{kUserSid, "HOST\\alice"}, {kInstallerSid, "HOST\\admin"}};
    groups = {{"HOST\\alice", {"Users"}}, {"HOST\\admin", {"administrators", "Users"}}};
  }

  // --- scripting
  // Makes the `nth` call of `op` fail (every call when nth is 0) with `error`.
  void fail(const std::string& op, std::string error = "Access is denied. (os error 5)", int nth = 0) {
    // One script is kept per operation, so a second fail() for the same `op` replaces the first.
    // `nth` counts from the construction of the fake, not from this call: if an operation has
    // already run once, its next call is number 2 and a script for number 1 no longer fires.
    failures[op] = {nth, std::move(error)};
  }
  // Makes every call of `op` on `path` fail with `error`.
  void fail_on_path(const std::string& op, const std::string& path, std::string error = "Access is denied. (os error 5)") {
    // This table is read by the two-argument injected(), which final_path uses. An operation that
    // calls the one-argument form does not look here.
    path_failures[op][key(path)] = std::move(error);
  }
  Node& add_dir(const std::string& path, std::string owner = kAdminsSid) {
    // An existing node is reused: its display path and owner are overwritten, but its link,
    // entries and protection stay. Parents are neither checked nor created. The returned reference
    // stays valid while other nodes are added, because std::map does not move its elements.
    Node& node = tree[key(path)];
    node.display = path;
    node.owner = std::move(owner);
    return node;
  }
  // The target need not exist yet. Until it does, resolve() finds nothing for this path, although
  // the link itself is present for exists() and for attributes() without following.
  void add_link(const std::string& path, const std::string& target) { add_dir(path).link = target; }
  // Looks at the node itself: links are not followed and `hidden` is ignored.
  bool exists(const std::string& path) const { return tree.count(key(path)) != 0; }
  Node& node(const std::string& path) { return tree.at(key(path)); }
  // The calls of one kind in order, with their arguments.
  std::vector<std::string> calls_of(std::string_view op) const {
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      // A plain prefix match, so "run" finds "run_dispatcher svc" as well as started programs.
      // Pass "run " with the space to get the programs alone.
      if (c.starts_with(op)) out.push_back(c);
    }
    return out;
  }

  std::map<std::string, std::string> environment;
  std::string cwd = "C:\\Users\\admin";
  std::string executable = "C:\\Program Files\\skerrow\\skerrow.exe";
  std::map<std::string, Node> tree;
  // Paths that look absent until something tries to create them (a directory made meanwhile).
  std::set<std::string> hidden;
  std::map<std::string, std::string> accounts;
  std::map<std::string, std::vector<std::string>> groups;
  std::string current_user = kInstallerSid;
  std::map<std::string, ServiceDefinition> services;
  std::deque<std::uint32_t> state_answers{kServiceStopped};  // the last one repeats
  std::map<std::string, std::string> registry;
  std::function<ProcessOutcome(const std::string&, const std::vector<std::string>&)> on_run;
  std::function<void()> on_sleep;
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::string> calls;
  std::string out, err;
  std::vector<ServiceStatusRecord> statuses;
  std::vector<std::pair<std::string, std::function<void()>>> threads;
  std::vector<std::string> events;
  std::function<std::uint32_t(std::uint32_t)> control_handler;
  // Handles given out and not yet closed. A test can expect this to be empty at the end to show
  // that the code under test closed what it opened.
  std::set<ScHandle> open_handles;
  int notified = 0;

  // --- ServiceSystem
  std::optional<std::string> env(std::string_view name) override {
    // Names are matched in exact case here, unlike in a real Windows environment.
    auto it = environment.find(std::string(name));
    return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void write_stdout(std::string_view text) override { out += text; }
  void write_stderr(std::string_view text) override { err += text; }
  void exit_process(int code) override {
    calls.push_back(fmt::format("exit {}", code));
    throw FakeExit{code};
  }

  Result<std::string> executable_path() override {
    if (auto e = injected("executable_path")) return Error{*e};
    return executable;
  }
  Result<std::string> full_path(const std::string& path) override {
    if (auto e = injected("full_path")) return Error{*e};
    if (path.empty()) return Error{"The filename, directory name, or volume label syntax is incorrect. (os error 123)"};
    std::string absolute;
    if (path.size() >= 2 && path[1] == ':') {
      absolute = path;
    } else if (path.starts_with("\\\\") || path.starts_with("//")) {
      absolute = path;
    } else if (path.starts_with("\\") || path.starts_with("/")) {
      // A rooted path without a drive takes the drive from cwd: with cwd C:\Users\admin, \logs
      // becomes C:\logs.
      absolute = cwd.substr(0, 2) + path;
    } else {
      absolute = join_path(cwd, path);
    }
    return normalise(absolute);
  }
  Result<std::string> final_path(const std::string& path) override {
    if (auto e = injected("final_path", path)) return Error{*e};
    std::optional<std::string> resolved = resolve(path);
    if (!resolved) return Error{"The system cannot find the file specified. (os error 2)"};
    // The answer has the verbatim prefix, as Windows gives it, and the spelling used when the node
    // was created, not the one asked for. Callers must be able to compare paths in that form.
    return std::string(kVerbatimPrefix) + tree.at(*resolved).display;
  }
  Result<std::optional<FileAttributes>> attributes(const std::string& path, bool follow_links) override {
    if (auto e = injected("attributes")) return Error{*e};
    // Hiding works on this query alone, and on exact paths, not on what lies below them. Absence
    // is a successful result holding an empty optional; an Error means that the query itself
    // failed.
    for (const std::string& h : hidden) {
      if (same_path(h, path)) return std::optional<FileAttributes>{};
    }
    // Without following, the path is looked up literally, so a link higher up is not followed
    // either. With following, resolve() ends at a node that has no link, so the link flag in the
    // result is then false.
    std::optional<std::string> k = follow_links ? resolve(path) : std::optional<std::string>(key(path));
    if (!k || !tree.count(*k)) return std::optional<FileAttributes>{};
    const Node& n = tree.at(*k);
    return std::optional<FileAttributes>(FileAttributes{n.directory, n.link.has_value()});
  }
  Result<CreateDirectoryOutcome> create_directory(const std::string& path) override {
    calls.push_back("create_directory " + path);
    if (auto e = injected("create_directory")) return Error{*e};
    // From here on the path is visible, which plays the part of a directory made between the check
    // and the creation. This comes after the injected failure, so a failed attempt leaves the path
    // hidden.
    std::erase_if(hidden, [&](const std::string& h) { return same_path(h, path); });
    if (exists(path)) return CreateDirectoryOutcome::already_exists;
    auto parent = parent_directory(path);
    // The parent must already be in the tree, so callers have to create a nested path one level at
    // a time.
    if (!parent || !exists(*parent)) return Error{"The system cannot find the path specified. (os error 3)"};
    // A directory made by the code under test belongs to the current user, whereas one scripted
    // with add_dir belongs to Administrators unless the test says otherwise.
    add_dir(path, current_user);
    return CreateDirectoryOutcome::created;
  }
  Status remove_directory(const std::string& path) override {
    calls.push_back("remove_directory " + path);
    if (auto e = injected("remove_directory")) return Error{*e};
    const std::string k = key(path);
    for (const auto& [other, n] : tree) {
      // The added separator keeps siblings apart: C:\a\b blocks the removal of C:\a, but C:\ab
      // does not. Removing a path that is not in the tree succeeds without effect.
      if (other.size() > k.size() && other.starts_with(k + "\\")) return Error{"The directory is not empty. (os error 145)"};
    }
    tree.erase(k);
    return ok_status();
  }
  Result<ProcessOutcome> run_process(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = "run " + program;
    for (const auto& a : args) line += " | " + a;
    calls.push_back(line);
    if (auto e = injected("run_process")) return Error{*e};
    if (on_run) return on_run(program, args);
    return ProcessOutcome{0, "processed file: x\r\nSuccessfully processed 1 files\r\n", ""};
  }

  Result<std::string> well_known_sid(WellKnownSid which) override {
    if (auto e = injected("well_known_sid")) return Error{*e};
    return std::string(which == WellKnownSid::local_system ? kSystemSid : kAdminsSid);
  }
  Result<std::string> owner_sid(const std::string& path) override {
    if (auto e = injected("owner_sid")) return Error{*e};
    std::optional<std::string> k = resolve(path);
    if (!k) return Error{"The system cannot find the file specified. (os error 2)"};
    return tree.at(*k).owner;
  }
  Result<std::string> current_user_sid() override {
    if (auto e = injected("current_user_sid")) return Error{*e};
    return current_user;
  }
  Result<std::string> account_name(const std::string& sid) override {
    if (auto e = injected("account_name")) return Error{*e};
    auto it = accounts.find(sid);
    if (it == accounts.end()) return Error{"No mapping between account names and security IDs was done. (os error 1332)"};
    return it->second;
  }
  Result<std::vector<std::string>> local_groups(const std::string& account) override {
    if (auto e = injected("local_groups")) return Error{*e};
    auto it = groups.find(account);
    if (it == groups.end()) return Error{"The user name could not be found. (os error 2221)"};
    return it->second;
  }
  Result<DirectoryPermissions> read_permissions(const std::string& path) override {
    if (auto e = injected("read_permissions")) return Error{*e};
    std::optional<std::string> k = resolve(path);
    if (!k) return Error{"The system cannot find the file specified. (os error 2)"};
    const Node& n = tree.at(*k);
    DirectoryPermissions p;
    p.entries = n.entries;
    p.dacl_protected = n.dacl_protected;
    // Each entry becomes a sign, an optional i for inherited, the SID and a semicolon: the default
    // entry gives +iS-1-5-32-545;. write_dacl parses this text back, so both must change together.
    // Protection is not part of the text and travels in its own field.
    for (const AccessEntry& e : n.entries) p.descriptor += fmt::format("{}{}{};", e.allowed ? '+' : '-', e.inherited ? "i" : "", e.sid);
    return p;
  }
  Result<std::string> build_acl(const std::vector<AccessGrant>& grants) override {
    std::string acl;
    for (const AccessGrant& g : grants) acl += fmt::format("{}:{:x};", g.sid, g.mask);
    calls.push_back("build_acl " + acl);
    if (auto e = injected("build_acl")) return Error{*e};
    return acl;
  }
  Result<std::string> dacl_of(const DirectoryPermissions& saved) override {
    if (auto e = injected("dacl_of")) return Error{*e};
    // The marker tells write_dacl to read the signed entry format instead of the SID:mask format
    // of build_acl.
    return "saved:" + saved.descriptor;
  }
  Status write_dacl(const std::string& path, const std::string& acl, bool protected_dacl) override {
    calls.push_back(fmt::format("write_dacl {} {}{}", path, protected_dacl ? "protected " : "", acl));
    if (auto e = injected("write_dacl")) return Error{*e};
    // Links are followed, so writing to a link changes the list of its target.
    std::optional<std::string> k = resolve(path);
    if (!k) return Error{"The system cannot find the file specified. (os error 2)"};
    Node& n = tree.at(*k);
    n.dacl_protected = protected_dacl;
    n.entries.clear();
    if (acl.starts_with("saved:")) {
      // A saved descriptor written back: its entries as they were.
      std::string rest = acl.substr(6);
      // Every entry ends with a semicolon, so nothing is left over after the last one. For
      // +iS-1-5-32-545; the item is allowed and inherited, and its SID starts at index 2; without
      // the i it starts at index 1.
      for (std::size_t start = 0, end; (end = rest.find(';', start)) != std::string::npos; start = end + 1) {
        std::string item = rest.substr(start, end - start);
        AccessEntry e{"", item[0] == '+', item.size() > 1 && item[1] == 'i'};
        e.sid = item.substr(e.inherited ? 2 : 1);
        n.entries.push_back(e);
      }
      return ok_status();
    }
    for (std::size_t start = 0, end; (end = acl.find(';', start)) != std::string::npos; start = end + 1) {
      // Entries from a built list are explicit allows. The mask is dropped, so a test that cares
      // about rights must look at the logged text.
      n.entries.push_back({acl.substr(start, acl.find(':', start) - start), true, false});
    }
    // An unprotected list takes the parent's entries in again, shown here by the inherited Users
    // entry. The saved branch has returned by now, since its text already holds any inherited
    // entries.
    if (!protected_dacl) n.entries.push_back({kUsersSid, true, true});
    return ok_status();
  }

  Result<ScHandle> open_scm(ScmAccess access) override {
    calls.push_back(access == ScmAccess::connect ? "open_scm connect" : "open_scm create");
    if (auto e = injected("open_scm")) return Error{*e};
    return handle();
  }
  Result<ScHandle> create_service(ScHandle, const ServiceDefinition& d) override {
    calls.push_back("create_service " + d.name);
    if (auto e = injected("create_service")) return Error{*e};
    if (d.name.empty() || d.name.size() > 256 || d.name.find_first_of("/\\") != std::string::npos) {
      return Error{"The name is invalid. (os error 123)"};
    }
    if (services.count(d.name)) return Error{"The specified service already exists. (os error 1073)"};
    services[d.name] = d;
    return handle(d.name);
  }
  Status change_service_config(ScHandle, const ServiceConfigChange& change) override {
    // Indexed by the position of the alternative in the ServiceConfigChange variant, so the order
    // must match its declaration. The name is also part of the failure key: fail("change_config
    // sid_type") breaks that one setting and leaves the others working.
    static const char* names[] = {"description", "sid_type", "delayed_auto_start", "failure_actions",
                                  "failure_actions_flag", "preshutdown_timeout"};
    calls.push_back(fmt::format("change_config {}", names[change.index()]));
    if (auto e = injected(fmt::format("change_config {}", names[change.index()]))) return Error{*e};
    return ok_status();
  }
  Result<ScHandle> open_service(ScHandle, const std::string& name) override {
    calls.push_back("open_service " + name);
    if (auto e = injected("open_service")) return Error{*e};
    if (!services.count(name)) {
      return Error{"The specified service does not exist as an installed service. (os error 1060)"};
    }
    return handle(name);
  }
  Result<std::uint32_t> query_service_state(ScHandle) override {
    if (auto e = injected("query_service_state")) return Error{*e};
    // The deque must not be empty. With two answers the first is given once and the second from
    // then on. A scripted failure returns earlier and uses up no answer, and stop_service does not
    // touch the deque, so the test alone decides when the service appears stopped.
    const std::uint32_t s = state_answers.front();
    if (state_answers.size() > 1) state_answers.pop_front();
    return s;
  }
  Status stop_service(ScHandle) override {
    calls.push_back("stop_service");
    if (auto e = injected("stop_service")) return Error{*e};
    return ok_status();
  }
  Result<std::string> service_command_line(ScHandle h) override {
    if (auto e = injected("service_command_line")) return Error{*e};
    return services.at(handle_names.at(h)).binary_path;
  }
  Status delete_service(ScHandle h) override {
    calls.push_back("delete_service " + handle_names.at(h));
    if (auto e = injected("delete_service")) return Error{*e};
    // The closing backslash limits the removal to this service: deleting svc1 leaves the values of
    // svc10. The service vanishes at once, even with handles open, whereas Windows only marks it
    // for deletion until they are closed.
    const std::string prefix = fmt::format("SYSTEM\\CurrentControlSet\\Services\\{}\\", handle_names.at(h));
    std::erase_if(registry, [&](const auto& kv) { return kv.first.starts_with(prefix); });
    services.erase(handle_names.at(h));
    return ok_status();
  }
  // The name stays in handle_names, so `open_handles` alone tells whether a handle was closed.
  // Closing one twice changes nothing.
  void close_handle(ScHandle h) override { open_handles.erase(h); }

  Status set_registry_string(const std::string& k, const std::string& value, const std::string& data) override {
    calls.push_back(fmt::format("set_registry {}\\{} = {}", k, value, data));
    if (auto e = injected("set_registry_string")) return Error{*e};
    registry[k + "\\" + value] = data;
    return ok_status();
  }
  Result<std::string> registry_string(const std::string& k, const std::string& value) override {
    if (auto e = injected("registry_string")) return Error{*e};
    auto it = registry.find(k + "\\" + value);
    if (it == registry.end()) return Error{"The system cannot find the file specified. (os error 2)"};
    return it->second;
  }

  Status run_dispatcher(const std::string& name, std::function<void()> service_main) override {
    calls.push_back("run_dispatcher " + name);
    if (auto e = injected("run_dispatcher")) return Error{*e};
    // Runs on the caller's thread, so the dispatcher returns only after the service body has
    // finished, and a FakeExit thrown inside passes through to the test.
    service_main();
    return ok_status();
  }
  Result<void*> register_control_handler(const std::string& name,
                                         std::function<std::uint32_t(std::uint32_t)> handler) override {
    calls.push_back("register_control_handler " + name);
    if (auto e = injected("register_control_handler")) return Error{*e};
    control_handler = std::move(handler);
    // send_status accepts this one value and throws on another, which catches a status sent with a
    // handle that did not come from here. Keep the two in step.
    return reinterpret_cast<void*>(0x5e);
  }
  void send_status(void* h, const ServiceStatusRecord& record) override {
    if (h != reinterpret_cast<void*>(0x5e)) throw std::logic_error("status sent with a foreign handle");
    statuses.push_back(record);
  }
  Status open_log_file(const std::string& path) override {
    calls.push_back("open_log_file " + path);
    if (auto e = injected("open_log_file")) return Error{*e};
    return ok_status();
  }
  void report_error_event(const std::string& source, const std::string& message) override {
    events.push_back(source + ": " + message);
  }
  void start_thread(const std::string& name, std::function<void()> body) override {
    calls.push_back("start_thread " + name);
    // The body is stored, not run. The test calls it when it wants the thread's work to happen,
    // which keeps the order of events fixed.
    threads.emplace_back(name, std::move(body));
  }
  std::chrono::steady_clock::time_point now() override { return clock; }
  void sleep_for(std::chrono::milliseconds d) override {
    // The clock moves before the hook runs, so on_sleep sees the time after the wait. Polling
    // loops with a deadline reach it without any real delay.
    clock += d;
    if (on_sleep) on_sleep();
  }
  void notify_stop() override { ++notified; }

 private:
  static std::string key(std::string_view path) {
    std::string k;
    // Rejoins the components with single backslashes. The components come back in lower case, so
    // C:\ProgramData is stored as c:\programdata; code that touches `tree` directly must use that
    // form.
    for (const std::string& c : path_components(path)) k += (k.empty() ? "" : "\\") + c;
    return k;
  }
  // The key of the node a path names after following every link on the way.
  std::optional<std::string> resolve(std::string_view path) const {
    std::vector<std::string> parts = path_components(path);
    std::string k;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      k += (k.empty() ? "" : "\\") + parts[i];
      auto it = tree.find(k);
      // Every level on the way needs its own node. A directory added without its parent can be
      // found by exists() but not resolved.
      if (it == tree.end()) return std::nullopt;
      if (it->second.link) {
        std::optional<std::string> target = resolve(*it->second.link);
        if (!target) return std::nullopt;
        // The rest of the path continues below the target: with C:\ProgramData linked to D:\Data,
        // C:\ProgramData\x is looked up as D:\Data\x. Link targets must be full paths and must not
        // lead back to themselves, since the recursion ends only at a path without links.
        k = *target;
      }
    }
    return k;
  }
  static std::string normalise(const std::string& path) {
    std::vector<std::string> parts;
    std::string prefix = path.starts_with("\\\\") || path.starts_with("//") ? "\\\\" : "";
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
      // The end of the string counts as a separator so that the last part is handled too.
      if (i == path.size() || path[i] == '\\' || path[i] == '/') {
        std::string part = path.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
          // The first part is never removed, so going up from a drive root stays there.
          if (parts.size() > 1) parts.pop_back();
          continue;
        }
        parts.push_back(part);
      }
    }
    std::string out = prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\\" : "") + parts[i];
    if (parts.size() == 1 || ends_with_separator(path)) out += "\\";
    return out;
  }
  std::optional<std::string> injected(const std::string& op, const std::string& path) {
    auto by_path = path_failures.find(op);
    if (by_path != path_failures.end()) {
      auto it = by_path->second.find(key(path));
      // A failure bound to a path wins and returns before the call is counted, so it does not
      // shift the numbering used by fail().
      if (it != by_path->second.end()) return it->second;
    }
    return injected(op);
  }
  std::optional<std::string> injected(const std::string& op) {
    // Counted even when nothing is scripted, and before the comparison, so the first call is
    // number 1 and 0 is free to mean every call.
    const int count = ++counts[op];
    auto it = failures.find(op);
    if (it == failures.end()) return std::nullopt;
    if (it->second.first == 0 || it->second.first == count) return it->second.second;
    return std::nullopt;
  }
  ScHandle handle(const std::string& name = {}) {
    // Numbers start at 1 and are not reused, so a stale handle cannot be mistaken for a newer one.
    const ScHandle h = next_handle++;
    open_handles.insert(h);
    handle_names[h] = name;
    return h;
  }

  std::map<std::string, std::pair<int, std::string>> failures;
  std::map<std::string, int> counts;
  std::map<std::string, std::map<std::string, std::string>> path_failures;
  std::map<ScHandle, std::string> handle_names;
  ScHandle next_handle = 1;
};

}  // namespace skerrow::testing
