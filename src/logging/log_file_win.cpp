/*
 * Carries out the log file's operations with Win32 calls, keeping each HANDLE as an integer in
 * LogFileHandle. Redirecting only changes which handle GetStdHandle returns; nothing is
 * duplicated, so the handle from open_append must stay open while it is a standard handle. Calls
 * that can report a reason read GetLastError straight after the failure, before another call can
 * replace it, and pass it to os_error.
 */
#include "logging/log_file_sys.hpp"

#include <string>

#include <windows.h>

#include <fmt/format.h>

namespace skerrow::log_sys {

namespace {

// The message is converted from UTF-16 to UTF-8 in two calls, the first only measuring the length.
// System messages end in a line break, which is trimmed so that the number stays on the same line:
// on an English system, error 5 gives "Access is denied. (os error 5)".
std::string os_error(DWORD err) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the function stores the address of its own buffer through the pointer
  // argument, hence the cast, and LocalFree must release it. IGNORE_INSERTS leaves placeholders
  // such as %1 as they are, since no arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(len > 0 ? len : 0));
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), len, nullptr, nullptr);
  }
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "Unknown error";
  return fmt::format("{} (os error {})", text, err);
}

bool directory_exists(const std::filesystem::path& p) {
  DWORD attrs = GetFileAttributesW(p.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled out
  // first.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

HANDLE to_handle(LogFileHandle h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// By hand rather than std::filesystem, whose Windows errors lose the system's error number.
Status create_directories(const std::filesystem::path& dir) {
  if (dir.empty() || directory_exists(dir)) return ok_status();
  std::filesystem::path parent = dir.parent_path();
  // Parents come first: for a\b\c this creates a, then a\b, then a\b\c. A root is its own parent,
  // so the comparison with dir ends the recursion there.
  if (!parent.empty() && parent != dir) {
    if (Status made = log_sys::create_directories(parent); !made) return made;
  }
  if (CreateDirectoryW(dir.c_str(), nullptr)) return ok_status();
  DWORD err = GetLastError();
  // Another process may have created the directory since the check above. A plain file of that
  // name gives the same error, so the path is checked again.
  if (err == ERROR_ALREADY_EXISTS && directory_exists(dir)) return ok_status();
  return Error{os_error(err)};
}

Result<LogFileHandle> open_append(const std::filesystem::path& path) {
  // Append access without general write access makes each write go to the end of the file.
  // FILE_SHARE_DELETE lets the rotation rename the file while it is open, and OPEN_ALWAYS keeps
  // the contents of an existing one.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return Error{os_error(err)};
  }
  return reinterpret_cast<LogFileHandle>(h);
}

// Two plain replacements: a writer that fetched the old handle finishes on it (it stays open for
// a round), one that fetches afterwards gets the new one.
Status redirect_std_streams(LogFileHandle handle) {
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (!SetStdHandle(which, to_handle(handle))) {
      DWORD err = GetLastError();
      return Error{os_error(err)};
    }
  }
  return ok_status();
}

void close_file(LogFileHandle handle) { CloseHandle(to_handle(handle)); }

// The standard handles are plain values here: putting them back is another SetStdHandle.
Result<SavedStreams> save_std_streams() {
  return SavedStreams{reinterpret_cast<LogFileHandle>(GetStdHandle(STD_OUTPUT_HANDLE)),
                      reinterpret_cast<LogFileHandle>(GetStdHandle(STD_ERROR_HANDLE))};
}

void restore_std_streams(const SavedStreams& saved) {
  SetStdHandle(STD_OUTPUT_HANDLE, to_handle(saved.out));
  SetStdHandle(STD_ERROR_HANDLE, to_handle(saved.err));
}

// Saving duplicated nothing, so there is nothing to close.
void release_saved_streams(const SavedStreams&) {}

// Through a handle: the size in a directory entry can lag behind a file that is open for writing.
std::optional<std::uint64_t> file_size(const std::filesystem::path& path) {
  // Attribute access is enough to ask for the size, and full sharing lets this open succeed beside
  // the log's own append handle. OPEN_EXISTING keeps the question from creating the file.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size{};
  BOOL ok = GetFileSizeEx(h, &size);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

void remove_file(const std::filesystem::path& path) { DeleteFileW(path.c_str()); }

// Without the flag, an existing target would make the move fail. Another process that holds the
// file open without sharing deletion also makes it fail, and the result is then false.
bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace skerrow::log_sys
