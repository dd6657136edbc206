// SHA-256 from BCrypt and Base64 from CryptBinaryToString: both ship with Windows, so the
// WinHTTP client needs no crypto library of its own.
#include <windows.h>
// windows.h first: bcrypt.h and wincrypt.h need its types.
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "post/trust.hpp"

namespace skerrow {
namespace {

// Opened once and kept for the life of the process: the provider is thread-safe and opening it
// is the expensive part of a hash.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    return handle;
  }();
  return provider;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  BCRYPT_ALG_HANDLE provider = sha256_provider();
  if (provider == nullptr) return {};  // an empty text matches no pin
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) return {};
  bool ok = true;
  // BCryptHashData takes a ULONG length.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  for (std::size_t at = 0; ok && at < bytes.size(); at += kChunk) {
    const ULONG n = static_cast<ULONG>(std::min(kChunk, bytes.size() - at));
    ok = BCRYPT_SUCCESS(
        BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at)), n, 0));
  }
  UCHAR digest[32];
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
  BCryptDestroyHash(hash);
  if (!ok) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (UCHAR b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
}

std::string base64_encode(std::string_view bytes) {
  // CryptBinaryToStringA takes a DWORD length: encode in pieces whose size is a multiple of 3, so
  // that no padding appears in the middle of the output.
  constexpr std::size_t kChunk = std::size_t{3} << 28;
  constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::string piece;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const DWORD n = static_cast<DWORD>(std::min(kChunk, bytes.size() - at));
    const BYTE* data = reinterpret_cast<const BYTE*>(bytes.data() + at);
    DWORD size = 0;  // with the terminating NUL
    if (!CryptBinaryToStringA(data, n, kFlags, nullptr, &size)) return {};
    piece.resize(size);
    if (!CryptBinaryToStringA(data, n, kFlags, piece.data(), &size)) return {};
    out.append(piece.data(), size);  // now without the NUL
  }
  return out;
}

}  // namespace skerrow
