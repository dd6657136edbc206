#include "client/session.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <system_error>

#include <asio/bind_executor.hpp>
#include <asio/defer.hpp>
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

// What the sender and the receive loop share. Both run on the session's own loop, one at a time, so
// the ring buffer needs no lock: a send stores its packet before the receive loop can run again.
struct Session {
  ClientSessionInputs& in;  // the session's parameter, which outlives this record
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

  // However the session ends (aborted by the run, most often), what it sent and never saw answered
  // is lost: a path that answers nothing must not end as 0 % loss with its packets "in flight".
  ~Session() { in.ring.settle(); }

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

// The send side of a session, paced by its timer: each send is made in the handler of its tick,
// with no coroutine of its own (a send coroutine, its join with the receive loop and their
// cancellation state cost kilobytes a session, which a many-targets run pays ten thousand times).
// The next tick's timer is armed before a send, never right after it: arming the earliest timer
// reprograms the system's timer, which takes microseconds (more in a virtual machine), and work
// between a send and going to sleep delays the echo whenever the server's thread is to run on the
// same core. Every handler runs on the session's executor and holds the sender, never the
// session: once the session has ended (`detach`), a handler still queued finds nothing to do.
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  Sender(Session& s, const asio::any_io_executor& ex) : s_(&s), ex_(ex), tick_(ex) {}

  void start() {
    period_ = std::chrono::nanoseconds(1'000'000'000 / s_->in.rate);
    first_ = s_->in.start + s_->in.start_offset;
    deadline_ = first_;
    arm();
  }

  void detach() {
    s_ = nullptr;
    tick_.cancel();
  }

 private:
  void arm() {
    tick_.expires_at(deadline_);
    tick_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->guarded([&] { self->on_tick(); });
    });
  }

  // Ends sending when a stop rule says so; a tick that comes while a send waits for room in the
  // socket is taken as soon as that send is done.
  void on_tick() {
    if (!s_ || done_) return;
    if (waiting_to_write_) {
      tick_due_ = true;
      return;
    }
    deadline_ = next_send_deadline(first_, deadline_, period_, std::chrono::steady_clock::now());
    if (s_->stop_sending()) {
      done_ = true;
      return;
    }
    arm();
    encode(Glimmet{s_->sequence, s_->in.key, s_->payload, 0, 0}, packet_);
    try_send();
  }

  // The send completes inline; only a full socket buffer makes it wait.
  void try_send() {
    Session& s = *s_;
    const std::uint64_t sent_at = s.in.clock.now();
    const std::error_code ec = try_send_connected(s.in.socket, packet_);
    if (ec == asio::error::would_block) {
      s.stamps_in_step = false;
      waiting_to_write_ = true;
      s.in.socket.async_wait(UdpSocket::wait_write,
                             asio::bind_executor(ex_, [self = shared_from_this()](std::error_code wait_error) {
                               self->guarded([&] { self->writable(wait_error); });
                             }));
      return;
    }
    sent(ec, sent_at);
  }

  void writable(const std::error_code& ec) {
    if (!s_) return;
    waiting_to_write_ = false;
    if (ec) {
      sent(ec, 0);
    } else {
      try_send();
    }
  }

  void sent(const std::error_code& ec, std::uint64_t sent_at) {
    Session& s = *s_;
    if (ec) {
      s.stamps_in_step = false;
      s.count_error(ec, true);  // the sequence number is used again by the next tick
    } else {
      if (s.send_stamps) sent_at = s.send_reading(sent_at);
      s.in.ring.store(s.sequence, sent_at);
      ++s.sequence;
      ++s.session_sent;
      if (s.in.packet_run && s.in.packet_run->quota && s.session_sent == *s.in.packet_run->quota) {
        s.signal_countdown();
        done_ = true;
        tick_.cancel();
        return;
      }
    }
    if (tick_due_) {
      tick_due_ = false;
      on_tick();
    }
  }

  // What escapes a handler would end the loop's thread: it ends this session's sending instead,
  // and says so.
  template <typename F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      done_ = true;
      tick_.cancel();
      if (s_) logf(Level::error, kTargetClient, "Session {} stopped sending: {}", s_->id, e.what());
    }
  }

  Session* s_;
  asio::any_io_executor ex_;
  asio::steady_timer tick_;
  std::chrono::nanoseconds period_{0};
  std::chrono::steady_clock::time_point first_{};
  std::chrono::steady_clock::time_point deadline_{};
  std::array<std::uint8_t, kGlimmetSize> packet_{};
  bool waiting_to_write_ = false;
  bool tick_due_ = false;
  bool done_ = false;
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

// One receive always outstanding, across ticks: nothing that arrived is ever cancelled away.
asio::awaitable<void> receive_loop(Session& s) {
  const auto self = co_await asio::this_coro::executor;
  std::array<std::uint8_t, kGlimmetSize> buffer{};
  UdpEndpoint from;
  ArrivalStamp stamp{[](const void* clock) { return static_cast<const MeasurementClock*>(clock)->now(); },
                     &s.in.clock};
  const ArrivalConverter converter(s.in.clock);
  StampedReceiveStash stash;
  int turn = 0;
  for (;;) {
    if (++turn == kDatagramsPerTurn) {
      turn = 0;
      co_await asio::defer(self, asio::use_awaitable);
    }
    // Without a kernel stamp the receive reading is taken as soon as the datagram is known to be
    // there: before the copy out of a socket that has one queued, or when the socket turned readable.
    std::error_code error;
    std::size_t size = 0;
    std::optional<std::int64_t> kernel_stamp;
    std::optional<std::uint8_t> traffic_class;
    if (s.kernel_stamps) {
      const StampedReceiveOutcome received = co_await receive_stamped(s.in.socket, buffer, &stamp, stash);
      error = received.error;
      size = received.size;
      kernel_stamp = received.stamp_ns;
      traffic_class = received.traffic_class;
    } else {
      stamp.mark();
      ReceiveOutcome received = try_receive_datagram(s.in.socket, buffer, from);
      if (received.error == asio::error::would_block) {
        turn = 0;
        received = co_await wait_and_receive(s.in.socket, buffer, from, &stamp);
      }
      error = received.error;
      size = received.size;
    }
    if (error) {
      s.count_error(error, false);
      continue;
    }
    const std::uint64_t received_at = arrival_reading(s, converter, stamp, kernel_stamp);
    if (size < kGlimmetSize) {
      increment(s.in.counters->short_echo);
      logf(Level::debug, kTargetClient, "Session {} decode error: {}", s.id, decode_error_text());
      if (s.admit(s.short_log, Level::warn, "short echo")) {
        logf(Level::warn, kTargetClient, "Session {} received a {}-byte echo, shorter than a Glimmet ({} bytes)",
             s.id, size, kGlimmetSize);
      }
      continue;
    }
    const Glimmet echo = decode(buffer).value();
    if (echo.key != s.in.key) {
      logf(Level::debug, kTargetClient, "Session {} invalid key {} received", s.id, echo.key);
      continue;
    }
    if (echo.payload != s.payload) {
      logf(Level::debug, kTargetClient, "Session {} invalid payload", s.id);
      continue;
    }
    // The class is the upper six bits; the lower two (ECN) are the path's to set.
    if (s.checked_dscp && traffic_class && (*traffic_class >> 2) != *s.checked_dscp) {
      increment(s.in.counters->remarked);
    }
    s.in.ring.record_echo(echo.sequence, received_at);
    // Both ports 0: the server drains. The signal keeps one permit; repeats are harmless.
    if (echo.first_port == 0 && echo.last_port == 0) {
      if (s.in.drained) s.in.drained->store(true, std::memory_order_release);
      s.in.drain->notify();
    }
  }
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

asio::awaitable<void> run_client_session(ClientSessionInputs inputs, std::uint64_t task_id) {
  log_event(Level::debug, kTargetClient, "Starting session",
            {{"target_addr", endpoint_text(inputs.server)}, {"task_id", task_id}});
  Session s{inputs, task_id};
  enable_kernel_stamps(s);
  mark_class(s);
  // A quota of 0 (more sessions than packets): this session is done before it starts.
  if (s.in.packet_run && s.in.packet_run->quota == 0) s.signal_countdown();
  const auto sender = std::make_shared<Sender>(s, co_await asio::this_coro::executor);
  // However the session ends (aborted by the run, most often), its sending ends with it.
  const std::unique_ptr<Sender, void (*)(Sender*)> detach(sender.get(), [](Sender* t) { t->detach(); });
  sender->start();
  co_await receive_loop(s);
}

}  // namespace skerrow
