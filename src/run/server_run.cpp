/*
 * Runs the server from address lookup to final report, as one coroutine whose steps depend on
 * their order. It binds a socket for each port first, then hands each to a session task that
 * shares a drain flag and updates its own counters. The metrics, the Aggregator and the final
 * totals all read those same counters. Shutdown goes from the source outwards: sessions end, then
 * the Aggregator, then the POST actor, then the metrics push and endpoint. A failure during
 * start-up ends the process with status 1.
 */
#include "run/server_run.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/console.hpp"
#include "logging/logging.hpp"
#include "metrics/metrics_push.hpp"
#include "metrics/metrics_source.hpp"
#include "net/resolve.hpp"
#include "post/post_actor.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/task.hpp"
#include "server/server.hpp"
#include "service/service_state.hpp"
#include "stats/aggregator.hpp"
#include "web/snapshot_store.hpp"
#include "stats/stats_output.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;

// Both spans also appear as a literal "5s" in log texts further down, so a change here needs those
// texts changed too.
constexpr auto kDrainWindow = 5s;
constexpr auto kAggregatorBound = 5s;

// Being noreturn, it lets callers use a result's value straight after the check, with no else
// branch.
[[noreturn]] void fail(const std::string& text) {
  write_stderr(text);
  exit_process(1);
}

// The address once, the system's reason, and for the usual case (another program holds the port)
// what to do about it.
std::string bind_failure_text(const UdpEndpoint& local, const Error& failure) {
  // A failure without a system error code carries its own text, which is shown instead.
  const std::string reason = failure.code ? os_error_text(failure.code) : failure.text;
  std::string hint;
  if (failure.code == asio::error::address_in_use) {
    hint = "; another program (perhaps another skerrow server) holds this port: stop it, or choose free ports "
           "with --base-port";
  }
  return fmt::format("Error: failed to bind {}: {}{}\n", endpoint_text(local), reason, hint);
}

}  // namespace

// The configuration is taken by value because the coroutine frame must keep it across suspensions.
// Its `post` and `push` are plain pointers, so what they point to must outlive the run.
asio::awaitable<void> run_server(ServerRunConfig config) {
  using namespace asio::experimental::awaitable_operators;
  // Taken before the lookup and the binds, so the reported uptime includes them.
  const auto start = std::chrono::steady_clock::now();
  log_event(Level::info, kTargetServer, "Starting server",
            {{"target", config.target}, {"base_port", config.base_port}, {"num_sessions", config.num_sessions}});

  if (config.num_sessions == 0) fail("Error: --num-sessions must be greater than zero\n");
  const Result<PortRange> range = check_port_range(config.base_port, config.num_sessions);
  if (!range) fail(range.error());

  auto resolved = co_await resolve_target(config.target);
  if (!resolved) fail(fmt::format("Error: failed to resolve target '{}': {}\n", config.target, resolved.error()));
  const auto& addresses = resolved.value();
  if (addresses.empty()) fail(fmt::format("Error: target '{}' resolved to no addresses\n", config.target));
  const asio::ip::address bind_ip = addresses.front();
  if (addresses.size() > 1) {
    logf(Level::warn, kTargetServer, "target '{}' resolved to multiple addresses; binding only to {}", config.target,
         bind_ip.to_string());
  }
  log_event(Level::info, kTargetServer, "Resolved target address", {{"resolved_ip", bind_ip.to_string()}});

  std::vector<UdpSocket> sockets;
  sockets.reserve(config.num_sessions);
  // The counter is wider than a port on purpose: with a last port of 65535, a 16-bit counter would
  // wrap to 0 and the loop would never end.
  for (std::uint32_t port = config.base_port; port <= range.value().last_port; ++port) {
    const UdpEndpoint local(bind_ip, static_cast<std::uint16_t>(port));
    auto socket = create_udp_socket(runtime_executor(), local, config.recv_buffer, config.send_buffer, true);
    // One port that cannot be bound ends the process, so no session ever starts on a partial
    // range.
    if (!socket) fail(bind_failure_text(local, socket.failure()));
    sockets.push_back(std::move(socket).value());
  }
  // Reached once every port is bound, so a failed bind never reports the service as running.
  mark_service_running();

  auto drain = std::make_shared<std::atomic<bool>>(false);
  std::vector<ServerSessionEntry> sessions;
  std::vector<TaskHandle> session_tasks;
  const PortRange port_range = range.value();
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    auto counters = std::make_shared<ServerCounters>();
    // Sockets were added in port order, so the index gives the port: with base port 9000, index 2
    // is 9002. The entry shares the counters with the session, which keeps them readable after the
    // session has ended.
    sessions.push_back({static_cast<std::uint16_t>(config.base_port + i), counters});
    // The session runs on the loop its socket is registered with.
    const auto loop = sockets[i].get_executor();
    session_tasks.push_back(
        spawn_task(loop, run_server_session(std::move(sockets[i]), config.key, port_range, drain, counters)));
  }
  std::optional<MetricsServer> metrics;
  // What the live page shows beside the snapshots it is handed.
  std::shared_ptr<SnapshotStore> snapshots =
      config.metrics ? std::make_shared<SnapshotStore>(RunInfo{"server", config.tag, std::nullopt, config.base_port,
                                                               config.num_sessions, 0, config.interval})
                     : nullptr;
  // The readers of `sessions` start from here on, when the list is complete; an entry added later
  // could be missed.
  if (config.metrics) {
    metrics = serve_server_metrics(config.metrics, MetricLabels{"server", config.tag, {}, {}}, sessions, snapshots);
  }
  std::unique_ptr<MetricsPush> push;
  if (config.push) {
    push = start_metrics_push_or_exit(*config.push,
                                      server_metrics_renderer(MetricLabels{"server", config.tag, {}, {}}, sessions));
  }

  std::optional<PostActor> post;
  std::shared_ptr<TextChannel> post_queue;
  if (config.post) {
    auto started = start_post_actor(*config.post);
    if (!started) fail(fmt::format("Error: {}\n", started.error()));
    post = std::move(started).value();
    post_queue = post->queue;
  }
  // One slot is enough for this function, which sends at most one text: the final record.
  auto forward = std::make_shared<TextChannel>(1);
  const AggregatorSettings settings{std::chrono::seconds(config.interval), config.tag, config.output, start, nullptr,
                                    snapshots};
  TaskHandle aggregator = spawn_task(runtime_executor(), run_server_aggregator(sessions, settings, forward, post_queue));

  // Ctrl+C stays handled from the first wait to the end of the drain window, so that a second
  // press right after the first ends the drain early instead of the process.
  std::optional<CtrlCHold> ctrl_c(std::in_place, co_await asio::this_coro::executor);
  // The duration counts from here, after the lookup and the binds, not from `start`.
  if (config.duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *config.duration);
    // The first wait to finish cancels the other; index 0 means the timer won.
    auto which = co_await (timer.async_wait(asio::use_awaitable) || wait_for_shutdown());
    if (which.index() == 0) {
      log_event(Level::info, kTargetServer, "run duration elapsed, stopping server");
    } else {
      log_event(Level::info, kTargetServer, "Shutdown signal received, stopping server");
    }
  } else {
    co_await wait_for_shutdown();
    log_event(Level::info, kTargetServer, "Shutdown signal received, stopping server");
  }

  log_event(Level::info, kTargetServer, "drain started, replying with zero ports for 5s");
  // The sessions see the flag and keep running through the window; they are stopped after it.
  drain->store(true);
  co_await sleep_or_shutdown(kDrainWindow);
  ctrl_c.reset();

  // All are aborted before the first wait, so they end side by side. Once the waits are over the
  // counters no longer move, and the totals below are final.
  for (const auto& task : session_tasks) task.abort();
  for (const auto& task : session_tasks) {
    const TaskEnd end = co_await task.wait();
    if (end.outcome == TaskOutcome::panicked) logf(Level::error, kTargetServer, "Server task error: {}", end.failure);
  }

  // Must come before the channel is closed.
  if (post_queue) {
    const ServerValues totals = server_final_values(sessions);
    forward->try_send(server_json(totals, "final", config.tag, uptime_ms(start, std::chrono::steady_clock::now()),
                                  std::chrono::system_clock::now()));
  }
  forward->close();
  if (co_await aggregator.wait_for(kAggregatorBound)) {
    log_event(Level::debug, kTargetServer, "Aggregator drained successfully");
  } else {
    // A stuck Aggregator must not hold up the exit, and it has to be gone before its output queue
    // is closed.
    aggregator.abort();
    log_event(Level::warn, kTargetServer, "Aggregator drain timed out after 5s");
  }
  // The Aggregator held the only sender: with it gone the actor ends once the queue is empty.
  if (post_queue) post_queue->close();

  // Computed again because the block above runs only with POST configured. Printing waits until
  // the Aggregator is gone, so this line follows its last interval output.
  const ServerValues totals = server_final_values(sessions);
  if (config.output == OutputFormat::json) {
    write_stats_json(server_json(totals, "final", config.tag, uptime_ms(start, std::chrono::steady_clock::now()),
                                 std::chrono::system_clock::now()));
  } else {
    write_stats_pretty(pretty_server_final_line(totals, server_pending(totals), config.tag), true);
  }
  // The queue was closed above, which lets the actor finish. The endpoint stops last and can still
  // be read while the others drain.
  if (post) co_await drain_post_actor(*post, kTargetServer);
  if (push) co_await stop_metrics_push(*push);
  if (metrics) metrics->stop();
}

}  // namespace skerrow
