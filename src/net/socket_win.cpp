// UDP sockets on Windows: made with Winsock's own calls so that every option is set before the
// bind, then handed to asio (which registers them with its I/O completion port).
#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/use_awaitable.hpp>

#include "net/recv_msg_win.hpp"
#include "net/socket.hpp"
#include "net/socket_sys.hpp"

// Missing from the mingw-w64 headers.
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace skerrow {

namespace {

// asio's category, so that callers can compare with asio::error values.
std::error_code last_error() { return {::WSAGetLastError(), asio::error::get_system_category()}; }

int option_of(socket_sys::Buffer which) { return which == socket_sys::Buffer::receive ? SO_RCVBUF : SO_SNDBUF; }

}  // namespace

namespace socket_sys {

std::error_code open_socket(const asio::ip::udp& protocol, NativeSocket& out) {
  const SOCKET s =
      ::WSASocketW(protocol.family(), SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return last_error();
  out = s;
  return {};
}

void close_socket(NativeSocket s) { ::closesocket(s); }

std::error_code set_buffer(NativeSocket s, Buffer which, std::uint64_t requested) {
  const int value = static_cast<int>(std::min<std::uint64_t>(requested, INT_MAX));
  if (::setsockopt(s, SOL_SOCKET, option_of(which), reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return last_error();
  }
  return {};
}

std::optional<std::uint64_t> read_buffer(NativeSocket s, Buffer which) {
  int value = 0;
  int len = sizeof value;
  if (::getsockopt(s, SOL_SOCKET, option_of(which), reinterpret_cast<char*>(&value), &len) != 0 || value < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

std::error_code set_nonblocking(NativeSocket s) {
  u_long nonblocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) return last_error();
  return {};
}

std::error_code set_exclusive(NativeSocket s) {
  const int on = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return last_error();
  }
  return {};
}

// Clients that have gone away must never disturb the receive loop with WSAECONNRESET.
std::error_code disable_icmp_reset_reports(NativeSocket s) {
  BOOL report_reset = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_UDP_CONNRESET, &report_reset, sizeof report_reset, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    return last_error();
  }
  return {};
}

std::error_code bind_socket(NativeSocket s, const asio::ip::udp::endpoint& local) {
  if (::bind(s, local.data(), static_cast<int>(local.size())) != 0) return last_error();
  return {};
}

}  // namespace socket_sys

ReceiveOutcome try_receive_datagram(UdpSocket& socket, std::span<std::uint8_t, 32> buffer,
                                    UdpEndpoint& sender) {
  sockaddr_storage from;
  int from_len = sizeof from;
  // The socket is nonblocking; a datagram longer than the buffer fails with WSAEMSGSIZE.
  const int n = ::recvfrom(socket.native_handle(), reinterpret_cast<char*>(buffer.data()),
                           static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n == SOCKET_ERROR) {
    const int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return {asio::error::would_block, 0};
    return {std::error_code(err, asio::error::get_system_category()), 0};
  }
  if (static_cast<std::size_t>(from_len) <= sender.capacity()) {
    std::memcpy(sender.data(), &from, static_cast<std::size_t>(from_len));
    sender.resize(static_cast<std::size_t>(from_len));
  }
  return {{}, static_cast<std::size_t>(n)};
}

std::error_code try_send_datagram(UdpSocket& socket, std::span<const std::uint8_t> bytes,
                                  const UdpEndpoint& to) {
  const int n = ::sendto(socket.native_handle(), reinterpret_cast<const char*>(bytes.data()),
                         static_cast<int>(bytes.size()), 0, to.data(), static_cast<int>(to.size()));
  if (n != SOCKET_ERROR) return {};
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return asio::error::would_block;
  return {err, asio::error::get_system_category()};
}

std::error_code try_send_connected(UdpSocket& socket, std::span<const std::uint8_t> bytes) {
  const int n = ::send(socket.native_handle(), reinterpret_cast<const char*>(bytes.data()),
                       static_cast<int>(bytes.size()), 0);
  if (n != SOCKET_ERROR) return {};
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return asio::error::would_block;
  return {err, asio::error::get_system_category()};
}

// An overlapped receive completed by the port; a datagram longer than the buffer fails with
// WSAEMSGSIZE here as in the nonblocking receive.
asio::awaitable<ReceiveOutcome> wait_and_receive(UdpSocket& socket, std::span<std::uint8_t, 32> buffer,
                                                 UdpEndpoint& sender, ArrivalStamp* stamp) {
  auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), sender,
                                                    asio::experimental::as_tuple(asio::use_awaitable));
  // A receive cancelled because the task is being ended is not a receive error: end the coroutine
  // as the POSIX wait does, instead of counting it.
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  if (stamp) stamp->mark();
  co_return ReceiveOutcome{ec, n};
}

// WSARecvMsg (recv_msg_win.hpp).
namespace recv_msg {
namespace {

// The same for every socket of the provider; sessions on several workers may fetch it at once.
std::atomic<LPFN_WSARECVMSG> function{nullptr};

// Errors of an overlapped completion are the system's own codes; the nonblocking calls give the
// WSA ones. Map the completion's to what the sessions classify.
std::error_code completion_error(DWORD err) {
  switch (err) {
    case ERROR_MORE_DATA: return asio::error::message_size;
    case ERROR_PORT_UNREACHABLE:
    case ERROR_CONNECTION_REFUSED: return asio::error::connection_refused;
    case ERROR_NETNAME_DELETED: return asio::error::connection_reset;
    default: return {static_cast<int>(err), asio::error::get_system_category()};
  }
}

// Starts the overlapped WSARecvMsg of `op`: an error other than "pending" completes it at once.
void start_overlapped(SOCKET s, WSAMSG& msg, asio::windows::overlapped_ptr& op) {
  DWORD received = 0;
  if (function.load(std::memory_order_relaxed)(s, &msg, &received, op.get(), nullptr) != 0) {
    const int err = ::WSAGetLastError();
    if (err != WSA_IO_PENDING) {
      op.complete(err == WSAEMSGSIZE ? std::error_code(asio::error::message_size)
                                     : std::error_code(err, asio::error::get_system_category()),
                  0);
      return;
    }
  }
  op.release();  // the port delivers the completion, also when the call finished at once
}

}  // namespace

std::error_code load(SOCKET s) {
  if (function.load() != nullptr) return {};
  GUID guid = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG found = nullptr;
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &found, sizeof found, &returned, nullptr,
                 nullptr) != 0) {
    return last_error();
  }
  function.store(found);
  return {};
}

Outcome try_receive(SOCKET s, WSAMSG& msg) {
  DWORD n = 0;
  // The socket is nonblocking: without an overlapped structure the call returns at once.
  if (function.load(std::memory_order_relaxed)(s, &msg, &n, nullptr, nullptr) != 0) {
    const int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return {asio::error::would_block, 0};
    if (err == WSAEMSGSIZE) return {asio::error::message_size, 0};
    return {std::error_code(err, asio::error::get_system_category()), 0};
  }
  if (msg.dwFlags & MSG_TRUNC) return {asio::error::message_size, 0};
  return {{}, n};
}

asio::awaitable<Outcome> receive(UdpSocket& socket, WSAMSG& msg) {
  const SOCKET s = socket.native_handle();
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec, n] = co_await asio::async_initiate<decltype(token), void(std::error_code, std::size_t)>(
      [&msg, s, &socket](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::windows::overlapped_ptr op(socket.get_executor(), std::move(handler));
        OVERLAPPED* overlapped = op.get();
        if (slot.is_connected()) {
          slot.assign([s, overlapped](asio::cancellation_type) {
            ::CancelIoEx(reinterpret_cast<HANDLE>(s), overlapped);
          });
        }
        start_overlapped(s, msg, op);
      },
      token);
  if (ec && ec.category() == asio::error::get_system_category()) ec = completion_error(static_cast<DWORD>(ec.value()));
  // A receive cancelled because the task is being ended is not a receive error.
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  co_return Outcome{ec, ec ? 0 : n};
}

}  // namespace recv_msg

// Receive timestamps (Windows 10 build 20348 and later, and Windows 11): SIO_TIMESTAMPING asks for
// them, and WSARecvMsg hands each one over in an SO_TIMESTAMP control message as a 64-bit count of
// the performance counter (QueryPerformanceCounter) for a software stamp. A stamp on a network
// card's own clock is far from the counter and fails the age check, so it is never used.
namespace {

std::uint64_t counter_frequency() {
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<std::uint64_t>(f.QuadPart);
  }();
  return frequency;
}

std::int64_t counter_to_ns(std::uint64_t ticks) {
  return static_cast<std::int64_t>(static_cast<unsigned __int128>(ticks) * 1'000'000'000u / counter_frequency());
}

struct StampedMessage {
  WSABUF data;
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(UINT64)) + 32];
  WSAMSG msg{};

  explicit StampedMessage(std::span<std::uint8_t, 32> buffer) {
    data.len = static_cast<ULONG>(buffer.size());
    data.buf = reinterpret_cast<char*>(buffer.data());
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control.buf = control;
    msg.Control.len = sizeof control;
  }

  // The stamp, if the control messages carry one; a truncated control buffer only loses it.
  std::optional<std::int64_t> stamp() {
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == kSoTimestamp && c->cmsg_len >= WSA_CMSG_LEN(sizeof(UINT64))) {
        UINT64 ticks;
        std::memcpy(&ticks, WSA_CMSG_DATA(c), sizeof ticks);
        return counter_to_ns(ticks);
      }
    }
    return std::nullopt;
  }

  static constexpr INT kSoTimestamp = 0x300A;
};

}  // namespace

std::error_code enable_receive_timestamps(UdpSocket& socket) {
  const SOCKET s = socket.native_handle();
  if (const std::error_code ec = recv_msg::load(s)) return ec;
  struct {
    ULONG Flags;
    USHORT TxTimestampsBuffered;
  } config{0x1 /* TIMESTAMPING_FLAG_RX */, 0};
  constexpr DWORD kSioTimestamping = _WSAIOW(IOC_VENDOR, 235);
  DWORD returned = 0;
  if (::WSAIoctl(s, kSioTimestamping, &config, sizeof config, nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return last_error();
  }
  return {};
}

// Windows stamps sends only where the network adapter does (SIO_GET_TX_TIMESTAMP with hardware
// that supports it), which a round trip from the software receive stamp cannot be joined with:
// send readings stay the ones taken before the send.
std::error_code enable_send_timestamps(UdpSocket&) { return asio::error::operation_not_supported; }

std::size_t take_send_stamps(UdpSocket&, std::span<SendStamp>) { return 0; }

std::int64_t receive_stamp_clock_ns() {
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return counter_to_ns(static_cast<std::uint64_t>(now.QuadPart));
}

std::string_view receive_stamp_clock_name() { return "performance counter (SIO_TIMESTAMPING)"; }

namespace {

// A stamped receive of what is queued now: would_block when nothing is.
StampedReceiveOutcome try_receive_stamped(UdpSocket& socket, std::span<std::uint8_t, 32> buffer) {
  StampedMessage m(buffer);
  const recv_msg::Outcome r = recv_msg::try_receive(socket.native_handle(), m.msg);
  if (r.error) return {r.error, 0, {}};
  return {{}, r.size, m.stamp()};
}

// The overlapped WSARecvMsg, once try_receive_stamped found nothing queued; the message and its
// control buffer live in the completion's handler until it runs.
void wait_and_receive_stamped(ReceiveRequest& r, const asio::any_io_executor& ex, std::shared_ptr<ReceiveSink> sink) {
  auto m = std::make_unique<StampedMessage>(r.buffer);
  WSAMSG& msg = m->msg;
  auto done = [&r, m = std::move(m), sink = std::move(sink)](std::error_code ec, std::size_t n) {
    if (ec && ec.category() == asio::error::get_system_category()) {
      ec = recv_msg::completion_error(static_cast<DWORD>(ec.value()));
    }
    if (r.stamp) r.stamp->mark();
    r.outcome = ec ? StampedReceiveOutcome{ec, 0, {}} : StampedReceiveOutcome{{}, n, m->stamp()};
    sink->received(r);
  };
  const SOCKET s = r.socket->native_handle();
  socket_sys::start_on(*r.socket, ex,
                       [&](auto&& handler) {
                         asio::windows::overlapped_ptr op(r.socket->get_executor(), std::move(handler));
                         recv_msg::start_overlapped(s, msg, op);
                       },
                       std::move(done));
}

}  // namespace

void socket_sys::receive_when_readable(ReceiveRequest& r, const asio::any_io_executor& ex,
                                       std::shared_ptr<ReceiveSink> sink) {
  auto done = [&r, sink = std::move(sink)](std::error_code ec, std::size_t n) {
    if (r.stamp) r.stamp->mark();
    r.outcome = {ec, n, {}, {}};
    sink->received(r);
  };
  socket_sys::start_on(*r.socket, ex,
                       [&](auto&& handler) {
                         r.socket->async_receive_from(asio::buffer(r.buffer.data(), r.buffer.size()), r.from,
                                                      std::move(handler));
                       },
                       std::move(done));
}

bool start_receive_stamped(ReceiveRequest& r, const asio::any_io_executor& ex, std::shared_ptr<ReceiveSink> sink) {
  if (r.stamp) r.stamp->mark();
  r.outcome = try_receive_stamped(*r.socket, r.buffer);
  if (r.outcome.error != asio::error::would_block) return true;
  wait_and_receive_stamped(r, ex, std::move(sink));
  return false;
}

}  // namespace skerrow
