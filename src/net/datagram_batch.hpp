// Datagrams received together and answered together: the server's echo path takes what its socket
// holds in one call and sends the answers in one call, into buffers that a session allocates once.
// Linux uses recvmmsg/sendmmsg; Windows keeps one overlapped receive per datagram (a batch of one).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

#include "net/socket.hpp"

namespace skerrow {

struct BatchDatagram {
  std::array<std::uint8_t, 32> bytes{};
  UdpEndpoint peer;
  std::size_t size = 0;
  // The receive of this datagram failed: message_size for one longer than 32 bytes, which is
  // never decoded (its bytes are the first 32 only).
  std::error_code receive_error;
  // Set by the caller for every datagram whose bytes go back to `peer`.
  bool answer = false;
  // What sending the answer gave.
  std::error_code send_error;
};

class DatagramBatch {
 public:
  static constexpr std::size_t kCapacity = 32;

  DatagramBatch();
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // The datagrams of the last receive.
  std::span<BatchDatagram> datagrams() { return {slots_.data(), count_}; }
  std::span<const BatchDatagram> datagrams() const { return {slots_.data(), count_}; }

  // Makes the first `count` slots the batch, cleared (answer off, no errors), for a receive to
  // fill, or a test.
  std::span<BatchDatagram> reset(std::size_t count);

  // The last receive brought fewer datagrams than it could take, so the socket's queue was empty
  // when it returned. Never true where a receive takes one datagram at a time (Windows).
  bool came_back_short() const;

 private:
  friend std::error_code try_receive_batch(UdpSocket& socket, DatagramBatch& batch);
  friend std::error_code try_send_batch(UdpSocket& socket, DatagramBatch& batch);
  friend asio::awaitable<std::error_code> wait_and_receive_batch(UdpSocket& socket, DatagramBatch& batch);

  struct Headers;  // the platform's message headers, pointing into the slots

  std::array<BatchDatagram, kCapacity> slots_{};
  std::size_t count_ = 0;
  // Answers before this one have been handed to the OS (or failed) by try_send_batch.
  std::size_t next_send_ = 0;
  std::unique_ptr<Headers> headers_;
};

// Receives what the socket holds, up to the batch's capacity, without waiting. would_block when
// nothing is there; any other error is a failed receive that brought no datagram. A datagram that
// fails on its own (over-long) carries its receive_error.
std::error_code try_receive_batch(UdpSocket& socket, DatagramBatch& batch);

// Waits for datagrams and receives them, after try_receive_batch found none. Never gives
// would_block. Linux waits for readiness: Asio's reactor re-checks the socket when a wait starts
// (the epoll registration is modified, which polls it again), so a wait that follows a receive
// that left datagrams queued still completes at once. Windows receives with an overlapped receive.
asio::awaitable<std::error_code> wait_and_receive_batch(UdpSocket& socket, DatagramBatch& batch);

// Sends the answers not sent yet, each to its peer, in as few calls as the OS allows. Every answer
// gets its own send_error; one that fails does not hold back the others. Gives would_block when
// the socket cannot take more now: wait for writability and call it again to go on where it stopped.
std::error_code try_send_batch(UdpSocket& socket, DatagramBatch& batch);

}  // namespace skerrow
