/*
 * Draws from a generator that each thread creates and seeds on its first call, so no locking is
 * needed.
 */
#include "runtime/random.hpp"

#include <random>

namespace skerrow {
namespace {

std::mt19937_64& generator() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return gen;
}

}  // namespace

std::uint64_t random_u64() { return generator()(); }

std::uint64_t random_below(std::uint64_t bound) {
  // Otherwise bound - 1 would wrap to the largest 64-bit value.
  if (bound == 0) return 0;
  return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(generator());
}

}  // namespace skerrow
