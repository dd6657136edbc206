// SHA-256 and Base64 from OpenSSL, which the curl client links anyway.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "post/trust.hpp"

namespace skerrow {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest with SHA-256 only fails when the library is out of memory; an empty text then
  // matches no pin, so the caller still refuses the certificate.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length: encode in pieces whose size is a multiple of 3, so that
  // no padding appears in the middle of the output.
  constexpr std::size_t kChunk = std::size_t{3} << 20;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::string piece;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    piece.resize((n + 2) / 3 * 4 + 1);  // EVP_EncodeBlock writes a terminating NUL
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(piece.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
    out.append(piece.data(), static_cast<std::size_t>(written));
  }
  return out;
}

}  // namespace skerrow
