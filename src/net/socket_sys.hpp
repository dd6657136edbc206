// The operating-system calls behind create_udp_socket, one implementation per platform. Each
// gives the OS error (in asio's category) or nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/ip/udp.hpp>

namespace skerrow {
struct ReceiveRequest;
class ReceiveSink;
}  // namespace skerrow

namespace skerrow::socket_sys {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;  // a file descriptor
#endif

enum class Buffer { receive, send };

std::error_code open_socket(const asio::ip::udp& protocol, NativeSocket& out);
void close_socket(NativeSocket s);
// The option takes an int: larger requests are clamped to its maximum rather than truncated,
// so that asking for 4 GiB never turns into asking for nothing.
std::error_code set_buffer(NativeSocket s, Buffer which, std::uint64_t requested);
// What the OS granted, or nothing when it cannot be read.
std::optional<std::uint64_t> read_buffer(NativeSocket s, Buffer which);
std::error_code set_nonblocking(NativeSocket s);
// No other process may bind the same address and port.
std::error_code set_exclusive(NativeSocket s);
// An ICMP port-unreachable must not turn into an error on a later receive.
std::error_code disable_icmp_reset_reports(NativeSocket s);
std::error_code bind_socket(NativeSocket s, const asio::ip::udp::endpoint& local);

// Starts an operation of `socket` (`start(handler)`) whose handler is to run on `ex`: bound to it
// where `ex` is not the socket's own executor (a strand), as is where it is (a loop's own thread).
template <typename Start, typename Handler>
void start_on(asio::ip::udp::socket& socket, const asio::any_io_executor& ex, Start&& start, Handler&& handler) {
  if (ex == socket.get_executor()) {
    start(std::forward<Handler>(handler));
  } else {
    start(asio::bind_executor(ex, std::forward<Handler>(handler)));
  }
}

// The rest of start_receive once nothing was queued: the next datagram (or error) into the
// request, then the sink, on `ex`.
void receive_when_readable(ReceiveRequest& r, const asio::any_io_executor& ex, std::shared_ptr<ReceiveSink> sink);

}  // namespace skerrow::socket_sys
