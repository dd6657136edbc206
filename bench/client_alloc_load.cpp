// Counts heap allocations on the per-packet path: a client session and a server session run in
// this process on loopback (each on a loop and thread of its own, as the program runs them), and
// every operator new is counted. After a warm-up of 10,000 packets the count over the next
// 100,000 packets should be 0: sends, receives, timers and the ring buffer reuse what they have.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "client/session.hpp"
#include "net/socket.hpp"
#include "runtime/task.hpp"
#include "server/server.hpp"

namespace {
// Counts for the whole process, so work on the main thread between the two readings would show up
// as well. Relaxed order is enough for a plain tally, because no other data is published through
// it.
std::atomic<std::uint64_t> g_allocations{0};
}

// Replaces the global allocator. Direct calls to malloc, from C libraries for example, bypass the
// counter.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here. Asking for at least one byte
  // gives a zero-size new the non-null pointer it must return.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, which does the counting, so an array allocation adds one and
// not two.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Each form of new above takes its memory from malloc, so every replaced delete must hand it back
// with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main() {
  using namespace skerrow;
  using namespace std::chrono_literals;
  constexpr std::uint64_t kKey = 5;
  constexpr std::uint64_t kRate = 50'000;
  constexpr std::uint64_t kWarmUp = 10'000;
  constexpr std::uint64_t kMeasured = 100'000;

  // The hint of 1 tells Asio that one thread runs each loop.
  asio::io_context server_loop(1), client_loop(1);
  // Without a guard, run() would return as soon as its loop had no pending work.
  auto server_work = asio::make_work_guard(server_loop);
  auto client_work = asio::make_work_guard(client_loop);

  auto server_socket = create_udp_socket(server_loop.get_executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0),
                                         std::nullopt, std::nullopt, true);
  if (!server_socket) return std::fprintf(stderr, "%s\n", server_socket.error().c_str()), 1;
  // Port 0 let the system choose, so the real port must be read here, before the socket is moved
  // into the session.
  const UdpEndpoint server = server_socket->local_endpoint();
  auto drain = std::make_shared<std::atomic<bool>>(false);
  auto server_counters = std::make_shared<ServerCounters>();
  TaskHandle server_task = spawn_task(server_loop.get_executor(),
                                      run_server_session(std::move(server_socket).value(), kKey,
                                                         PortRange{server.port(), server.port()}, drain, server_counters));

  auto client_socket = create_udp_socket(client_loop.get_executor(), UdpEndpoint(asio::ip::address_v4::any(), 0),
                                         std::nullopt, std::nullopt, false);
  if (!client_socket) return std::fprintf(stderr, "%s\n", client_socket.error().c_str()), 1;
  client_socket->connect(server);
  auto counters = std::make_shared<ClientCounters>();
  const MeasurementClock clock = skerrow::choose_measurement_clock();
  // The capacity is 50,000 slots, one second of packets at this rate.
  auto ring = RingBuffer::create(kRate, counters, clock);
  ClientSessionInputs inputs{std::move(client_socket).value(),
                             server,
                             kKey,
                             kRate,
                             std::move(ring).value(),
                             std::chrono::steady_clock::now(),
                             std::chrono::nanoseconds(0),
                             clock,
                             counters,
                             std::make_shared<OnePermitNotify>(),
                             nullptr,
                             std::nullopt};
  const std::uint64_t id = allocate_task_id();
  const ClientSessionHandle client_session = start_client_session(client_loop.get_executor(), std::move(inputs), id);

  // The threads start after the last early return: destroying a std::thread that is still joinable
  // ends the program.
  std::thread server_thread([&] { server_loop.run(); });
  std::thread client_thread([&] { client_loop.run(); });

  // Polls every 1 ms and returns the count actually reached: somewhat above n, as about 50 packets
  // go out per poll at 50,000/s, or below it if 60 s run out first.
  const auto wait_for_sent = [&](std::uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (counters->sent.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return counters->sent.load();
  };
  const std::uint64_t warm = wait_for_sent(kWarmUp);
  const std::uint64_t before = g_allocations.load();
  const std::uint64_t received_before = counters->received.load();
  const auto t0 = std::chrono::steady_clock::now();
  // The target builds on the count really reached. If warm is 10,040, the wait is for 110,040, so
  // overshoot in the warm-up doesn't shorten the window, which lasts about 2 s.
  const std::uint64_t done = wait_for_sent(warm + kMeasured);
  // Read before the report and the teardown, so that neither can add to the count.
  const std::uint64_t after = g_allocations.load();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // May differ from the packets sent, since echoes in flight at either edge of the window fall on
  // one side or the other.
  const std::uint64_t received = counters->received.load() - received_before;

  std::printf("per-packet allocations: %llu allocations over %llu packets sent and %llu echoes received "
              "(%.1f s at %llu/s, after %llu packets of warm-up)\n",
              static_cast<unsigned long long>(after - before), static_cast<unsigned long long>(done - warm),
              static_cast<unsigned long long>(received), seconds, static_cast<unsigned long long>(kRate),
              static_cast<unsigned long long>(warm));

  server_task.abort();
  client_session.abort();
  server_work.reset();
  client_work.reset();
  // stop() makes run() return even with handlers still queued. The joins must follow it, and they
  // end before the loops and counters that the threads use are destroyed.
  server_loop.stop();
  client_loop.stop();
  server_thread.join();
  client_thread.join();
  // Exit status 0 means no allocation in the window and 2 means at least one; 1 is a socket that
  // could not be created.
  return after == before ? 0 : 2;
}
