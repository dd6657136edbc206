/*
 * Answers process-level questions through the Win32 API, rebuilding the arguments from the wide
 * command line because argv may have lost characters.
 */
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "app/process.hpp"

namespace skerrow {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // This fallback passes argv on unconverted, so non-ASCII text may not be UTF-8.
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    // The count n includes the terminating null: "abc" gives n = 4 and a string of 3.
    std::string utf8(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, utf8.data(), n, nullptr, nullptr);
    args.push_back(std::move(utf8));
  }
  LocalFree(wide);
  return args;
}

void set_env_var(const char* name, const char* value) {
  // getenv reads the C runtime's own copy of the environment, which SetEnvironmentVariableA leaves
  // unchanged.
  _putenv_s(name, value);
  SetEnvironmentVariableA(name, value);
}

// The process heap already hands blocks of this size straight to the system and back.
void return_large_blocks_when_freed() {}

}  // namespace skerrow
