#include "web/report_io.hpp"

#include <algorithm>
#include <system_error>

#include <windows.h>

#include "logging/console.hpp"

namespace skerrow {
namespace {

Error last_error() {
  const DWORD code = GetLastError();
  return Error{os_error_text(std::error_code(static_cast<int>(code), std::system_category()))};
}

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

}  // namespace

Result<std::size_t> read_standard_input(char* buffer, std::size_t size) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (!usable(h)) return std::size_t{0};
  DWORD done = 0;
  if (!ReadFile(h, buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &done, nullptr)) {
    // The writing end of a pipe was closed: the end of the input.
    if (GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return last_error();
  }
  return static_cast<std::size_t>(done);
}

Status write_standard_output(std::string_view bytes) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!usable(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return last_error();
  }
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {  // a page on the console: its text, as every other line is shown
    write_console(OutputStream::out, bytes);
    return ok_status();
  }
  while (!bytes.empty()) {
    DWORD done = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30)), &done,
                   nullptr)) {
      return last_error();
    }
    bytes.remove_prefix(done);
  }
  return ok_status();
}

}  // namespace skerrow
