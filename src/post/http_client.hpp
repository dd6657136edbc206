// The POST HTTP client: one blocking request at a time, behind one small interface with two
// implementations (libcurl + OpenSSL on Linux, WinHTTP on Windows). Requests run off the event
// loops; the POST actor awaits them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "post/post_config.hpp"
#include "runtime/result.hpp"

namespace skerrow {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  // The first Retry-After header's value, exactly as received.
  std::optional<std::string> retry_after;
  // At most the first kMaxResponseBody bytes: enough for a 4xx message, never a memory hazard.
  std::string body;
};

inline constexpr std::size_t kMaxResponseBody = 64 * 1024;

// The error of an answer whose headers are beyond what the HTTP client accepts (a huge Location,
// say), in both halves.
inline constexpr std::string_view kHeadersTooLarge = "response headers too large";

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // One POST of `body` with the given headers (Content-Type is added by the caller). An error means
  // no response: its text is the error followed by its causes, each after ": " (a pin mismatch
  // among them names both digests; a refused redirect says why). Redirects are followed by the
  // rule of redirect.hpp, with headers_for_other_origin() for another origin; the whole request,
  // redirects included, is limited to `timeout_secs`.
  virtual Result<HttpResponse> post(const std::string& body, const HeaderList& headers) = 0;
};

// Three cases: pinned (only the leaf's SHA-256 is checked, before the request is written; on
// Windows a request with credentials or configured headers only goes out on a connection that a
// HEAD without them has checked);
// HTTPS with the operating system's verification; plain HTTP with an empty set of roots so that
// the system store is never touched. Errors: "invalid tls_sha256: {}", "tls configuration error:
// {}", "cannot build the POST HTTP client: {}".
Result<std::unique_ptr<HttpClient>> build_post_client(const PostConfig& config);

// The configuration's pin in normalised form, nothing without one, or "invalid tls_sha256: {}".
Result<std::optional<std::string>> configured_pin(const PostConfig& config);

// What a request to an origin other than the configured collector's carries: the Content-Type
// alone. The Basic credentials and every configured header are for the collector only.
HeaderList headers_for_other_origin(const HeaderList& headers);

// ASCII case-insensitive equality, for header names and URL schemes.
bool iequals(std::string_view a, std::string_view b);

// The standard reason phrase of a status ("Not Found" for 404), empty when there is none.
std::string_view reason_phrase(int status);

}  // namespace skerrow
