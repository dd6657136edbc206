#include "runtime/text_file.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "runtime/utf16.hpp"

namespace skerrow {

namespace fs = std::filesystem;

fs::path utf8_path(const std::string& path) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
}

// By hand: the JSON reader checks only inside strings.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return i;
    }
    if (s.size() - i < length) return i;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < low || second > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return i;
    }
    i += length;
  }
  return std::nullopt;
}

Result<std::string> read_text_file(const std::string& path, std::size_t max_bytes) {
  const fs::path p = utf8_path(path);
  std::error_code ec;
  // Opening a directory succeeds on Linux and only the read fails; say what is wrong up front.
  if (fs::is_directory(p, ec)) return Error{os_error_text(std::make_error_code(std::errc::is_a_directory))};
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    const int e = errno != 0 ? errno : EIO;
    return Error{os_error_text(std::error_code(e, std::generic_category()))};
  }
  // The cap keeps a wrong path (a log file, a device) from being read whole into memory.
  std::string text;
  char chunk[64 * 1024];
  while (in && text.size() <= max_bytes) {
    in.read(chunk, sizeof chunk);
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    const int e = errno != 0 ? errno : EIO;
    return Error{os_error_text(std::error_code(e, std::generic_category()))};
  }
  if (text.size() > max_bytes) return Error{fmt::format("file is larger than {} bytes", max_bytes)};
  if (auto converted = utf16_with_mark_as_utf8(text)) return std::move(*converted);
  if (const auto bad = first_invalid_utf8(text)) {
    return Error{fmt::format("file is not valid UTF-8 (invalid byte at offset {})", *bad)};
  }
  // A NUL is never part of the JSON texts read here; a file full of them is UTF-16 without its mark.
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
    return Error{fmt::format("file is not valid UTF-8 (NUL byte at offset {}; a UTF-16 file needs its byte-order mark)",
                             nul)};
  }
  return text;
}

}  // namespace skerrow
