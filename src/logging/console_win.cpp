#include "logging/console.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace skerrow {

namespace {

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

Status last_error_status() {
  const DWORD err = GetLastError();
  return Error{os_error_text(std::error_code(static_cast<int>(err), std::system_category()))};
}

// A console takes UTF-16 (WriteFile would garble UTF-8 in the console's code page); files and
// pipes take the bytes as they are. The handle is fetched for every write, because the log file
// swaps it with SetStdHandle when it rotates.
// Unlike the POSIX half, a failed text is not cut back: the log file is opened for appending only,
// which cannot truncate, and a write to a full NTFS volume is refused before any of it is written
// (the volume reserves the space first).
Status write_std(DWORD which, std::string_view text) {
  if (text.empty()) return ok_status();
  HANDLE h = GetStdHandle(which);
  if (!usable(h)) return Error{"no standard handle"};

  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return last_error_status();
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    const wchar_t* p = wide.data();
    DWORD left = static_cast<DWORD>(n);
    while (left > 0) {
      DWORD done = 0;
      if (!WriteConsoleW(h, p, left, &done, nullptr)) return last_error_status();
      if (done == 0) return Error{"the console took nothing"};
      p += done;
      left -= done;
    }
    return ok_status();
  }

  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD done = 0;
    if (!WriteFile(h, p, chunk, &done, nullptr)) return last_error_status();
    if (done == 0) return Error{"the file took nothing"};
    p += done;
    left -= done;
  }
  return ok_status();
}

}  // namespace

Status write_console(OutputStream stream, std::string_view text) {
  return write_std(stream == OutputStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, text);
}

// A console answers GetConsoleMode; a file, a pipe or no handle at all does not.
bool stderr_is_terminal() {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return usable(h) && GetConsoleMode(h, &mode) != 0;
}

void init_console() {
  const DWORD streams[] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  FILE* files[] = {stdout, stderr};
  for (int i = 0; i < 2; ++i) {
    HANDLE h = GetStdHandle(streams[i]);
    // Without a standard handle (a service) the C runtime's descriptor is not open, and
    // _setmode on it would trip the invalid-parameter handler.
    if (!usable(h)) continue;
    _setmode(_fileno(files[i]), _O_BINARY);
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode)) continue;
    // Lets the console interpret the log format's colour codes. A console that cannot (before
    // Windows 10, or with the legacy console) would show them as text: the log then writes none,
    // as if NO_COLOR were set. Only standard error carries colours.
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
        !SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) && streams[i] == STD_ERROR_HANDLE) {
      _putenv_s("NO_COLOR", "1");
    }
  }
}

}  // namespace skerrow
