// The Glimmet: the one datagram that client and server exchange. 32 bytes, four big-endian
// 64-bit words: sequence, key, payload, and the port range (first_port, last_port, 4 zero bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace skerrow {

inline constexpr std::size_t kGlimmetSize = 32;

struct Glimmet {
  std::uint64_t sequence = 0;
  std::uint64_t key = 0;
  std::uint64_t payload = 0;
  std::uint16_t first_port = 0;
  std::uint16_t last_port = 0;

  friend bool operator==(const Glimmet&, const Glimmet&) = default;
};

using GlimmetBytes = std::span<std::uint8_t, kGlimmetSize>;

// Writes the 32 bytes; the reserved bytes 28-31 are always zero. Cannot fail.
void encode(const Glimmet& g, GlimmetBytes out);
// Needs at least 32 bytes and reads the first 32; fewer give the decode error
// "buffer too small, expected at least 32 bytes". The reserved bytes are ignored.
Result<Glimmet> decode(std::span<const std::uint8_t> bytes);
std::string decode_error_text();

// Both byte-order paths, exposed so that tests can compare them on the same vectors.
void encode_scalar(const Glimmet& g, GlimmetBytes out);
Glimmet decode_scalar(std::span<const std::uint8_t, kGlimmetSize> in);
void encode_avx2(const Glimmet& g, GlimmetBytes out);  // only when cpu_has_avx2()
Glimmet decode_avx2(std::span<const std::uint8_t, kGlimmetSize> in);

// Checked once and cached.
bool cpu_has_avx2();
// "x86_64/avx2" or "x86_64/scalar": the path that encode and decode use.
std::string_view dispatch_mode();

}  // namespace skerrow
