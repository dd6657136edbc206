#include "metrics/http_endpoint.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "logging/logging.hpp"
#include "metrics/endpoint_thread.hpp"
#include "metrics/exposition.hpp"
#include "metrics/listen_socket.hpp"
#include "runtime/thread_name.hpp"

namespace skerrow {

using asio::ip::tcp;
using namespace std::chrono_literals;

// The loop is stopped and its thread joined before the acceptor and the loop go; the tasks left
// on it are destroyed with it. Never destroyed on its own thread: the tasks hold no reference to
// it, only the handles and the runs do.
struct MetricsListener {
  asio::io_context loop{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{loop.get_executor()};
  tcp::acceptor acceptor{loop};
  std::thread thread;

  ~MetricsListener() {
    loop.stop();
    if (thread.joinable()) thread.join();
  }
};

struct MetricsServer::State {
  // Where a connection stands, for the choice of whom to close when every slot is taken.
  enum class Phase : unsigned char {
    reading_head,  // nothing answered yet: the first to go
    answering,     // rendering or writing the answer: kept
    lingering,     // answered, reading what the peer still sends until it closes: next to go
  };
  // Set by the connection's task, read by the accepting task (they share the endpoint's loop, but
  // stop() reads the list from elsewhere).
  struct Progress {
    const std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
    std::atomic<Phase> phase{Phase::reading_head};
    // While the answer waits for the peer to take bytes: since when, on the steady clock; 0 otherwise.
    std::atomic<std::int64_t> waiting_since{0};
  };
  struct Connection {
    TaskHandle task;
    std::shared_ptr<Progress> progress;
  };

  MetricsBodyRenderer render;
  PageRouter pages;
  TaskHandle accepting;
  std::mutex mutex;  // the connection list: the listener's loop adds, stop() may come from anywhere
  std::vector<Connection> connections;  // in the order they were accepted
  bool stopped = false;
};

namespace {

using Phase = MetricsServer::State::Phase;
using Progress = MetricsServer::State::Progress;
using Connection = MetricsServer::State::Connection;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// After a failed accept (out of descriptors, say), a short pause instead of a busy loop.
constexpr auto kAcceptRetryPause = 100ms;
// How long a new connection waits for a slot while every one is answering, and how often it looks.
constexpr auto kAdmissionWait = 2 * kWriteStall;
constexpr auto kAdmissionRetry = 10ms;
// A connection is not closed for a new one before it has had this long to send its head.
constexpr auto kHeadGrace = 50ms;

bool is_token_char(char c) { return c >= 'A' && c <= 'Z'; }

// Empty lines before the request line are ignored, as HTTP/1.1 asks of a server (a client may
// send one after the body of a previous request).
std::string_view skip_empty_lines(std::string_view data) {
  for (;;) {
    if (data.starts_with("\r\n")) {
      data.remove_prefix(2);
    } else if (data.starts_with('\n')) {
      data.remove_prefix(1);
    } else {
      return data;
    }
  }
}

std::string_view first_line(std::string_view head) {
  const std::size_t end = head.find('\n');
  std::string_view line = head.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The end of the head: after the empty line, or npos while it has not arrived.
std::size_t head_end(std::string_view data) {
  const std::size_t crlf = data.find("\r\n\r\n");
  if (crlf != std::string_view::npos) return crlf + 4;
  const std::size_t lf = data.find("\n\n");
  return lf == std::string_view::npos ? lf : lf + 2;
}

// A request head's verdict and its target (the path the page router may answer).
struct Request {
  RequestVerdict verdict;
  std::string target;
};

// Reads the request head: its verdict, or nothing when the peer closed before a complete head.
// Bounded in size here (empty lines before it included), in time by the caller.
asio::awaitable<std::optional<Request>> read_request(tcp::socket& socket) {
  std::string data;
  std::array<char, 1024> chunk{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) co_return std::nullopt;
    data.append(chunk.data(), n);
    const std::string_view request = skip_empty_lines(data);
    const std::size_t end = head_end(request);
    if (end != std::string::npos && data.size() - request.size() + end <= kMaxRequestHead) {
      const std::string_view head = request.substr(0, end);
      co_return Request{classify_request(head), std::string(request_target(head))};
    }
    if (data.size() >= kMaxRequestHead) co_return Request{RequestVerdict::bad_request, {}};  // too long
  }
}

// Writes the buffers whole, marking the time of each wait for the peer in `progress`, so that a
// peer that stops taking bytes shows as stalled. False when the connection failed.
asio::awaitable<bool> write_all(tcp::socket& socket, std::array<asio::const_buffer, 2> rest, Progress& progress) {
  while (rest[0].size() + rest[1].size() > 0) {
    progress.waiting_since = Clock::now().time_since_epoch().count();
    auto [ec, n] = co_await socket.async_write_some(rest, use_tuple);
    progress.waiting_since = 0;
    if (ec) co_return false;
    for (asio::const_buffer& b : rest) {
      const std::size_t taken = std::min(n, b.size());
      b += taken;
      n -= taken;
    }
  }
  co_return true;
}

// The buffers are named before each co_await: a temporary inside a co_await expression is not
// safe with this compiler (it may be destroyed twice).
asio::awaitable<bool> write_answer(tcp::socket& socket, const HttpAnswer& answer, Progress& progress) {
  const std::array<asio::const_buffer, 2> all{asio::buffer(answer.head),
                                              answer.body ? asio::buffer(*answer.body) : asio::const_buffer()};
  co_return co_await write_all(socket, all, progress);
}

// The head, then each piece as it is made: a text of megabytes is never held whole. A text whose
// pieces do not add up to the size its head gave is cut off (and the connection reset by its
// closer) rather than passed off as whole.
asio::awaitable<bool> write_metrics(tcp::socket& socket, MetricsBody body, Progress& progress) {
  const std::string head = http_response_head(RequestVerdict::metrics, body.size);
  std::string piece;
  bool more = body.next(piece);
  if (piece.size() > body.size) co_return false;
  const std::array<asio::const_buffer, 2> first{asio::buffer(head), asio::buffer(piece)};
  if (!co_await write_all(socket, first, progress)) co_return false;
  std::size_t written = piece.size();
  while (more) {
    piece.clear();
    more = body.next(piece);
    written += piece.size();
    if (written > body.size) co_return false;
    const std::array<asio::const_buffer, 2> next{asio::buffer(piece), asio::const_buffer()};
    if (!co_await write_all(socket, next, progress)) co_return false;
  }
  co_return written == body.size;
}

// Answers and closes the sending side; bounded in time by the caller.
asio::awaitable<void> answer(tcp::socket& socket, const Request& request, const MetricsServer::State& state,
                             Progress& progress) {
  std::optional<HttpAnswer> page;
  if (request.verdict == RequestVerdict::not_found && state.pages) page = state.pages(request.target);
  if (!page && request.verdict == RequestVerdict::metrics) {
    // Named before the co_await: a temporary inside a co_await expression is not safe with this
    // compiler (it may be destroyed twice).
    MetricsBody body = state.render();
    if (!co_await write_metrics(socket, std::move(body), progress)) co_return;
  } else {
    if (!page) page = HttpAnswer{http_response(request.verdict, ""), nullptr};
    if (!co_await write_answer(socket, *page, progress)) co_return;
    page.reset();
  }
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  progress.phase = Phase::lingering;
  // Closing with unread bytes would reset the connection and could discard the answer on the way:
  // read what the peer still sends (a request body, the rest of an over-long head), up to a bound.
  std::array<char, 1024> chunk{};
  for (std::size_t drained = 0; drained < kMaxRequestHead;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) break;
    drained += n;
  }
}

// Closes the connection however its task ends (also when it is aborted for a new one). An answer
// cut short is reset rather than closed: a close would leave the kernel holding the unsent rest
// for a peer that does not read, and that peer would never see its connection end.
struct ConnectionCloser {
  tcp::socket& socket;
  const Progress& progress;
  ~ConnectionCloser() {
    std::error_code ignored;
    if (progress.phase.load() == Phase::answering) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<MetricsServer::State> state,
                                       std::shared_ptr<Progress> progress) {
  using namespace asio::experimental::awaitable_operators;
  const ConnectionCloser closer{socket, *progress};
  const auto accepted = Clock::now();
  asio::steady_timer head_deadline(socket.get_executor(), accepted + kRequestHeadDeadline);
  auto head = co_await (read_request(socket) || head_deadline.async_wait(use_tuple));
  if (head.index() == 0 && std::get<0>(head)) {
    progress->phase = Phase::answering;
    asio::steady_timer deadline(socket.get_executor(), accepted + kConnectionDeadline);
    co_await (answer(socket, *std::get<0>(head), *state, *progress) || deadline.async_wait(use_tuple));
  }
}

bool write_stalled(const Progress& progress, Clock::time_point now) {
  const std::int64_t since = progress.waiting_since.load();
  return progress.phase.load() == Phase::answering && since != 0 &&
         now - Clock::time_point(Clock::duration(since)) >= kWriteStall;
}

// With every slot taken: the connection to close for a new one, the oldest that has not sent its
// head in kHeadGrace, else the oldest that only lingers, else the oldest whose peer has stopped taking its
// answer; none while all are being answered. Caller holds the lock.
std::vector<Connection>::iterator choose_eviction(std::vector<Connection>& connections) {
  const auto now = Clock::now();
  // A connection only just accepted has had no turn to read the head that is likely waiting.
  const auto found = std::find_if(connections.begin(), connections.end(), [now](const Connection& c) {
    return c.progress->phase.load() == Phase::reading_head && now - c.progress->accepted >= kHeadGrace;
  });
  if (found != connections.end()) return found;
  const auto lingering = std::find_if(connections.begin(), connections.end(), [](const Connection& c) {
    return c.progress->phase.load() == Phase::lingering;
  });
  if (lingering != connections.end()) return lingering;
  return std::find_if(connections.begin(), connections.end(),
                      [now](const Connection& c) { return write_stalled(*c.progress, now); });
}

enum class Admission { admitted, full, stopped };

// Makes room for one more connection: forgets the ended ones and, with every slot taken, closes
// the one choose_eviction() gives.
Admission admit(MetricsServer::State& state) {
  std::lock_guard lock(state.mutex);
  if (state.stopped) return Admission::stopped;
  std::erase_if(state.connections, [](const Connection& c) { return c.task.finished(); });
  if (state.connections.size() < kMaxConnections) return Admission::admitted;
  const auto evicted = choose_eviction(state.connections);
  if (evicted == state.connections.end()) return Admission::full;
  evicted->task.abort();  // it closes its socket on its own loop
  state.connections.erase(evicted);
  return Admission::admitted;
}

// `acceptor` outlives the task: its loop is stopped before the listener goes.
asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, std::shared_ptr<MetricsServer::State> state) {
  const asio::any_io_executor loop = acceptor.get_executor();
  const auto self = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      logf(Level::warn, kTargetMain, "metrics endpoint: accept failed: {}", os_error_text(ec));
      asio::steady_timer pause(self, kAcceptRetryPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // With every slot answering, the new connection waits a little for one to stall or end (the
    // next ones wait in the listen queue meanwhile), and is closed unanswered only after that.
    Admission admitted = admit(*state);
    for (const auto waited_until = Clock::now() + kAdmissionWait;
         admitted == Admission::full && Clock::now() < waited_until;) {
      asio::steady_timer pause(self, kAdmissionRetry);
      co_await pause.async_wait(use_tuple);
      admitted = admit(*state);
    }
    if (admitted == Admission::stopped) break;
    if (admitted == Admission::full) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    std::lock_guard lock(state->mutex);
    if (state->stopped) break;
    std::error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(kConnectionSendBuffer), ignored);
    auto progress = std::make_shared<Progress>();
    state->connections.push_back(
        {spawn_task(loop, serve_connection(std::move(socket), state, progress)), std::move(progress)});
  }
  std::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (const char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535 || (port_text.size() > 1 && port_text[0] == '0')) return std::nullopt;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
  // IPv6 only in brackets, IPv4 never; no zone index.
  if (ec || ip.is_v6() != bracketed || host.find('%') != std::string_view::npos) return std::nullopt;
  if (ip.is_v4() && std::count(host.begin(), host.end(), '.') != 3) return std::nullopt;
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

std::string_view request_target(std::string_view head) {
  const std::string_view line = first_line(head);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  return sp2 == std::string_view::npos ? std::string_view() : line.substr(sp1 + 1, sp2 - sp1 - 1);
}

RequestVerdict classify_request(std::string_view head) {
  const std::string_view line = first_line(skip_empty_lines(head));
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return RequestVerdict::bad_request;
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) return RequestVerdict::bad_request;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return RequestVerdict::bad_request;
  if (target.empty() || target.front() != '/') return RequestVerdict::bad_request;
  if (method != "GET") return RequestVerdict::bad_request;
  target = target.substr(0, target.find('?'));
  return target == "/metrics" ? RequestVerdict::metrics : RequestVerdict::not_found;
}

namespace {

struct Reply {
  std::string_view status, type, fixed_body;
};
Reply reply_of(RequestVerdict verdict) {
  if (verdict == RequestVerdict::not_found) {
    return {"404 Not Found", "text/plain; charset=utf-8", "Not found: the metrics are at /metrics\n"};
  }
  if (verdict == RequestVerdict::bad_request) {
    return {"400 Bad Request", "text/plain; charset=utf-8", "Bad request: only GET /metrics is served\n"};
  }
  return {"200 OK", kExpositionContentType, {}};
}

}  // namespace

std::string http_response_head(RequestVerdict verdict, std::size_t metrics_body_size) {
  const Reply reply = reply_of(verdict);
  const std::size_t size = verdict == RequestVerdict::metrics ? metrics_body_size : reply.fixed_body.size();
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                     reply.status, reply.type, size);
}

std::string http_response(RequestVerdict verdict, std::string_view metrics_body) {
  const std::string_view body = verdict == RequestVerdict::metrics ? metrics_body : reply_of(verdict).fixed_body;
  return http_response_head(verdict, body.size()).append(body);
}

Result<std::shared_ptr<MetricsListener>> listen_metrics(const ListenAddress& address) {
  std::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address.ip, ec);
  if (ec) return Error{os_error_text(ec)};
  const tcp::endpoint endpoint(ip, address.port);
  auto listener = std::make_shared<MetricsListener>();
  tcp::acceptor& acceptor = listener->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec) return Error{os_error_text(ec)};
  if (ec = set_listen_address_use(static_cast<std::uintptr_t>(acceptor.native_handle())); ec) {
    return Error{os_error_text(ec)};
  }
  if (acceptor.bind(endpoint, ec); ec) return Error{os_error_text(ec)};
  if (acceptor.listen(tcp::acceptor::max_listen_connections, ec); ec) return Error{os_error_text(ec)};
  listener->thread = std::thread([&loop = listener->loop] {
    name_current_thread("metrics");
    lower_current_thread_priority();
    loop.run();
  });
  return listener;
}

std::uint16_t listener_port(const MetricsListener& listener) {
  std::error_code ec;
  return listener.acceptor.local_endpoint(ec).port();
}

MetricsServer serve_metrics(std::shared_ptr<MetricsListener> listener, MetricsRenderer render, PageRouter pages) {
  // One text, given as one piece; the head and the text go out as two buffers, so a text of
  // megabytes is not copied behind a head.
  MetricsBodyRenderer whole = [render = std::move(render)] {
    auto text = std::make_shared<std::string>(render());
    const std::size_t size = text->size();
    return MetricsBody{size, [text = std::move(text)](std::string& piece) {
                         piece = std::move(*text);
                         return false;
                       }};
  };
  return serve_metrics(std::move(listener), std::move(whole), std::move(pages));
}

MetricsServer serve_metrics(std::shared_ptr<MetricsListener> listener, MetricsBodyRenderer render, PageRouter pages) {
  auto state = std::make_shared<MetricsServer::State>();
  state->render = std::move(render);
  state->pages = std::move(pages);
  {
    std::lock_guard lock(state->mutex);
    state->accepting = spawn_task(listener->loop.get_executor(), accept_connections(listener->acceptor, state));
  }
  return MetricsServer(std::move(listener), std::move(state));
}

void MetricsServer::stop() const {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->accepting.abort();
  for (const auto& connection : state_->connections) connection.task.abort();
}

}  // namespace skerrow
