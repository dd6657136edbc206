// The HTTP side of the metrics endpoint: a listening socket bound at start-up, and a small task on
// the runtime that answers GET /metrics with the text a renderer gives. One request per
// connection, at most kMaxConnections at once, each bounded in size and time; every other request
// gets 404 or 400 and the run goes on. Idle connections cannot shut scrapers out: a connection has
// kRequestHeadDeadline to send its request head, and when every slot is taken the oldest one that
// has not sent its head yet (else the oldest that only waits for the peer to close) is closed to
// admit the new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace skerrow {

inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxRequestHead = 8 * 1024;
inline constexpr std::chrono::seconds kRequestHeadDeadline{2};  // from the accept
inline constexpr std::chrono::seconds kConnectionDeadline{5};   // from the accept, the whole exchange

// "ADDR:PORT" with an IPv4 literal or a bracketed IPv6 literal, port 1 to 65535.
struct ListenAddress {
  std::string ip;  // without brackets
  std::uint16_t port = 0;
};
std::optional<ListenAddress> parse_listen_address(std::string_view text);

// What a request head (request line and header fields) asks for. Empty lines before the request
// line are ignored.
enum class RequestVerdict { metrics, not_found, bad_request };
RequestVerdict classify_request(std::string_view head);
// The complete response: status line, Content-Type, Content-Length, Connection: close, body.
std::string http_response(RequestVerdict verdict, std::string_view metrics_body);

// A bound and listening TCP socket on one of the runtime's loops.
struct MetricsListener;
// Error text: the operating system's message (the caller prefixes "cannot listen on ...").
Result<std::shared_ptr<MetricsListener>> listen_metrics(const ListenAddress& address);
// The port actually bound.
std::uint16_t listener_port(const MetricsListener& listener);

// Runs on the listener's loop; the renderer is called there, once per GET /metrics.
using MetricsRenderer = std::function<std::string()>;
// Further pages beside /metrics: given a GET's target (path and query), the complete response, or
// nothing for a 404. Also called on the listener's loop.
using PageRouter = std::function<std::optional<std::string>(std::string_view target)>;
// The target of a request head that classify_request() found well formed.
std::string_view request_target(std::string_view head);
class MetricsServer {
 public:
  struct State;
  explicit MetricsServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Stops accepting and ends the open connections. Safe from any thread.
  void stop() const;

 private:
  std::shared_ptr<State> state_;
};
MetricsServer serve_metrics(std::shared_ptr<MetricsListener> listener, MetricsRenderer render,
                            PageRouter pages = nullptr);

}  // namespace skerrow
