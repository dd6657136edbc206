/*
 * Checks the conversion between a record and its 32-byte big-endian form: three 64-bit words, two
 * 16-bit ports and four reserved bytes. The scalar output serves as the reference for the
 * dispatching functions and, where the CPU allows, the AVX2 ones. Output buffers start with
 * nonzero filler, so a byte that an encoder leaves unwritten shows up. Other tests cover input
 * that is too short or too long, and reserved bytes that are not zero.
 */
#include "net/packet.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include <gtest/gtest.h>

namespace skerrow {
namespace {

using Bytes = std::array<std::uint8_t, kGlimmetSize>;

// Values chosen so that a swapped word, a swapped port or a lost byte all show.
const Glimmet kVectors[] = {
    {1, 0x1122334455667788, 0x0102030405060708, 9000, 9000},
    {0, 0, 0, 0, 0},
    {~0ull, ~0ull, ~0ull, 0xFFFF, 0xFFFF},
    {0x8000000000000001, 0x00FF00FF00FF00FF, 0xDEADBEEFCAFEF00D, 0x0102, 0x0304},
    {0, 42, 7, 905, 900},
    {3, 0, 0, 0, 5},
};

TEST(Packet, EncodesTheDocumentedExample) {
  const Glimmet g{1, 0x1122334455667788, 0x0102030405060708, 9000, 9000};
  const Bytes expected{0, 0, 0, 0, 0, 0, 0, 1,                          //
                       0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  //
                       1, 2, 3, 4, 5, 6, 7, 8,                          //
                       0x23, 0x28, 0x23, 0x28, 0, 0, 0, 0};
  Bytes out;
  out.fill(0xAA);
  encode(g, out);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(decode(out).value(), g);
}

TEST(Packet, BothPathsGiveTheSameBytesAndRoundTrip) {
  for (const Glimmet& g : kVectors) {
    SCOPED_TRACE(testing::Message() << "sequence " << g.sequence << " ports " << g.first_port << "-"
                                    << g.last_port);
    Bytes scalar;
    scalar.fill(0xAA);
    encode_scalar(g, scalar);
    EXPECT_EQ(decode_scalar(scalar), g);
    // The OR is zero only if all four bytes are.
    EXPECT_EQ(scalar[28] | scalar[29] | scalar[30] | scalar[31], 0) << "reserved bytes not zeroed";

    Bytes dispatched;
    // A different filler from the scalar buffer's 0xAA: a byte skipped by both encoders would
    // still differ.
    dispatched.fill(0x55);
    encode(g, dispatched);
    EXPECT_EQ(dispatched, scalar);
    EXPECT_EQ(decode(scalar).value(), g);

    // Calling the AVX2 versions on a CPU without them could stop the whole test program with an
    // illegal instruction.
    if (!cpu_has_avx2()) continue;
    Bytes vector;
    vector.fill(0x55);
    encode_avx2(g, vector);
    EXPECT_EQ(vector, scalar);
    EXPECT_EQ(decode_avx2(scalar), g);
  }
}

TEST(Packet, DispatchModeMatchesTheCpu) {
  EXPECT_EQ(dispatch_mode(), cpu_has_avx2() ? "x86_64/avx2" : "x86_64/scalar");
}

TEST(Packet, ShortBuffersAreTheDecodeError) {
  const std::vector<std::uint8_t> full(kGlimmetSize, 0);
  // 31 is the boundary, one byte less than a record.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{31}}) {
    const auto r = decode(std::span(full).first(size));
    ASSERT_FALSE(r.ok()) << size << " bytes";
    EXPECT_EQ(r.error(), "buffer too small, expected at least 32 bytes");
  }
  EXPECT_EQ(decode_error_text(), "buffer too small, expected at least 32 bytes");
}

TEST(Packet, LongerBuffersAndReservedBytesAreIgnored) {
  const Glimmet g{7, 8, 9, 10, 11};
  std::vector<std::uint8_t> bytes(48, 0xEE);
  encode(g, GlimmetBytes(bytes.data(), kGlimmetSize));
  // Set after encoding, which would have cleared them; decoding must still give the same record.
  bytes[28] = 0x01;
  bytes[31] = 0xFF;

  const auto r = decode(bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), g);
  EXPECT_EQ(decode_scalar(std::span(bytes).first<kGlimmetSize>()), g);
  if (cpu_has_avx2()) {
    EXPECT_EQ(decode_avx2(std::span(bytes).first<kGlimmetSize>()), g);
  }

  // Encoding, as the echo does, always clears them, whatever the record's padding holds.
  alignas(Glimmet) std::uint8_t storage[sizeof(Glimmet)];
  std::memset(storage, 0xAB, sizeof storage);
  // Without parentheses or braces the record is not value-initialized, which could zero the
  // padding that was just filled with 0xAB.
  Glimmet* dirty = new (storage) Glimmet;
  dirty->sequence = g.sequence;
  dirty->key = g.key;
  dirty->payload = g.payload;
  dirty->first_port = g.first_port;
  dirty->last_port = g.last_port;
  Bytes echo;
  encode(*dirty, echo);
  EXPECT_EQ(echo[28] | echo[29] | echo[30] | echo[31], 0);
  if (cpu_has_avx2()) {
    encode_avx2(*dirty, echo);
    EXPECT_EQ(echo[28] | echo[29] | echo[30] | echo[31], 0);
  }
}

}  // namespace
}  // namespace skerrow
