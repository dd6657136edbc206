/*
 * Decides whether a redirect may be followed and computes where it points. resolve_reference turns
 * a Location value into a full URL with the help of url_scheme, while check_redirect judges an
 * already parsed target against the policy and yields either the next hop or the refusal text.
 * Nothing here keeps state, so the number of redirects already followed has to be passed in.
 */
#include "post/redirect.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "post/http_client.hpp"

namespace skerrow {

bool same_origin(const Origin& a, const Origin& b) {
  return a.port == b.port && iequals(a.scheme, b.scheme) && iequals(a.host, b.host);
}

std::string describe(const Origin& origin) {
  std::string host = origin.host;
  for (char& c : host) {
    // Both bounds are needed: a byte above 0x7f is caught by the first where char is signed and by
    // the second where it is not.
    if (c < 0x21 || c > 0x7e) c = '?';
  }
  // An IPv6 literal is written in brackets in a URL; parsers differ in whether they keep them.
  const bool bare_ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return fmt::format("{}://{}{}{}:{}", origin.scheme, bare_ipv6 ? "[" : "", host, bare_ipv6 ? "]" : "", origin.port);
}

// 303 is left out because it asks for a GET of another resource, which would not carry the posted
// body.
bool is_followed_redirect(int status) { return status == 301 || status == 302 || status == 307 || status == 308; }

// The order matters: target.origin is dereferenced only after the check that it is set, and
// refusals from there on can name the destination.
Result<RedirectHop> check_redirect(const RedirectPolicy& policy, int status, int followed,
                                   const RedirectTarget& target) {
  const std::string what = fmt::format("redirect (HTTP {} {})", status, reason_phrase(status));
  if (!target.present) return Error{what + " without a Location refused"};
  if (target.scheme.empty()) return Error{what + " to something that is not a URL refused"};
  if (target.scheme != "http" && target.scheme != "https") {
    return Error{fmt::format("{} to a URL of scheme {} refused: only http and https are followed", what, target.scheme)};
  }
  if (!target.origin) return Error{what + " to an invalid URL refused"};
  const Origin& next = *target.origin;
  const std::string to = fmt::format("{} to {}", what, describe(next));
  if (policy.pinned) return Error{to + " refused: the collector's certificate is pinned"};
  if (followed >= kMaxRedirects) {
    return Error{fmt::format("{} refused: {} redirects followed already", to, kMaxRedirects)};
  }
  if (target.has_userinfo) return Error{to + " refused: the Location carries user credentials"};
  if (next.scheme != policy.collector.scheme) {
    // A plain-http collector's client has no TLS set up at all; an https collector's statistics
    // never travel in clear text.
    return Error{to + (policy.collector.scheme == "https" ? " refused: https never falls back to plain http"
                                                          : " refused: the collector's URL is plain http")};
  }
  // The comparison is with the collector, not the previous hop, so a chain that comes back to the
  // collector's origin yields true again.
  return RedirectHop{next, same_origin(next, policy.collector)};
}

std::optional<std::string> url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
  if (!valid) return std::nullopt;
  std::string lower(scheme);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string resolve_reference(std::string_view base, std::string_view reference) {
  reference = reference.substr(0, reference.find('#'));
  if (url_scheme(reference)) return std::string(reference);
  base = base.substr(0, base.find('#'));
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(reference);
  if (reference.substr(0, 2) == "//") return std::string(base.substr(0, scheme_end + 1)) + std::string(reference);
  // Without a path or query the search returns npos; min turns that into the base's length,
  // leaving an empty path.
  const auto path_start = std::min(base.find_first_of("/?", scheme_end + 3), base.size());
  const std::string_view origin = base.substr(0, path_start);
  if (reference.empty()) return std::string(base);
  if (reference.front() == '/') return std::string(origin) + std::string(reference);
  const std::string_view path_and_query = base.substr(path_start);
  // The query is cut first so that a slash inside it is not taken for the last path separator.
  const std::string_view path = path_and_query.substr(0, path_and_query.find('?'));
  if (reference.front() == '?') return std::string(origin) + std::string(path.empty() ? "/" : path) + std::string(reference);
  // A relative path replaces the last segment of the base's path.
  const auto last_slash = path.rfind('/');
  const std::string_view directory = last_slash == std::string_view::npos ? "/" : path.substr(0, last_slash + 1);
  return std::string(origin) + std::string(directory) + std::string(reference);
}

}  // namespace skerrow
