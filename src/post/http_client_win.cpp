// The POST HTTP client on Windows: WinHTTP, synchronous, one session and one connection handle to the
// collector for the client's life so that WinHTTP's pool keeps the connection alive across requests
// (one TLS handshake for many POSTs).
//
// WinHTTP has no hook to replace certificate verification. With a pin, the OS checks are switched off
// and the leaf is checked by us in the sending-request callback, which stops the request before it is
// written on a mismatch; the body is written separately, and only after a match. Wine writes the
// request head even after that stop, so a request that carries secrets (the Basic credentials or a
// configured header) only ever goes out on a connection whose certificate has matched already: a
// HEAD without them checks the connection first, and the request that follows must reuse it.
#include "post/http_client.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <fmt/format.h>

#include "build_info.hpp"
#include "post/redirect.hpp"
#include "post/trust.hpp"

namespace skerrow {

namespace {

// Winsock's time-out, which WinHTTP passes through from some connect and receive paths.
constexpr DWORD kWsaTimedOut = 10060;
// A century: far beyond any useful limit, and far from overflowing the deadline's clock.
constexpr std::uint64_t kLongestTimeoutSecs = 100ULL * 365 * 24 * 3600;

using Clock = std::chrono::steady_clock;

// FormatMessage has no text for WinHTTP's own codes (12xxx), so the common ones get a short text here.
const char* winhttp_error_name(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_OUT_OF_HANDLES: return "out of handles";
    case ERROR_WINHTTP_TIMEOUT: return "operation timed out";
    case kWsaTimedOut: return "operation timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR: return "internal error";
    case ERROR_WINHTTP_INVALID_URL: return "invalid URL";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "URL scheme is not http or https";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "server name not resolved";
    case ERROR_WINHTTP_INVALID_OPTION: return "invalid option";
    case ERROR_WINHTTP_OPTION_NOT_SETTABLE: return "option not settable";
    case ERROR_WINHTTP_SHUTDOWN: return "WinHTTP shut down";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "operation cancelled";
    case ERROR_WINHTTP_INCORRECT_HANDLE_TYPE: return "incorrect handle type";
    case ERROR_WINHTTP_INCORRECT_HANDLE_STATE: return "incorrect handle state";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "connection aborted";
    case ERROR_WINHTTP_RESEND_REQUEST: return "request must be sent again";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return "server requires a client certificate";
    case ERROR_WINHTTP_HEADER_NOT_FOUND: return "header not found";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid server response";
    case ERROR_WINHTTP_INVALID_HEADER: return "invalid header";
    case ERROR_WINHTTP_INVALID_QUERY_REQUEST: return "invalid query request";
    case ERROR_WINHTTP_HEADER_ALREADY_EXISTS: return "header already exists";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "redirect failed (too many redirects or a refused one)";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS error in the secure channel";
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS certificate rejected";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "TLS certificate expired or not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "TLS certificate does not match the host name";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "TLS certificate issuer not trusted";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "TLS certificate revocation check failed";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "TLS certificate revoked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "TLS certificate invalid";
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return "TLS certificate not valid for server use";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "response headers too large";
    case ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW: return "chunked encoding header too large";
    case ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW: return "response too large to drain";
    default: return nullptr;
  }
}

std::string narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::wstring> widen(std::string_view text) {
  if (text.empty()) return std::wstring{};
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// "<text> (os error N)", with the system's text for codes outside WinHTTP's own range.
std::string error_text(DWORD code) {
  if (const char* name = winhttp_error_name(code)) return fmt::format("{} (os error {})", name, code);
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                 reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = (n > 0 && buffer) ? narrow(buffer, n) : std::string{};
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST ? "WinHTTP error" : "Unknown error";
  return fmt::format("{} (os error {})", text, code);
}

// The failed step, then the cause: "error sending request: cannot connect to the server (os error 12029)".
Error failure(std::string_view step, DWORD code) { return Error{fmt::format("{}: {}", step, error_text(code))}; }

struct HandleCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using WinHttpHandle = std::unique_ptr<void, HandleCloser>;

struct CertFreer {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};

// What a request needs of its URL.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  bool secure = false;
  bool has_userinfo = false;
  std::wstring path_and_query;
};

Result<Target> crack_url(const std::wstring& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // Lengths of -1 ask for pointers into the input rather than copies.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUserNameLength = static_cast<DWORD>(-1);
  parts.dwPasswordLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (url.size() > MAXDWORD || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    const DWORD err = GetLastError();
    return failure("invalid URL", err);
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return failure("invalid URL", ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  }
  if (parts.dwHostNameLength == 0) return Error{"invalid URL: no host"};
  Target t;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.has_userinfo = parts.dwUserNameLength > 0 || parts.dwPasswordLength > 0;
  if (parts.dwUrlPathLength > 0) t.path_and_query.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.dwExtraInfoLength > 0) t.path_and_query.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // The fragment belongs to the client side of a URL and is never sent.
  if (auto hash = t.path_and_query.find(L'#'); hash != std::wstring::npos) t.path_and_query.resize(hash);
  if (t.path_and_query.empty() || t.path_and_query.front() != L'/') t.path_and_query.insert(0, 1, L'/');
  return t;
}

Result<Target> crack_url(const std::string& url) {
  auto wide = widen(url);
  if (!wide) return Error{"invalid URL: not valid UTF-8"};
  return crack_url(*wide);
}

Origin origin_of(const Target& t) { return Origin{t.secure ? "https" : "http", narrow(t.host.data(), t.host.size()), t.port}; }

// The first value of a response header, as received.
std::optional<std::string> query_header(HINTERNET request, DWORD which) {
  DWORD index = 0;
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, &index);
  const DWORD err = GetLastError();
  // Not found is the usual answer; any other failure also leaves the header unknown.
  if (err != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  index = 0;
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, &index)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return narrow(value.data(), value.size());
}

// A redirect's Location, resolved against the URL that was redirected and cracked by WinHTTP's own
// parser, whose host and port the next request is then built from.
struct Location {
  RedirectTarget target;  // what the rule judges
  std::string url;        // resolved
  std::optional<Target> cracked;
};

Location read_location(HINTERNET request, const std::string& base) {
  Location location;
  const std::optional<std::string> value = query_header(request, WINHTTP_QUERY_LOCATION);
  location.target.present = value.has_value() && !value->empty();
  if (!location.target.present) return location;
  location.url = resolve_reference(base, *value);
  location.target.scheme = url_scheme(location.url).value_or("");
  auto parsed = crack_url(location.url);
  if (!parsed) return location;
  location.target.origin = origin_of(parsed.value());
  location.target.has_userinfo = parsed->has_userinfo;
  location.cracked = std::move(parsed).value();
  return location;
}

// The pin, checked in the request's sending-request callback: after the TLS handshake, before
// WinHTTP writes the request. On a mismatch the callback closes the request handle, which stops the
// request before anything is sent (WinHTTP's documented way to reject a server certificate; Wine
// sends the head anyway). The body is only ever written after a match.
//
// A request that carries secrets must not open a connection of its own: when it does (the checked
// one was closed in between), its secrets are removed as the connection is made (Wine builds the
// head after connecting) and the callback stops it like a mismatch.
struct RequestGuard {
  const std::string* pin = nullptr;         // normalised
  const HeaderList* secrets = nullptr;      // set: the request may only reuse a checked connection
  std::optional<std::string> mismatch;
  bool matched = false;
  bool new_connection = false;
  bool closed = false;  // the callback closed the request handle: it must not be used or closed again
};

void remove_headers(HINTERNET request, const HeaderList& headers) {
  for (const auto& header : headers) {
    // "Name:" with the replace flag removes the header.
    if (auto line = widen(header.first + ":")) {
      WinHttpAddRequestHeaders(request, line->c_str(), static_cast<DWORD>(line->size()), WINHTTP_ADDREQ_FLAG_REPLACE);
    }
  }
}

void CALLBACK on_request_status(HINTERNET request, DWORD_PTR context, DWORD status, void*, DWORD) {
  if (context == 0) return;
  auto& guard = *reinterpret_cast<RequestGuard*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER) {
    guard.new_connection = true;
    if (guard.secrets) remove_headers(request, *guard.secrets);
    return;
  }
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || guard.closed || guard.mismatch) return;
  PCCERT_CONTEXT raw = nullptr;
  DWORD size = sizeof(raw);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || raw == nullptr) {
    const DWORD err = GetLastError();
    guard.mismatch = fmt::format("cannot read the server certificate: {}", error_text(err));
  } else {
    std::unique_ptr<const CERT_CONTEXT, CertFreer> cert(raw);
    guard.mismatch = check_leaf_pin(*guard.pin, std::string_view(reinterpret_cast<const char*>(cert->pbCertEncoded),
                                                                  cert->cbCertEncoded));
  }
  // Every connection the request goes out on is checked; the verdict holds for the last one.
  guard.matched = !guard.mismatch;
  if (guard.mismatch || (guard.secrets && guard.new_connection)) {
    guard.closed = WinHttpCloseHandle(request) != FALSE;
  }
}

// Whether the answer leaves the connection open for the next request.
bool keeps_connection(HINTERNET request) {
  const std::optional<std::string> connection = query_header(request, WINHTTP_QUERY_CONNECTION);
  if (connection && iequals(*connection, "close")) return false;
  const std::optional<std::string> version = query_header(request, WINHTTP_QUERY_VERSION);
  return !(version && *version == "HTTP/1.0" && !(connection && iequals(*connection, "keep-alive")));
}

// The headers that are secrets: all but the Content-Type.
HeaderList secrets_of(const HeaderList& headers) {
  HeaderList secrets;
  for (const auto& header : headers) {
    if (!iequals(header.first, "Content-Type")) secrets.push_back(header);
  }
  return secrets;
}

// Milliseconds left before the deadline, as WinHTTP's int time-outs take them; 0 means none left.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

bool set_dword_option(HINTERNET h, DWORD option, DWORD value) {
  return WinHttpSetOption(h, option, &value, sizeof(value)) != FALSE;
}

// Every phase gets what is left of the request's time, so that the request as a whole is bounded.
// The receive-response option is set as well because Wine ignores the time-outs while it waits for
// the response headers.
bool set_time_limits(HINTERNET request, int ms) {
  if (!WinHttpSetTimeouts(request, ms, ms, ms, ms)) return false;
  return set_dword_option(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(ms));
}

// Up to kMaxResponseBody bytes; the rest is left unread (the connection is then not reused). A read
// that fails or runs out of time leaves the body unreadable, which the caller sees as empty.
std::string read_body(HINTERNET request, Clock::time_point deadline) {
  std::string body;
  for (;;) {
    const int ms = remaining_ms(deadline);
    if (ms == 0 || !WinHttpSetTimeouts(request, ms, ms, ms, ms)) return {};
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) return {};
    if (available == 0) {
      // A read at the end is what hands the connection back to WinHTTP's pool (under Wine, asking
      // what is available is not enough), so that the next request finds it.
      char end = 0;
      DWORD none = 0;
      WinHttpReadData(request, &end, 0, &none);
      return body;
    }
    const std::size_t room = kMaxResponseBody - body.size();
    const std::size_t want = std::min<std::size_t>(available, room);
    const std::size_t old = body.size();
    body.resize(old + want);
    DWORD got = 0;
    if (!WinHttpReadData(request, body.data() + old, static_cast<DWORD>(want), &got)) return {};
    body.resize(old + got);
    if (got == 0) return body;
    if (body.size() >= kMaxResponseBody) return body;
  }
}

// One request that has its response head: the handles it used and the status.
struct Exchange {
  WinHttpHandle connection;  // only for an origin other than the collector's; closed after the request
  WinHttpHandle request;
  int status = 0;
};

class WinHttpClient final : public HttpClient {
 public:
  WinHttpClient(WinHttpHandle session, WinHttpHandle connection, std::string url, Result<Target> collector,
                std::optional<std::string> pin, std::uint64_t timeout_secs)
      : session_(std::move(session)),
        connection_(std::move(connection)),
        url_(std::move(url)),
        collector_(std::move(collector)),
        pin_(std::move(pin)),
        timeout_(std::chrono::seconds(std::min(timeout_secs, kLongestTimeoutSecs))) {}

  // WinHTTP follows no redirect here: each one is judged by the rule of redirect.hpp and sent as a
  // new request built for its own origin, on the collector's connection handle only when it goes
  // back to the collector.
  Result<HttpResponse> post(const std::string& body, const HeaderList& headers) override {
    // A URL WinHTTP cannot use fails every request, like any other request failure.
    if (!collector_) return Error{collector_.error()};
    if (body.size() > MAXDWORD) return Error{"request body too large"};
    const auto deadline = Clock::now() + timeout_;
    const RedirectPolicy policy{origin_of(collector_.value()), pin_.has_value()};

    Target target = collector_.value();
    std::string url = url_;
    const HeaderList for_others = headers_for_other_origin(headers);
    bool to_collector = true;
    for (int followed = 0;; ++followed) {
      auto exchange = send(target, body, to_collector ? headers : for_others, deadline);
      if (!exchange) return Error{exchange.error()};
      HINTERNET h = exchange->request.get();
      const int status = exchange->status;
      if (!is_followed_redirect(status)) {
        HttpResponse response;
        response.status = status;
        response.retry_after = query_header(h, WINHTTP_QUERY_RETRY_AFTER);
        response.body = read_body(h, deadline);
        return response;
      }
      Location location = read_location(h, url);
      auto hop = check_redirect(policy, status, followed, location.target);
      if (!hop) return Error{hop.error()};
      target = std::move(*location.cracked);
      url = std::move(location.url);
      to_collector = hop->to_collector;
    }
  }

 private:
  // One request to `target`, up to its response head. To a pinned collector, a request with secrets
  // follows a check of the connection it then has to reuse.
  Result<Exchange> send(const Target& target, const std::string& body, const HeaderList& headers,
                        Clock::time_point deadline) {
    const HeaderList secrets = secrets_of(headers);
    if (!(target.secure && pin_) || secrets.empty()) return send_once(target, L"POST", body, headers, nullptr, deadline);
    // Twice at most: the checked connection can close (an idle time-out) just before it is used.
    for (int round = 0; round < 2; ++round) {
      auto check = send_once(target, L"HEAD", {}, {}, nullptr, deadline);
      if (!check) return Error{check.error()};
      if (!keeps_connection(check->request.get())) {
        return Error{"the collector closed the connection after the certificate check: the credentials and "
                     "configured headers are only sent on a connection whose certificate has matched, which needs "
                     "a collector that keeps its connections open"};
      }
      // Read to its end (a HEAD answer has none), so that WinHTTP keeps the connection for the POST.
      (void)read_body(check->request.get(), deadline);
      check->request.reset();
      bool new_connection = false;
      auto exchange = send_once(target, L"POST", body, headers, &secrets, deadline, &new_connection);
      if (!new_connection) return exchange;
    }
    return Error{"the collector closed the connection whose certificate was checked before the request could "
                 "follow on it: credentials withheld"};
  }

  // One request as it is: `secrets` set means it may only reuse a connection (else it is stopped and
  // `new_connection` says so).
  Result<Exchange> send_once(const Target& target, const wchar_t* verb, const std::string& body,
                             const HeaderList& headers, const HeaderList* secrets, Clock::time_point deadline,
                             bool* new_connection = nullptr) {
    Exchange exchange;
    HINTERNET connection = connection_.get();
    if (!same_origin(origin_of(target), origin_of(collector_.value()))) {
      exchange.connection.reset(WinHttpConnect(session_.get(), target.host.c_str(), target.port, 0));
      if (!exchange.connection) {
        const DWORD err = GetLastError();
        return failure("cannot connect", err);
      }
      connection = exchange.connection.get();
    }
    static const wchar_t* const kAcceptTypes[] = {L"*/*", nullptr};
    exchange.request.reset(WinHttpOpenRequest(connection, verb, target.path_and_query.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, const_cast<const wchar_t**>(kAcceptTypes),
                                              target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!exchange.request) {
      const DWORD err = GetLastError();
      return failure("cannot open the request", err);
    }
    HINTERNET h = exchange.request.get();
    if (!set_time_limits(h, std::max(remaining_ms(deadline), 1)) ||
        !set_dword_option(h, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER)) {
      const DWORD err = GetLastError();
      return failure("cannot set up the request", err);
    }
    // The collector gets no cookies back; a WinHTTP without the switch just keeps them.
    set_dword_option(h, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_COOKIES);
    const bool pinned = target.secure && pin_.has_value();
    RequestGuard guard;
    guard.pin = pin_ ? &*pin_ : nullptr;
    guard.secrets = secrets;
    if (pinned) {
      // The pin replaces the OS's checks.
      const DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                           SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
      if (!set_dword_option(h, WINHTTP_OPTION_SECURITY_FLAGS, ignore)) {
        const DWORD err = GetLastError();
        return failure("tls configuration error", err);
      }
      if (WinHttpSetStatusCallback(h, on_request_status,
                                   WINHTTP_CALLBACK_STATUS_SENDING_REQUEST | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        const DWORD err = GetLastError();
        return failure("cannot set up the request", err);
      }
    }

    for (const auto& [name, value] : headers) {
      auto line = widen(fmt::format("{}: {}\r\n", name, value));
      // The header's name only: its value may be a secret.
      if (!line) return Error{fmt::format("invalid request header {}: not valid UTF-8", name)};
      if (!WinHttpAddRequestHeaders(h, line->c_str(), static_cast<DWORD>(line->size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        const DWORD err = GetLastError();
        return Error{fmt::format("invalid request header {}: {}", name, error_text(err))};
      }
    }

    const DWORD total = static_cast<DWORD>(body.size());
    if (pinned) {
      // Headers only: the body waits for the callback's verdict on the leaf certificate.
      const BOOL sent = WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, total,
                                           reinterpret_cast<DWORD_PTR>(&guard));
      const DWORD err = GetLastError();
      if (guard.closed) (void)exchange.request.release();
      if (guard.mismatch) return Error{std::move(*guard.mismatch)};
      if (new_connection) *new_connection = secrets && guard.new_connection;
      if (secrets && guard.new_connection) return Error{"a new connection to the collector: credentials withheld"};
      if (!sent) return failure("error sending request", err);
      if (!guard.matched) return Error{"the server certificate was not checked before sending: body withheld"};
      std::size_t written = 0;
      while (written < body.size()) {
        DWORD n = 0;
        if (!WinHttpWriteData(h, body.data() + written, static_cast<DWORD>(body.size() - written), &n)) {
          const DWORD write_err = GetLastError();
          return failure("error sending request body", write_err);
        }
        if (n == 0) return failure("error sending request body", ERROR_WINHTTP_CONNECTION_ERROR);
        written += n;
      }
    } else if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, const_cast<char*>(body.data()), total, total,
                                   0)) {
      const DWORD err = GetLastError();
      return failure("error sending request", err);
    }

    const int ms = remaining_ms(deadline);
    if (ms == 0) return failure("error receiving response", ERROR_WINHTTP_TIMEOUT);
    set_time_limits(h, ms);
    if (!WinHttpReceiveResponse(h, nullptr)) {
      const DWORD err = GetLastError();
      return failure("error receiving response", err);
    }
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      const DWORD err = GetLastError();
      return failure("error reading response status", err);
    }
    exchange.status = static_cast<int>(status);
    return exchange;
  }

  WinHttpHandle session_;
  WinHttpHandle connection_;  // the collector's; declared after the session, so closed before it
  std::string url_;
  Result<Target> collector_;
  std::optional<std::string> pin_;  // normalised
  std::chrono::seconds timeout_;
};

// TLS 1.2 and 1.3; a Windows that does not know 1.3 refuses the flag, and then gets 1.2 alone.
bool set_tls_versions(HINTERNET session) {
  if (set_dword_option(session, WINHTTP_OPTION_SECURE_PROTOCOLS,
                       WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3)) {
    return true;
  }
  return set_dword_option(session, WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2);
}

}  // namespace

Result<std::unique_ptr<HttpClient>> build_post_client(const PostConfig& config) {
  auto normalised = configured_pin(config);
  if (!normalised) return Error{normalised.error()};
  const std::optional<std::string> pin = std::move(normalised).value();

  const auto agent = widen(fmt::format("skerrow/{}", build_info::kVersionNumber)).value_or(L"skerrow");
  // The system's proxy settings as the user sees them; a Windows older than 8.1 lacks that mode and
  // gets WinHTTP's own proxy configuration.
  WinHttpHandle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (!session) {
    const DWORD err = GetLastError();
    return Error{fmt::format("cannot build the POST HTTP client: {}", error_text(err))};
  }

  // An unusable URL is not an error here: every request reports it, as for any other unreachable
  // collector.
  Result<Target> target = crack_url(config.url);
  WinHttpHandle connection;
  if (target) {
    if (target->secure && !set_tls_versions(session.get())) {
      const DWORD err = GetLastError();
      return Error{fmt::format("tls configuration error: {}", error_text(err))};
    }
    // One connection to the collector, so that the connection a check has passed is the one the
    // request after it finds (a WinHTTP that refuses the option still reuses an idle connection).
    if (pin) set_dword_option(session.get(), WINHTTP_OPTION_MAX_CONNS_PER_SERVER, 1);
    connection.reset(WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
    if (!connection) {
      const DWORD err = GetLastError();
      target = failure("invalid URL", err);
    }
  }
  return std::unique_ptr<HttpClient>(
      new WinHttpClient(std::move(session), std::move(connection), config.url, std::move(target), std::move(pin),
                        config.timeout_secs));
}

}  // namespace skerrow
