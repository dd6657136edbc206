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
// Blocks of a megabyte and more (a scrape's text, a report's page) go back to the system when they
// are freed, so that a large fleet's memory does not keep the peak of its largest scrape. glibc
// otherwise raises its threshold after the first such block and keeps the later ones in its heap.
void return_large_blocks_when_freed();

}  // namespace skerrow
