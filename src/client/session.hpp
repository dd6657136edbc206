// One client session: sends a Glimmet to its server port at a fixed rate, matches the echoes in its
// ring buffer and counts everything in its counters record. It never ends by itself: after a stop
// rule switches sending off it keeps receiving until the client run aborts it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>

#include "client/clock.hpp"
#include "client/countdown.hpp"
#include "client/counters.hpp"
#include "client/ring_buffer.hpp"
#include "net/socket.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace skerrow {

// The session's part of the run's stop rule; absent when the run has neither --duration nor
// --packets.
struct PacketRun {
  std::optional<std::uint64_t> quota;                      // with --packets
  std::shared_ptr<const std::atomic<bool>> stop_flag;      // with --duration
  std::shared_ptr<Countdown> countdown;                    // with --packets
};

struct ClientSessionInputs {
  UdpSocket socket;  // bound and connected to `server`
  UdpEndpoint server;
  std::uint64_t key = 0;
  std::uint64_t rate = 1;
  RingBuffer ring;  // timeout x rate slots, allocated by the run before any session starts
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds start_offset{0};
  MeasurementClock clock;
  std::shared_ptr<ClientCounters> counters;
  std::shared_ptr<OnePermitNotify> drain;
  // Set before `drain` is notified, for a run whose one wake-up has other causes too.
  std::shared_ptr<std::atomic<bool>> drained;
  std::optional<PacketRun> packet_run;
  // Set by the run when the generation is to stop sending (a drain): the last echoes still come.
  std::shared_ptr<const std::atomic<bool>> quiet;
  // The class of service of every Glimmet sent (--dscp); the echoes' class is then checked. None:
  // the socket's default, unchecked.
  std::optional<std::uint8_t> dscp;
};

class ClientSession;

// A running session: it sends from its timer's handler and receives from its socket's, on its own
// executor, with no coroutine or task of its own (their frames cost kilobytes a session, which a
// many-targets run pays ten thousand times).
class ClientSessionHandle {
 public:
  ClientSessionHandle() = default;
  explicit ClientSessionHandle(std::shared_ptr<ClientSession> s) : s_(std::move(s)) {}

  // Ends the session: what it sent and never saw answered is counted lost, its socket is closed.
  // Safe from any thread, any time.
  void abort() const;
  // Until the session has ended: cancelled once aborted, panicked when a failure ended it first.
  asio::awaitable<TaskEnd> wait() const;

 private:
  std::shared_ptr<ClientSession> s_;
};

// Starts a session on `loop` (on a strand of it where the loop has several threads). `task_id`
// names it in the log.
ClientSessionHandle start_client_session(const asio::any_io_executor& loop, ClientSessionInputs inputs,
                                         std::uint64_t task_id);

// Sessions of this process whose --dscp the system refused: their Glimmets go out unmarked.
std::uint64_t unmarked_sessions();

// Send and receive errors by kind; each kind has its counter and its log line.
enum class SocketErrorKind { port_unreachable, host_unreachable, network_unreachable, other };
SocketErrorKind classify_socket_error(const std::error_code& ec);

// A many-targets run's send grid: sessions send on the points of a grid of `step` of the steady
// clock, so that the sessions whose turns share a point (and a loop) are sent, and their echoes
// read, in one wake-up of that loop instead of one each. A session's phase is its point among the
// grid's points within one period of `rate` (at least one): `pick` chooses a target's, and a
// session's `offset` (its stagger within the target) moves it on by whole steps. Sessions of one
// rate and phase send together for as long as the period is a multiple of the step, also after
// one of them restarted.
std::uint64_t grid_phase(std::uint64_t rate, std::chrono::nanoseconds step, std::uint64_t pick,
                         std::chrono::nanoseconds offset);
// The number of phases: the grid's points in one period of `rate`, at least one.
std::uint64_t grid_points(std::uint64_t rate, std::chrono::nanoseconds step);
// The first send of the session of that phase: the first grid point at or after `now` in the phase,
// plus `offset` when it is below one step (a stagger finer than the grid is kept as it is).
std::chrono::steady_clock::time_point grid_first_send(std::chrono::steady_clock::time_point now, std::uint64_t rate,
                                                      std::chrono::nanoseconds step, std::uint64_t phase,
                                                      std::chrono::nanoseconds offset);

// The next deadline of the send timer after a tick taken at `now` for `deadline`: the previous
// deadline + period, or, when the tick came more than 5 ms late, the first point of the grid
// first + k x period after now, so that missed ticks are dropped instead of sent in a burst.
std::chrono::steady_clock::time_point next_send_deadline(std::chrono::steady_clock::time_point first,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         std::chrono::nanoseconds period,
                                                         std::chrono::steady_clock::time_point now);

}  // namespace skerrow
