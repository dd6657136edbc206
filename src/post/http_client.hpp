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

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // One POST of `body` with the given headers (Content-Type is added by the caller). An error means
  // no response: its text is the error followed by its causes, each after ": " (a pin mismatch
  // among them names both digests; a refused redirect says why). Redirects are followed by the
  // rule of redirect.hpp; the whole request, redirects included, is limited to `timeout_secs`.
  virtual Result<HttpResponse> post(const std::string& body, const HeaderList& headers) = 0;
};

// Three cases: pinned (only the leaf's SHA-256 is checked, before the request is written; under
// Wine, before the body is);
// HTTPS with the operating system's verification; plain HTTP with an empty set of roots so that
// the system store is never touched. Errors: "invalid tls_sha256: {}", "tls configuration error:
// {}", "cannot build the POST HTTP client: {}".
Result<std::unique_ptr<HttpClient>> build_post_client(const PostConfig& config);

// The configuration's pin in normalised form, nothing without one, or "invalid tls_sha256: {}".
Result<std::optional<std::string>> configured_pin(const PostConfig& config);

// ASCII case-insensitive equality, for header names and URL schemes.
bool iequals(std::string_view a, std::string_view b);

// The standard reason phrase of a status ("Not Found" for 404), empty when there is none.
std::string_view reason_phrase(int status);

}  // namespace skerrow
