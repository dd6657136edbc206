#include "post/trust.hpp"

#include <string>

#include <gtest/gtest.h>

namespace skerrow {
namespace {

constexpr char kPinError[] =
    "tls_sha256 must be the SHA-256 of the leaf certificate DER: 64 hex characters (colons and case are ignored)";
// SHA-256 of "abc".
constexpr char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kAbcPairs[] =
    "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD";

TEST(NormalisePin, AcceptsEveryWritingOfTheSameDigest) {
  const std::string mixed = "bA7816Bf8f01CFEA414140de5dae2223b00361a396177a9cb410ff61f20015aD";
  const char* cases[] = {
      kAbc,
      kAbcPairs,
      mixed.c_str(),
      ":ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad:",  // colons at the ends
      "ba7816bf8f01cfea414140de5dae2223b0::0361a396177a9cb410ff61f2001:5ad",  // and anywhere inside
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const Result<std::string> pin = normalise_pin(text);
    ASSERT_TRUE(pin.ok()) << pin.error();
    EXPECT_EQ(pin.value(), kAbc);
  }
}

TEST(NormalisePin, RejectsAnythingButSixtyFourHexDigits) {
  const std::string digits(kAbc);
  const std::string cases[] = {
      digits.substr(1),                   // 63 digits
      digits + "0",                       // 65 digits
      digits.substr(1) + ":",             // 63 digits and a colon
      digits.substr(1) + "g",             // a letter beyond f
      digits.substr(1) + " ",             // white space is not ignored
      "0x" + digits.substr(2),            // a prefix
      digits.substr(1) + "\xC3\xA9",      // a non-ASCII letter
      "",
      std::string(64, ':'),
      digits + digits,                    // two digests
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const Result<std::string> pin = normalise_pin(text);
    ASSERT_FALSE(pin.ok());
    EXPECT_EQ(pin.error(), kPinError);
  }
}

TEST(Sha256Hex, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), kAbc);
  // Many blocks, so that a digest of only the first block or a wrong length shows.
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Bytes, not a C string: a NUL in the middle is hashed too.
  EXPECT_NE(sha256_hex(std::string("ab\0c", 4)), sha256_hex("ab"));
}

TEST(Base64, StandardAlphabetWithPadding) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"skerrow:secret", "c2tlcnJvdzpzZWNyZXQ="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},  // the last two letters of the alphabet, a NUL byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(base64_encode(c.in), c.out);
  }
}

TEST(Base64, LongInputIsOneLine) {
  // A credential is one header value: no line breaks however long it is.
  const std::string encoded = base64_encode(std::string(300, 'x'));
  EXPECT_EQ(encoded.size(), 400u);
  EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
}

TEST(CheckLeafPin, AcceptsTheMatchingLeafAndNamesBothDigestsOtherwise) {
  EXPECT_EQ(check_leaf_pin(kAbc, "abc"), std::nullopt);
  const std::optional<std::string> mismatch = check_leaf_pin(kAbc, "leaf certificate DER");
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(*mismatch,
            "certificate fingerprint mismatch: expected "
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad, got "
            "5908f84ad44474a4e344a6e376786ee8cf041ef7acc3ca9e3242f7d8c041b579");
}

}  // namespace
}  // namespace skerrow
