// Text files written on Windows in UTF-16 with a byte-order mark (Windows PowerShell 5.1 writes
// redirected output so, Notepad saves so), read as UTF-8: whole (a configuration) or piece by piece
// as they are read (a recording). Errors name the offset in the file of the first code unit that
// is not well-formed UTF-16.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace skerrow {

enum class Utf16Order { little_endian, big_endian };

// The order that a file's first two bytes announce; nothing when they are no UTF-16 byte-order mark.
std::optional<Utf16Order> utf16_mark(std::string_view first_two_bytes);

// UTF-16 into UTF-8, piece by piece, from the bytes after the mark. A surrogate pair or a code
// unit may be cut between two pieces.
class Utf16Decoder {
 public:
  explicit Utf16Decoder(Utf16Order order) : little_(order == Utf16Order::little_endian) {}

  // Appends the UTF-8 of `bytes` to `out`. After an error the decoder takes nothing more.
  Status decode(std::string_view bytes, std::string& out);
  // At the end of the file: an odd byte or a high surrogate left over is an error.
  Status finish();

 private:
  void unit(char32_t u, std::size_t offset, std::string& out);

  bool little_;
  bool failed_ = false;
  std::size_t offset_ = 2;  // in the file, of the next byte: the mark came first
  std::optional<unsigned char> half_;  // the first byte of a code unit cut by the piece's end
  std::optional<char32_t> high_;       // a high surrogate waiting for its low half
  std::size_t high_offset_ = 0;
  std::optional<std::size_t> error_at_;
};

// A whole file that starts with a UTF-16 byte-order mark, in UTF-8 without the mark; nothing when
// it has no such mark.
std::optional<Result<std::string>> utf16_with_mark_as_utf8(std::string_view bytes);

}  // namespace skerrow
