// The Glimmet codec on any bytes: decode fails exactly below 32 bytes, reads only the first 32,
// encoding what was decoded gives those bytes back with the reserved ones zeroed, and both
// byte-order paths agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "net/packet.hpp"

#include "fuzz_check.hpp"

using namespace skerrow;

namespace {
std::uint64_t big_endian(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Result<Glimmet> decoded = decode(std::span<const std::uint8_t>(data, size));
  if (size < kGlimmetSize) {
    check(!decoded);
    check(decoded.error() == decode_error_text());
    check(decode_error_text() == "buffer too small, expected at least 32 bytes");
    return 0;
  }
  check(static_cast<bool>(decoded));
  const Glimmet& g = decoded.value();
  // An independent reading of the words.
  check(g.sequence == big_endian(data, 8));
  check(g.key == big_endian(data + 8, 8));
  check(g.payload == big_endian(data + 16, 8));
  check(g.first_port == big_endian(data + 24, 2));
  check(g.last_port == big_endian(data + 26, 2));

  std::uint8_t out[kGlimmetSize];
  std::memset(out, 0xA5, sizeof out);
  encode(g, GlimmetBytes(out, kGlimmetSize));
  check(std::memcmp(out, data, 28) == 0);
  check(out[28] == 0 && out[29] == 0 && out[30] == 0 && out[31] == 0);

  const std::span<const std::uint8_t, kGlimmetSize> first(data, kGlimmetSize);
  check(decode_scalar(first) == g);
  std::uint8_t scalar[kGlimmetSize];
  encode_scalar(g, GlimmetBytes(scalar, kGlimmetSize));
  check(std::memcmp(scalar, out, kGlimmetSize) == 0);
  if (cpu_has_avx2()) {
    check(decode_avx2(first) == g);
    std::uint8_t wide[kGlimmetSize];
    encode_avx2(g, GlimmetBytes(wide, kGlimmetSize));
    check(std::memcmp(wide, out, kGlimmetSize) == 0);
  }
  return 0;
}
