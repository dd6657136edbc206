// The Retry-After parser on any header value: a number of seconds is accepted exactly when the
// value is an optional "+" and digits; the result is that number clamped to 1..3600, however many
// digits it has. Anything else (dates, spaces, signs) is ignored.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "post/post_actor.hpp"

#include "fuzz_check.hpp"

using namespace skerrow;

namespace {
std::optional<std::uint64_t> model(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  unsigned __int128 n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 3600) n = 3601;  // beyond the clamp already: more digits cannot bring it back
  }
  const auto secs = static_cast<std::uint64_t>(n);
  return secs < 1 ? 1 : secs > 3600 ? 3600 : secs;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  check(parse_retry_after(value) == model(value));
  return 0;
}
