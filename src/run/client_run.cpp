#include "run/client_run.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/arrival.hpp"
#include "client/probe.hpp"
#include "client/session.hpp"
#include "client/timer_resolution.hpp"
#include "post/post_actor.hpp"
#include "logging/console.hpp"
#include "logging/logging.hpp"
#include "metrics/metrics_push.hpp"
#include "metrics/metrics_source.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "service/service_state.hpp"
#include "stats/aggregator.hpp"
#include "web/snapshot_store.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the end of the run waits for the Aggregator to write its last lines.
constexpr auto kAggregatorDrainBound = 5s;
constexpr auto kBindRetryPause = 1s;
// After a drain signal the sessions stop sending and listen this long (at most the time-out) for
// the echoes still on their way: the server answers throughout its drain, and a packet it would
// have answered must not be counted lost because the client stopped listening first.
constexpr auto kDrainListenBound = 2s;
// Sessions that heard their server, then hear nothing at all for this long (or the time-out and a
// second, if longer) while they keep sending, are checked with a probe: if the server answers it,
// their sockets are what is wrong (some systems leave a UDP socket deaf after an ICMP error, when
// the server was restarted), and the generation starts again on new ones.
constexpr auto kDeafSilence = 5s;
constexpr auto kDeafProbeBound = 2s;

asio::awaitable<void> notified(std::shared_ptr<OnePermitNotify> signal) {
  if (!signal) co_await sleep_forever();
  co_await signal->async_wait(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Aborts every session, then awaits them in index order and says how each ended.
asio::awaitable<void> stop_sessions(std::vector<ClientSessionHandle>& sessions) {
  for (const auto& session : sessions) session.abort();
  for (const auto& session : sessions) {
    const TaskEnd end = co_await session.wait();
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
  sessions.clear();
}

// A bound and connected session socket, before its session exists.
struct BoundSession {
  UdpSocket socket;
  UdpEndpoint server;
};

enum class BindOutcome { bound, end_run, probe_again };

using CounterList = std::vector<std::shared_ptr<ClientCounters>>;

// The sessions of one start after a probe, with the records they count in and what ends them.
struct Generation {
  CounterList counters;
  std::vector<ClientSessionHandle> sessions;
  std::shared_ptr<OnePermitNotify> drain = std::make_shared<OnePermitNotify>();
  std::shared_ptr<Countdown> countdown;  // with --packets
  std::shared_ptr<std::atomic<bool>> quiet = std::make_shared<std::atomic<bool>>(false);
};

// One client run, phase by phase (run_client below calls them in order): start the reporting, arm
// the run's limit, then generation after generation probe, bind, hand the new records over, start
// the sessions and wait for a reason to stop them; at last drain the Aggregator and report.
class ClientRun {
 public:
  ClientRun(ClientRunConfig config, asio::ip::address target_ip, Clock::time_point start)
      : config_(std::move(config)),
        target_ip_(target_ip),
        start_(start),
        probe_{UdpEndpoint(target_ip, config_.base_port), config_.key, config_.no_probe, config_.base_port,
               config_.num_sessions},
        local_(target_ip.is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                 : asio::ip::address(asio::ip::address_v4::any()),
               0) {}
  ClientRun(const ClientRun&) = delete;
  ClientRun& operator=(const ClientRun&) = delete;

  void start_reporting();
  void arm_limit();
  asio::awaitable<void> measure();
  asio::awaitable<void> report_final();

 private:
  asio::awaitable<BindOutcome> bind_sessions(const PortRange& range, std::vector<BoundSession>& bound);
  asio::awaitable<Generation> start_generation(std::vector<BoundSession>& bound);
  asio::awaitable<bool> wait_for_end(Generation& generation);
  asio::awaitable<void> deaf_while_server_answers(const Generation& generation);
  ClientDetail detail() const { return config_.extended_stats ? ClientDetail::extended : ClientDetail::standard; }

  const ClientRunConfig config_;
  const asio::ip::address target_ip_;
  const Clock::time_point start_;
  const std::uint16_t n_ = config_.num_sessions;
  const RunLimitDuration* const duration_ = std::get_if<RunLimitDuration>(&config_.limit);
  const RunLimitPackets* const packets_ = std::get_if<RunLimitPackets>(&config_.limit);

  // Reporting: the Aggregator and its channels, the POST actor, the metrics endpoint.
  std::shared_ptr<SessionListChannel> updates_ = std::make_shared<SessionListChannel>(1);
  std::shared_ptr<TextChannel> forward_;
  std::shared_ptr<RetiredTotals> retired_;
  std::optional<PostActor> post_;
  std::shared_ptr<TextChannel> post_queue_;
  std::shared_ptr<ClientMetricsSource> metrics_source_;
  std::optional<MetricsServer> metrics_;
  std::unique_ptr<MetricsPush> push_;
  TaskHandle aggregator_;

  // Measuring: what lasts across generations.
  ProbeState state_;
  const ProbeSettings probe_;
  const UdpEndpoint local_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::vector<std::uint64_t> quotas_;  // what each session has still to send, with --packets
  MeasurementClock clock_;             // chosen once per run, off the loops: its calibration sleeps
  // The records of the newest generation: retired only when the next one replaces them, so that a
  // run that ends after a drain, before any restart, still reports what they counted.
  CounterList current_;
};

void ClientRun::start_reporting() {
  if (config_.post) {
    auto started = start_post_actor(*config_.post);
    if (!started) {
      write_stderr(fmt::format("Error: {}\n", started.error()));
      exit_process(1);
    }
    post_ = std::move(started).value();
    post_queue_ = post_->queue;
  }
  forward_ = std::make_shared<TextChannel>(1);
  retired_ = std::make_shared<RetiredTotals>();
  std::shared_ptr<PublishedPercentiles> percentiles;
  std::shared_ptr<SnapshotStore> snapshots;
  const MetricLabels labels{"client", config_.tag, config_.target, config_.base_port};
  if (config_.metrics || config_.push) {
    percentiles = std::make_shared<PublishedPercentiles>();
    metrics_source_ = std::make_shared<ClientMetricsSource>(percentiles, retired_);
  }
  if (config_.push) push_ = start_metrics_push_or_exit(*config_.push, client_metrics_renderer(labels, metrics_source_));
  if (config_.metrics) {
    // What the live page shows beside the snapshots it is handed.
    snapshots = std::make_shared<SnapshotStore>(RunInfo{"client", config_.tag, config_.target, config_.base_port,
                                                        config_.num_sessions, config_.rate, config_.interval});
    metrics_ = serve_client_metrics(config_.metrics, labels, metrics_source_, snapshots);
  }
  const AggregatorSettings settings{std::chrono::seconds(config_.interval), config_.tag, config_.output, start_,
                                    percentiles, snapshots, detail()};
  aggregator_ =
      spawn_task(runtime_executor(), run_client_aggregator(settings, forward_, updates_, retired_, post_queue_));
}

void ClientRun::arm_limit() {
  if (duration_) {
    state_.run_deadline = Clock::now() + duration_->duration;
    mark_service_running();
  }
  stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  if (packets_) quotas_ = split_quota(packets_->packets, n_);
}

asio::awaitable<void> ClientRun::measure() {
  clock_ = co_await choose_measurement_clock_off_loop();
  for (bool running = true; running;) {
    auto determined = co_await determine_port_range(probe_, state_);
    if (std::holds_alternative<ProbeStop>(determined)) break;
    const PortRange range = std::get<PortRange>(determined);

    std::vector<BoundSession> bound;
    const BindOutcome outcome = co_await bind_sessions(range, bound);
    if (outcome == BindOutcome::end_run) break;
    if (outcome == BindOutcome::probe_again) continue;

    if (!state_.restarted) mark_service_running();
    logf(Level::info, kTargetClient, "server ready, ports {}..{}, restarting {} sessions", range.first_port,
         range.last_port, n_);
    Generation generation = co_await start_generation(bound);
    running = co_await wait_for_end(generation);
  }
}

// Every socket exists before any session starts: a failure leaves no half-started generation.
asio::awaitable<BindOutcome> ClientRun::bind_sessions(const PortRange& range, std::vector<BoundSession>& bound) {
  using namespace asio::experimental::awaitable_operators;
  const auto start_port = static_cast<std::uint16_t>(range.first_port + random_below(range.count()));
  for (std::uint32_t i = 0; i < n_; ++i) {
    if (stop_notify().permit_pending()) co_return BindOutcome::end_run;
    if (state_.run_deadline && Clock::now() >= *state_.run_deadline) {
      log_event(Level::info, kTargetClient, "run duration elapsed");
      co_return BindOutcome::end_run;
    }
    const UdpEndpoint server(target_ip_, session_port(range.first_port, range.last_port, start_port, i));
    std::string failure;
    auto socket = create_udp_socket(runtime_executor(), local_, config_.recv_buffer, config_.send_buffer, false);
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
    if (!state_.restarted) exit_process(1);
    bound.clear();
    log_event(Level::warn, kTargetClient, "session bind failed, probing again");
    auto waited = co_await (wait_for_shutdown() || sleep_until(state_.run_deadline) || sleep_for(kBindRetryPause));
    if (waited.index() == 1) log_event(Level::info, kTargetClient, "run duration elapsed");
    co_return waited.index() == 2 ? BindOutcome::probe_again : BindOutcome::end_run;
  }
  co_return BindOutcome::bound;
}

// Hands fresh records to the metrics endpoint and the Aggregator, then starts one session per
// bound socket on that socket's loop.
asio::awaitable<Generation> ClientRun::start_generation(std::vector<BoundSession>& bound) {
  Generation generation;
  for (std::uint32_t i = 0; i < n_; ++i) generation.counters.push_back(std::make_shared<ClientCounters>());
  const CounterList& counters = generation.counters;
  // The old sessions are stopped: their records are final when the endpoint retires them.
  if (metrics_source_) metrics_source_->replace_sessions(counters);
  auto ack = std::make_shared<DoneEvent>();
  updates_->try_send(SessionListUpdate{counters, ack});
  co_await ack->async_wait(co_await asio::this_coro::executor, asio::use_awaitable);
  current_ = counters;

  if (packets_) generation.countdown = std::make_shared<Countdown>(n_);
  const MeasurementClock clock = clock_;
  // Each session's ring buffer is allocated here, before any session runs, so that a request the
  // memory cannot meet ends the run with a message instead of an abort.
  std::vector<RingBuffer> rings;
  for (std::uint32_t i = 0; i < n_; ++i) {
    auto ring = RingBuffer::create(config_.timeout * config_.rate, counters[i], clock);
    if (!ring) {
      write_stderr(fmt::format("Error: {}\n", ring.error()));
      exit_process(1);
    }
    rings.push_back(std::move(ring).value());
  }
  const auto generation_start = Clock::now();
  const std::uint64_t spacing = stagger_spacing_ns(config_.rate, n_);
  for (std::uint32_t i = 0; i < n_; ++i) {
    std::optional<PacketRun> packet_run;
    if (packets_) packet_run = PacketRun{quotas_[i], nullptr, generation.countdown};
    if (duration_) packet_run = PacketRun{std::nullopt, stop_flag_, nullptr};
    const auto loop = bound[i].socket.get_executor();
    ClientSessionInputs inputs{std::move(bound[i].socket),
                               bound[i].server,
                               config_.key,
                               config_.rate,
                               std::move(rings[i]),
                               generation_start,
                               std::chrono::nanoseconds(i * spacing),
                               clock,
                               counters[i],
                               generation.drain,
                               nullptr,
                               packet_run,
                               generation.quiet,
                               config_.dscp};
    const std::uint64_t id = allocate_task_id();
    generation.sessions.push_back(start_client_session(loop, std::move(inputs), id));
  }
  state_.restarted = true;
  state_.server_known = true;
  if (metrics_source_) metrics_source_->set_up(true);
  co_return generation;
}

// Waits for the first reason to stop the generation's sessions, stops them, and says whether the
// run goes on (only after a drain, while some quota is left).
asio::awaitable<bool> ClientRun::wait_for_end(Generation& generation) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<OnePermitNotify> quota_used_up =
      generation.countdown ? std::shared_ptr<OnePermitNotify>(generation.countdown, &generation.countdown->reached_zero)
                           : nullptr;
  auto reason = co_await (wait_for_shutdown() || sleep_until(state_.run_deadline) || notified(quota_used_up) ||
                          notified(generation.drain) || deaf_while_server_answers(generation));
  switch (reason.index()) {
    case 0:
      log_event(Level::info, kTargetClient, "Shutdown signal received, stopping sessions");
      co_await stop_sessions(generation.sessions);
      co_return false;
    case 1:
      log_event(Level::info, kTargetClient, "run duration elapsed, stopping sessions");
      stop_flag_->store(true);
      co_await sleep_or_shutdown(std::chrono::seconds(config_.timeout));  // the last echoes
      co_await stop_sessions(generation.sessions);
      co_return false;
    case 2:
      log_event(Level::info, kTargetClient, "packet quota reached, stopping sessions");
      co_await sleep_or_shutdown(std::chrono::seconds(config_.timeout));
      co_await stop_sessions(generation.sessions);
      co_return false;
    case 3:
      log_event(Level::info, kTargetClient, "server draining, stopping sessions");
      if (metrics_source_) {
        metrics_source_->note_drain();
        metrics_source_->set_up(false);
      }
      generation.quiet->store(true);
      co_await sleep_or_shutdown(
          std::min<std::chrono::nanoseconds>(std::chrono::seconds(config_.timeout), kDrainListenBound));
      break;
    default:
      logf(Level::warn, kTargetClient,
           "the sessions hear nothing from {} while it answers a probe; restarting them on new sockets",
           target_ip_.to_string());
      break;
  }
  co_await stop_sessions(generation.sessions);
  if (!packets_) co_return true;
  bool any_left = false;
  for (std::uint32_t i = 0; i < n_; ++i) {
    const std::uint64_t sent = generation.counters[i]->sent.load(std::memory_order_relaxed);
    quotas_[i] = quotas_[i] > sent ? quotas_[i] - sent : 0;
    any_left = any_left || quotas_[i] > 0;
  }
  co_return any_left;
}

asio::awaitable<void> ClientRun::deaf_while_server_answers(const Generation& generation) {
  const auto silence = std::max<Clock::duration>(kDeafSilence, std::chrono::seconds(config_.timeout) + 1s);
  const auto total = [&generation](std::atomic<std::uint64_t> ClientCounters::*field) {
    std::uint64_t sum = 0;
    for (const auto& c : generation.counters) sum += ((*c).*field).load(std::memory_order_relaxed);
    return sum;
  };
  std::uint64_t heard = total(&ClientCounters::received);
  std::uint64_t sent_then = total(&ClientCounters::sent);
  auto heard_at = Clock::now();
  for (;;) {
    co_await sleep_for(1s);
    const std::uint64_t received = total(&ClientCounters::received);
    const std::uint64_t sent = total(&ClientCounters::sent);
    if (received != heard || received == 0 || sent == sent_then) {
      // Hearing, never heard (a dead path is not a deaf socket), or not sending: nothing to check.
      heard = received;
      sent_then = sent;
      heard_at = Clock::now();
      continue;
    }
    if (Clock::now() - heard_at < silence) continue;
    if (co_await server_answers_probe(probe_, kDeafProbeBound)) co_return;
    heard_at = Clock::now();  // a silent path: look again after another silence
    sent_then = total(&ClientCounters::sent);
  }
}

// End of the run: the final report covers every generation, the newest one included.
asio::awaitable<void> ClientRun::report_final() {
  if (post_queue_) {
    const ClientFinal final_values = client_final_values(current_, *retired_);
    forward_->try_send(client_json(final_values.values, "final", config_.tag, uptime_ms(start_, Clock::now()),
                                   std::chrono::system_clock::now(), detail()));
  }
  forward_->close();
  updates_->close();
  if (co_await aggregator_.wait_for(kAggregatorDrainBound)) {
    log_event(Level::debug, kTargetClient, "Aggregator drained successfully");
  } else {
    aggregator_.abort();
    log_event(Level::warn, kTargetClient, "Aggregator drain timed out after 5s");
  }
  // The Aggregator held the only sender: with it gone the actor ends once the queue is empty.
  if (post_queue_) post_queue_->close();
  const ClientFinal final_values = client_final_values(current_, *retired_);
  if (config_.output == OutputFormat::json) {
    write_stats_json(client_json(final_values.values, "final", config_.tag, uptime_ms(start_, Clock::now()),
                                 std::chrono::system_clock::now(), detail()));
  } else {
    write_stats_pretty(pretty_client_final_line(final_values.values, final_values.inflight, config_.tag, detail()),
                       true);
  }
  if (post_) co_await drain_post_actor(*post_, kTargetClient);
  if (push_) co_await stop_metrics_push(*push_);
  logf(Level::debug, kTargetClient, "Timed without a kernel stamp: {} receives, {} sends", receive_stamp_fallbacks(),
       send_stamp_fallbacks());
  if (metrics_) metrics_->stop();
}

}  // namespace

std::vector<std::uint64_t> split_quota(std::uint64_t packets, std::uint16_t sessions) {
  std::vector<std::uint64_t> quotas(sessions, sessions ? packets / sessions : 0);
  for (std::uint64_t i = 0; sessions && i < packets % sessions; ++i) ++quotas[i];
  return quotas;
}

std::uint64_t stagger_spacing_ns(std::uint64_t rate, std::uint16_t sessions) {
  // rate <= 10^9 and sessions < 2^16: the product fits.
  const std::uint64_t per_second = rate * sessions;
  if (sessions <= 1 || per_second > 1'000'000'000) return 0;
  return 1'000'000'000 / per_second;
}

std::uint16_t session_port(std::uint16_t first_port, std::uint16_t last_port, std::uint16_t start_port,
                           std::uint32_t index) {
  const std::uint32_t count = std::uint32_t{last_port} - first_port + 1;
  return static_cast<std::uint16_t>(first_port + (std::uint32_t{start_port} - first_port + index) % count);
}

asio::awaitable<void> run_client(ClientRunConfig config, asio::ip::address target_ip, Clock::time_point start) {
  const TimerResolutionScope precise_timers;
  ClientRun run(std::move(config), target_ip, start);
  run.start_reporting();
  run.arm_limit();
  {
    // Ctrl+C stays handled from the probe's first wait to the end of the last, so that a press
    // between two waits (a restart after a drain, the wait for the last echoes) stops the run
    // rather than ending the process without its final report.
    const CtrlCHold ctrl_c(co_await asio::this_coro::executor);
    co_await run.measure();
  }
  co_await run.report_final();
}

}  // namespace skerrow
