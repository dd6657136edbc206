// The service layer over the real Windows calls. Every text crosses the boundary as UTF-8 on our side
// and UTF-16 on the system's; every failure is read with GetLastError (or taken from the returned
// status) right after the call and shown as the system's message with its number.
#include <windows.h>

#include <aclapi.h>
#include <lm.h>
#include <sddl.h>
#include <winsvc.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "logging/console.hpp"
#include "logging/log_file.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/thread_name.hpp"
#include "service/service_args.hpp"
#include "service/service_state.hpp"
#include "service/service_system.hpp"

namespace skerrow {
namespace {

// On Windows system_category reads the number as a Win32 error. Callers copy GetLastError into a
// local before coming here, because allocating text or closing a handle could overwrite it.
Error system_error_text(DWORD code) {
  return Error{os_error_text(std::error_code(static_cast<int>(code), std::system_category()))};
}

// UTF-8 to UTF-16. Text that is not UTF-8 is refused rather than guessed at, and so is an embedded
// NUL: the system would silently cut the text there and act on a different path or name.
Result<std::wstring> to_wide(std::string_view text) {
  // The conversion call counts in int, so the size limit also keeps the casts below from
  // overflowing.
  if (text.find('\0') != std::string_view::npos || text.size() > INT_MAX) {
    return system_error_text(ERROR_INVALID_PARAMETER);
  }
  // MultiByteToWideChar treats a length of 0 as an error, so empty text gets its own way out as a
  // valid result. Callers that cannot use an empty name test for it themselves, as env and
  // full_path do.
  if (text.empty()) return std::wstring();
  // The first call only measures. The byte length is explicit, so n counts no terminator: three
  // ASCII characters and one é are 5 bytes in and n = 4 out. The wstring supplies the terminator
  // that c_str needs.
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) {
    const DWORD code = GetLastError();
    return system_error_text(code);
  }
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// For texts that are shown, not acted on: invalid sequences become U+FFFD.
std::wstring to_wide_lossy(std::string_view text) {
  // Text that is too long or cannot be converted gives an empty string, since report_error_event,
  // which uses this, has no way to return an error.
  if (text.empty() || text.size() > INT_MAX) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string to_utf8(const wchar_t* text, std::size_t length) {
  // Null, empty, oversized and failed input all give an empty string, so a caller that must tell
  // them apart has to check before the call.
  if (text == nullptr || length == 0 || length > INT_MAX) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(), n, nullptr, nullptr);
  return utf8;
}

// The length comes from wcslen, so the text must end in a NUL. Calls that know the length use the
// other overload.
std::string to_utf8(const wchar_t* text) { return text == nullptr ? std::string() : to_utf8(text, wcslen(text)); }

// CreateFileW fails with INVALID_HANDLE_VALUE, other calls with null. unique_ptr skips its deleter
// only for null, so the other failure value is caught here; run_process relies on this when it
// wraps the NUL device's handle before testing it.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// The SID texts, SIDs, descriptors and access lists that the security calls allocate for us must
// go back through LocalFree, not delete.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
template <typename T>
using LocalPtr = std::unique_ptr<T, LocalFreer>;

// Bytes kept in a std::string (descriptors, access lists) copied to memory aligned for the
// structures the security calls read from them.
std::vector<std::uint64_t> aligned_copy(const std::string& bytes) {
  // Eight-byte words give the alignment. The size is rounded up and one word added: 20 bytes take
  // (20 + 7) / 8 + 1 = 4 words, and empty input still gets one word and a non-null pointer.
  std::vector<std::uint64_t> buffer((bytes.size() + 7) / 8 + 1);
  std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return buffer;
}

// The SID is only read and stays with the caller. The system's text is copied to UTF-8 before its
// owner frees it.
Result<std::string> sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) {
    const DWORD code = GetLastError();
    return system_error_text(code);
  }
  LocalPtr<wchar_t> owned(text);
  return to_utf8(text);
}

// The result owns the SID. A caller that stores the raw pointer, as build_acl does, must keep the
// owner alive for as long as the pointer is used.
Result<LocalPtr<void>> sid_from_text(const std::string& sid) {
  auto wide = to_wide(sid);
  if (!wide) return Error{wide.error()};
  PSID out = nullptr;
  if (!ConvertStringSidToSidW(wide->c_str(), &out)) {
    const DWORD code = GetLastError();
    return system_error_text(code);
  }
  return LocalPtr<void>(out);
}

// A directory or file opened for reading its attributes only, following links; shared with everyone.
// `failure` receives the system's code when the open fails.
Result<UniqueHandle> open_for_attributes(const std::string& path, DWORD* failure = nullptr) {
  auto wide = to_wide(path);
  if (!wide) return Error{wide.error()};
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. Leaving out
  // FILE_FLAG_OPEN_REPARSE_POINT makes it follow a link to its target.
  HANDLE h = CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A path that fails in to_wide does not get this far, so the caller's code keeps its starting
    // value and attributes gives an error instead of calling the path missing.
    if (failure != nullptr) *failure = code;
    return system_error_text(code);
  }
  return UniqueHandle(h);
}

// The second code appears when a parent directory is missing, which also means that the path does
// not exist.
bool is_not_found(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Reads a pipe until the writer closes it.
std::string drain_pipe(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    // When the last write end is closed ReadFile fails with a broken pipe, which is the normal
    // end. Other failures end the loop in the same way and keep the text read so far.
    if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    text.append(buffer, got);
  }
  return text;
}

// An anonymous pipe whose write end the child inherits and whose read end stays with us.
Status make_child_pipe(UniqueHandle& read_end, UniqueHandle& write_end) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) {
    const DWORD code = GetLastError();
    return system_error_text(code);
  }
  // Both handles get their owners before the next call, so a failure there still closes them.
  read_end.reset(r);
  write_end.reset(w);
  // The pipe was created with both ends inheritable. A child holding a copy of the read end would
  // keep the pipe open for reading after we had closed ours.
  if (!SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0)) {
    const DWORD code = GetLastError();
    return system_error_text(code);
  }
  return ok_status();
}

// The service main and the control handler that the system's callbacks reach; set once by the
// service runtime before the dispatcher or the registration that can call them.
std::function<void()>& stored_service_main() {
  // The system's service main is a plain function pointer with no context argument, so the
  // callable has to sit where service_main_entry can find it without one.
  static std::function<void()> body;
  return body;
}

// There is one slot for the process, so a second registration would replace the first handler.
// That fits a process that holds a single service.
std::function<std::uint32_t(std::uint32_t)>& stored_control_handler() {
  static std::function<std::uint32_t(std::uint32_t)> handler;
  return handler;
}

// Runs on the thread that the dispatcher creates for the service. The start arguments passed by
// the manager are ignored.
void WINAPI service_main_entry(DWORD, LPWSTR*) {
  auto& body = stored_service_main();
  if (body) body();
}

DWORD WINAPI control_handler_entry(DWORD control, DWORD, LPVOID, LPVOID) {
  auto& handler = stored_control_handler();
  // With no handler stored the answer is 120, the same value that ServiceRuntime::handle_control
  // gives for a control it does not know.
  return handler ? handler(control) : ERROR_CALL_NOT_IMPLEMENTED;
}

// The interface carries these handles as integers, so portable code needs no Windows header. A
// null handle becomes 0, which close_handle tests for.
SC_HANDLE sc(ScHandle handle) { return reinterpret_cast<SC_HANDLE>(handle); }
ScHandle sc_value(SC_HANDLE handle) { return reinterpret_cast<ScHandle>(handle); }

// The structure behind info must be the one that belongs to level. It is read during the call, so
// callers can build it on their own stack.
Status config_status(SC_HANDLE service, DWORD level, void* info) {
  if (!ChangeServiceConfig2W(service, level, info)) {
    const DWORD code = GetLastError();
    return system_error_text(code);
  }
  return ok_status();
}

// The object holds no data of its own; the two callbacks live in the statics above. Where a text
// or structure has no known size, the method calls, grows its buffer and calls again in a loop,
// because the value can change between two calls.
class WindowsServiceSystem final : public ServiceSystem {
 public:
  std::optional<std::string> env(std::string_view name) override {
    auto wide = to_wide(name);
    // No variable can be looked up under an empty or unconvertible name, so both read as not set.
    if (!wide || wide->empty()) return std::nullopt;
    std::wstring value;
    // Without a buffer the call gives the size including the terminator: a value of 7 characters
    // gives 8.
    DWORD size = GetEnvironmentVariableW(wide->c_str(), nullptr, 0);
    for (;;) {
      // Only ERROR_ENVVAR_NOT_FOUND means unset. Another failure reads as a variable that is set
      // but empty.
      if (size == 0) {
        const DWORD code = GetLastError();
        if (code == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      value.assign(size, L'\0');
      // An empty value also makes the next call return 0, and without setting an error. Clearing
      // the code first keeps a stale ERROR_ENVVAR_NOT_FOUND from turning an empty variable into an
      // unset one.
      SetLastError(ERROR_SUCCESS);
      const DWORD got = GetEnvironmentVariableW(wide->c_str(), value.data(), size);
      if (got == 0) {
        const DWORD code = GetLastError();
        if (code == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      // On success got leaves out the terminator, so for the 7 characters above it is 7 against a
      // size of 8. A value that no longer fits gives the size needed instead.
      if (got < size) return to_utf8(value.data(), got);
      size = got;  // the variable grew between the two calls
    }
  }

  // The leading colons select the free functions. Without them the name would find this method and
  // call itself for ever.
  void write_stdout(std::string_view text) override { ::skerrow::write_stdout(text); }
  void write_stderr(std::string_view text) override { ::skerrow::write_stderr(text); }
  void exit_process(int code) override { ::skerrow::exit_process(code); }

  Result<std::string> executable_path() override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) {
        const DWORD code = GetLastError();
        return system_error_text(code);
      }
      // A path that does not fit is cut off and n equals the buffer size, so only a smaller n
      // proves that the whole path arrived.
      if (n < buffer.size()) return to_utf8(buffer.data(), n);
      // The size needed is not reported, so the buffer doubles from 260 through 520 and on to
      // 33280. That is the first size past this limit and the last one tried.
      if (buffer.size() >= 32768) return system_error_text(ERROR_INSUFFICIENT_BUFFER);
      buffer.assign(buffer.size() * 2, L'\0');
    }
  }

  Result<std::string> full_path(const std::string& path) override {
    auto wide = to_wide(path);
    if (!wide) return Error{wide.error()};
    // The system would complete an empty path to the current directory on some versions.
    if (wide->empty()) return system_error_text(ERROR_INVALID_NAME);
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetFullPathNameW(wide->c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
      if (n == 0) {
        const DWORD code = GetLastError();
        // A return of 0 with no error code set would otherwise be shown as a success message.
        return system_error_text(code == ERROR_SUCCESS ? ERROR_INVALID_NAME : code);
      }
      // A short buffer makes n the size needed, terminator included, which is then allocated
      // exactly. The loop covers a current directory that changes in between.
      if (n < buffer.size()) return to_utf8(buffer.data(), n);
      buffer.assign(n, L'\0');
    }
  }

  Result<std::string> final_path(const std::string& path) override {
    auto handle = open_for_attributes(path);
    if (!handle) return Error{handle.error()};
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      // The path is taken from an open handle, so the target must exist. VOLUME_NAME_DOS asks for
      // the drive letter form instead of a device or volume name.
      const DWORD n = GetFinalPathNameByHandleW(handle->get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) {
        const DWORD code = GetLastError();
        return system_error_text(code);
      }
      if (n < buffer.size()) return to_utf8(buffer.data(), n);
      buffer.assign(n, L'\0');
    }
  }

  Result<std::optional<FileAttributes>> attributes(const std::string& path, bool follow_links) override {
    DWORD bits = 0;
    if (follow_links) {
      DWORD open_error = ERROR_SUCCESS;
      auto handle = open_for_attributes(path, &open_error);
      if (!handle) {
        // A missing path is an ordinary answer, the empty optional, while other failures to open
        // stay errors.
        if (is_not_found(open_error)) return std::optional<FileAttributes>();
        return Error{handle.error()};
      }
      BY_HANDLE_FILE_INFORMATION info{};
      // The handle belongs to the target, so both flags describe what the link leads to and not
      // the link itself.
      if (!GetFileInformationByHandle(handle->get(), &info)) {
        const DWORD code = GetLastError();
        return system_error_text(code);
      }
      bits = info.dwFileAttributes;
    } else {
      auto wide = to_wide(path);
      if (!wide) return Error{wide.error()};
      // GetFileAttributesW does not follow a link at the end of the path. This is the branch that
      // can show a junction or symbolic link as a reparse point.
      bits = GetFileAttributesW(wide->c_str());
      if (bits == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (is_not_found(code)) return std::optional<FileAttributes>();
        return system_error_text(code);
      }
    }
    FileAttributes out;
    out.directory = (bits & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.reparse_point = (bits & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return std::optional<FileAttributes>(out);
  }

  Result<CreateDirectoryOutcome> create_directory(const std::string& path) override {
    auto wide = to_wide(path);
    if (!wide) return Error{wide.error()};
    // With no security attributes the new directory takes its inheritable access entries from its
    // parent. A tighter list has to be set afterwards through write_dacl.
    if (!CreateDirectoryW(wide->c_str(), nullptr)) {
      const DWORD code = GetLastError();
      // Kept apart from created so that a caller can tell whether the directory is its own to
      // remove. The same code comes back when a file has that name, so this outcome does not prove
      // that a directory is there.
      if (code == ERROR_ALREADY_EXISTS) return CreateDirectoryOutcome::already_exists;
      return system_error_text(code);
    }
    return CreateDirectoryOutcome::created;
  }

  Status remove_directory(const std::string& path) override {
    auto wide = to_wide(path);
    if (!wide) return Error{wide.error()};
    // The call fails on a directory that is not empty, so undoing an install this way cannot take
    // existing content with it.
    if (!RemoveDirectoryW(wide->c_str())) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }
    return ok_status();
  }

  Result<ProcessOutcome> run_process(const std::string& program, const std::vector<std::string>& args) override {
    auto application = to_wide(program);
    if (!application) return Error{application.error()};
    // A quote in the program would shift every argument the child sees; no valid path holds one.
    if (program.find('"') != std::string::npos) return system_error_text(ERROR_INVALID_NAME);
    auto line = to_wide(windows_command_line(program, args));
    if (!line) return Error{line.error()};

    UniqueHandle out_read, out_write, err_read, err_write;
    // The pipes are made before the process, and the owners above close whatever exists already if
    // a later step returns early.
    if (auto s = make_child_pipe(out_read, out_write); !s) return Error{s.error()};
    if (auto s = make_child_pipe(err_read, err_write); !s) return Error{s.error()};
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // A child that reads its standard input gets end of file at once instead of waiting for a
    // console. The handle must be inheritable to be passed on.
    UniqueHandle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                        OPEN_EXISTING, 0, nullptr));
    if (null_input.get() == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }

    // The child inherits exactly these three handles, not whatever else is inheritable in this
    // process at the moment.
    HANDLE inherited[3] = {null_input.get(), out_write.get(), err_write.get()};
    SIZE_T list_size = 0;
    // This call is expected to fail. It only fills in the size of a list with one attribute.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<std::uint64_t> list_storage(list_size / 8 + 1);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }
    // Declared after list_storage and inherited, so the list is deleted before either goes away.
    // The list keeps a pointer to the handle array and does not copy the handles, which is why
    // inherited must outlive it.
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, decltype(&DeleteProcThreadAttributeList)>
        attributes_guard(attributes, &DeleteProcThreadAttributeList);
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }

    STARTUPINFOEXW startup{};
    // The size is that of the extended structure. Together with EXTENDED_STARTUPINFO_PRESENT it
    // makes CreateProcessW read the attribute list behind the plain startup fields.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION process{};
    // The call may write into the command line, so it gets our own mutable copy. The program is
    // named separately, so it is not searched for in that line. Inheritance must still be TRUE for
    // the handle list to have an effect.
    if (!CreateProcessW(application->c_str(), line->data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                        &process)) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }
    // Both handles belong to us. The thread handle has no further use here but would leak without
    // an owner.
    UniqueHandle process_handle(process.hProcess);
    UniqueHandle thread_handle(process.hThread);
    // Our copies of the write ends go, so that each read ends when the child (and anything it
    // started) has closed its own.
    out_write.reset();
    err_write.reset();
    null_input.reset();

    // Both pipes are read at once, so that a child filling one while we wait on the other never
    // blocks.
    std::string err_text;
    std::thread err_reader;
    try {
      err_reader = std::thread([&err_text, pipe = err_read.get()] { err_text = drain_pipe(pipe); });
    } catch (const std::system_error& e) {
      // Nobody would empty the error pipe, and a child that filled it would hang. It is ended
      // instead, and the early return closes the remaining handles.
      TerminateProcess(process_handle.get(), 1);
      return Error{fmt::format("cannot start a thread to read the output: {}", e.what())};
    }
    ProcessOutcome outcome;
    // This thread takes standard output while the other takes standard error. err_text belongs to
    // the reader until join returns, so it is moved only after that.
    outcome.out = drain_pipe(out_read.get());
    err_reader.join();
    outcome.err = std::move(err_text);

    // Closed pipes do not prove that the child has ended, since it can close its outputs and run
    // on. Asking for the exit code too early would give STILL_ACTIVE (259).
    if (WaitForSingleObject(process_handle.get(), INFINITE) == WAIT_FAILED) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process_handle.get(), &exit_code)) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }
    outcome.exit_code = exit_code;
    return outcome;
  }

  Result<std::string> well_known_sid(WellKnownSid which) override {
    // Every value other than local_system selects the administrators group, so a value added to
    // the enum needs its own case here.
    const WELL_KNOWN_SID_TYPE type =
        which == WellKnownSid::local_system ? WinLocalSystemSid : WinBuiltinAdministratorsSid;
    // The largest SID takes 68 bytes, so the buffer has (68 + 7) / 8 = 9 words, or 72 bytes,
    // aligned for the structure.
    std::uint64_t buffer[(SECURITY_MAX_SID_SIZE + 7) / 8];
    DWORD size = sizeof buffer;
    if (!CreateWellKnownSid(type, nullptr, buffer, &size)) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }
    return sid_text(buffer);
  }

  Result<std::string> owner_sid(const std::string& path) override {
    auto wide = to_wide(path);
    if (!wide) return Error{wide.error()};
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD code = GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                             nullptr, nullptr, nullptr, &descriptor);
    // This call returns its error code directly; GetLastError would not give it.
    if (code != ERROR_SUCCESS) return system_error_text(code);
    // owner points into the descriptor, so the SID is turned into text while owned still holds
    // that memory.
    LocalPtr<void> owned(descriptor);
    if (owner == nullptr) return system_error_text(ERROR_INVALID_SID);
    return sid_text(owner);
  }

  Result<std::string> current_user_sid() override {
    HANDLE raw = nullptr;
    // The token is that of the process, so the answer is the account the program runs under.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }
    UniqueHandle token(raw);
    DWORD size = 0;
    std::vector<std::uint64_t> buffer;
    for (;;) {
      // The first pass has no buffer and fails with the size needed, which the second pass then
      // has.
      if (GetTokenInformation(token.get(), TokenUser, buffer.empty() ? nullptr : buffer.data(),
                              static_cast<DWORD>(buffer.size() * 8), &size)) {
        break;
      }
      const DWORD code = GetLastError();
      // If the system asks for no more than it was given, another pass could not succeed.
      // Returning here keeps the loop from running for ever.
      if (code != ERROR_INSUFFICIENT_BUFFER || size <= buffer.size() * 8) return system_error_text(code);
      // The size is rounded up to whole words: 44 bytes give 44 / 8 + 1 = 6 words, or 48 bytes.
      buffer.assign(size / 8 + 1, 0);
    }
    // The SID lies inside the buffer, so it is converted before the buffer goes.
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  }

  Result<std::string> account_name(const std::string& sid) override {
    auto psid = sid_from_text(sid);
    if (!psid) return Error{psid.error()};
    std::wstring name(256, L'\0');
    std::wstring domain(256, L'\0');
    for (;;) {
      // The sizes are both input and output, so they are set again from the buffers on each pass.
      DWORD name_size = static_cast<DWORD>(name.size());
      DWORD domain_size = static_cast<DWORD>(domain.size());
      SID_NAME_USE use{};
      if (LookupAccountSidW(nullptr, psid->get(), name.data(), &name_size, domain.data(), &domain_size, &use)) {
        // On success the sizes are the lengths without the terminator.
        std::string account = to_utf8(name.data(), name_size);
        // Some well-known accounts have no domain. They are given as the bare name, without a
        // leading backslash.
        if (domain_size == 0) return account;
        return to_utf8(domain.data(), domain_size) + "\\" + account;
      }
      const DWORD code = GetLastError();
      if (code != ERROR_INSUFFICIENT_BUFFER) return system_error_text(code);
      // On this failure the sizes are what is needed, terminator included.
      if (name_size <= name.size() && domain_size <= domain.size()) return system_error_text(code);
      // Only one of the two buffers may have been too short. Taking the larger size lets that one
      // grow without shrinking the other.
      name.assign(std::max<std::size_t>(name_size, name.size()), L'\0');
      domain.assign(std::max<std::size_t>(domain_size, domain.size()), L'\0');
    }
  }

  Result<std::vector<std::string>> local_groups(const std::string& account) override {
    auto wide = to_wide(account);
    if (!wide) return Error{wide.error()};
    LPBYTE buffer = nullptr;
    DWORD entries = 0;
    DWORD total = 0;
    // Level 0 gives the group names alone. MAX_PREFERRED_LENGTH lets the system allocate as much
    // as the whole list needs, so no second call is made for the rest.
    const NET_API_STATUS status = NetUserGetLocalGroups(nullptr, wide->c_str(), 0, LG_INCLUDE_INDIRECT, &buffer,
                                                        MAX_PREFERRED_LENGTH, &entries, &total);
    // The buffer gets its owner before the status is looked at, so each way out frees it. It comes
    // from the network API and needs that API's own free function.
    std::unique_ptr<BYTE, decltype(&NetApiBufferFree)> owned(buffer, &NetApiBufferFree);
    if (status != NERR_Success) return system_error_text(status);
    std::vector<std::string> groups;
    const auto* info = reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(buffer);
    for (DWORD i = 0; info != nullptr && i < entries; ++i) groups.push_back(to_utf8(info[i].lgrui0_name));
    return groups;
  }

  Result<DirectoryPermissions> read_permissions(const std::string& path) override {
    auto wide = to_wide(path);
    if (!wide) return Error{wide.error()};
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD code = GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, &dacl, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) return system_error_text(code);
    LocalPtr<void> owned(descriptor);

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) {
      const DWORD error = GetLastError();
      return system_error_text(error);
    }
    DirectoryPermissions permissions;
    permissions.dacl_protected = (control & SE_DACL_PROTECTED) != 0;
    // The saved bytes must be self-relative, with offsets in place of pointers. Only then can
    // dacl_of read them later from a copy at another address.
    if ((control & SE_SELF_RELATIVE) != 0) {
      const DWORD length = GetSecurityDescriptorLength(descriptor);
      permissions.descriptor.assign(static_cast<const char*>(descriptor), length);
    } else {
      DWORD length = 0;
      // Expected to fail; it only supplies the length for the buffer.
      MakeSelfRelativeSD(descriptor, nullptr, &length);
      std::vector<std::uint64_t> relative(length / 8 + 1);
      if (!MakeSelfRelativeSD(descriptor, relative.data(), &length)) {
        const DWORD error = GetLastError();
        return system_error_text(error);
      }
      permissions.descriptor.assign(reinterpret_cast<const char*>(relative.data()), length);
    }

    // An empty access list also gives no entries, though it means the opposite. Only the saved
    // descriptor tells the two apart, and dacl_of reads the difference from there.
    if (dacl == nullptr) return permissions;  // a NULL DACL: no entries
    ACL_SIZE_INFORMATION sizes{};
    if (!GetAclInformation(dacl, &sizes, sizeof sizes, AclSizeInformation)) {
      const DWORD error = GetLastError();
      return system_error_text(error);
    }
    for (DWORD i = 0; i < sizes.AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) {
        const DWORD error = GetLastError();
        return system_error_text(error);
      }
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      AccessEntry entry;
      entry.allowed = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
      entry.inherited = (header->AceFlags & INHERITED_ACE) != 0;
      // Allowed and denied entries, with or without a callback, keep the SID after the mask; the
      // object kinds (directory-service objects only) keep no SID we read.
      switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_DENIED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_ACE_TYPE: {
          // The SID follows a 4-byte header and a 4-byte mask, so the offset is 8. An entry of 20
          // bytes leaves 12, just enough for a SID with one sub-authority such as S-1-5-18.
          constexpr std::size_t offset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
          PSID sid = reinterpret_cast<PSID>(static_cast<BYTE*>(ace) + offset);
          // The sizes are compared so that a SID claiming more bytes than its entry holds is not
          // read. Its entry is still added, with an empty sid.
          if (header->AceSize > offset && IsValidSid(sid) && GetLengthSid(sid) <= header->AceSize - offset) {
            auto text = sid_text(sid);
            if (!text) return Error{text.error()};
            entry.sid = std::move(text.value());
          }
          break;
        }
        // Other kinds are added with an empty sid too, so the entries keep the number and order of
        // the access list.
        default:
          break;
      }
      permissions.entries.push_back(std::move(entry));
    }
    return permissions;
  }

  Result<std::string> build_acl(const std::vector<AccessGrant>& grants) override {
    // Each entry below holds a bare pointer to its SID, and this vector keeps the SIDs alive until
    // the list is built. Moving an owner into it does not move the SID, so the pointers stay
    // valid.
    std::vector<LocalPtr<void>> sids;
    std::vector<EXPLICIT_ACCESS_W> entries;
    for (const auto& grant : grants) {
      auto sid = sid_from_text(grant.sid);
      if (!sid) return Error{sid.error()};
      EXPLICIT_ACCESS_W entry{};
      entry.grfAccessPermissions = grant.mask;
      entry.grfAccessMode = GRANT_ACCESS;
      entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
      entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
      entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
      entry.Trustee.ptstrName = static_cast<LPWSTR>(sid->get());
      entries.push_back(entry);
      sids.push_back(std::move(sid.value()));
    }
    PACL acl = nullptr;
    // With no old list passed in, the result holds the given grants and nothing merged from
    // elsewhere.
    const DWORD code = SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.empty() ? nullptr : entries.data(),
                                        nullptr, &acl);
    if (code != ERROR_SUCCESS) return system_error_text(code);
    LocalPtr<ACL> owned(acl);
    if (acl == nullptr) {
      // No entries and no old list: an empty access list (nobody has access), never a NULL one.
      ACL empty{};
      if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) {
        const DWORD error = GetLastError();
        return system_error_text(error);
      }
      // Just the header with no entries. The text is not empty, so write_dacl does not take it for
      // a NULL list.
      return std::string(reinterpret_cast<const char*>(&empty), sizeof empty);
    }
    // AclSize covers the header and the entries, so the bytes form a complete list that outlives
    // the system's memory.
    return std::string(reinterpret_cast<const char*>(acl), acl->AclSize);
  }

  // An empty text stands for a NULL DACL (everyone has access), which write_dacl writes back as such.
  Result<std::string> dacl_of(const DirectoryPermissions& saved) override {
    auto buffer = aligned_copy(saved.descriptor);
    PSECURITY_DESCRIPTOR descriptor = buffer.data();
    // Text shorter than a descriptor header is refused before the validity call reads that header.
    // The last test makes sure that the descriptor claims no more bytes than were saved.
    if (saved.descriptor.size() < sizeof(SECURITY_DESCRIPTOR_RELATIVE) || !IsValidSecurityDescriptor(descriptor) ||
        GetSecurityDescriptorLength(descriptor) > saved.descriptor.size()) {
      return system_error_text(ERROR_INVALID_SECURITY_DESCR);
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }
    // A descriptor read without its DACL must not turn into a NULL DACL, which grants everything.
    if (!present) return system_error_text(ERROR_INVALID_SECURITY_DESCR);
    if (dacl == nullptr) return std::string();
    // The list lies inside buffer, so its bytes are copied out before the buffer goes.
    return std::string(reinterpret_cast<const char*>(dacl), dacl->AclSize);
  }

  Status write_dacl(const std::string& path, const std::string& acl, bool protected_dacl) override {
    auto wide = to_wide(path);
    if (!wide) return Error{wide.error()};
    auto buffer = aligned_copy(acl);
    PACL dacl = nullptr;
    // Empty text leaves dacl null, which removes the restriction altogether. Text that is not
    // empty must be a complete list.
    if (!acl.empty()) {
      dacl = reinterpret_cast<PACL>(buffer.data());
      // The order matters: the text must hold a header before AclSize is read from it, and AclSize
      // must fit the text before IsValidAcl looks at the list.
      if (acl.size() < sizeof(ACL) || dacl->AclSize > acl.size() || !IsValidAcl(dacl)) {
        return system_error_text(ERROR_INVALID_ACL);
      }
    }
    // One of the two flags is passed each time, so the protection is set on purpose and not left
    // as it was. Protected keeps the parent's entries out; unprotected lets them in again.
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        (protected_dacl ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    // The function takes a mutable name, hence data(), and returns its error code directly.
    const DWORD code = SetNamedSecurityInfoW(wide->data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    if (code != ERROR_SUCCESS) return system_error_text(code);
    return ok_status();
  }

  Result<ScHandle> open_scm(ScmAccess access) override {
    // The right to create services is normally held by administrators only, so it is requested
    // just when the caller asks for it.
    const DWORD rights =
        SC_MANAGER_CONNECT | (access == ScmAccess::connect_and_create ? SC_MANAGER_CREATE_SERVICE : 0);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, rights);
    if (scm == nullptr) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }
    // The caller owns the handle and gives it back through close_handle.
    return sc_value(scm);
  }

  Result<ScHandle> create_service(ScHandle scm, const ServiceDefinition& definition) override {
    auto name = to_wide(definition.name);
    if (!name) return Error{name.error()};
    auto display = to_wide(definition.display_name);
    if (!display) return Error{display.error()};
    auto binary = to_wide(definition.binary_path);
    if (!binary) return Error{binary.error()};
    auto account = to_wide(definition.account);
    if (!account) return Error{account.error()};
    // Dependencies go as one block of NUL-terminated names ending with an empty name.
    std::wstring dependencies;
    // Two names A and B become A, NUL, B, NUL, NUL. A missing final NUL would let the system read
    // on past the block.
    for (const auto& dependency : definition.dependencies) {
      auto wide = to_wide(dependency);
      if (!wide) return Error{wide.error()};
      dependencies += wide.value();
      dependencies += L'\0';
    }
    dependencies += L'\0';
    // SERVICE_START is needed later, because the manager demands it of a handle that sets a
    // restart action. The handle carries no right to stop the service or query its state; that
    // takes one from open_service.
    SC_HANDLE service = CreateServiceW(
        sc(scm), name->c_str(), display->c_str(), DELETE | SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START,
        SERVICE_WIN32_OWN_PROCESS, definition.auto_start ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
        SERVICE_ERROR_NORMAL, binary->c_str(), nullptr, nullptr,
        definition.dependencies.empty() ? nullptr : dependencies.c_str(),
        definition.account.empty() ? nullptr : account->c_str(), nullptr);
    // With an empty account the null passed above makes the service run as LocalSystem.
    if (service == nullptr) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }
    return sc_value(service);
  }

  Status change_service_config(ScHandle service, const ServiceConfigChange& change) override {
    SC_HANDLE h = sc(service);
    // The variant's type selects both the level and its structure. An alternative added without a
    // branch here reaches the static_assert and stops the build.
    return std::visit(
        [h](const auto& setting) -> Status {
          using T = std::decay_t<decltype(setting)>;
          if constexpr (std::is_same_v<T, ServiceDescription>) {
            auto text = to_wide(setting.text);
            if (!text) return Error{text.error()};
            // info only points at the text, which lives until the call in the next line has
            // returned.
            SERVICE_DESCRIPTIONW info{text->data()};
            return config_status(h, SERVICE_CONFIG_DESCRIPTION, &info);
          } else if constexpr (std::is_same_v<T, ServiceSidTypeUnrestricted>) {
            SERVICE_SID_INFO info{SERVICE_SID_TYPE_UNRESTRICTED};
            return config_status(h, SERVICE_CONFIG_SERVICE_SID_INFO, &info);
          } else if constexpr (std::is_same_v<T, DelayedAutoStart>) {
            SERVICE_DELAYED_AUTO_START_INFO info{setting.on ? TRUE : FALSE};
            return config_status(h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info);
          } else if constexpr (std::is_same_v<T, FailureActions>) {
            std::vector<SC_ACTION> actions;
            // The position in the list is the failure count: delays of 5000 and 10000 restart
            // after 5 s the first time and after 10 s the second. Further failures repeat the last
            // action.
            for (std::uint32_t delay : setting.restart_delays_ms) actions.push_back(SC_ACTION{SC_ACTION_RESTART, delay});
            SERVICE_FAILURE_ACTIONSW info{};
            info.dwResetPeriod = setting.reset_period_secs;
            // Null leaves a reboot message or command that is already configured as it is.
            info.lpRebootMsg = nullptr;
            info.lpCommand = nullptr;
            info.cActions = static_cast<DWORD>(actions.size());
            // With no delays the pointer is null, and the system then ignores the count and the
            // reset period, leaving the existing actions in place.
            info.lpsaActions = actions.empty() ? nullptr : actions.data();
            return config_status(h, SERVICE_CONFIG_FAILURE_ACTIONS, &info);
          } else if constexpr (std::is_same_v<T, FailureActionsOnNonCrashFailures>) {
            SERVICE_FAILURE_ACTIONS_FLAG info{setting.on ? TRUE : FALSE};
            return config_status(h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &info);
          } else {
            static_assert(std::is_same_v<T, PreshutdownTimeout>);
            SERVICE_PRESHUTDOWN_INFO info{setting.ms};
            return config_status(h, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info);
          }
        },
        change);
  }

  Result<ScHandle> open_service(ScHandle scm, const std::string& name) override {
    auto wide = to_wide(name);
    if (!wide) return Error{wide.error()};
    // These rights serve the removal: query the state, stop, read the command line, delete. They
    // do not include changing the configuration, so change_service_config needs the handle from
    // create_service.
    SC_HANDLE service =
        OpenServiceW(sc(scm), wide->c_str(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    if (service == nullptr) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }
    return sc_value(service);
  }

  Result<std::uint32_t> query_service_state(ScHandle service) override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(sc(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                              &needed)) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }
    // The values are the system's own numbering, so they can be compared with kServiceStopped.
    return static_cast<std::uint32_t>(status.dwCurrentState);
  }

  Status stop_service(ScHandle service) override {
    SERVICE_STATUS status{};
    // This only delivers the request. The service may still be in StopPending when the call
    // returns, so a caller that needs it stopped has to poll query_service_state.
    if (!ControlService(sc(service), SERVICE_CONTROL_STOP, &status)) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }
    return ok_status();
  }

  Result<std::string> service_command_line(ScHandle service) override {
    std::vector<std::uint64_t> buffer;
    for (;;) {
      DWORD needed = 0;
      const DWORD size = static_cast<DWORD>(buffer.size() * 8);
      auto* config = buffer.empty() ? nullptr : reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
      // The first pass has no buffer and learns the size needed. The configuration can grow before
      // the next one, hence the loop.
      if (QueryServiceConfigW(sc(service), config, size, &needed)) {
        return config == nullptr ? std::string() : to_utf8(config->lpBinaryPathName);
      }
      const DWORD code = GetLastError();
      // A request no larger than the buffer already given would repeat for ever, so it is returned
      // as an error.
      if (code != ERROR_INSUFFICIENT_BUFFER || needed <= size) return system_error_text(code);
      buffer.assign(needed / 8 + 1, 0);
    }
  }

  Status delete_service(ScHandle service) override {
    // The service is only marked for deletion. Its entry goes once it has stopped and the last
    // open handle to it is closed, so the handle must still be given back.
    if (!DeleteService(sc(service))) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }
    return ok_status();
  }

  void close_handle(ScHandle handle) override {
    // 0 means that no handle was opened, so cleanup code can pass its handles without a test.
    if (handle != 0) CloseServiceHandle(sc(handle));
  }

  Status set_registry_string(const std::string& key, const std::string& value, const std::string& data) override {
    auto wide_key = to_wide(key);
    if (!wide_key) return Error{wide_key.error()};
    auto wide_value = to_wide(value);
    if (!wide_value) return Error{wide_value.error()};
    auto wide_data = to_wide(data);
    if (!wide_data) return Error{wide_data.error()};
    // A REG_SZ value is stored with its terminator and measured in bytes: 3 characters take (3 +
    // 1) * 2 = 8.
    const DWORD bytes = static_cast<DWORD>((wide_data->size() + 1) * sizeof(wchar_t));
    const LSTATUS status =
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, wide_key->c_str(), wide_value->c_str(), REG_SZ, wide_data->c_str(), bytes);
    if (status != ERROR_SUCCESS) return system_error_text(static_cast<DWORD>(status));
    return ok_status();
  }

  Result<std::string> registry_string(const std::string& key, const std::string& value) override {
    auto wide_key = to_wide(key);
    if (!wide_key) return Error{wide_key.error()};
    auto wide_value = to_wide(value);
    if (!wide_value) return Error{wide_value.error()};
    // Directory paths fit in 2048 bytes; a longer value is read again at its size.
    std::wstring buffer(1024, L'\0');
    for (;;) {
      DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
      // RRF_RT_REG_SZ refuses a value of another type, so numbers or binary data are not read as
      // text.
      const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, wide_key->c_str(), wide_value->c_str(), RRF_RT_REG_SZ,
                                          nullptr, buffer.data(), &bytes);
      if (status == ERROR_SUCCESS) {
        const std::size_t chars = bytes / sizeof(wchar_t);
        // The byte count includes the terminator. wcsnlen stops at the first NUL and does not look
        // beyond what was read.
        return to_utf8(buffer.data(), wcsnlen(buffer.data(), chars));
      }
      // Only a larger size request earns another pass; otherwise the status is returned, which
      // also keeps the loop finite.
      if (status != ERROR_MORE_DATA || bytes <= buffer.size() * sizeof(wchar_t)) {
        return system_error_text(static_cast<DWORD>(status));
      }
      buffer.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    }
  }

  Status run_dispatcher(const std::string& name, std::function<void()> service_main) override {
    auto wide = to_wide(name);
    if (!wide) return Error{wide.error()};
    // Stored before the call, because the dispatcher starts the thread that reads it while this
    // one is still blocked inside.
    stored_service_main() = std::move(service_main);
    // The null entry ends the table. The name points into wide, which stays alive because the call
    // returns only when the service has ended or could not be connected.
    SERVICE_TABLE_ENTRYW table[2] = {{wide->data(), &service_main_entry}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }
    return ok_status();
  }

  Result<void*> register_control_handler(const std::string& name,
                                         std::function<std::uint32_t(std::uint32_t)> handler) override {
    auto wide = to_wide(name);
    if (!wide) return Error{wide.error()};
    // Stored before the registration, since a control can arrive as soon as that has succeeded.
    stored_control_handler() = std::move(handler);
    // control_handler_entry ignores the context pointer and finds the handler through the static
    // slot.
    SERVICE_STATUS_HANDLE status = RegisterServiceCtrlHandlerExW(wide->c_str(), &control_handler_entry,
                                                                 reinterpret_cast<LPVOID>(std::uintptr_t{1}));
    if (status == nullptr) {
      const DWORD code = GetLastError();
      return system_error_text(code);
    }
    // The status handle is not closed by anyone; the system does not require it.
    return static_cast<void*>(status);
  }

  void send_status(void* status_handle, const ServiceStatusRecord& record) override {
    send_service_status_record(status_handle, record);
  }

  Status open_log_file(const std::string& path) override { return ::skerrow::open_log_file(path); }

  void report_error_event(const std::string& source, const std::string& message) override {
    // The source must convert exactly, as it selects where the entry is filed, while the message
    // below may lose invalid bytes. Failures are dropped without a word because this is itself the
    // last resort for an error.
    auto wide_source = to_wide(source);
    if (!wide_source) return;
    HANDLE log = RegisterEventSourceW(nullptr, wide_source->c_str());
    if (log == nullptr) return;
    const std::wstring text = to_wide_lossy(message);
    LPCWSTR strings[1] = {text.c_str()};
    // The message goes in as the single insertion string, with no binary data. text must live
    // until the call returns because strings only points to it.
    ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
  }

  void start_thread(const std::string& name, std::function<void()> body) override {
    try {
      // The name and body are copied or moved into the thread, since a detached thread can outlive
      // this call. Whatever the body itself points to, such as the ServiceRuntime, must live as
      // long as the thread.
      std::thread([name, body = std::move(body)] {
        name_current_thread(name.c_str());
        body();
      }).detach();
    } catch (const std::system_error& e) {
      // The watchdogs are the only callers: without one the service still starts and stops, it
      // only reports less often. Say so in the log instead of ending the process.
      ::skerrow::write_stderr(fmt::format("Warning: cannot start thread {}: {}\n", name, e.what()));
    }
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  void notify_stop() override { ::skerrow::notify_stop(); }
};

}  // namespace

ServiceSystem& windows_service_system() {
  // Built on first use and shared by the whole process, like the callback slots it works with.
  static WindowsServiceSystem system;
  return system;
}

}  // namespace skerrow
