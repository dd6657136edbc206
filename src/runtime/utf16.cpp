/*
 * Turns the UTF-16 bytes after a byte-order mark into UTF-8. decode() joins bytes into code units,
 * unit() joins units into code points and put_utf8() writes them; what a piece leaves incomplete
 * stays in the decoder for the next one. finish() must follow the last piece, since only it
 * reports a leftover byte or high surrogate.
 */
#include "runtime/utf16.hpp"

#include <fmt/format.h>

namespace skerrow {
namespace {

Error unpaired(std::size_t offset) {
  return Error{fmt::format("file is not valid UTF-16 (unpaired surrogate at offset {})", offset)};
}
Error odd_length() { return Error{"file is not valid UTF-16 (odd number of bytes after the byte-order mark)"}; }

bool is_high(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The range of c picks the length: U+20AC is below 0x10000 and gives E2 82 AC. unit() passes no
// surrogates.
void put_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::optional<Utf16Order> utf16_mark(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  if (b0 == 0xFF && b1 == 0xFE) return Utf16Order::little_endian;
  if (b0 == 0xFE && b1 == 0xFF) return Utf16Order::big_endian;
  return std::nullopt;
}

void Utf16Decoder::unit(char32_t u, std::size_t offset, std::string& out) {
  if (high_) {
    if (is_low(u)) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      put_utf8(0x10000 + ((*high_ - 0xD800) << 10) + (u - 0xDC00), out);
      high_.reset();
      return;
    }
    // The error points at the waiting high surrogate, not at the unit that failed to complete it.
    error_at_ = high_offset_;
    return;
  }
  if (is_high(u)) {
    high_ = u;
    high_offset_ = offset;
  } else if (is_low(u)) {
    error_at_ = offset;
  } else {
    put_utf8(u, out);
  }
}

Status Utf16Decoder::decode(std::string_view bytes, std::string& out) {
  if (failed_) return Error{"the UTF-16 text was already refused"};
  out.reserve(out.size() + bytes.size());
  for (const char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    if (!half_) {
      half_ = b;
      ++offset_;
      continue;
    }
    const auto first = static_cast<char32_t>(*half_), second = static_cast<char32_t>(b);
    half_.reset();
    // offset_ already stands on the second byte, so the unit starts one earlier: at 2 for the
    // first unit.
    unit(little_ ? (second << 8 | first) : (first << 8 | second), offset_ - 1, out);
    ++offset_;
    if (error_at_) {
      failed_ = true;
      return unpaired(*error_at_);
    }
  }
  return ok_status();
}

Status Utf16Decoder::finish() {
  if (failed_) return Error{"the UTF-16 text was already refused"};
  // Set ahead of the checks so that both error returns leave the decoder refusing; a complete text
  // clears it again.
  failed_ = true;
  if (half_) return odd_length();
  if (high_) return unpaired(high_offset_);
  failed_ = false;
  return ok_status();
}

std::optional<Result<std::string>> utf16_with_mark_as_utf8(std::string_view bytes) {
  const std::optional<Utf16Order> order = utf16_mark(bytes);
  if (!order) return std::nullopt;
  // The mark takes two bytes, so an odd total means an odd rest. This error wins over an unpaired
  // surrogate earlier in the text.
  if (bytes.size() % 2 != 0) return Result<std::string>(odd_length());
  Utf16Decoder decoder(*order);
  std::string out;
  if (Status done = decoder.decode(bytes.substr(2), out); !done) return Result<std::string>(Error{done.error()});
  if (Status done = decoder.finish(); !done) return Result<std::string>(Error{done.error()});
  return Result<std::string>(std::move(out));
}

}  // namespace skerrow
