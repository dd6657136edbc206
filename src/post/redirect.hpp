// Which redirects the POST client follows: one rule for both HTTP halves, which follow redirects
// themselves so that every request is built for an origin they chose. The credentials and the
// statistics are for the configured collector: a pinned collector is never left, https never falls
// back to plain http, and a request to another origin (scheme, host, port) carries the statistics
// with their Content-Type only: neither the Basic credentials nor any configured header (where API
// keys live) go along.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace skerrow {

// A redirect loop or chain ends the attempt after this many followed redirects.
inline constexpr int kMaxRedirects = 10;

struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // as the URL parser gave it; compared without regard to letter case
  std::uint16_t port = 0;  // the explicit port, or the scheme's default
};

bool same_origin(const Origin& a, const Origin& b);

// "https://127.0.0.1:8443", with any byte outside printable ASCII shown as '?': the host comes from
// the network and ends up in messages.
std::string describe(const Origin& origin);

// The statuses that ask for the same POST at another URL: 301, 302, 307, 308. A 303 ("look there",
// often a login page) is not followed: it comes back as an answer, which delivers nothing.
bool is_followed_redirect(int status);

// What a half's own URL parser found in a redirect's target, already resolved against the URL of
// the request that was redirected.
struct RedirectTarget {
  bool present = false;           // the answer had a Location at all
  std::string scheme;             // lower case; empty when the target is not a URL
  std::optional<Origin> origin;   // for an http or https URL that the parser accepted
  bool has_userinfo = false;      // "user:password@" in the authority
};

struct RedirectPolicy {
  Origin collector;  // the configured URL's origin
  bool pinned = false;
};

// The rule for one redirect (`followed` redirects of this attempt came before it): the origin to
// send to next and whether it is the collector's (and so gets every header), or the text of the
// refusal, which ends the attempt like a transport error.
struct RedirectHop {
  Origin origin;
  bool to_collector = false;
};
Result<RedirectHop> check_redirect(const RedirectPolicy& policy, int status, int followed,
                                   const RedirectTarget& target);

// `reference` (a Location value) resolved against the absolute http(s) URL `base`: an absolute
// URL stays as it is, "//host/..." takes the base's scheme, "/path", "?query" and relative paths
// stay on the base's origin. The fragment is dropped. Only the origin part of the result matters
// for the rule; the half's parser decides what the result's origin is.
std::string resolve_reference(std::string_view base, std::string_view reference);

// The RFC 3986 scheme at the start of `url` in lower case, or nothing when it has none.
std::optional<std::string> url_scheme(std::string_view url);

}  // namespace skerrow
