// The fuzz targets' assertion: names the broken property and its line before aborting, so that a
// finding reads as a failed check rather than a bare abort.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzz_check_failed(const char* what, int line) {
  std::fprintf(stderr, "fuzz check failed at line %d: %s\n", line, what);
  std::abort();
}

#define check(ok) ((ok) ? void(0) : fuzz_check_failed(#ok, __LINE__))
