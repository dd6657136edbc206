// WSARecvMsg on Windows: the receive that hands over a datagram's control data with it (the
// kernel's receive stamp, the address the datagram was sent to). Winsock only gives it as a
// function pointer of the provider's, fetched once. Used by the socket module and the batches.
#pragma once

#include <winsock2.h>
#include <mswsock.h>

#include <cstddef>
#include <system_error>

#include <asio/awaitable.hpp>

#include "net/socket.hpp"

namespace skerrow::recv_msg {

// Fetches the provider's WSARecvMsg through `s` the first time; an error when there is none.
std::error_code load(SOCKET s);

struct Outcome {
  std::error_code error;  // asio::error::would_block when nothing is waiting
  std::size_t size = 0;
};

// What is queued now, without waiting (the socket is nonblocking); message_size for a datagram
// longer than the buffers. `msg`'s lengths come back as the call wrote them.
Outcome try_receive(SOCKET s, WSAMSG& msg);

// An overlapped receive completed through the socket's port, for when try_receive found nothing.
// `msg` and all it points to live until it completes. Errors come back as the nonblocking call's
// (message_size, connection_refused, ...); a cancelled task ends with operation_aborted thrown.
asio::awaitable<Outcome> receive(UdpSocket& socket, WSAMSG& msg);

}  // namespace skerrow::recv_msg
