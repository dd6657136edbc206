// Small process-level facts and actions that differ between platforms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skerrow {

std::uint32_t current_pid();
// The arguments after the program name, in UTF-8 (Windows hands `main` the ANSI code page).
std::vector<std::string> command_line_arguments(int argc, char** argv);
void set_env_var(const char* name, const char* value);

}  // namespace skerrow
