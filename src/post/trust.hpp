// The pin of the collector's TLS leaf certificate: its text form and the comparison that the
// pinning verifiers of both HTTP clients make.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace skerrow {

// Colons removed, exactly 64 hexadecimal digits, lower-cased; otherwise the error text
// "tls_sha256 must be the SHA-256 of the leaf certificate DER: 64 hex characters (colons and case are ignored)".
Result<std::string> normalise_pin(std::string_view text);

// The SHA-256 of bytes as 64 lower-case hexadecimal digits (OpenSSL on Linux, BCrypt on Windows).
std::string sha256_hex(std::string_view bytes);

// Standard Base64 (RFC 4648 alphabet, "=" padding) (OpenSSL on Linux, CryptBinaryToString on Windows).
std::string base64_encode(std::string_view bytes);

// The pin check on a leaf certificate's DER bytes: nothing when it matches, otherwise
// "certificate fingerprint mismatch: expected {pin}, got {computed}".
std::optional<std::string> check_leaf_pin(const std::string& normalised_pin, std::string_view leaf_der);

}  // namespace skerrow
