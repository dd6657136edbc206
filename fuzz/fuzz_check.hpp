// The fuzz targets' assertion: names the broken property and its line before aborting, so that a
// finding reads as a failed check rather than a bare abort.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

[[noreturn]] inline void fuzz_check_failed(const char* what, int line) {
  std::fprintf(stderr, "fuzz check failed at line %d: %s\n", line, what);
  std::abort();
}

#define check(ok) ((ok) ? void(0) : fuzz_check_failed(#ok, __LINE__))

// The input as NUL-separated pieces (at least one, possibly empty).
inline std::vector<std::string> nul_separated(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      pieces.emplace_back();
    } else {
      pieces.back() += static_cast<char>(data[i]);
    }
  }
  return pieces;
}
