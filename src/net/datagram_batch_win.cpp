// Batches on Windows are batches of one: the wait is the overlapped receive that the completion
// port finishes (a readiness wait would be served by a select thread of Asio's), and each answer
// is one nonblocking send. A batch that answers from the arrival address receives with WSARecvMsg
// and sends with WSASendMsg, each datagram's packet information in their control data.
#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <cstring>

#include "net/datagram_batch.hpp"
#include "net/dscp.hpp"
#include "net/recv_msg_win.hpp"

#include <asio/defer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace skerrow {
namespace {

// A busy port yields to the other tasks of its worker after this many datagrams in a row.
constexpr std::size_t kDatagramsPerTurn = 64;

std::error_code wsa_error(int err) { return {err, asio::error::get_system_category()}; }

// Only for a batch that answers from the arrival address: the message of its one receive, pointing
// into slot 0, and room for the control data of that receive and of an answer.
struct Messages {
  WSABUF data{};
  WSAMSG receive{};
  alignas(WSACMSGHDR) char receive_control[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)) + 24];
  alignas(WSACMSGHDR) char send_control[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))];
};

// Points the message at the slot again: the call wrote the lengths of the last one.
WSAMSG& receive_message(Messages& h, BatchDatagram& slot) {
  h.data.buf = reinterpret_cast<char*>(slot.bytes.data());
  h.data.len = static_cast<ULONG>(slot.bytes.size());
  h.receive.name = slot.peer.data();
  h.receive.namelen = static_cast<INT>(slot.peer.capacity());
  h.receive.lpBuffers = &h.data;
  h.receive.dwBufferCount = 1;
  h.receive.Control.buf = h.receive_control;
  h.receive.Control.len = sizeof h.receive_control;
  h.receive.dwFlags = 0;
  return h.receive;
}

// The sender and the address the datagram was sent to (an IPv4-mapped one as IPv4).
void note_arrival(WSAMSG& msg, BatchDatagram& slot) {
  slot.peer.resize(static_cast<std::size_t>(msg.namelen));
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= WSA_CMSG_LEN(sizeof(IN_PKTINFO))) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi_addr, bytes.size());
      slot.local = asio::ip::address_v4(bytes);
      slot.local_interface = info.ipi_ifindex;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
               c->cmsg_len >= WSA_CMSG_LEN(sizeof(IN6_PKTINFO))) {
      IN6_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
      slot.local = arrival_address(bytes);
      slot.local_interface = info.ipi6_ifindex;
    }
  }
}

// One answer from `slot.local`, out of the interface it came in on. An IPv4 source goes as
// IP_PKTINFO, which a dual-stack IPv6 socket reads for its IPv4 sends.
std::error_code send_from_local(UdpSocket& socket, Messages& h, BatchDatagram& slot) {
  WSABUF data{static_cast<ULONG>(slot.bytes.size()), reinterpret_cast<char*>(slot.bytes.data())};
  WSAMSG msg{};
  msg.name = slot.peer.data();
  msg.namelen = static_cast<INT>(slot.peer.size());
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control.buf = h.send_control;
  WSACMSGHDR* c = reinterpret_cast<WSACMSGHDR*>(h.send_control);
  if (slot.local.is_v4()) {
    IN_PKTINFO info{};
    const auto bytes = slot.local.to_v4().to_bytes();
    std::memcpy(&info.ipi_addr, bytes.data(), bytes.size());
    info.ipi_ifindex = slot.local_interface;
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof info);
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    msg.Control.len = WSA_CMSG_SPACE(sizeof info);
  } else {
    IN6_PKTINFO info{};
    const auto bytes = slot.local.to_v6().to_bytes();
    std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
    info.ipi6_ifindex = slot.local_interface;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof info);
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    msg.Control.len = WSA_CMSG_SPACE(sizeof info);
  }
  DWORD sent = 0;
  if (::WSASendMsg(socket.native_handle(), &msg, 0, &sent, nullptr, nullptr) == 0) return {};
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return asio::error::would_block;
  return wsa_error(err);
}

}  // namespace

struct DatagramBatch::Headers : Messages {};

DatagramBatch::DatagramBatch() = default;
DatagramBatch::~DatagramBatch() = default;

std::span<BatchDatagram> DatagramBatch::reset(std::size_t count) {
  count_ = count < kCapacity ? count : kCapacity;
  next_send_ = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    slots_[i].answer = false;
    slots_[i].receive_error.clear();
    slots_[i].send_error.clear();
    slots_[i].local = asio::ip::address();
    slots_[i].local_interface = 0;
    slots_[i].dscp.reset();
  }
  return datagrams();
}

// One datagram per receive: a receive never tells whether more are queued.
bool DatagramBatch::came_back_short() const { return false; }

std::error_code try_receive_batch(UdpSocket& socket, DatagramBatch& batch) {
  batch.reset(0);
  BatchDatagram& slot = batch.slots_[0];
  if (batch.headers_) {
    WSAMSG& msg = receive_message(*batch.headers_, slot);
    const recv_msg::Outcome received = recv_msg::try_receive(socket.native_handle(), msg);
    if (received.error) return received.error;  // message_size for an over-long datagram
    batch.reset(1);
    slot.size = received.size;
    note_arrival(msg, slot);
    return {};
  }
  const ReceiveOutcome received = try_receive_datagram(socket, slot.bytes, slot.peer);
  if (received.error) return received.error;  // WSAEMSGSIZE for an over-long datagram
  batch.reset(1);
  slot.size = received.size;
  return {};
}

asio::awaitable<std::error_code> receive_batch(UdpSocket& socket, DatagramBatch& batch) {
  if (batch.turn_ >= kDatagramsPerTurn) {
    batch.turn_ = 0;
    co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  if (const std::error_code ec = try_receive_batch(socket, batch); ec != asio::error::would_block) {
    ++batch.turn_;
    co_return ec;
  }
  batch.turn_ = 0;
  batch.reset(0);
  BatchDatagram& slot = batch.slots_[0];
  if (batch.headers_) {
    WSAMSG& msg = receive_message(*batch.headers_, slot);
    const recv_msg::Outcome received = co_await recv_msg::receive(socket, msg);
    if (received.error) co_return received.error;
    batch.reset(1);
    slot.size = received.size;
    note_arrival(msg, slot);
    co_return std::error_code{};
  }
  const ReceiveOutcome received = co_await wait_and_receive(socket, slot.bytes, slot.peer);
  if (received.error) co_return received.error;
  batch.reset(1);
  slot.size = received.size;
  co_return std::error_code{};
}

// Windows asks for packet information with IP_PKTINFO on IPv4 and IPV6_PKTINFO on IPv6; a
// dual-stack IPv6 socket reports its IPv4 arrivals only with IP_PKTINFO, which an IPv6-only one
// may refuse (it never needs it).
std::error_code answer_from_arrival_address(UdpSocket& socket, DatagramBatch& batch) {
  const SOCKET s = socket.native_handle();
  if (const std::error_code ec = recv_msg::load(s)) return ec;
  std::error_code ec;
  const UdpEndpoint local = socket.local_endpoint(ec);
  if (ec) return ec;
  const DWORD on = 1;
  const char* value = reinterpret_cast<const char*>(&on);
  if (local.address().is_v6()) {
    if (::setsockopt(s, IPPROTO_IPV6, IPV6_PKTINFO, value, sizeof on) != 0) return wsa_error(::WSAGetLastError());
    ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, value, sizeof on);
  } else if (::setsockopt(s, IPPROTO_IP, IP_PKTINFO, value, sizeof on) != 0) {
    return wsa_error(::WSAGetLastError());
  }
  if (!batch.headers_) batch.headers_ = std::make_unique<DatagramBatch::Headers>();
  return {};
}

// A class is set per flow on Windows (see dscp_win.cpp), never per datagram: enable_receive_class
// says so, and the answers go out as the socket sends them.
std::error_code answer_in_arrival_class(UdpSocket& socket, DatagramBatch&) { return enable_receive_class(socket); }

std::error_code try_send_batch(UdpSocket& socket, DatagramBatch& batch) {
  for (; batch.next_send_ < batch.count_; ++batch.next_send_) {
    BatchDatagram& slot = batch.slots_[batch.next_send_];
    if (!slot.answer) continue;
    const std::error_code ec = slot.local.is_unspecified() || !batch.headers_
                                   ? try_send_datagram(socket, slot.bytes, slot.peer)
                                   : send_from_local(socket, *batch.headers_, slot);
    if (ec == asio::error::would_block) return ec;
    slot.send_error = ec;
  }
  return {};
}

}  // namespace skerrow
