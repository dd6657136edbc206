// The server session's datagram handling on any bytes and any length: the real session loop runs
// on a loopback socket, each input becomes a burst of datagrams, and afterwards the session's
// books must balance exactly and every echo must be the Glimmet it answers with the port range
// (or zero ports while draining) in the last word.
//
// Input: byte 0 sets the drain flag (bit 0); then records of one control byte and up to 63 bytes
// of content: length = control & 0x3f, bit 0x40 stamps the server's key into bytes 8-15, bit 0x80
// makes the datagram over-long (the length plus 33). Content past the end of the input is zero.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "net/packet.hpp"
#include "server/server.hpp"

#include "fuzz_check.hpp"

using namespace skerrow;

namespace {

constexpr std::uint64_t kKey = 0x5eed5eed12345678ull;
constexpr PortRange kRange{9000, 9031};

struct Fixture {
  asio::io_context io{1};
  std::shared_ptr<std::atomic<bool>> drain = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ServerCounters> counters = std::make_shared<ServerCounters>();
  int client = -1;
  sockaddr_in server_addr{};

  Fixture() {
    const UdpEndpoint local(asio::ip::make_address("127.0.0.1"), 0);
    auto socket = create_udp_socket(io.get_executor(), local, std::nullopt, std::nullopt, true);
    check(static_cast<bool>(socket));
    const std::uint16_t port = socket.value().local_endpoint().port();
    asio::co_spawn(io, run_server_session(std::move(socket).value(), kKey, kRange, drain, counters), asio::detached);
    io.poll();

    client = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    check(client >= 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(client, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0);
    server_addr = any;
    server_addr.sin_port = htons(port);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const bool draining = data[0] & 1;
  f.drain->store(draining);
  const ServerValues before = f.counters->load();

  std::uint64_t expect_received = 0, expect_decode = 0, expect_invalid = 0, expect_recv_error = 0;
  std::vector<std::vector<std::uint8_t>> expected_echoes;
  std::size_t at = 1;
  int datagrams = 0;
  while (at < size && datagrams < 48) {
    const std::uint8_t control = data[at++];
    std::size_t length = control & 0x3f;
    std::vector<std::uint8_t> bytes(length, 0);
    for (std::size_t i = 0; i < length && at < size; ++i) bytes[i] = data[at++];
    if (control & 0x40 && length >= 16) {
      for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<std::uint8_t>(kKey >> (56 - 8 * i));
    }
    if (control & 0x80) bytes.resize(length + 33, 0x5a);

    check(::sendto(f.client, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&f.server_addr),
                   sizeof f.server_addr) == static_cast<ssize_t>(bytes.size()));
    ++datagrams;
    if (bytes.size() > kGlimmetSize) {
      ++expect_recv_error;
      continue;
    }
    ++expect_received;
    if (bytes.size() < kGlimmetSize) {
      ++expect_decode;
      continue;
    }
    std::uint64_t key = 0;
    for (int i = 0; i < 8; ++i) key = (key << 8) | bytes[8 + i];
    if (key != kKey) {
      ++expect_invalid;
      continue;
    }
    std::vector<std::uint8_t> echo(bytes.begin(), bytes.begin() + 24);
    const std::uint16_t first = draining ? 0 : kRange.first_port, last = draining ? 0 : kRange.last_port;
    for (std::uint8_t b : {first >> 8, first & 0xff, last >> 8, last & 0xff, 0, 0, 0, 0}) echo.push_back(b);
    expected_echoes.push_back(std::move(echo));
  }

  // Loopback delivers at once; the session works through the queue when its loop runs.
  const auto handled = [&] {
    const ServerValues now = f.counters->load();
    return now.packets_received - before.packets_received + now.recv_error - before.recv_error ==
               expect_received + expect_recv_error &&
           now.packets_sent + now.invalid_key + now.decode_error + now.send_error ==
               before.packets_sent + before.invalid_key + before.decode_error + before.send_error + expect_received;
  };
  for (int round = 0; round < 10000 && !handled(); ++round) f.io.run_for(std::chrono::milliseconds(1));
  check(handled());

  const ServerValues after = f.counters->load();
  check(after.packets_received - before.packets_received == expect_received);
  check(after.recv_error - before.recv_error == expect_recv_error);
  check(after.decode_error - before.decode_error == expect_decode);
  check(after.invalid_key - before.invalid_key == expect_invalid);
  check(after.send_error == before.send_error);
  check(after.packets_sent - before.packets_sent == expected_echoes.size());

  for (const auto& expected : expected_echoes) {
    std::uint8_t echo[64];
    ssize_t n = -1;
    for (int tries = 0; tries < 1000 && n < 0; ++tries) {
      n = ::recv(f.client, echo, sizeof echo, 0);
      if (n < 0) f.io.run_for(std::chrono::milliseconds(1));
    }
    check(n == static_cast<ssize_t>(kGlimmetSize));
    check(std::memcmp(echo, expected.data(), kGlimmetSize) == 0);
  }
  std::uint8_t extra[64];
  check(::recv(f.client, extra, sizeof extra, 0) < 0);  // nothing but the echoes
  return 0;
}
