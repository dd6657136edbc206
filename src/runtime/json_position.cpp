#include "runtime/json_position.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace skerrow {

std::string line_and_column(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  return fmt::format("at line {}, column {}", line, offset - line_start + 1);
}

std::size_t json_number_end(std::string_view text, std::size_t consumed) {
  const std::size_t last = consumed - 1;
  return (text[last] < '0' || text[last] > '9') && last > 0 ? last - 1 : last;
}

std::size_t json_token_start(std::string_view text, std::size_t last) {
  // The reader has accepted the token, so a string's opening quote is the first quote not escaped
  // by an odd run of backslashes.
  if (text[last] == '"') {
    for (std::size_t at = last; at-- > 0;) {
      if (text[at] != '"') continue;
      std::size_t backslashes = 0;
      while (backslashes < at && text[at - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return at;
    }
    return last;
  }
  const auto in_word = [](char c) {  // numbers and the literals null, true, false
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
           c == '.';
  };
  std::size_t start = last;
  while (start > 0 && in_word(text[last]) && in_word(text[start - 1])) --start;
  return start;
}

std::string json_reader_message(std::string message, const std::string& last_token) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
  if (message.starts_with("[json.exception.")) {
    if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
  }
  const std::string quoted = "; last read: '" + last_token + "'";
  if (const auto at = message.find(quoted); at != std::string::npos) message.erase(at, quoted.size());
  return message;
}

}  // namespace skerrow
