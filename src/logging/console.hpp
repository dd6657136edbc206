// The process's standard streams. Every writer in the program goes through these functions, which
// fetch the current standard handle for each write (the log file swaps it when it rotates) and
// write the whole text with one write call, so that lines from different threads never interleave.
#pragma once

#include <string_view>

namespace skerrow {

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Puts standard output and standard error in binary mode (Windows turns "\n" into "\r\n" otherwise).
void init_console();

}  // namespace skerrow
