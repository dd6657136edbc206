// The POST client on Linux: one libcurl easy handle for the client's life (its connection cache
// keeps the collector's connection alive, so many POSTs cost one TLS handshake), and for a pinned
// collector an OpenSSL verify callback that replaces chain verification by the leaf digest check.
// curl does not follow redirects here: the client follows them itself by the rule of redirect.hpp,
// parsing each target with curl's own URL parser, the one that then builds the request.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "post/http_client.hpp"
#include "post/redirect.hpp"
#include "post/trust.hpp"

namespace skerrow {
namespace {

using Clock = std::chrono::steady_clock;

CURLcode init_curl_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// The pin and what the last check found. curl only reports "application verification failure";
// the digests for the error text come from here.
struct PinCheck {
  std::string pin;  // normalised
  std::optional<std::string> mismatch;
};

int verify_leaf(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<PinCheck*>(arg);
  std::string der;
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    const int length = i2d_X509(leaf, nullptr);
    if (length > 0) {
      der.resize(static_cast<std::size_t>(length));
      auto* out = reinterpret_cast<unsigned char*>(der.data());
      i2d_X509(leaf, &out);
    }
  }
  if (der.empty()) {
    check->mismatch = "the server presented no certificate";
  } else {
    check->mismatch = check_leaf_pin(check->pin, der);
  }
  if (check->mismatch) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// Called by curl for every new connection's SSL_CTX: no chain is built, no name or date is looked
// at; only the leaf's digest decides.
CURLcode install_pin(CURL*, void* ssl_ctx, void* arg) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), verify_leaf, arg);
  return CURLE_OK;
}

// curl's messages start with a capital ("Operation timed out ..."); ours continue a sentence.
std::string as_cause(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

struct UrlFreer {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFreer {
  void operator()(char* text) const { curl_free(text); }
};

// What curl's URL parser makes of `url`, with the flags the easy handle itself parses CURLOPT_URL
// with, so that the origin judged here is the one the request then goes to.
RedirectTarget parse_with_curl(const char* url) {
  RedirectTarget target;
  target.present = url != nullptr && *url != '\0';
  if (!target.present) return target;
  target.scheme = url_scheme(url).value_or("");
  std::unique_ptr<CURLU, UrlFreer> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return target;
  }
  const auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, TextFreer> text(raw);
    return std::string(text.get());
  };
  const auto scheme = part(CURLUPART_SCHEME, 0);
  if (!scheme) return target;
  target.scheme = *scheme;
  for (char& c : target.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  target.has_userinfo = part(CURLUPART_USER, 0).has_value() || part(CURLUPART_PASSWORD, 0).has_value();
  const auto host = part(CURLUPART_HOST, 0);
  const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if ((target.scheme == "http" || target.scheme == "https") && host && !host->empty() && port) {
    const unsigned long number = std::strtoul(port->c_str(), nullptr, 10);
    if (number > 0 && number <= 65535) target.origin = Origin{target.scheme, *host, static_cast<std::uint16_t>(number)};
  }
  return target;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() : curl_(curl_easy_init()) {}
  ~CurlHttpClient() override {
    if (curl_) curl_easy_cleanup(curl_);
  }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  // Gives nothing or the error text of the first option that curl refused.
  std::optional<std::string> configure(const PostConfig& config, std::optional<std::string> pin);

  Result<HttpResponse> post(const std::string& body, const HeaderList& headers) override;

 private:
  template <typename T>
  void set(CURLoption option, T value, std::optional<CURLcode>& failure) {
    const CURLcode rc = curl_easy_setopt(curl_, option, value);
    if (rc != CURLE_OK && !failure) failure = rc;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);

  // One request of an attempt to `url`, within what is left of the attempt's time.
  Result<HttpResponse> perform(const char* url, curl_slist* headers, Clock::time_point deadline);

  CURL* curl_;
  std::string url_;
  std::optional<Origin> collector_;  // nothing when curl cannot parse the URL: every request then fails
  std::chrono::milliseconds timeout_{0};
  PinCheck pin_check_;
  bool pinned_ = false;
  HttpResponse response_;
  bool head_complete_ = false;  // the blank line after the response's headers has arrived
  char error_[CURL_ERROR_SIZE] = {};
};

std::optional<std::string> CurlHttpClient::configure(const PostConfig& config, std::optional<std::string> pin) {
  if (!curl_) return fmt::format("cannot build the POST HTTP client: {}", "curl_easy_init failed");

  url_ = config.url;
  collector_ = parse_with_curl(url_.c_str()).origin;
  // A century: far beyond any useful limit, and far from overflowing the deadline's clock.
  constexpr std::uint64_t kLongestTimeoutSecs = 100ULL * 365 * 24 * 3600;
  timeout_ = std::chrono::seconds(std::min(config.timeout_secs, kLongestTimeoutSecs));
  std::optional<CURLcode> failure;
  set(CURLOPT_NOSIGNAL, 1L, failure);
  set(CURLOPT_FOLLOWLOCATION, 0L, failure);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), failure);  // also ALPN http/1.1 only
  set(CURLOPT_ERRORBUFFER, error_, failure);
  set(CURLOPT_WRITEFUNCTION, &CurlHttpClient::on_body, failure);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this), failure);
  set(CURLOPT_HEADERFUNCTION, &CurlHttpClient::on_header, failure);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this), failure);
  set(CURLOPT_POST, 1L, failure);

  const auto scheme_end = config.url.find("://");
  const bool plain_http = !pin && scheme_end != std::string::npos &&
                          iequals(std::string_view(config.url).substr(0, scheme_end), "http");
  if (plain_http) {
    // TLS can never happen on this client, so the system store is never opened; and no roots are
    // configured should it ever be asked for.
    set(CURLOPT_PROTOCOLS_STR, "http", failure);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr), failure);
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr), failure);
  } else {
    set(CURLOPT_PROTOCOLS_STR, "http,https", failure);
  }
  if (failure) return fmt::format("cannot build the POST HTTP client: {}", as_cause(curl_easy_strerror(*failure)));

  if (plain_http) return std::nullopt;
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), failure);
  if (pin) {
    // The callback receives an SSL_CTX only when curl's TLS backend is OpenSSL.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const std::string_view backend = info && info->ssl_version ? info->ssl_version : "none";
    if (backend.substr(0, 7) != "OpenSSL") {
      return fmt::format("tls configuration error: libcurl's TLS library is {}, the pin needs OpenSSL", backend);
    }
    pinned_ = true;
    pin_check_.pin = std::move(*pin);
    // The verdict counts only with peer verification on; the name is not the pin's business; a
    // resumed session would skip the callback, so sessions are not cached. The system store is
    // not needed: no chain is built.
    set(CURLOPT_SSL_VERIFYPEER, 1L, failure);
    set(CURLOPT_SSL_VERIFYHOST, 0L, failure);
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L, failure);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr), failure);
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr), failure);
    set(CURLOPT_SSL_CTX_FUNCTION, &install_pin, failure);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&pin_check_), failure);
  }
  if (failure) return fmt::format("tls configuration error: {}", as_cause(curl_easy_strerror(*failure)));
  return std::nullopt;
}

std::size_t CurlHttpClient::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto& body = static_cast<CurlHttpClient*>(self)->response_.body;
  const std::size_t length = size * count;
  // Beyond the limit the bytes are read and dropped: the connection stays usable.
  if (body.size() < kMaxResponseBody) body.append(data, std::min(length, kMaxResponseBody - body.size()));
  return length;
}

std::size_t CurlHttpClient::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto& response = static_cast<CurlHttpClient*>(self)->response_;
  const std::size_t length = size * count;
  std::string_view line(data, length);
  auto& head_complete = static_cast<CurlHttpClient*>(self)->head_complete_;
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a redirect or a 1xx): only the final one's headers count.
    response.retry_after.reset();
    response.body.clear();
    head_complete = false;
    return length;
  }
  if (line == "\r\n" || line == "\n") head_complete = true;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || response.retry_after || !iequals(line.substr(0, colon), "Retry-After")) {
    return length;
  }
  std::string_view value = line.substr(colon + 1);
  // The space after the colon separates; what follows is the value as the collector wrote it.
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (value.size() >= 1 && value.back() == '\n') value.remove_suffix(1);
  if (value.size() >= 1 && value.back() == '\r') value.remove_suffix(1);
  response.retry_after = std::string(value);
  return length;
}

Result<HttpResponse> CurlHttpClient::post(const std::string& body, const HeaderList& headers) {
  const auto deadline = Clock::now() + timeout_;
  pin_check_.mismatch.reset();

  // Two header lists: all of them for the collector, the Content-Type alone for another origin.
  struct ListFreer {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  using List = std::unique_ptr<curl_slist, ListFreer>;
  const auto build_list = [](const HeaderList& chosen) -> std::optional<List> {
    List list;
    auto append = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(list.get(), line.c_str());
      if (!grown) return false;
      (void)list.release();
      list.reset(grown);
      return true;
    };
    for (const auto& [name, value] : chosen) {
      // "Name:" would remove the header in curl; "Name;" sends it with an empty value.
      if (!append(value.empty() ? name + ";" : name + ": " + value)) return std::nullopt;
    }
    // No 100-continue round trip (up to a second of waiting) for texts over 1 MiB.
    if (!append("Expect:")) return std::nullopt;
    return list;
  };
  auto for_collector = build_list(headers);
  auto for_others = build_list(headers_for_other_origin(headers));
  if (!for_collector || !for_others) return Error{"out of memory building the request headers"};

  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
  std::string url = url_;
  bool to_collector = true;
  Result<HttpResponse> result = Error{""};
  for (int followed = 0;; ++followed) {
    result = perform(url.c_str(), to_collector ? for_collector->get() : for_others->get(), deadline);
    if (!result || !is_followed_redirect(result->status)) break;
    char* location = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &location);
    const RedirectTarget target = parse_with_curl(location);
    // An unparsable configured URL cannot have answered; this only keeps the rule total.
    const RedirectPolicy policy{collector_.value_or(Origin{}), pinned_};
    auto hop = check_redirect(policy, result->status, followed, target);
    if (!hop) {
      result = Error{hop.error()};
      break;
    }
    url = location;
    to_collector = hop->to_collector;
  }
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  return result;
}

Result<HttpResponse> CurlHttpClient::perform(const char* url, curl_slist* headers, Clock::time_point deadline) {
  response_ = HttpResponse{};
  head_complete_ = false;
  error_[0] = '\0';
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return Error{"operation timed out (the redirects used up the time limit)"};
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(left, LONG_MAX)));
  curl_easy_setopt(curl_, CURLOPT_URL, url);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl_);
  // libcurl refuses a header line beyond its limit (100 KB) as "out of memory": say what it was.
  if (rc == CURLE_OUT_OF_MEMORY && !head_complete_) return Error{std::string(kHeadersTooLarge)};
  if (rc != CURLE_OK) {
    std::string text = as_cause(error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(rc)));
    if (pinned_ && pin_check_.mismatch) text += ": " + *pin_check_.mismatch;
    return Error{std::move(text)};
  }
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  response_.status = static_cast<int>(status);
  return std::move(response_);
}

}  // namespace

Result<std::unique_ptr<HttpClient>> build_post_client(const PostConfig& config) {
  auto normalised = configured_pin(config);
  if (!normalised) return Error{normalised.error()};
  const std::optional<std::string> pin = std::move(normalised).value();
  if (const CURLcode rc = init_curl_once(); rc != CURLE_OK) {
    return Error{fmt::format("cannot build the POST HTTP client: {}", as_cause(curl_easy_strerror(rc)))};
  }
  auto client = std::make_unique<CurlHttpClient>();
  if (auto error = client->configure(config, std::move(pin))) return Error{std::move(*error)};
  return std::unique_ptr<HttpClient>(std::move(client));
}

}  // namespace skerrow
