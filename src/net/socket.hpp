// The factory of every UDP socket, and the nonblocking per-datagram calls of the session loops.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "runtime/result.hpp"

namespace skerrow {

using UdpSocket = asio::ip::udp::socket;
using UdpEndpoint = asio::ip::udp::endpoint;

// Creates, tunes and binds a nonblocking UDP socket and registers it with the runtime.
// Steps, in order, each with its own error text: create, receive buffer, send buffer,
// nonblocking, exclusive address use, ICMP reset reporting off, bind, registration.
Result<UdpSocket> create_udp_socket(const asio::any_io_executor& ex, const UdpEndpoint& local,
                                    std::optional<std::uint64_t> recv_buffer,
                                    std::optional<std::uint64_t> send_buffer, bool exclusive);

// "ip:port", IPv6 in brackets.
std::string endpoint_text(const UdpEndpoint& ep);

struct ReceiveOutcome {
  std::error_code error;  // asio::error::would_block when nothing is waiting
  std::size_t size = 0;
};

// One nonblocking receive into exactly 32 bytes. A datagram longer than the buffer is a receive
// error (message too long) on every platform, never a truncated datagram.
ReceiveOutcome try_receive_datagram(UdpSocket& socket, std::span<std::uint8_t, 32> buffer,
                                    UdpEndpoint& sender);
// One nonblocking send; asio::error::would_block when the socket cannot take it now.
std::error_code try_send_datagram(UdpSocket& socket, std::span<const std::uint8_t> bytes,
                                  const UdpEndpoint& to);
// The same on a connected socket, to the address it is connected to.
std::error_code try_send_connected(UdpSocket& socket, std::span<const std::uint8_t> bytes);

// Where a receive notes the moment its datagram was known to be there: when the socket turned
// readable (Linux) or the overlapped receive completed (Windows), before the copy out of the socket,
// so that a round-trip time does not include that system call.
struct ArrivalStamp {
  std::uint64_t (*read)(const void* clock) = nullptr;
  const void* clock = nullptr;
  std::uint64_t value = 0;
  void mark() {
    if (read) value = read(clock);
  }
};

// Waits for the next datagram and receives it, after try_receive_datagram found none. Never gives
// would_block. Linux waits for readiness and receives without blocking (so that an over-long
// datagram is seen whole); Windows receives with an overlapped receive that the completion port
// finishes, since a readiness wait there is served by a select thread of Asio's.
asio::awaitable<ReceiveOutcome> wait_and_receive(UdpSocket& socket, std::span<std::uint8_t, 32> buffer,
                                                 UdpEndpoint& sender, ArrivalStamp* stamp = nullptr);

// Kernel receive timestamps, for the client's sessions: once enabled, the kernel stamps every
// datagram as it arrives, on the clock that receive_stamp_clock_ns() reads (the realtime clock on
// Linux, the performance counter on Windows, both in nanoseconds), and the stamped receives below
// hand the stamp over with the datagram, from the same system call.
// An error when the system refuses them; the socket then works as before.
std::error_code enable_receive_timestamps(UdpSocket& socket);
std::int64_t receive_stamp_clock_ns();
// Which clock and mechanism, for the log: "realtime (SO_TIMESTAMPNS)", ...
std::string_view receive_stamp_clock_name();

struct StampedReceiveOutcome {
  std::error_code error;  // asio::error::would_block when nothing is waiting
  std::size_t size = 0;
  std::optional<std::int64_t> stamp_ns;  // absent when the datagram came without one
  // The datagram's IPv4 TOS or IPv6 traffic class byte, when enable_receive_class was asked for and
  // the system handed it over (Linux).
  std::optional<std::uint8_t> traffic_class;
};

// Kernel send timestamps (Linux): once enabled, the kernel stamps every datagram the socket sends
// as it leaves for the device, on the receive stamps' clock, and queues the stamp on the socket's
// error queue with the socket's count of datagrams stamped so far (0 for the first after enabling).
// An error where the system refuses them (Windows: always).
std::error_code enable_send_timestamps(UdpSocket& socket);

struct SendStamp {
  std::uint32_t id = 0;      // the kernel's count, as above; it wraps at 2^32
  std::int64_t stamp_ns = 0;  // on the clock of receive_stamp_clock_ns()
};
// Takes up to `out.size()` send stamps from the socket's error queue without waiting, oldest
// first; gives how many. Reading them right after the send keeps the socket from waking its loop
// for them.
std::size_t take_send_stamps(UdpSocket& socket, std::span<SendStamp> out);

// A datagram that a stamped receive took along with the one it gave, held for the next receive on
// the same socket. One per socket, owned by its receiver.
struct StampedReceiveStash {
  bool held = false;
  std::array<std::uint8_t, 32> bytes{};
  StampedReceiveOutcome outcome;
};

// A receive driven by handlers, for a receiver that is no coroutine (a session: a coroutine's
// frames and its task cost kilobytes, which a many-targets run pays ten thousand times). The caller
// owns the request and keeps it in place, with what it points to, until the receive is done.
struct ReceiveRequest {
  ReceiveRequest(UdpSocket& s, std::span<std::uint8_t, 32> b) : socket(&s), buffer(b) {}
  UdpSocket* socket;
  std::span<std::uint8_t, 32> buffer;
  ArrivalStamp* stamp = nullptr;        // marked when the datagram is known to be there, if given
  StampedReceiveStash* stash = nullptr;  // the stamped receive's
  UdpEndpoint from;                      // the plain receive's sender
  // The result: the sizes and errors of try_receive_datagram (never would_block), with the stamp
  // and class for a stamped receive; operation_aborted once the socket was cancelled or closed.
  StampedReceiveOutcome outcome;
};

// Where a receive that had to wait reports: called once, on the executor given when it started.
class ReceiveSink {
 public:
  virtual ~ReceiveSink() = default;
  virtual void received(ReceiveRequest& request) = 0;
};

// Both start a receive that either is done at once (true: the outcome is in the request and the
// sink is not called) or waits (false: the sink is called later, never from within the call, on
// `ex`, which holds the sink until then). Cancelling or closing the socket ends a wait.
//
// The plain receive: what is queued now, else the first datagram to arrive. Linux waits for
// readiness and receives without blocking (so that an over-long datagram is seen whole); Windows
// receives with an overlapped receive that the completion port finishes, since a readiness wait
// there is served by a select thread of Asio's.
bool start_receive(ReceiveRequest& request, const asio::any_io_executor& ex, std::shared_ptr<ReceiveSink> sink);
// The stamped receive, on a socket with kernel stamps and its connected peer: the datagram held
// in `stash`, else the one queued now, else the first to arrive, plus the stamp (a control buffer
// too small for it loses the stamp, never the datagram); a held datagram keeps the mark of the
// receive that took it. On Linux the wait is an operation of the loop's reactor, which leaves the
// socket's epoll registration as it is (see reactor_receive_posix.hpp), and each receive asks for
// two datagrams: one that comes back alone shows the queue empty, so the next receive waits for
// an arrival instead of first trying a receive that finds nothing; a second one is held in
// `stash`. On Windows it is an overlapped receive of one datagram, and `stash` stays empty.
bool start_receive_stamped(ReceiveRequest& request, const asio::any_io_executor& ex,
                           std::shared_ptr<ReceiveSink> sink);

}  // namespace skerrow
