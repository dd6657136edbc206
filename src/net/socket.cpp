// The portable half of the socket module: the order of the creation steps with their messages,
// and how addresses and OS errors read in messages. The calls themselves live in
// platform/socket_{posix,win}.cpp.
#include "net/socket.hpp"

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "net/socket_sys.hpp"

namespace skerrow {
namespace {

using socket_sys::Buffer;
using socket_sys::NativeSocket;

// Closes the socket on every early return until the runtime owns it.
struct SocketCloser {
  NativeSocket s;
  bool owned = true;
  ~SocketCloser() {
    if (owned) socket_sys::close_socket(s);
  }
};

// A buffer the OS granted smaller than asked is no failure: it is logged once and used.
void warn_if_capped(NativeSocket s, Buffer which, std::uint64_t requested, const std::string& addr) {
  const auto actual = socket_sys::read_buffer(s, which);
  if (!actual || *actual >= requested) return;
  if (which == Buffer::receive) {
    log_event(Level::warn, kTargetSocket, "recv buffer size capped by OS",
              {{"addr", addr}, {"requested_recv_buffer", requested}, {"actual_recv_buffer", *actual}});
  } else {
    log_event(Level::warn, kTargetSocket, "send buffer size capped by OS",
              {{"addr", addr}, {"requested_send_buffer", requested}, {"actual_send_buffer", *actual}});
  }
}

}  // namespace

Result<UdpSocket> create_udp_socket(const asio::any_io_executor& ex, const UdpEndpoint& local,
                                    std::optional<std::uint64_t> recv_buffer,
                                    std::optional<std::uint64_t> send_buffer, bool exclusive) {
  const std::string addr = endpoint_text(local);
  const auto fail = [&addr](const char* step, const std::error_code& ec) {
    return Error{fmt::format(fmt::runtime(step), addr, os_error_text(ec)), ec};
  };

  NativeSocket s{};
  if (auto ec = socket_sys::open_socket(local.protocol(), s)) return fail("Failed to create socket for {}: {}", ec);
  SocketCloser closer{s};

  if (recv_buffer) {
    if (auto ec = socket_sys::set_buffer(s, Buffer::receive, *recv_buffer)) {
      return fail("Failed to set recv buffer on {}: {}", ec);
    }
    warn_if_capped(s, Buffer::receive, *recv_buffer, addr);
  }
  if (send_buffer) {
    if (auto ec = socket_sys::set_buffer(s, Buffer::send, *send_buffer)) {
      return fail("Failed to set send buffer on {}: {}", ec);
    }
    warn_if_capped(s, Buffer::send, *send_buffer, addr);
  }
  if (auto ec = socket_sys::set_nonblocking(s)) return fail("Failed to set nonblocking on {}: {}", ec);
  // Both options are Windows' own; elsewhere their nearest equivalents (or nothing) stand in.
  constexpr const char* kOptionsStep = "Failed to set Windows socket options on {}: {}";
  if (exclusive) {
    if (auto ec = socket_sys::set_exclusive(s)) return fail(kOptionsStep, ec);
  }
  if (auto ec = socket_sys::disable_icmp_reset_reports(s)) return fail(kOptionsStep, ec);
  if (auto ec = socket_sys::bind_socket(s, local)) return fail("Failed to bind {}: {}", ec);

  UdpSocket socket(ex);
  std::error_code ec;
  socket.assign(local.protocol(), s, ec);
  if (ec) return fail("Failed to convert socket on {}: {}", ec);
  closer.owned = false;  // the runtime's socket owns it now
  return socket;
}

bool start_receive(ReceiveRequest& r, const asio::any_io_executor& ex, std::shared_ptr<ReceiveSink> sink) {
  if (r.stamp) r.stamp->mark();
  const ReceiveOutcome got = try_receive_datagram(*r.socket, r.buffer, r.from);
  if (got.error != asio::error::would_block) {
    r.outcome = {got.error, got.size, {}, {}};
    return true;
  }
  socket_sys::receive_when_readable(r, ex, std::move(sink));
  return false;
}

std::string endpoint_text(const UdpEndpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace skerrow
