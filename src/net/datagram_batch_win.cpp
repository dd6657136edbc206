// Batches on Windows are batches of one: the wait is the overlapped receive that the completion
// port finishes (a readiness wait would be served by a select thread of Asio's), and each answer
// is one nonblocking send.
#include "net/datagram_batch.hpp"

#include <asio/defer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace skerrow {
namespace {

// A busy port yields to the other tasks of its worker after this many datagrams in a row.
constexpr std::size_t kDatagramsPerTurn = 64;

}  // namespace

struct DatagramBatch::Headers {};

DatagramBatch::DatagramBatch() = default;
DatagramBatch::~DatagramBatch() = default;

std::span<BatchDatagram> DatagramBatch::reset(std::size_t count) {
  count_ = count < kCapacity ? count : kCapacity;
  next_send_ = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    slots_[i].answer = false;
    slots_[i].receive_error.clear();
    slots_[i].send_error.clear();
  }
  return datagrams();
}

// One datagram per receive: a receive never tells whether more are queued.
bool DatagramBatch::came_back_short() const { return false; }

std::error_code try_receive_batch(UdpSocket& socket, DatagramBatch& batch) {
  batch.reset(0);
  BatchDatagram& slot = batch.slots_[0];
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
  const ReceiveOutcome received = co_await wait_and_receive(socket, slot.bytes, slot.peer);
  if (received.error) co_return received.error;
  batch.reset(1);
  slot.size = received.size;
  co_return std::error_code{};
}

std::error_code try_send_batch(UdpSocket& socket, DatagramBatch& batch) {
  for (; batch.next_send_ < batch.count_; ++batch.next_send_) {
    BatchDatagram& slot = batch.slots_[batch.next_send_];
    if (!slot.answer) continue;
    const std::error_code ec = try_send_datagram(socket, slot.bytes, slot.peer);
    if (ec == asio::error::would_block) return ec;
    slot.send_error = ec;
  }
  return {};
}

}  // namespace skerrow
