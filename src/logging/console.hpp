// The process's standard streams. Every line the program prints goes through write_stdout or
// write_stderr: through the output writer's thread once it runs (logging/output_writer.hpp),
// directly before. write_console is the direct write: it fetches the current standard handle for
// each write (the log file swaps it when it rotates) and writes the whole text with one write call,
// so that lines from different threads never interleave.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/result.hpp"

namespace skerrow {

enum class OutputStream { out, err };

// Statistics (standard output) and everything else (standard error).
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
// Several whole statistics lines in one text, counted as `lines` lines (a many-targets run's tick).
void write_stdout_lines(std::string_view text, std::uint64_t lines);

// Writes now, blocking as long as the stream blocks. A write that fails (a full disk, a reader
// that went away) gives the system's error, and leaves no part of the text in a file that it
// could cut back: a line is written whole or not at all.
Status write_console(OutputStream stream, std::string_view text);

// Whether standard error is a terminal (a console on Windows): only there do colour codes belong.
bool stderr_is_terminal();

// Makes the standard streams safe to write from a run that nobody may be reading: on Windows
// binary mode (the C runtime turns "\n" into "\r\n" otherwise); on POSIX no write may stop or end
// the process (a background job on a `stty tostop` terminal, a reader that went away, a file-size
// limit).
void init_console();

}  // namespace skerrow
