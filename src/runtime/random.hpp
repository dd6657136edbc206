// Random values for payloads, start ports and back-off jitter: a generator per thread, seeded from
// the operating system, so that different runs and sessions never share a sequence.
#pragma once

#include <cstdint>

namespace skerrow {

std::uint64_t random_u64();
// Uniform in [0, bound); 0 when bound is 0.
std::uint64_t random_below(std::uint64_t bound);

}  // namespace skerrow
