// UTF-16 with a byte-order mark read as UTF-8, whole or in pieces cut anywhere: the same text and
// the same errors either way.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "runtime/utf16.hpp"

namespace skerrow {
namespace {

// The bytes of `text` in UTF-16 with its byte-order mark first.
std::string utf16(std::u16string_view text, Utf16Order order) {
  std::string bytes;
  auto put = [&](char16_t unit) {
    const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
    bytes += order == Utf16Order::big_endian ? hi : lo;
    bytes += order == Utf16Order::big_endian ? lo : hi;
  };
  put(0xFEFF);
  for (const char16_t unit : text) put(unit);
  return bytes;
}

// The text, or the error, of `bytes` fed in pieces of `piece` bytes.
std::string in_pieces(std::string_view bytes, std::size_t piece) {
  Utf16Decoder decoder(*utf16_mark(bytes));
  std::string out;
  for (std::size_t at = 2; at < bytes.size(); at += piece) {
    if (Status done = decoder.decode(bytes.substr(at, piece), out); !done) return done.error();
  }
  if (Status done = decoder.finish(); !done) return done.error();
  return out;
}

TEST(Utf16, PiecesGiveWhatTheWholeGives) {
  const struct {
    std::u16string text;
    std::string extra;  // bytes after the text
    std::string expected;
  } cases[] = {
      {u"{\"a\":\"K\u00F6ln \u20AC \U0001F600\"}\r\n", "", "{\"a\":\"K\xC3\xB6ln \xE2\x82\xAC \xF0\x9F\x98\x80\"}\r\n"},
      {u"", "", ""},
      {u"ab", " ", "file is not valid UTF-16 (odd number of bytes after the byte-order mark)"},
      {u"ab\xD83D", "", "file is not valid UTF-16 (unpaired surrogate at offset 6)"},
      {u"ab\xD83D" u"c", "", "file is not valid UTF-16 (unpaired surrogate at offset 6)"},
      {u"a\xDE00", "", "file is not valid UTF-16 (unpaired surrogate at offset 4)"},
  };
  for (const Utf16Order order : {Utf16Order::little_endian, Utf16Order::big_endian}) {
    for (const auto& c : cases) {
      const std::string bytes = utf16(c.text, order) + c.extra;
      const auto whole = utf16_with_mark_as_utf8(bytes);
      ASSERT_TRUE(whole);
      EXPECT_EQ(whole->ok() ? whole->value() : whole->error(), c.expected);
      for (const std::size_t piece : {1, 3, 4, 1000}) EXPECT_EQ(in_pieces(bytes, piece), c.expected) << piece;
    }
  }
  EXPECT_FALSE(utf16_with_mark_as_utf8("\xEF\xBB\xBF{}"));  // UTF-8, with its own mark
  EXPECT_FALSE(utf16_mark("\xFF"));
}

}  // namespace
}  // namespace skerrow
