/*
 * Reduces a configured pin to one spelling, so that checking a leaf certificate is a plain string
 * comparison with its sha256_hex digest.
 */
#include "post/trust.hpp"

#include <fmt/format.h>

namespace skerrow {

Result<std::string> normalise_pin(std::string_view text) {
  std::string pin;
  pin.reserve(64);
  for (char c : text) {
    // Colons may stand anywhere: "A:Bc" and "ab:C" both add "abc" to the pin.
    if (c == ':') continue;
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    // Stop early on garbage: the length check alone would let an arbitrarily long text be copied.
    if (!(digit || lower || upper) || pin.size() == 64) {
      return Error{"tls_sha256 must be the SHA-256 of the leaf certificate DER: 64 hex characters (colons and case are ignored)"};
    }
    pin.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // Only a short or empty text fails here; the loop has already refused a 65th digit.
  if (pin.size() != 64) {
    return Error{"tls_sha256 must be the SHA-256 of the leaf certificate DER: 64 hex characters (colons and case are ignored)"};
  }
  return pin;
}

std::optional<std::string> check_leaf_pin(const std::string& normalised_pin, std::string_view leaf_der) {
  std::string computed = sha256_hex(leaf_der);
  // The comparison is exact, so a pin with upper-case digits that skipped normalise_pin would not
  // match.
  if (computed == normalised_pin) return std::nullopt;
  return fmt::format("certificate fingerprint mismatch: expected {}, got {}", normalised_pin, computed);
}

}  // namespace skerrow
