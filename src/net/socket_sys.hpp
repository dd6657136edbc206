// The operating-system calls behind create_udp_socket, one implementation per platform. Each
// gives the OS error (in asio's category) or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <system_error>

#include <asio/ip/udp.hpp>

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

}  // namespace skerrow::socket_sys
