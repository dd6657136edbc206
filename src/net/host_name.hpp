// The syntax of a target as the user writes it: an IPv4 or IPv6 address in text form, or a host
// name of letters, digits and hyphens in dot-separated labels. Nothing is resolved here.
#pragma once

#include <optional>
#include <string_view>

namespace skerrow {

// Nothing when `host` is an address or a well-formed host name; else why not, as a short phrase:
// "too long", "invalid label", "label cannot start/end with hyphen" or "invalid characters".
std::optional<std::string_view> host_syntax_problem(std::string_view host);

}  // namespace skerrow
