#include "client/session.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <system_error>

#include <asio/bind_executor.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/arrival.hpp"
#include "logging/log_limiter.hpp"
#include "logging/logging.hpp"
#include "net/dscp.hpp"
#include "net/packet.hpp"
#include "runtime/random.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;

constexpr auto kLateTick = 5ms;
// A flooded socket lets the sender's ticks in after this many datagrams in a row.
constexpr int kDatagramsPerTurn = 64;

// Once per process, so that a debug log shows what happened without a line per packet.
std::atomic<bool> stamps_refused_logged{false};
std::atomic<bool> stamps_enabled_logged{false};
std::atomic<bool> stamp_missing_logged{false};
std::atomic<bool> send_stamps_logged{false};
std::atomic<bool> dscp_refused_logged{false};
std::atomic<bool> class_refused_logged{false};

// A kernel send stamp converted to the measurement clock may read up to this much before the
// reading taken before the send (the two clocks are read one after the other); further back, it is
// not this packet's.
constexpr std::uint64_t kSendStampSlackNs = 20'000;

// The measurement clock and the stamp clock read together, to turn a kernel stamp into a reading
// by its age: the stamp clock is read on both sides of the measurement reading and its midpoint
// taken; a pair further apart than kPairSpreadNs (the thread was preempted in between) is read
// again, twice at most, so that a stamp is not made older by the time the thread was away.
constexpr std::int64_t kPairSpreadNs = 2'000;
struct ClockPair {
  std::uint64_t measurement;
  std::int64_t stamp_clock_ns;
};
ClockPair read_clock_pair(const MeasurementClock& clock) {
  ClockPair pair{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::int64_t before = receive_stamp_clock_ns();
    pair.measurement = clock.now();
    const std::int64_t after = receive_stamp_clock_ns();
    pair.stamp_clock_ns = before + (after - before) / 2;
    if (after - before <= kPairSpreadNs) break;
  }
  return pair;
}

// Sessions whose Glimmets go out unmarked because the system refused their --dscp.
struct alignas(64) UnmarkedCount {
  std::atomic<std::uint64_t> value{0};
};
UnmarkedCount unmarked;

bool first_time(std::atomic<bool>& logged) { return !logged.exchange(true, std::memory_order_relaxed); }

// A session's state and counting, which its sending and its receiving share.
struct Session {
  ClientSessionInputs& in;  // the session's own, which outlives this record
  std::uint64_t id;
  std::uint64_t payload = random_u64();
  ArrivalConverter converter{in.clock};
  const std::uint64_t send_slack_ticks = static_cast<std::uint64_t>(
      static_cast<unsigned __int128>(in.clock.ticks_per_second()) * kSendStampSlackNs / 1'000'000'000u);
  // A peer can make these fail at packet rate: the lines are limited, the counts stay exact. Each
  // is made at its first line: most sessions never need one.
  std::unique_ptr<LogLimiter> send_log{};
  std::unique_ptr<LogLimiter> recv_log{};
  std::unique_ptr<LogLimiter> short_log{};
  std::uint64_t sequence = 1;
  std::uint64_t session_sent = 0;
  bool countdown_signalled = false;
  bool kernel_stamps = false;  // the socket delivers kernel receive timestamps
  // The socket queues kernel send stamps; the kernel's number of the next one expected, once a
  // stamp has shown which number goes with which send (a failed send may or may not use one).
  bool send_stamps = false;
  bool stamps_in_step = false;
  std::uint32_t next_stamp_id = 0;
  // With --dscp and a socket that hands over each echo's class: the class the echoes must carry.
  std::optional<std::uint8_t> checked_dscp{};

  bool admit(std::unique_ptr<LogLimiter>& limiter, Level level, std::string_view kind) {
    if (!limiter) limiter = std::make_unique<LogLimiter>(level, kTargetClient, fmt::format("Session {} {}", id, kind));
    return limiter->admit();
  }

  void signal_countdown() {
    if (countdown_signalled || !in.packet_run || !in.packet_run->countdown) return;
    countdown_signalled = true;
    in.packet_run->countdown->decrement();
  }

  // The send reading of the datagram just sent: the kernel's send stamp, taken from the error queue
  // right away (the kernel queues it before the send returns, unless a queueing discipline holds
  // the datagram back), converted to the measurement clock by its age like a receive stamp; else
  // the reading taken before the send, counted as a fallback. A stamp that comes later is dropped.
  std::uint64_t send_reading(std::uint64_t before_send) {
    std::array<SendStamp, 4> stamps;
    const std::size_t n = take_send_stamps(in.socket, stamps);
    std::optional<SendStamp> mine;
    for (std::size_t i = 0; i < n; ++i) {
      // Out of step, the newest stamp is this send's; the plausibility check below confirms it.
      if (!stamps_in_step || stamps[i].id == next_stamp_id) mine = stamps[i];
    }
    if (mine) {
      next_stamp_id = mine->id + 1;
      stamps_in_step = true;
      const ClockPair now = read_clock_pair(in.clock);
      const ArrivalReading kernel = converter.arrival(now.measurement, now.stamp_clock_ns, mine->stamp_ns);
      if (kernel.use == StampUse::kernel && kernel.reading + send_slack_ticks >= before_send) {
        return std::max(kernel.reading, before_send);
      }
      stamps_in_step = false;
    } else if (stamps_in_step) {
      ++next_stamp_id;
    }
    if (first_time(send_stamps_logged)) {
      logf(Level::debug, kTargetClient, "Session {} sent a Glimmet without a usable kernel send stamp ({}); such "
           "sends are timed before the send", id, mine ? "implausible" : "none yet");
    }
    count_send_stamp_fallback();
    return before_send;
  }

  // Whether a stop rule has switched sending off.
  bool stop_sending() const {
    if (in.quiet && in.quiet->load(std::memory_order_relaxed)) return true;
    if (!in.packet_run) return false;
    const PacketRun& run = *in.packet_run;
    if (run.stop_flag && run.stop_flag->load(std::memory_order_relaxed)) return true;
    return run.quota && session_sent >= *run.quota;
  }

  void count_error(const std::error_code& ec, bool on_send) {
    ClientCounters& c = *in.counters;
    const std::string text = os_error_text(ec);
    switch (classify_socket_error(ec)) {
      case SocketErrorKind::port_unreachable:
        increment(c.icmp_port_unreachable);
        if (on_send) logf(Level::debug, kTargetClient, "Session {} port unreachable on send: {}", id, text);
        else logf(Level::debug, kTargetClient, "Session {} port unreachable on recv: {}", id, text);
        break;
      case SocketErrorKind::host_unreachable:
        increment(c.icmp_host_unreachable);
        if (on_send) logf(Level::debug, kTargetClient, "Session {} host unreachable on send: {}", id, text);
        else logf(Level::debug, kTargetClient, "Session {} host unreachable on recv: {}", id, text);
        break;
      case SocketErrorKind::network_unreachable:
        increment(c.icmp_network_unreachable);
        if (on_send) logf(Level::debug, kTargetClient, "Session {} network unreachable on send: {}", id, text);
        else logf(Level::debug, kTargetClient, "Session {} network unreachable on recv: {}", id, text);
        break;
      case SocketErrorKind::other:
        if (on_send) {
          increment(c.send_error);
          if (admit(send_log, Level::error, "send error")) {
            logf(Level::error, kTargetClient, "Session {} send error: {}", id, text);
          }
        } else {
          increment(c.recv_error);
          if (admit(recv_log, Level::error, "recv error")) {
            logf(Level::error, kTargetClient, "Session {} recv error: {}", id, text);
          }
        }
        break;
    }
  }
};

// The arrival reading of a datagram just received: from the kernel's stamp when the socket gives
// one, converted by its age at this moment; otherwise the reading taken when the datagram was known
// to be there, counted as a fallback.
std::uint64_t arrival_reading(Session& s, const ArrivalConverter& converter, const ArrivalStamp& woke,
                              std::optional<std::int64_t> kernel_stamp) {
  if (s.kernel_stamps) {
    const ClockPair now = read_clock_pair(s.in.clock);
    const ArrivalReading arrival = converter.arrival(now.measurement, now.stamp_clock_ns, kernel_stamp);
    if (arrival.use == StampUse::kernel) return arrival.reading;
    if (first_time(stamp_missing_logged)) {
      logf(Level::debug, kTargetClient, "Session {} received a datagram without a usable receive timestamp ({}); "
           "such datagrams are timed when read",
           s.id, arrival.use == StampUse::missing ? "none" : "implausible");
    }
  }
  count_receive_stamp_fallback();
  return woke.value;
}

// Asks the kernel to stamp this session's datagrams; says once per process which clock times the
// echoes.
void enable_kernel_stamps(Session& s) {
  if (const std::error_code ec = enable_send_timestamps(s.in.socket); !ec) {
    s.kernel_stamps = true;
    s.send_stamps = true;
    if (first_time(stamps_enabled_logged)) {
      logf(Level::debug, kTargetClient, "Send and receive timestamps from the kernel, clock {}, converted to the {} clock",
           receive_stamp_clock_name(), s.in.clock.name());
    }
    return;
  }
  if (const std::error_code ec = enable_receive_timestamps(s.in.socket)) {
    if (first_time(stamps_refused_logged)) {
      logf(Level::debug, kTargetClient, "Receive timestamps refused ({}); echoes are timed when read, clock {}",
           os_error_text(ec), s.in.clock.name());
    }
    return;
  }
  s.kernel_stamps = true;
  if (first_time(stamps_enabled_logged)) {
    logf(Level::debug, kTargetClient, "Receive timestamps from the kernel, clock {}, converted to the {} clock",
         receive_stamp_clock_name(), s.in.clock.name());
  }
}

// Marks the session's Glimmets with --dscp and asks for the class of each echo, so that echoes the
// path re-marked are counted. A system that refuses the mark is told once and counted; one that
// cannot hand over the class leaves the echoes unchecked.
void mark_class(Session& s) {
  if (!s.in.dscp) return;
  if (const std::error_code ec = set_socket_dscp(s.in.socket, *s.in.dscp)) {
    unmarked.value.fetch_add(1, std::memory_order_relaxed);
    if (first_time(dscp_refused_logged)) {
      logf(Level::warn, kTargetClient, "DSCP {} refused ({}): the Glimmets of this session and of others refused so "
           "go out unmarked", *s.in.dscp, os_error_text(ec));
    }
    return;
  }
  if (!s.kernel_stamps) return;  // the plain receive takes no control messages
  if (const std::error_code ec = enable_receive_class(s.in.socket)) {
    if (first_time(class_refused_logged)) {
      logf(Level::debug, kTargetClient, "The class of received datagrams is not available ({}); re-marked echoes are "
           "not counted", os_error_text(ec));
    }
    return;
  }
  s.checked_dscp = s.in.dscp;
}

}  // namespace

// A session: the sender's ticks and the receiver's datagrams, both handled on the session's
// executor, one at a time, so that the ring buffer needs no lock: a send stores its packet before
// the next receive is handled. Every handler holds the session; once it has ended, a handler still
// queued finds nothing to do.
//
// The next tick's timer is armed before a send, never right after it: arming the earliest timer
// reprograms the system's timer, which takes microseconds (more in a virtual machine), and work
// between a send and going to sleep delays the echo whenever the server's thread is to run on the
// same core. One receive is always outstanding, across ticks: nothing that arrived is ever
// cancelled away.
class ClientSession final : public std::enable_shared_from_this<ClientSession>, public ReceiveSink {
 public:
  ClientSession(ClientSessionInputs inputs, std::uint64_t id, asio::any_io_executor ex)
      : in_(std::move(inputs)), s_{in_, id}, ex_(std::move(ex)), tick_(ex_), request_(in_.socket, buffer_) {
    request_.stamp = &stamp_;
    request_.stash = &stash_;
  }
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  // A session dropped without having run to its end (its loop stopped first) settles all the same.
  ~ClientSession() override {
    if (!ended_) in_.ring.settle();
  }

  const asio::any_io_executor& executor() const { return ex_; }

  void start() {
    guarded_receive([&] {
      log_event(Level::debug, kTargetClient, "Starting session",
                {{"target_addr", endpoint_text(in_.server)}, {"task_id", s_.id}});
      enable_kernel_stamps(s_);
      mark_class(s_);
      // A quota of 0 (more sessions than packets): this session is done before it starts.
      if (in_.packet_run && in_.packet_run->quota == 0) s_.signal_countdown();
      period_ = std::chrono::nanoseconds(1'000'000'000 / in_.rate);
      first_ = in_.start + in_.start_offset;
      deadline_ = first_;
      arm();
      receive();
    });
  }

  void abort() {
    asio::post(ex_, [self = shared_from_this()] { self->end({TaskOutcome::cancelled, {}}); });
  }

  asio::awaitable<TaskEnd> wait() {
    co_await done_.async_wait(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return end_;  // written before done_ was set
  }

  void received(ReceiveRequest& request) override {
    guarded_receive([&] {
      if (ended_) return;
      if (request.outcome.error == asio::error::operation_aborted) {
        end({TaskOutcome::panicked, "its receive was cancelled"});
        return;
      }
      take(request.outcome);
      receive();
    });
  }

 private:
  // However the session ends (aborted by the run, most often), what it sent and never saw answered
  // is lost: a path that answers nothing must not end as 0 % loss with its packets "in flight".
  void end(TaskEnd how) {
    if (ended_) return;
    ended_ = true;
    in_.ring.settle();
    tick_.cancel();
    std::error_code ignored;
    in_.socket.close(ignored);  // the outstanding receive and any wait for room end with it
    end_ = std::move(how);
    done_.set();
  }

  // Sending.

  void arm() {
    tick_.expires_at(deadline_);
    tick_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->guarded_send([&] { self->on_tick(); });
    });
  }

  // Ends sending when a stop rule says so; a tick that comes while a send waits for room in the
  // socket is taken as soon as that send is done.
  void on_tick() {
    if (ended_ || sending_done_) return;
    if (waiting_to_write_) {
      tick_due_ = true;
      return;
    }
    deadline_ = next_send_deadline(first_, deadline_, period_, std::chrono::steady_clock::now());
    if (s_.stop_sending()) {
      sending_done_ = true;
      return;
    }
    arm();
    encode(Glimmet{s_.sequence, in_.key, s_.payload, 0, 0}, packet_);
    try_send();
  }

  // The send completes inline; only a full socket buffer makes it wait.
  void try_send() {
    const std::uint64_t sent_at = in_.clock.now();
    const std::error_code ec = try_send_connected(in_.socket, packet_);
    if (ec == asio::error::would_block) {
      s_.stamps_in_step = false;
      waiting_to_write_ = true;
      in_.socket.async_wait(UdpSocket::wait_write,
                            asio::bind_executor(ex_, [self = shared_from_this()](std::error_code wait_error) {
                              self->guarded_send([&] { self->writable(wait_error); });
                            }));
      return;
    }
    sent(ec, sent_at);
  }

  void writable(const std::error_code& ec) {
    if (ended_) return;
    waiting_to_write_ = false;
    if (ec) {
      sent(ec, 0);
    } else {
      try_send();
    }
  }

  void sent(const std::error_code& ec, std::uint64_t sent_at) {
    if (ec) {
      s_.stamps_in_step = false;
      s_.count_error(ec, true);  // the sequence number is used again by the next tick
    } else {
      if (s_.send_stamps) sent_at = s_.send_reading(sent_at);
      in_.ring.store(s_.sequence, sent_at);
      ++s_.sequence;
      ++s_.session_sent;
      if (in_.packet_run && in_.packet_run->quota && s_.session_sent == *in_.packet_run->quota) {
        s_.signal_countdown();
        sending_done_ = true;
        tick_.cancel();
        return;
      }
    }
    if (tick_due_) {
      tick_due_ = false;
      on_tick();
    }
  }

  // What escapes a sending handler would end the loop's thread: it ends this session's sending
  // instead, and says so; the session still receives until the run ends it.
  template <typename F>
  void guarded_send(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      sending_done_ = true;
      tick_.cancel();
      if (!ended_) logf(Level::error, kTargetClient, "Session {} stopped sending: {}", s_.id, e.what());
    }
  }

  // Receiving.

  // Takes what is queued, a flood letting the sender's ticks in after kDatagramsPerTurn datagrams
  // in a row, until a receive has to wait.
  void receive() {
    while (!ended_) {
      if (++turn_ == kDatagramsPerTurn) {
        turn_ = 0;
        asio::defer(ex_, [self = shared_from_this()] { self->guarded_receive([&] { self->receive(); }); });
        return;
      }
      const bool now = s_.kernel_stamps ? start_receive_stamped(request_, ex_, shared_from_this())
                                        : start_receive(request_, ex_, shared_from_this());
      if (!now) {
        turn_ = 0;
        return;
      }
      take(request_.outcome);
    }
  }

  void take(const StampedReceiveOutcome& received) {
    if (received.error) {
      s_.count_error(received.error, false);
      return;
    }
    const std::uint64_t received_at = arrival_reading(s_, s_.converter, stamp_, received.stamp_ns);
    if (received.size < kGlimmetSize) {
      increment(in_.counters->short_echo);
      logf(Level::debug, kTargetClient, "Session {} decode error: {}", s_.id, decode_error_text());
      if (s_.admit(s_.short_log, Level::warn, "short echo")) {
        logf(Level::warn, kTargetClient, "Session {} received a {}-byte echo, shorter than a Glimmet ({} bytes)",
             s_.id, received.size, kGlimmetSize);
      }
      return;
    }
    const Glimmet echo = decode(buffer_).value();
    if (echo.key != in_.key) {
      logf(Level::debug, kTargetClient, "Session {} invalid key {} received", s_.id, echo.key);
      return;
    }
    if (echo.payload != s_.payload) {
      logf(Level::debug, kTargetClient, "Session {} invalid payload", s_.id);
      return;
    }
    // The class is the upper six bits; the lower two (ECN) are the path's to set.
    if (s_.checked_dscp && received.traffic_class && (*received.traffic_class >> 2) != *s_.checked_dscp) {
      increment(in_.counters->remarked);
    }
    in_.ring.record_echo(echo.sequence, received_at);
    // Both ports 0: the server drains. The signal keeps one permit; repeats are harmless.
    if (echo.first_port == 0 && echo.last_port == 0) {
      if (in_.drained) in_.drained->store(true, std::memory_order_release);
      in_.drain->notify();
    }
  }

  // What escapes a receiving handler ends the session, as a failure the run reports.
  template <typename F>
  void guarded_receive(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      end({TaskOutcome::panicked, e.what()});
    } catch (...) {
      end({TaskOutcome::panicked, "unknown exception"});
    }
  }

  ClientSessionInputs in_;
  Session s_;
  asio::any_io_executor ex_;
  asio::steady_timer tick_;
  // The sender's.
  std::chrono::nanoseconds period_{0};
  std::chrono::steady_clock::time_point first_{};
  std::chrono::steady_clock::time_point deadline_{};
  std::array<std::uint8_t, kGlimmetSize> packet_{};
  bool waiting_to_write_ = false;
  bool tick_due_ = false;
  bool sending_done_ = false;
  // The receiver's. Without a kernel stamp the receive reading is taken as soon as the datagram is
  // known to be there: before the copy out of a socket that has one queued, or when the socket
  // turned readable.
  std::array<std::uint8_t, kGlimmetSize> buffer_{};
  ArrivalStamp stamp_{[](const void* clock) { return static_cast<const MeasurementClock*>(clock)->now(); },
                      &in_.clock};
  StampedReceiveStash stash_;
  ReceiveRequest request_;
  int turn_ = 0;
  // The end.
  bool ended_ = false;
  TaskEnd end_;
  DoneEvent done_;
};

std::uint64_t unmarked_sessions() { return unmarked.value.load(std::memory_order_relaxed); }

SocketErrorKind classify_socket_error(const std::error_code& ec) {
  if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) {
    return SocketErrorKind::port_unreachable;
  }
  if (ec == asio::error::host_unreachable) return SocketErrorKind::host_unreachable;
  if (ec == asio::error::network_unreachable) return SocketErrorKind::network_unreachable;
  // Overlapped completions on Windows report ICMP errors with the system's own codes rather than
  // the socket ones: ERROR_CONNECTION_REFUSED (1225) and ERROR_PORT_UNREACHABLE (1234),
  // ERROR_HOST_UNREACHABLE (1232), ERROR_NETWORK_UNREACHABLE (1231). No other system uses those
  // numbers.
  if (ec.category() == asio::error::get_system_category()) {
    if (ec.value() == 1225 || ec.value() == 1234) return SocketErrorKind::port_unreachable;
    if (ec.value() == 1232) return SocketErrorKind::host_unreachable;
    if (ec.value() == 1231) return SocketErrorKind::network_unreachable;
  }
  return SocketErrorKind::other;
}

std::chrono::steady_clock::time_point next_send_deadline(std::chrono::steady_clock::time_point first,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         std::chrono::nanoseconds period,
                                                         std::chrono::steady_clock::time_point now) {
  if (now - deadline <= kLateTick) return deadline + period;
  return first + period * ((now - first) / period + 1);
}

std::uint64_t grid_points(std::uint64_t rate, std::chrono::nanoseconds step) {
  const std::uint64_t period_ns = 1'000'000'000 / std::max<std::uint64_t>(rate, 1);
  return std::max<std::uint64_t>(period_ns / static_cast<std::uint64_t>(step.count()), 1);
}

std::uint64_t grid_phase(std::uint64_t rate, std::chrono::nanoseconds step, std::uint64_t pick,
                         std::chrono::nanoseconds offset) {
  const std::uint64_t points = grid_points(rate, step);
  const std::uint64_t shift = offset >= step ? static_cast<std::uint64_t>(offset / step) : 0;
  return (pick % points + shift % points) % points;
}

std::chrono::steady_clock::time_point grid_first_send(std::chrono::steady_clock::time_point now, std::uint64_t rate,
                                                      std::chrono::nanoseconds step, std::uint64_t phase,
                                                      std::chrono::nanoseconds offset) {
  const std::uint64_t points = grid_points(rate, step);
  const auto since = std::max(now.time_since_epoch(), std::chrono::steady_clock::duration::zero());
  const auto first = static_cast<std::uint64_t>((since + step - std::chrono::nanoseconds(1)) / step);
  const std::uint64_t index = first + (phase % points + points - first % points) % points;
  const auto at = std::chrono::steady_clock::time_point(step * static_cast<std::int64_t>(index));
  return offset < step ? at + offset : at;
}

void ClientSessionHandle::abort() const {
  if (s_) s_->abort();
}

asio::awaitable<TaskEnd> ClientSessionHandle::wait() const { return s_->wait(); }

ClientSessionHandle start_client_session(const asio::any_io_executor& loop, ClientSessionInputs inputs,
                                         std::uint64_t task_id) {
  auto session = std::make_shared<ClientSession>(std::move(inputs), task_id, task_strand(loop));
  asio::post(session->executor(), [session] { session->start(); });
  return ClientSessionHandle(std::move(session));
}

}  // namespace skerrow
