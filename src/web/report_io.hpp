// The report's own reads and writes of the standard streams: raw bytes (no text mode, no console
// code page) with every failure as an error. The page is the command's whole output, so it is
// written here, directly and as long as the reader needs, never through the output writer, whose
// bounds exist so that a run's measurement never waits for its output.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/result.hpp"

namespace skerrow {

// Up to `size` bytes of standard input; 0 at its end.
Result<std::size_t> read_standard_input(char* buffer, std::size_t size);

// All of `bytes` on standard output, waiting for as long as the reader takes.
Status write_standard_output(std::string_view bytes);

}  // namespace skerrow
