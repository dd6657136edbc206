/*
 * Runs a client against one address in generations. Each generation finds the server's port range,
 * connects one socket per session, gives the aggregator fresh counters, starts the sessions and
 * waits. A shutdown, the deadline or a used-up packet quota ends the run; a server drain stops the
 * sessions and leads to a new generation unless no packets are left to send. The counters are the
 * shared state: sessions are handed them, and the reports are made from them. At the end the
 * sessions stop first, then the aggregator is closed and awaited, and the final report and the
 * POST queue come last.
 */
#include "client/client_run.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/probe.hpp"
#include "client/session.hpp"
#include "client/timer_resolution.hpp"
#include "post/post_actor.hpp"
#include "logging/console.hpp"
#include "logging/logging.hpp"
#include "metrics/metrics_source.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "service/service_state.hpp"
#include "stats/aggregator.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds the wait for the aggregator at the end of the run. The timeout message there spells out
// 5s, so change the two together.
constexpr auto kDrainBound = 5s;
constexpr auto kBindRetryPause = 1s;

// A null signal never completes, so an unused condition can still take its place in an ||
// expression without ending the wait. The pointer is held by value, which keeps the signal alive
// while it is awaited.
asio::awaitable<void> notified(std::shared_ptr<OnePermitNotify> signal) {
  if (!signal) co_await sleep_forever();
  co_await signal->async_wait(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Aborts every session task, then awaits them in index order and says how each ended.
asio::awaitable<void> stop_sessions(std::vector<TaskHandle>& tasks) {
  // All are aborted before the first wait, so they can wind down side by side instead of one after
  // another.
  for (const auto& task : tasks) task.abort();
  for (const auto& task : tasks) {
    const TaskEnd end = co_await task.wait();
    switch (end.outcome) {
      case TaskOutcome::cancelled:
        log_event(Level::debug, kTargetClient, "Session task was cancelled");
        break;
      case TaskOutcome::panicked:
        logf(Level::error, kTargetClient, "Session task panicked: {}", end.failure);
        break;
      case TaskOutcome::completed:
        log_event(Level::info, kTargetClient, "Session task completed");
        break;
    }
  }
  // Leaves the list empty for the next generation's handles.
  tasks.clear();
}

// A bound and connected session socket, before its session exists.
struct BoundSession {
  UdpSocket socket;
  UdpEndpoint server;
};

// What follows the socket loop: start the sessions, leave the run loop, or go back to determine
// the port range anew.
enum class BindOutcome { bound, end_run, probe_again };

}  // namespace

// Shares the packets out evenly, the remainder going one each to the first sessions: 10 packets
// over 4 sessions give 3, 3, 2, 2. With no sessions the list is empty and nothing is divided.
std::vector<std::uint64_t> split_quota(std::uint64_t packets, std::uint16_t sessions) {
  std::vector<std::uint64_t> quotas(sessions, sessions ? packets / sessions : 0);
  for (std::uint64_t i = 0; sessions && i < packets % sessions; ++i) ++quotas[i];
  return quotas;
}

// The offset between the starts of neighbouring sessions, so that their sends interleave over one
// send interval. 32 sessions at rate 32 make 1024 sends a second, hence 976,562 ns. Several
// sessions need a rate of at least 1, since it is a factor of the divisor.
std::uint64_t stagger_spacing_ns(std::uint64_t rate, std::uint16_t sessions) {
  // rate <= 10^9 and sessions < 2^16: the product fits.
  const std::uint64_t per_second = rate * sessions;
  // A lone session has no neighbour, and above 10^9 sends a second the gap would be under a
  // nanosecond.
  if (sessions <= 1 || per_second > 1'000'000'000) return 0;
  return 1'000'000'000 / per_second;
}

// Walks the range from start_port and wraps at its end: for ports 9000 to 9003 and start 9002,
// indexes 0 to 3 give 9002, 9003, 9000, 9001. More sessions than ports share ports. start_port
// must lie within the range.
std::uint16_t session_port(std::uint16_t first_port, std::uint16_t last_port, std::uint16_t start_port,
                           std::uint32_t index) {
  // In 32 bits the count of a range from 0 to 65535 is 65536; in 16 bits it would wrap to 0 and
  // break the modulo.
  const std::uint32_t count = std::uint32_t{last_port} - first_port + 1;
  return static_cast<std::uint16_t>(first_port + (std::uint32_t{start_port} - first_port + index) % count);
}

asio::awaitable<void> run_client(ClientRunConfig config, asio::ip::address target_ip, Clock::time_point start) {
  using namespace asio::experimental::awaitable_operators;
  // Needs a name: an unnamed temporary would be destroyed at the end of this statement instead of
  // with the coroutine.
  const TimerResolutionScope precise_timers;
  const std::uint16_t n = config.num_sessions;

  auto updates = std::make_shared<SessionListChannel>(1);
  std::optional<PostActor> post;
  std::shared_ptr<TextChannel> post_queue;
  if (config.post) {
    auto started = start_post_actor(*config.post);
    if (!started) {
      write_stderr(fmt::format("Error: {}\n", started.error()));
      exit_process(1);
    }
    post = std::move(started).value();
    post_queue = post->queue;
  }
  auto forward = std::make_shared<TextChannel>(1);
  auto retired = std::make_shared<RetiredTotals>();
  std::shared_ptr<PublishedPercentiles> percentiles;
  std::shared_ptr<ClientMetricsSource> metrics_source;
  std::optional<MetricsServer> metrics;
  std::shared_ptr<SnapshotStore> snapshots;
  if (config.metrics) {
    percentiles = std::make_shared<PublishedPercentiles>();
    metrics_source = std::make_shared<ClientMetricsSource>(percentiles);
    // The snapshot store is assigned inside the call, so the endpoint and the aggregator settings
    // below share one store.
    metrics = serve_client_metrics(config.metrics, MetricLabels{"client", config.tag, config.target, config.base_port},
                                   metrics_source, snapshots = make_snapshot_store(config));
  }
  const AggregatorSettings settings{std::chrono::seconds(config.interval), config.tag, config.output, start,
                                    percentiles, snapshots};
  // Started before the first generation, because each generation waits for the aggregator's
  // acknowledgement before its sessions start.
  TaskHandle aggregator =
      spawn_task(runtime_executor(), run_client_aggregator(settings, forward, updates, retired, post_queue));

  ProbeState state;
  const auto* duration = std::get_if<RunLimitDuration>(&config.limit);
  const auto* packets = std::get_if<RunLimitPackets>(&config.limit);
  if (duration) {
    // Set once, so probing, binding and restarts all count against the duration. A timed run is
    // also marked as running here, without waiting for a server to answer.
    state.run_deadline = Clock::now() + duration->duration;
    mark_service_running();
  }
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::uint64_t> quotas;
  if (packets) quotas = split_quota(packets->packets, n);

  const ProbeSettings probe{UdpEndpoint(target_ip, config.base_port), config.key, config.no_probe, config.base_port,
                            n};
  // The wildcard address must be of the target's family for the connect to work; port 0 lets the
  // system choose a local port.
  const UdpEndpoint local(target_ip.is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                            : asio::ip::address(asio::ip::address_v4::any()),
                          0);
  // The records of the newest generation: retired only when the next one replaces them, so that a
  // run that ends after a drain, before any restart, still reports what they counted.
  std::vector<std::shared_ptr<ClientCounters>> current;
  std::vector<TaskHandle> sessions;

  // Ctrl+C stays handled from the probe's first wait to the end of the last, so that a press
  // between two waits (a restart after a drain, the wait for the last echoes) stops the run rather
  // than ending the process without its final report.
  std::optional<CtrlCHold> ctrl_c(std::in_place, co_await asio::this_coro::executor);
  for (bool running = true; running;) {
    auto determined = co_await determine_port_range(probe, state);
    if (std::holds_alternative<ProbeStop>(determined)) break;
    const PortRange range = std::get<PortRange>(determined);
    const auto start_port = static_cast<std::uint16_t>(range.first_port + random_below(range.count()));

    // Every socket exists before any session starts: a failure leaves no half-started generation.
    std::vector<BoundSession> bound;
    BindOutcome outcome = BindOutcome::bound;
    for (std::uint32_t i = 0; i < n && outcome == BindOutcome::bound; ++i) {
      // The loop does not suspend while sockets are being made, so a stop or the deadline is
      // noticed only by asking before each one.
      if (stop_notify().permit_pending()) {
        outcome = BindOutcome::end_run;
        break;
      }
      if (state.run_deadline && Clock::now() >= *state.run_deadline) {
        log_event(Level::info, kTargetClient, "run duration elapsed");
        outcome = BindOutcome::end_run;
        break;
      }
      const UdpEndpoint server(target_ip, session_port(range.first_port, range.last_port, start_port, i));
      std::string failure;
      auto socket = create_udp_socket(runtime_executor(), local, config.recv_buffer, config.send_buffer, false);
      if (!socket) {
        failure = fmt::format("Error: session {} failed to bind socket: {}\n", i + 1, socket.error());
      } else {
        std::error_code ec;
        socket->connect(server, ec);
        if (ec) {
          failure = fmt::format("Error: session {} failed to connect to {}: {}\n", i + 1, endpoint_text(server),
                                os_error_text(ec));
        }
      }
      if (failure.empty()) {
        bound.push_back({std::move(socket).value(), server});
        continue;
      }
      write_stderr(failure);
      // Before the first generation has started, a bind failure ends the process. Later it may
      // pass, so the sockets made so far are closed and the probe runs again after a pause.
      if (!state.restarted) exit_process(1);
      bound.clear();
      log_event(Level::warn, kTargetClient, "session bind failed, probing again");
      auto waited = co_await (wait_for_shutdown() || sleep_until(state.run_deadline) || sleep_for(kBindRetryPause));
      if (waited.index() == 1) log_event(Level::info, kTargetClient, "run duration elapsed");
      // The index follows the operands' order: 0 is shutdown, 1 the deadline, 2 the pause. Only a
      // completed pause leads to another probe.
      outcome = waited.index() == 2 ? BindOutcome::probe_again : BindOutcome::end_run;
    }
    if (outcome == BindOutcome::end_run) break;
    if (outcome == BindOutcome::probe_again) continue;

    if (!state.restarted) mark_service_running();
    logf(Level::info, kTargetClient, "server ready, ports {}..{}, restarting {} sessions", range.first_port,
         range.last_port, n);

    // New counters for each generation leave the old ones unchanged, so their totals can be
    // retired as they stand.
    std::vector<std::shared_ptr<ClientCounters>> counters;
    for (std::uint32_t i = 0; i < n; ++i) counters.push_back(std::make_shared<ClientCounters>());
    // The old sessions are stopped: their records are final when the endpoint retires them.
    if (metrics_source) metrics_source->replace_sessions(counters);
    auto ack = std::make_shared<DoneEvent>();
    updates->try_send(SessionListUpdate{counters, ack});
    // Waiting here puts the new list in the aggregator's hands before a session counts anything.
    // Only then does current change, since the final report combines it with the retired totals.
    co_await ack->async_wait(co_await asio::this_coro::executor, asio::use_awaitable);
    current = counters;

    // Made anew for each generation, so that a drain signalled to the old sessions cannot end the
    // new ones.
    auto drain = std::make_shared<OnePermitNotify>();
    std::shared_ptr<Countdown> countdown;
    if (packets) countdown = std::make_shared<Countdown>(n);
    const MeasurementClock clock;
    // Each session's ring buffer is allocated here, before any session runs, so that a request the
    // memory cannot meet ends the run with a message instead of an abort.
    std::vector<RingBuffer> rings;
    for (std::uint32_t i = 0; i < n; ++i) {
      auto ring = RingBuffer::create(config.timeout * config.rate, counters[i], clock);
      if (!ring) {
        write_stderr(fmt::format("Error: {}\n", ring.error()));
        exit_process(1);
      }
      rings.push_back(std::move(ring).value());
    }
    // Read after the ring buffers exist, so that allocating them does not eat into the staggered
    // start offsets.
    const auto generation_start = Clock::now();
    const std::uint64_t spacing = stagger_spacing_ns(config.rate, n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::optional<PacketRun> packet_run;
      // A packet run gets a quota and the shared countdown, a timed run only the stop flag. An
      // unlimited run leaves packet_run empty.
      if (packets) packet_run = PacketRun{quotas[i], nullptr, countdown};
      if (duration) packet_run = PacketRun{std::nullopt, stop_flag, nullptr};
      // Fetched before the socket is moved into the inputs, as the moved-from socket should not be
      // asked for it.
      const auto loop = bound[i].socket.get_executor();
      ClientSessionInputs inputs{std::move(bound[i].socket),
                                 bound[i].server,
                                 config.key,
                                 config.rate,
                                 std::move(rings[i]),
                                 generation_start,
                                 std::chrono::nanoseconds(i * spacing),
                                 clock,
                                 counters[i],
                                 drain,
                                 packet_run};
      const std::uint64_t id = allocate_task_id();
      sessions.push_back(spawn_task(loop, run_client_session(std::move(inputs), id), id));
    }
    // From here on bind failures are retried instead of ending the process.
    state.restarted = true;
    state.server_known = true;

    // Points at a member of the countdown but shares ownership of the whole, so the countdown
    // outlives the wait on it.
    std::shared_ptr<OnePermitNotify> quota_used_up =
        countdown ? std::shared_ptr<OnePermitNotify>(countdown, &countdown->reached_zero) : nullptr;
    // The switch relies on this order: 0 shutdown, 1 deadline, 2 quota, 3 drain. Moving an operand
    // means renumbering the cases.
    auto reason = co_await (wait_for_shutdown() || sleep_until(state.run_deadline) || notified(quota_used_up) ||
                            notified(drain));
    switch (reason.index()) {
      case 0:
        log_event(Level::info, kTargetClient, "Shutdown signal received, stopping sessions");
        co_await stop_sessions(sessions);
        running = false;
        break;
      case 1:
        log_event(Level::info, kTargetClient, "run duration elapsed, stopping sessions");
        // The flag is set before the wait, and the sessions stay alive through it so that echoes
        // under way can still be counted. A shutdown cuts the wait short.
        stop_flag->store(true);
        co_await sleep_or_shutdown(std::chrono::seconds(config.timeout));  // the last echoes
        co_await stop_sessions(sessions);
        running = false;
        break;
      case 2:
        log_event(Level::info, kTargetClient, "packet quota reached, stopping sessions");
        co_await sleep_or_shutdown(std::chrono::seconds(config.timeout));
        co_await stop_sessions(sessions);
        running = false;
        break;
      default: {
        log_event(Level::info, kTargetClient, "server draining, stopping sessions");
        co_await stop_sessions(sessions);
        // The sent counts are read after the sessions have stopped, so they no longer move. A
        // session with quota 100 that sent 40 keeps 60; the comparison prevents an unsigned wrap.
        // Without a packet limit, running stays true.
        if (packets) {
          bool any_left = false;
          for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint64_t sent = counters[i]->sent.load(std::memory_order_relaxed);
            quotas[i] = quotas[i] > sent ? quotas[i] - sent : 0;
            any_left = any_left || quotas[i] > 0;
          }
          running = any_left;
        }
        break;
      }
    }
  }

  ctrl_c.reset();

  // End of the run: the final report covers every generation, the newest one included.
  if (post_queue) {
    // Must be handed over before forward is closed below; the aggregator holds the way to the POST
    // queue.
    const ClientFinal final_values = client_final_values(current, *retired);
    forward->try_send(client_json(final_values.values, "final", config.tag, uptime_ms(start, Clock::now()),
                                  std::chrono::system_clock::now()));
  }
  forward->close();
  updates->close();
  if (co_await aggregator.wait_for(kDrainBound)) {
    log_event(Level::debug, kTargetClient, "Aggregator drained successfully");
  } else {
    aggregator.abort();
    log_event(Level::warn, kTargetClient, "Aggregator drain timed out after 5s");
  }
  // The Aggregator held the only sender: with it gone the actor ends once the queue is empty.
  if (post_queue) post_queue->close();
  // Computed again because the earlier values exist only when there is a POST queue.
  const ClientFinal final_values = client_final_values(current, *retired);
  if (config.output == OutputFormat::json) {
    write_stats_json(client_json(final_values.values, "final", config.tag, uptime_ms(start, Clock::now()),
                                 std::chrono::system_clock::now()));
  } else {
    write_stats_pretty(pretty_client_final_line(final_values.values, final_values.inflight, config.tag), true);
  }
  // The local report is already written, so a slow POST cannot hold it back. The metrics endpoint
  // stops after the drain.
  if (post) co_await drain_post_actor(*post, kTargetClient);
  if (metrics) metrics->stop();
}

}  // namespace skerrow
