// The process's standard streams. Every line the program prints goes through write_stdout or
// write_stderr: through the output writer's thread once it runs (logging/output_writer.hpp),
// directly before. write_console is the direct write: it fetches the current standard handle for
// each write (the log file swaps it when it rotates) and writes the whole text with one write call,
// so that lines from different threads never interleave.
#pragma once

#include <string_view>

namespace skerrow {

enum class OutputStream { out, err };

// Statistics (standard output) and everything else (standard error).
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Writes now, blocking as long as the stream blocks; a failed write drops the text.
void write_console(OutputStream stream, std::string_view text);

// Puts standard output and standard error in binary mode (Windows turns "\n" into "\r\n" otherwise).
void init_console();

}  // namespace skerrow
