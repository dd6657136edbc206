// The pin normaliser on any text: it accepts exactly 64 hexadecimal digits once the colons are
// gone, gives them in lower case, and is idempotent; the leaf check accepts exactly the digest of
// the bytes it is given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "post/trust.hpp"

#include "fuzz_check.hpp"

using namespace skerrow;

namespace {
constexpr std::string_view kMessage =
    "tls_sha256 must be the SHA-256 of the leaf certificate DER: 64 hex characters (colons and case are ignored)";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string expected;
  bool valid = true;
  for (char c : text) {
    if (c == ':') continue;
    if (c >= '0' && c <= '9') {
      expected += c;
    } else if (c >= 'a' && c <= 'f') {
      expected += c;
    } else if (c >= 'A' && c <= 'F') {
      expected += static_cast<char>(c - 'A' + 'a');
    } else {
      valid = false;
    }
  }
  valid = valid && expected.size() == 64;

  const Result<std::string> pin = normalise_pin(text);
  check(static_cast<bool>(pin) == valid);
  if (!pin) {
    check(pin.error() == kMessage);
  } else {
    check(pin.value() == expected);
    const Result<std::string> again = normalise_pin(pin.value());
    check(again && again.value() == pin.value());
  }

  // The leaf check: the text itself as a certificate's bytes.
  const std::string digest = sha256_hex(text);
  check(digest.size() == 64);
  check(!check_leaf_pin(digest, text));
  if (pin && pin.value() != digest) {
    const std::optional<std::string> mismatch = check_leaf_pin(pin.value(), text);
    check(mismatch && *mismatch == "certificate fingerprint mismatch: expected " + pin.value() + ", got " + digest);
  }
  return 0;
}
