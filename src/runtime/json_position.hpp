// Where in a JSON text a reader's callback is, so that errors found in a SAX handler name a line
// and column the way the JSON reader's own errors do.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace skerrow {

// Hands the text to the JSON reader byte by byte and counts what it took.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char* begin, std::size_t* consumed)
      : at_(at), begin_(begin), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *consumed_ = static_cast<std::size_t>(at_ - begin_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* begin_;
  std::size_t* consumed_;
};

// "at line L, column C" for a byte offset; both count from 1, columns in bytes.
std::string line_and_column(std::string_view text, std::size_t offset);

// A number is only known to end once the reader has seen the byte after it (unless the text
// ended): the last byte of a number read with `consumed` bytes taken.
std::size_t json_number_end(std::string_view text, std::size_t consumed);

// Where the token whose last byte is at `last` begins (a string's opening quote, a number's or a
// literal's first character), so that a message points at the value or key it is about.
std::size_t json_token_start(std::string_view text, std::size_t last);

// The JSON reader's parse error text without its "[json.exception...] " tag and without the
// token it quotes, which may be part of a secret.
std::string json_reader_message(std::string message, const std::string& last_token);

}  // namespace skerrow
