// The HTTP side of the metrics endpoint: a listening socket bound at start-up, served on a thread
// and event loop of its own, so that no scrape or page poll ever takes time from the loops that
// send and receive Glimmets. It answers GET /metrics with the text a renderer gives, and further
// pages through a router. One request per connection, at most kMaxConnections at once, each
// bounded in size and time; every other request gets 404 or 400 and the run goes on. Connections
// cannot shut scrapers out: a connection has kRequestHeadDeadline to send its request head, and
// when every slot is taken the oldest one that has not sent its head yet (else the oldest that only
// waits for the peer to close, else the oldest whose answer the peer has stopped taking) is closed
// to admit the new one.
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
// An answer whose peer has taken no byte for this long has stalled: its slot may go to a new
// connection.
inline constexpr std::chrono::milliseconds kWriteStall{100};
// The kernel's send buffer of each connection: what a peer does not take waits in the program,
// where the stall shows, instead of in a buffer that the kernel grows to megabytes per connection.
inline constexpr int kConnectionSendBuffer = 128 * 1024;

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
// Its status line and header fields alone, for a metrics text of that size (the other verdicts
// have bodies of their own).
std::string http_response_head(RequestVerdict verdict, std::size_t metrics_body_size);

// A response as it is written: the status line and header fields, then a body that several
// answers may share (the page's document, say).
struct HttpAnswer {
  std::string head;
  std::shared_ptr<const std::string> body;
};

// A bound and listening TCP socket with the thread and event loop that serve it (the thread runs
// from the bind until the listener goes, named "metrics").
struct MetricsListener;
// Error text: the operating system's message (the caller prefixes "cannot listen on ...").
Result<std::shared_ptr<MetricsListener>> listen_metrics(const ListenAddress& address);
// The port actually bound.
std::uint16_t listener_port(const MetricsListener& listener);

// Called on the endpoint's thread, once per GET /metrics.
using MetricsRenderer = std::function<std::string()>;
// The same for a text written as it is made: its size (for the head), then its pieces in order;
// `next` appends the next piece and says whether more follow.
struct MetricsBody {
  std::size_t size = 0;
  std::function<bool(std::string& piece)> next;
};
using MetricsBodyRenderer = std::function<MetricsBody()>;
// Further pages beside /metrics: given a GET's target (path and query), the answer, or nothing for
// a 404. Also called on the endpoint's thread.
using PageRouter = std::function<std::optional<HttpAnswer>(std::string_view target)>;
// The target of a request head that classify_request() found well formed.
std::string_view request_target(std::string_view head);
class MetricsServer {
 public:
  struct State;
  MetricsServer(std::shared_ptr<MetricsListener> listener, std::shared_ptr<State> state)
      : listener_(std::move(listener)), state_(std::move(state)) {}
  // Stops accepting and ends the open connections. Safe from any thread other than the
  // endpoint's own.
  void stop() const;

 private:
  // Kept while this handle lives, so that stop() always finds the endpoint's loop.
  std::shared_ptr<MetricsListener> listener_;
  std::shared_ptr<State> state_;
};
MetricsServer serve_metrics(std::shared_ptr<MetricsListener> listener, MetricsRenderer render,
                            PageRouter pages = nullptr);
MetricsServer serve_metrics(std::shared_ptr<MetricsListener> listener, MetricsBodyRenderer render,
                            PageRouter pages = nullptr);

}  // namespace skerrow
