// Datagrams received together and answered together: the server's echo path takes what its socket
// holds in one call and sends the answers in one call, into buffers that a session allocates once.
// Linux uses recvmmsg/sendmmsg; Windows keeps one overlapped receive per datagram (a batch of one).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
  // The address the datagram was sent to and the interface it came in on, noted by a batch that
  // answers from the arrival address (answer_from_arrival_address); unspecified otherwise. An
  // answer whose `local` is specified goes out from that address.
  asio::ip::address local;
  std::uint32_t local_interface = 0;
  // The class (DSCP) the datagram arrived with, noted by a batch that answers in the arrival class
  // (answer_in_arrival_class) when the datagram came with it; absent otherwise. An answer whose
  // `dscp` is set goes out in that class, one without it as the socket sends.
  std::optional<std::uint8_t> dscp;
};

// The destination of an IPv6 arrival as the answer's source: on a dual-stack socket an IPv4
// arrival shows as IPv4-mapped, and its answer must leave from the IPv4 address itself.
inline asio::ip::address arrival_address(const asio::ip::address_v6::bytes_type& bytes) {
  const asio::ip::address_v6 address(bytes);
  if (address.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address);
  return address;
}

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
  friend asio::awaitable<std::error_code> receive_batch(UdpSocket& socket, DatagramBatch& batch);
  friend std::error_code answer_from_arrival_address(UdpSocket& socket, DatagramBatch& batch);
  friend std::error_code answer_in_arrival_class(UdpSocket& socket, DatagramBatch& batch);

  struct Headers;  // the platform's message headers, pointing into the slots

  std::array<BatchDatagram, kCapacity> slots_{};
  std::size_t count_ = 0;
  // Answers before this one have been handed to the OS (or failed) by try_send_batch.
  std::size_t next_send_ = 0;
  std::unique_ptr<Headers> headers_;
  // Datagrams received in a row without waiting (Windows, where a busy socket yields after a turn).
  std::size_t turn_ = 0;
};

// Receives what the socket holds, up to the batch's capacity, without waiting. would_block when
// nothing is there; any other error is a failed receive that brought no datagram. A datagram that
// fails on its own (over-long) carries its receive_error.
std::error_code try_receive_batch(UdpSocket& socket, DatagramBatch& batch);

// The next batch: what the socket holds now, or the first datagrams to arrive. Never gives
// would_block; an error is a failed receive that brought no datagram (operation_aborted is thrown,
// as by every wait of a task that is cancelled). A busy socket gives the other tasks of its loop a
// turn between batches.
// Linux: the receive is an operation of the loop's epoll reactor, whose registration is
// edge-triggered and made once. A batch that came back short emptied the queue, so the next call
// waits for the next arrival without a receive that would come back empty and without touching
// the registration: one wake-up, one recvmmsg and one sendmmsg per batch. After a full batch the
// next call receives at once. Windows: a nonblocking receive, else an overlapped receive.
asio::awaitable<std::error_code> receive_batch(UdpSocket& socket, DatagramBatch& batch);

// Makes the socket report each datagram's destination address and the batch note it in `local`,
// so that every answer goes out from the address its datagram was sent to. For a socket bound to
// the wildcard address, where the OS would otherwise pick the source from its routing table and a
// client that asked another of the host's addresses (its socket connected to that address) would
// never see the answer. IPv4 and IPv6; an IPv4 arrival on a dual-stack IPv6 socket is noted as the
// IPv4 address. An error when the OS refuses: the socket and the batch then work as before.
// A socket bound to one address needs none of this and should not pay for it.
std::error_code answer_from_arrival_address(UdpSocket& socket, DatagramBatch& batch);

// Makes the socket report each datagram's class (enable_receive_class) and the batch note it in
// `dscp`, so that every answer goes out in the class its datagram came with, whatever the peer
// (an IPv4 arrival on a dual-stack IPv6 socket included). An error when the OS cannot (Windows,
// where a socket's class is set per flow, not per datagram): the socket and the batch then work
// as before and every answer goes out unmarked.
std::error_code answer_in_arrival_class(UdpSocket& socket, DatagramBatch& batch);

// Sends the answers not sent yet, each to its peer, in as few calls as the OS allows. Every answer
// gets its own send_error; one that fails does not hold back the others. Gives would_block when
// the socket cannot take more now: wait for writability and call it again to go on where it stopped.
std::error_code try_send_batch(UdpSocket& socket, DatagramBatch& batch);

}  // namespace skerrow
