#include "net/host_name.hpp"

#include <cstddef>

namespace skerrow {
namespace {

constexpr std::size_t kMaxHostnameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Dotted quad: four decimal octets of at most 255, without leading zeros.
bool is_ipv4(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text[0] != '.') return false;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned value = 0;
    while (n < text.size() && n < 4 && is_digit(text[n])) value = value * 10 + static_cast<unsigned>(text[n++] - '0');
    if (n == 0 || n > 3 || value > 255 || (n > 1 && text[0] == '0')) return false;
    text.remove_prefix(n);
  }
  return text.empty();
}

// Colon-separated groups of one to four hex digits; the last may be a dotted quad (two groups).
// Gives the number of 16-bit groups, or -1 when the text is not such a list. Empty text is 0 groups.
int ipv6_groups(std::string_view text, bool may_end_in_ipv4) {
  if (text.empty()) return 0;
  int groups = 0;
  for (;;) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && may_end_in_ipv4 && group.find('.') != std::string_view::npos) {
      return is_ipv4(group) ? groups + 2 : -1;
    }
    if (group.empty() || group.size() > 4) return -1;
    for (const char c : group) {
      if (!is_hex_digit(c)) return -1;
    }
    ++groups;
    if (colon == std::string_view::npos) return groups;
    text.remove_prefix(colon + 1);
  }
}

// Text form of an IPv6 address, with at most one "::"; no brackets, port or zone.
bool is_ipv6(std::string_view text) {
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) return ipv6_groups(text, true) == 8;
  const std::string_view head = text.substr(0, gap);
  const std::string_view tail = text.substr(gap + 2);
  if (tail.find("::") != std::string_view::npos) return false;
  const int before = ipv6_groups(head, false);
  const int after = ipv6_groups(tail, true);
  return before >= 0 && after >= 0 && before + after <= 7;
}

}  // namespace

std::optional<std::string_view> host_syntax_problem(std::string_view host) {
  if (is_ipv4(host) || is_ipv6(host)) return std::nullopt;
  if (host.size() > kMaxHostnameLength) return "too long";
  std::string_view rest = host;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelLength) return "invalid label";
    if (label.front() == '-' || label.back() == '-') return "label cannot start/end with hyphen";
    for (const char c : label) {
      if (!is_ascii_alnum(c) && c != '-') return "invalid characters";
    }
    if (dot == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace skerrow
