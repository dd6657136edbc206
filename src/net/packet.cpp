#include "net/packet.hpp"

#include <bit>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>
#include <immintrin.h>

namespace skerrow {

namespace {

// The vector decode writes the record as one block, so it relies on this layout (x86-64,
// little-endian): three words, the two ports, then 4 bytes of padding.
static_assert(std::endian::native == std::endian::little, "the codec assumes a little-endian host");
static_assert(sizeof(Glimmet) == kGlimmetSize);
static_assert(offsetof(Glimmet, sequence) == 0 && offsetof(Glimmet, key) == 8 &&
              offsetof(Glimmet, payload) == 16 && offsetof(Glimmet, first_port) == 24 &&
              offsetof(Glimmet, last_port) == 26);

void store_be64(std::uint8_t* out, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(out, &v, sizeof v);
}

std::uint64_t load_be64(const std::uint8_t* in) {
  std::uint64_t v;
  std::memcpy(&v, in, sizeof v);
  return __builtin_bswap64(v);
}

struct Codec {
  void (*encode)(const Glimmet&, GlimmetBytes);
  Glimmet (*decode)(std::span<const std::uint8_t, kGlimmetSize>);
  std::string_view mode;
};

const Codec& codec() {
  static const Codec chosen = cpu_has_avx2() ? Codec{encode_avx2, decode_avx2, "x86_64/avx2"}
                                             : Codec{encode_scalar, decode_scalar, "x86_64/scalar"};
  return chosen;
}

}  // namespace

void encode_scalar(const Glimmet& g, GlimmetBytes out) {
  store_be64(out.data(), g.sequence);
  store_be64(out.data() + 8, g.key);
  store_be64(out.data() + 16, g.payload);
  store_be64(out.data() + 24, (std::uint64_t{g.first_port} << 48) | (std::uint64_t{g.last_port} << 32));
}

Glimmet decode_scalar(std::span<const std::uint8_t, kGlimmetSize> in) {
  const std::uint64_t ports = load_be64(in.data() + 24);
  return Glimmet{load_be64(in.data()), load_be64(in.data() + 8), load_be64(in.data() + 16),
                 static_cast<std::uint16_t>(ports >> 48), static_cast<std::uint16_t>(ports >> 32)};
}

// One shuffle maps the record's in-memory layout onto the wire bytes and back (it is its own
// inverse): each word is byte-reversed, each port swapped in place, and index -1 writes a zero.
__attribute__((target("avx2"))) static inline __m256i wire_shuffle(__m256i bytes) {
  const __m256i mask = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                                        7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 11, 10, -1, -1, -1, -1);
  return _mm256_shuffle_epi8(bytes, mask);
}

__attribute__((target("avx2"))) void encode_avx2(const Glimmet& g, GlimmetBytes out) {
  // Built from the fields rather than loaded as one block: a record whose fields were just
  // written (as every record we encode is) cannot be read back whole without a stall.
  const std::uint64_t ports = g.first_port | (std::uint64_t{g.last_port} << 16);
  const __m256i record = _mm256_set_epi64x(static_cast<long long>(ports), static_cast<long long>(g.payload),
                                           static_cast<long long>(g.key), static_cast<long long>(g.sequence));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data()), wire_shuffle(record));
}

__attribute__((target("avx2"))) Glimmet decode_avx2(std::span<const std::uint8_t, kGlimmetSize> in) {
  const __m256i wire = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.data()));
  Glimmet g;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(&g), wire_shuffle(wire));
  return g;
}

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

std::string_view dispatch_mode() { return codec().mode; }

void encode(const Glimmet& g, GlimmetBytes out) { codec().encode(g, out); }

Result<Glimmet> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kGlimmetSize) return Error{decode_error_text()};
  return codec().decode(bytes.first<kGlimmetSize>());
}

std::string decode_error_text() {
  return fmt::format("buffer too small, expected at least {} bytes", kGlimmetSize);
}

}  // namespace skerrow
