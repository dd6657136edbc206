#include "run/fleet_run.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/probe.hpp"
#include "client/session.hpp"
#include "client/timer_resolution.hpp"
#include "logging/console.hpp"
#include "logging/logging.hpp"
#include "metrics/metrics_push.hpp"
#include "metrics/metrics_source.hpp"
#include "net/port_range.hpp"
#include "net/resolve.hpp"
#include "post/post_actor.hpp"
#include "run/client_run.hpp"
#include "run/targets_file.hpp"
#include "runtime/blocking_worker.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "runtime/thread_name.hpp"
#include "service/service_state.hpp"
#include "stats/aggregator.hpp"
#include "web/fleet_store.hpp"

namespace skerrow {
// A named namespace inside the anonymous one: a unity build puts this file beside client_run.cpp.
namespace {
namespace fleet {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using CounterList = std::vector<std::shared_ptr<ClientCounters>>;

// How long one probe of a target waits for its answer, and the pauses before the next attempt: a
// draining server is asked every second, a silent or unresolved target less often.
constexpr auto kProbeBound = 3s;
constexpr auto kDrainingRetry = 1s;
constexpr auto kUnreachableRetry = 5s;
constexpr auto kUnresolvedRetry = 10s;
// While a target is measured its host name is looked up again this often (with a random tenth
// more, so that a thousand names do not go to the resolver in the same second), when the
// Aggregator's tick finds it due: no target has a timer of its own.
constexpr auto kReresolvePeriod = 300s;
// After a drain the sessions listen this long (at most the time-out) for the echoes on their way.
constexpr auto kDrainListenBound = 2s;
// Sessions that heard their server and then hear nothing for this long while sending: the path
// went silent (or the sockets went deaf, or the host moved). Seen by the Aggregator at its tick,
// so that no target needs a timer of its own.
constexpr auto kSilence = 5s;
// The step of the grid that the targets' sends fall on (see grid_first_send): at a thousand
// targets x 1/s, four sends share a wake-up of their loop, where each would otherwise have its own.
constexpr std::chrono::nanoseconds kSendGrid = 4ms;
// How many targets the end of the run stops at a time.
constexpr std::size_t kStopsAtOnce = 256;
// How long the end of the run waits for the Aggregator's last lines.
constexpr auto kAggregatorDrainBound = 10s;
// At most this many host name lookups run at once (each on a thread of its own).
constexpr int kConcurrentLookups = 8;

// Places for work of which only so many may run at once. A place is held from take() until the
// Hold ends; a task that finds none free waits in line (a task that polled instead would cost ten
// thousand wake-ups every few milliseconds while the targets of a large fleet wait to probe).
struct Places {
  explicit Places(int n) : queue(n) {}
  PlaceQueue queue;

  struct Hold {
    explicit Hold(Places& p) : places(&p) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { places->queue.release(); }
    Places* places;
  };
  asio::awaitable<std::unique_ptr<Hold>> take() {
    co_await queue.async_take(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return std::make_unique<Hold>(*this);
  }
};

Places lookups{kConcurrentLookups};
// Probes hold a socket each while they wait: the run gives them what the open-file limit leaves
// beside the sessions (at least the few that sockets_needed counts), and never more than
// kMostProbesAtOnce. Ten thousand targets probing in one burst would overflow a server's receive
// buffer (the first Glimmets lost), and the memory of the probes in flight, freed once they are
// done, stays behind as holes between the sessions' records for the rest of the run: on two
// workers, 10,000 targets were 131-133 MiB resident with 1,000 probes at once and 123 with 250,
// starting as fast. The cost: 250 targets that do not answer hold every place for the probe's
// bound, and the targets behind them wait that long.
constexpr int kMostProbesAtOnce = 250;
Places probes{kMostProbesAtOnce};

// A target's name lookup: an address literal at once, a host name on a lookup thread, at most
// kConcurrentLookups of them at a time, so that a thousand names never mean a thousand threads.
asio::awaitable<Result<std::vector<asio::ip::address>>> resolve_host(const std::string& host) {
  std::error_code literal_ec;
  const auto literal = asio::ip::make_address(host, literal_ec);
  if (!literal_ec) co_return std::vector<asio::ip::address>{literal};
  const auto place = co_await lookups.take();
  co_return co_await resolve_target(host);
}

asio::awaitable<ProbeAnswer> probe_in_place(const ProbeSettings& settings, std::chrono::seconds bound) {
  const auto place = co_await probes.take();
  co_return co_await probe_once(settings, bound);
}

asio::awaitable<bool> answers_probe_in_place(const ProbeSettings& settings, std::chrono::seconds bound) {
  const auto place = co_await probes.take();
  co_return co_await server_answers_probe(settings, bound);
}

// Why the Aggregator wakes a measuring target (TargetShared::wake_for).
constexpr unsigned kWakeSilent = 1;     // its sessions hear nothing
constexpr unsigned kWakeReresolve = 2;  // its host name is due to be looked up again

// What a target's cycle, the Aggregator and the endpoint share.
struct TargetShared {
  explicit TargetShared(TargetEntry s) : listing(std::move(s)) {}
  const TargetEntry listing;
  std::atomic<TargetState> state{TargetState::not_resolved};
  std::atomic<std::uint64_t> drains{0};
  DoneEvent stop;  // the target is removed, changed, or the run ends: see request_stop
  // A measuring target waits for one notification, whatever ends its spell: the stop, its
  // sessions' drain or quota (each also seen in its own state), or the Aggregator's reasons. One
  // wait per target, where a race of five would cost kilobytes of frames each.
  std::shared_ptr<OnePermitNotify> wake = std::make_shared<OnePermitNotify>();
  std::atomic<unsigned> reasons{0};
  std::shared_ptr<RetiredTotals> retired = std::make_shared<RetiredTotals>();
  std::atomic<bool> cycle_ended{false};  // the target's cycle has returned (with --packets: its quota is done)

  void request_stop() {
    stop.set();
    wake->notify();
  }
  void wake_for(unsigned reason) {
    reasons.fetch_or(reason, std::memory_order_release);
    wake->notify();
  }

  void set_address(std::string text) {
    std::lock_guard lock(mutex);
    address = std::move(text);
  }
  std::string address_text() const {
    std::lock_guard lock(mutex);
    return address;
  }

 private:
  mutable std::mutex mutex;
  std::string address;
};

// What reaches the Aggregator from the run and the targets, in order.
struct AddTarget {
  std::shared_ptr<TargetShared> target;
};
struct ReplaceSessions {
  std::shared_ptr<TargetShared> target;
  CounterList sessions;
  std::shared_ptr<DoneEvent> ack;
};
struct RemoveTarget {  // after the target's sessions stopped: its final report
  std::shared_ptr<TargetShared> target;
  std::shared_ptr<DoneEvent> ack;
};
using FleetUpdate = std::variant<AddTarget, ReplaceSessions, RemoveTarget>;
using FleetUpdateChannel = Channel<FleetUpdate>;
constexpr std::size_t kUpdateCapacity = std::size_t{1} << 24;

// The run's settings that every target cycle reads.
struct FleetSettings {
  ClientRunConfig config;
  MeasurementClock clock;
  std::shared_ptr<FleetUpdateChannel> updates;
  std::shared_ptr<std::atomic<bool>> stop_sending;  // --duration elapsed: the last echoes still come
  bool with_packets = false;
  Clock::time_point start{};  // the client's start instant
};

asio::awaitable<void> wait_done(DoneEvent& event) {
  co_await event.async_wait(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> notified(std::shared_ptr<OnePermitNotify> signal) {
  if (!signal) co_await sleep_forever();
  co_await signal->async_wait(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Sleeps `pause` unless the target stops first; true when it is to stop.
asio::awaitable<bool> pause_or_stop(TargetShared& t, Clock::duration pause) {
  auto r = co_await (wait_done(t.stop) || sleep_for(pause));
  co_return r.index() == 0;
}

asio::awaitable<void> stop_sessions(std::vector<ClientSessionHandle>& sessions, const std::string& name) {
  for (const auto& session : sessions) session.abort();
  for (const auto& session : sessions) {
    const TaskEnd end = co_await session.wait();
    if (end.outcome == TaskOutcome::panicked) {
      logf(Level::error, kTargetClient, "target {}: session task panicked: {}", name, end.failure);
    }
  }
  sessions.clear();
}

// One target's client cycle: resolve, probe, bind, measure until a drain, a silence, a moved
// address or the end, and again. Nothing here ends the process: a target that cannot be measured
// is shown as such while the others go on.
class TargetCycle {
 public:
  TargetCycle(const FleetSettings& settings, std::shared_ptr<TargetShared> target)
      : s_(settings), t_(std::move(target)), listing_(t_->listing) {
    if (s_.with_packets) {
      quotas_ = split_quota(std::get<RunLimitPackets>(s_.config.limit).packets, listing_.num_sessions);
    }
  }

  asio::awaitable<void> run() {
    bool first = true;
    while (!t_->stop.is_set()) {
      const auto address = co_await resolve();
      if (!address) {
        if (co_await pause_or_stop(*t_, kUnresolvedRetry)) break;
        continue;
      }
      const auto range = co_await probe(*address, first);
      if (!range) continue;  // probe() paused already
      // A new phase on the send grid for every generation: a target's sends never stay stuck beside
      // the same neighbours' for good.
      pick_ = random_u64();
      std::vector<BoundSession> bound;
      if (!bind(*address, *range, bound)) {
        set_state(TargetState::unreachable);
        if (co_await pause_or_stop(*t_, kUnreachableRetry)) break;
        continue;
      }
      first = false;
      Generation generation = co_await start_generation(bound);
      const bool again = co_await wait_for_end(generation, *address);
      if (!again) break;
    }
    // The records stay with the Aggregator, which reports them once the run removes the target.
  }

 private:
  struct BoundSession {
    UdpSocket socket;
    UdpEndpoint server;
  };
  struct Generation {
    CounterList counters;
    std::vector<ClientSessionHandle> sessions;
    std::shared_ptr<std::atomic<bool>> drained = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Countdown> countdown;
    std::shared_ptr<std::atomic<bool>> quiet = std::make_shared<std::atomic<bool>>(false);
  };

  void set_state(TargetState state) { t_->state.store(state, std::memory_order_relaxed); }

  // The loop of a session: the one of its phase on the send grid, so that sessions that send
  // together wake together. Where the phases are fewer than the loops (a period of a few steps or
  // less: 250/s and more), each phase's sessions spread over several loops, so that fast targets
  // still use every processor.
  std::uint64_t session_loop(std::uint32_t i) const {
    const std::uint64_t points = grid_points(listing_.rate, kSendGrid);
    const std::uint64_t share = std::max<std::uint64_t>(runtime_loop_count() / points, 1);
    return grid_phase(listing_.rate, kSendGrid, pick_, session_offset(i)) + points * ((pick_ / points) % share);
  }

  // A session's stagger within its target: the target's sessions spread over one period.
  std::chrono::nanoseconds session_offset(std::uint32_t i) const {
    return std::chrono::nanoseconds(i * stagger_spacing_ns(listing_.rate, listing_.num_sessions));
  }

  // The first address of the host, or nothing (logged when that changes).
  asio::awaitable<std::optional<asio::ip::address>> resolve() {
    auto resolved = co_await resolve_host(listing_.host);
    if (!resolved || resolved.value().empty()) {
      const std::string why = resolved ? std::string("no addresses") : resolved.error();
      if (!unresolved_logged_) {
        logf(Level::warn, kTargetClient, "target {}: cannot resolve '{}': {}; trying again every {}s", listing_.name,
             listing_.host, why, std::chrono::seconds(kUnresolvedRetry).count());
        unresolved_logged_ = true;
      }
      if (!address_) set_state(TargetState::not_resolved);
      co_return address_;  // a lookup that fails after one that worked keeps the known address
    }
    unresolved_logged_ = false;
    const asio::ip::address now = resolved.value().front();
    if (address_ && *address_ != now) {
      logf(Level::warn, kTargetClient, "target {}: '{}' now resolves to {} (was {}); following it", listing_.name,
           listing_.host, now.to_string(), address_->to_string());
    } else if (!address_ && now.to_string() != listing_.host) {
      logf(Level::info, kTargetClient, "target {}: '{}' resolves to {}", listing_.name, listing_.host, now.to_string());
    }
    address_ = now;
    t_->set_address(now.to_string());
    co_return now;
  }

  // The port range to start on, or nothing after a pause (or when the target stops).
  asio::awaitable<std::optional<PortRange>> probe(const asio::ip::address& address, bool first) {
    const ProbeSettings settings{UdpEndpoint(address, listing_.base_port), listing_.key, s_.config.no_probe,
                                 listing_.base_port, listing_.num_sessions, 30s};
    if (s_.config.no_probe && first) co_return check_port_range(listing_.base_port, listing_.num_sessions).value();
    auto probed = co_await (wait_done(t_->stop) || probe_in_place(settings, kProbeBound));
    if (probed.index() == 0) co_return std::nullopt;
    const ProbeAnswer answer = std::get<1>(std::move(probed));
    if (answer.range) {
      if (reported_failure_) {
        logf(Level::info, kTargetClient, "target {}: {} answers again, ports {}..{}", listing_.name,
             endpoint_text(settings.target), answer.range->first_port, answer.range->last_port);
        reported_failure_ = false;
      }
      if (s_.config.no_probe) co_return check_port_range(listing_.base_port, listing_.num_sessions).value();
      co_return answer.range;
    }
    set_state(answer.not_ready ? TargetState::draining : TargetState::unreachable);
    if (!reported_failure_) {
      logf(Level::warn, kTargetClient, "target {}: probe of {} found no server: {}", listing_.name,
           endpoint_text(settings.target), answer.failure);
      reported_failure_ = true;
    }
    co_await pause_or_stop(*t_, answer.not_ready ? kDrainingRetry : kUnreachableRetry);
    co_return std::nullopt;
  }

  bool bind(const asio::ip::address& address, const PortRange& range, std::vector<BoundSession>& bound) {
    const auto start_port = static_cast<std::uint16_t>(range.first_port + random_below(range.count()));
    const UdpEndpoint local(address.is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                            : asio::ip::address(asio::ip::address_v4::any()),
                            0);
    for (std::uint32_t i = 0; i < listing_.num_sessions; ++i) {
      const UdpEndpoint server(address, session_port(range.first_port, range.last_port, start_port, i));
      const auto loop = runtime_executor_for(session_loop(i));
      auto socket = create_udp_socket(loop, local, s_.config.recv_buffer, s_.config.send_buffer, false);
      std::string failure;
      if (!socket) {
        failure = socket.error();
      } else {
        std::error_code ec;
        socket->connect(server, ec);
        if (ec) failure = os_error_text(ec);
      }
      if (!failure.empty()) {
        logf(Level::error, kTargetClient, "target {}: session {} cannot use a socket to {}: {}", listing_.name, i + 1,
             endpoint_text(server), failure);
        bound.clear();
        return false;
      }
      bound.push_back({std::move(socket).value(), server});
    }
    return true;
  }

  asio::awaitable<Generation> start_generation(std::vector<BoundSession>& bound) {
    Generation generation;
    const std::uint16_t n = listing_.num_sessions;
    for (std::uint32_t i = 0; i < n; ++i) generation.counters.push_back(std::make_shared<ClientCounters>());
    auto ack = std::make_shared<DoneEvent>();
    s_.updates->try_send(ReplaceSessions{t_, generation.counters, ack});
    co_await ack->async_wait(co_await asio::this_coro::executor, asio::use_awaitable);

    if (s_.with_packets) generation.countdown = std::make_shared<Countdown>(n, t_->wake);
    const auto generation_start = Clock::now();
    auto first_send = Clock::time_point::max();
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto first = grid_first_send(generation_start, listing_.rate, kSendGrid,
                                         grid_phase(listing_.rate, kSendGrid, pick_, session_offset(i)),
                                         session_offset(i));
      first_send = std::min(first_send, first);
      auto ring = RingBuffer::create(s_.config.timeout * listing_.rate, generation.counters[i], s_.clock);
      if (!ring) {
        write_stderr(fmt::format("Error: {}\n", ring.error()));
        exit_process(1);
      }
      std::optional<PacketRun> packet_run;
      if (s_.with_packets) packet_run = PacketRun{quotas_[i], nullptr, generation.countdown};
      if (std::holds_alternative<RunLimitDuration>(s_.config.limit)) {
        packet_run = PacketRun{std::nullopt, s_.stop_sending, nullptr};
      }
      const auto loop = bound[i].socket.get_executor();
      ClientSessionInputs inputs{std::move(bound[i].socket),
                                 bound[i].server,
                                 listing_.key,
                                 listing_.rate,
                                 std::move(ring).value(),
                                 first,
                                 std::chrono::nanoseconds(0),
                                 s_.clock,
                                 generation.counters[i],
                                 t_->wake,
                                 generation.drained,
                                 packet_run,
                                 generation.quiet,
                                 listing_.dscp};
      const std::uint64_t id = allocate_task_id();
      generation.sessions.push_back(start_client_session(loop, std::move(inputs), id));
    }
    set_state(TargetState::measuring);
    logf(Level::debug, kTargetClient, "target {}: {} sessions measuring, the first Glimmet at {} ms of the run",
         listing_.name, n, uptime_ms(s_.start, first_send));
    co_return generation;
  }

  // Waits for a reason to stop the generation; says whether the cycle goes on. The wait keeps a
  // small frame for as long as the target is measured; what a wake-up does has a frame of its own
  // only while it is done.
  asio::awaitable<bool> wait_for_end(Generation& generation, const asio::ip::address& address) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
      // A permit left from an earlier spell wakes this one for nothing: the checks find no cause
      // and the wait begins again.
      co_await t_->wake->async_wait(ex, asio::use_awaitable);
      if (const std::optional<bool> again = co_await woken(generation, address)) co_return *again;
    }
  }

  // Whether the cycle goes on once the generation has ended, or nothing while it goes on.
  asio::awaitable<std::optional<bool>> woken(Generation& generation, const asio::ip::address& address) {
    if (t_->stop.is_set()) {
      co_await stop_sessions(generation.sessions, listing_.name);
      co_return false;
    }
    if (generation.countdown && generation.countdown->remaining() == 0) {
      log_event(Level::info, kTargetClient, fmt::format("target {}: packet quota reached", listing_.name));
      co_await (wait_done(t_->stop) || sleep_for(std::chrono::seconds(s_.config.timeout)));
      co_await stop_sessions(generation.sessions, listing_.name);
      co_return false;
    }
    if (generation.drained->load(std::memory_order_acquire)) {
      logf(Level::info, kTargetClient, "target {}: server draining, stopping its sessions", listing_.name);
      t_->drains.fetch_add(1, std::memory_order_relaxed);
      set_state(TargetState::draining);
      generation.quiet->store(true);
      co_await (wait_done(t_->stop) ||
                sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::seconds(s_.config.timeout),
                                                              kDrainListenBound)));
      co_await stop_sessions(generation.sessions, listing_.name);
      co_return settle_quotas(generation);
    }
    const unsigned reasons = t_->reasons.exchange(0, std::memory_order_acq_rel);
    if (reasons & kWakeSilent) {
      // Silent: a host that moved, sockets gone deaf, or a dead path (which stays measured).
      const auto moved = co_await resolve();
      if (moved && *moved != address) {
        co_await stop_sessions(generation.sessions, listing_.name);
        co_return settle_quotas(generation);
      }
      const ProbeSettings settings{UdpEndpoint(address, listing_.base_port), listing_.key, s_.config.no_probe,
                                   listing_.base_port, listing_.num_sessions, 30s};
      auto answered = co_await (wait_done(t_->stop) || answers_probe_in_place(settings, 2s));
      if (answered.index() == 0) co_return std::nullopt;  // the stop's permit is still there
      if (std::get<1>(answered)) {
        logf(Level::warn, kTargetClient,
             "target {}: the sessions hear nothing from {} while it answers a probe; restarting them on new "
             "sockets",
             listing_.name, address.to_string());
        co_await stop_sessions(generation.sessions, listing_.name);
        co_return settle_quotas(generation);
      }
      set_state(TargetState::unreachable);  // the Aggregator sets it back when echoes return
    } else if (reasons & kWakeReresolve) {
      const auto moved = co_await resolve();
      if (moved && *moved != address) {
        co_await stop_sessions(generation.sessions, listing_.name);
        co_return settle_quotas(generation);
      }
    }
    co_return std::nullopt;
  }

  // With --packets: what each session has still to send; whether any has.
  bool settle_quotas(const Generation& generation) {
    if (!s_.with_packets) return true;
    bool any_left = false;
    for (std::uint32_t i = 0; i < listing_.num_sessions; ++i) {
      const std::uint64_t sent = generation.counters[i]->sent.load(std::memory_order_relaxed);
      quotas_[i] = quotas_[i] > sent ? quotas_[i] - sent : 0;
      any_left = any_left || quotas_[i] > 0;
    }
    return any_left;
  }

  const FleetSettings& s_;
  const std::shared_ptr<TargetShared> t_;
  const TargetEntry& listing_;
  std::vector<std::uint64_t> quotas_;
  // The generation's place on the send grid (grid_phase): spread at random over the grid's points,
  // so that a thousand targets never send in the same instant and those that share a point share
  // a wake-up of their loop.
  std::uint64_t pick_ = 0;
  std::optional<asio::ip::address> address_;
  bool unresolved_logged_ = false;
  bool reported_failure_ = false;
};

// The Aggregator of a many-targets run, on a thread of its own: at every tick one snapshot per
// target (in name order), the live page's store and the metrics' rows; the final report of a
// target when the run removes it.
class FleetAggregator {
 public:
  FleetAggregator(AggregatorSettings settings, std::shared_ptr<TextChannel> post_queue,
                  std::shared_ptr<FleetStore> store, std::shared_ptr<FleetMetricsSource> metrics)
      : settings_(std::move(settings)),
        post_queue_(std::move(post_queue)),
        store_(std::move(store)),
        metrics_(std::move(metrics)) {}

  asio::awaitable<void> run(std::shared_ptr<FleetUpdateChannel> updates) {
    using asio::experimental::deferred;
    const auto self = co_await asio::this_coro::executor;
    asio::steady_timer timer(self);
    auto deadline = Clock::now() + settings_.interval;
    for (;;) {
      timer.expires_at(deadline);
      auto [order, update_ec, update, timer_ec] =
          co_await asio::experimental::make_parallel_group(updates->async_receive(self, deferred),
                                                           timer.async_wait(deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      if (!update_ec) {
        if (!update) break;  // closed and drained: the run has ended
        apply(std::move(*update));
      }
      if (timer_ec) continue;
      const auto now = Clock::now();
      deadline = next_tick_after(deadline, settings_.interval, now);
      tick(now);
    }
    // What is left at the end: every target's final report, in name order.
    {
      StatsLines lines;
      for (auto& [name, entry] : targets_) final_report(entry, lines);
    }
    targets_.clear();
    if (post_queue_) post_queue_->close();
  }

 private:
  struct Entry {
    std::shared_ptr<TargetShared> target;
    ClientTickState state = make_client_tick_state({});
    std::uint64_t heard = 0;
    std::uint64_t sent_then = 0;
    Clock::time_point heard_at = Clock::now();
    TargetState shown = TargetState::not_resolved;
    std::string shown_address;
    bool named = false;  // a host name, looked up again while measured (an address literal is not)
    Clock::time_point reresolve_at = Clock::time_point::max();
  };

  void apply(FleetUpdate update) {
    if (auto* add = std::get_if<AddTarget>(&update)) {
      const auto& listing = add->target->listing;
      Entry entry;
      entry.target = add->target;
      std::error_code literal;
      (void)asio::ip::make_address(listing.host, literal);
      entry.named = static_cast<bool>(literal);
      targets_.insert_or_assign(listing.name, std::move(entry));
      if (store_) store_->add_target(listing.name, listing.host);
    } else if (auto* replace = std::get_if<ReplaceSessions>(&update)) {
      const auto it = targets_.find(replace->target->listing.name);
      if (it != targets_.end() && it->second.target == replace->target) {
        replace_sessions(it->second.state, std::move(replace->sessions), *replace->target->retired);
        it->second.heard_at = Clock::now();
        it->second.heard = 0;
        it->second.sent_then = 0;
        if (it->second.named) it->second.reresolve_at = Clock::now() + reresolve_pause();
      }
      replace->ack->set();
    } else if (auto* remove = std::get_if<RemoveTarget>(&update)) {
      const auto it = targets_.find(remove->target->listing.name);
      if (it != targets_.end() && it->second.target == remove->target) {
        StatsLines lines;
        final_report(it->second, lines);
        if (store_) store_->remove_target(it->first);
        targets_.erase(it);
      }
      remove->ack->set();
    }
  }

  void tick(Clock::time_point now) {
    const auto uptime = uptime_ms(settings_.start, now);
    const auto wall = std::chrono::system_clock::now();
    const auto unix_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count());
    auto rows = metrics_ ? std::make_shared<std::vector<FleetMetricRow>>() : nullptr;
    std::size_t dropped = 0;
    if (rows) rows->reserve(targets_.size());
    StatsLines lines;  // a tick's lines go out in a few large writes
    const std::string timestamp = json_timestamp(wall);
    for (auto& [name, entry] : targets_) {
      TargetShared& t = *entry.target;
      const ClientTick tick = client_tick(entry.state, *t.retired);
      watch_silence(entry, tick.sums, now);
      const TargetState state = t.state.load(std::memory_order_relaxed);
      if (now >= entry.reresolve_at && state == TargetState::measuring) {
        t.wake_for(kWakeReresolve);
        entry.reresolve_at = now + reresolve_pause();
      }
      const std::string json =
          client_target_json(tick.totals, "stats", settings_.tag, name, uptime, timestamp, settings_.detail);
      if (post_queue_ && post_queue_->try_send(json) != TextChannel::SendResult::sent) ++dropped;
      if (settings_.output == OutputFormat::json) {
        lines.json(json);
      } else {
        lines.pretty(fmt::format("{}: {}", name, pretty_client_snapshot_line(tick.interval, tick.inflight,
                                                                             settings_.tag, settings_.detail)),
                     false);
      }
      if (store_) {
        if (state != entry.shown || entry.shown_address.empty()) {
          entry.shown = state;
          entry.shown_address = t.address_text();
          store_->set_state(name, state, entry.shown_address);
        }
        records_.push_back({name, FleetPoint{unix_ms, tick.interval.sent, tick.interval.received, tick.interval.lost,
                                             tick.interval.duplicated, tick.interval.reordered, tick.interval.rtt_p50,
                                             tick.interval.rtt_p90, tick.interval.rtt_p99, tick.interval.rtt_max,
                                             tick.interval.jitter, tick.interval.ipdv_p50, tick.interval.ipdv_p99,
                                             tick.interval.remarked}});
        if (records_.size() == kRecordsAtOnce) {
          store_->record(records_);
          records_.clear();
        }
      }
      if (rows) {
        FleetMetricRow row;
        row.name = name;
        row.totals = tick.sums;
        row.totals.rtt_sum_ns = tick.run_rtt_sum;
        row.p50 = tick.totals.rtt_p50;
        row.p90 = tick.totals.rtt_p90;
        row.p95 = tick.totals.rtt_p95;
        row.p99 = tick.totals.rtt_p99;
        row.jitter = tick.totals.jitter;
        row.ipdv_p50 = tick.totals.ipdv_p50;
        row.ipdv_p99 = tick.totals.ipdv_p99;
        row.up = state == TargetState::measuring;
        row.drains = t.drains.load(std::memory_order_relaxed);
        rows->push_back(std::move(row));
      }
    }
    if (store_) store_->record(records_);
    records_.clear();  // its names are the targets', which a reload may remove before the next tick
    lines.flush();
    if (rows) metrics_->publish(std::move(rows));
    // One line a tick, not one per target: a full queue at a thousand targets is one event.
    if (dropped == 1) write_stderr("post queue full, dropping snapshot\n");
    if (dropped > 1) write_stderr(fmt::format("post queue full, dropping {} snapshots\n", dropped));
  }

  // The next look-up of a measured host name: kReresolvePeriod and a random tenth more.
  static Clock::duration reresolve_pause() {
    return kReresolvePeriod + std::chrono::seconds(random_below(kReresolvePeriod.count() / 10 + 1));
  }

  // A measured target whose sessions send and hear nothing for kSilence is told so (once per
  // silence); one that hears again after it was found unreachable is measured again.
  void watch_silence(Entry& entry, const ClientSums& sums, Clock::time_point now) {
    TargetShared& t = *entry.target;
    if (sums.received != entry.heard || sums.received == 0 || sums.sent == entry.sent_then) {
      if (sums.received != entry.heard && t.state.load(std::memory_order_relaxed) == TargetState::unreachable) {
        t.state.store(TargetState::measuring, std::memory_order_relaxed);
      }
      entry.heard = sums.received;
      entry.sent_then = sums.sent;
      entry.heard_at = now;
      return;
    }
    if (now - entry.heard_at < kSilence) return;
    if (t.state.load(std::memory_order_relaxed) == TargetState::measuring) t.wake_for(kWakeSilent);
    entry.heard_at = now;
    entry.sent_then = sums.sent;
  }

  void final_report(Entry& entry, StatsLines& lines) {
    const std::string& name = entry.target->listing.name;
    const ClientFinal final_values = client_final_values(entry.state.sessions, *entry.target->retired);
    const auto now = Clock::now();
    const std::string json =
        client_target_json(final_values.values, "final", settings_.tag, name, uptime_ms(settings_.start, now),
                           std::chrono::system_clock::now(), settings_.detail);
    if (post_queue_) post_queue_->try_send(json);
    if (settings_.output == OutputFormat::json) {
      lines.json(json);
    } else {
      lines.pretty(fmt::format("{}: {}", name,
                               pretty_client_final_line(final_values.values, final_values.inflight, settings_.tag,
                                                        settings_.detail)),
                   true);
    }
  }

  const AggregatorSettings settings_;
  const std::shared_ptr<TextChannel> post_queue_;
  const std::shared_ptr<FleetStore> store_;
  const std::shared_ptr<FleetMetricsSource> metrics_;
  std::map<std::string, Entry, std::less<>> targets_;
  // A tick's intervals for the page, handed over kRecordsAtOnce at a time: the page's readers wait
  // for no more than those, and 10,000 targets keep no second copy of their intervals.
  static constexpr std::size_t kRecordsAtOnce = 256;
  std::vector<FleetRecord> records_;
};

// A thread with an event loop of its own for the fleet's reporting and reloads: at a thousand
// targets a tick renders a thousand lines, which must not take a measuring loop's time.
class ReportLoop {
 public:
  ReportLoop() : work_(asio::make_work_guard(io_)), thread_([this] {
    name_current_thread("fleet");
    io_.run();
  }) {}
  ~ReportLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The file's identity for change checks: its modification time and size.
struct FileStamp {
  std::filesystem::file_time_type time{};
  std::uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::string& path) {
  std::error_code ec;
  FileStamp stamp;
  stamp.time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  stamp.size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return stamp;
}

// How many probes may hold a socket at once: what the open-file limit leaves beside the sessions'
// sockets and the files kept for the rest, but at least what the start-up check counted, and at
// most kMostProbesAtOnce.
int probe_places(const std::vector<TargetEntry>& targets, std::uint64_t open_files) {
  const std::uint64_t needed = sockets_needed(targets);
  const std::uint64_t fewest = needed - session_sockets(targets);
  const std::uint64_t left = open_files > needed + kReservedFiles ? open_files - needed - kReservedFiles : 0;
  return static_cast<int>(std::min<std::uint64_t>(fewest + left, kMostProbesAtOnce));
}

// The run: the targets and their tasks, the reporting, the reloads.
class FleetRun {
 public:
  FleetRun(ClientRunConfig config, std::string path, Clock::time_point start)
      : path_(std::move(path)),
        start_(start),
        settings_{std::move(config), MeasurementClock{}, std::make_shared<FleetUpdateChannel>(kUpdateCapacity),
                  std::make_shared<std::atomic<bool>>(false)},
        defaults_{settings_.config.base_port, settings_.config.num_sessions, settings_.config.rate,
                  settings_.config.key, settings_.config.timeout, settings_.config.no_probe} {
    settings_.with_packets = std::holds_alternative<RunLimitPackets>(settings_.config.limit);
    settings_.start = start;
  }

  asio::awaitable<void> run();

 private:
  void start_reporting();
  void start_target(TargetEntry listing);
  asio::awaitable<void> stop_target(const std::string& name);
  asio::awaitable<void> watch_file();
  asio::awaitable<void> reload(const char* why);
  asio::awaitable<void> all_targets_done();

  const std::string path_;
  const Clock::time_point start_;
  FleetSettings settings_;
  const TargetDefaults defaults_;
  ReportLoop report_loop_;
  BlockingWorker file_worker_{"targets"};
  std::optional<PostActor> post_;
  std::shared_ptr<TextChannel> post_queue_;
  std::shared_ptr<FleetStore> store_;
  std::shared_ptr<FleetMetricsSource> metrics_source_;
  std::optional<MetricsServer> metrics_;
  std::unique_ptr<MetricsPush> push_;
  TaskHandle aggregator_;
  struct Running {
    std::shared_ptr<TargetShared> target;
    TaskHandle task;
  };
  std::map<std::string, Running, std::less<>> running_;
  std::optional<FileStamp> stamp_;
  std::shared_ptr<OnePermitNotify> target_ended_ = std::make_shared<OnePermitNotify>();
};

void FleetRun::start_reporting() {
  const ClientRunConfig& config = settings_.config;
  if (config.post) {
    auto started = start_post_actor(*config.post);
    if (!started) {
      write_stderr(fmt::format("Error: {}\n", started.error()));
      exit_process(1);
    }
    post_ = std::move(started).value();
    post_queue_ = post_->queue;
  }
  const MetricLabels labels{"client", config.tag, std::nullopt, std::nullopt};
  if (config.metrics || config.push) metrics_source_ = std::make_shared<FleetMetricsSource>();
  if (config.push) push_ = start_metrics_push_or_exit(*config.push, fleet_metrics_renderer(labels, metrics_source_));
  if (config.metrics) {
    store_ = std::make_shared<FleetStore>(FleetInfo{config.tag, config.interval});
    metrics_ = serve_fleet_metrics(config.metrics, labels, metrics_source_, store_);
  }
  AggregatorSettings settings{std::chrono::seconds(config.interval),
                              config.tag,
                              config.output,
                              start_,
                              nullptr,
                              nullptr,
                              config.extended_stats ? ClientDetail::extended : ClientDetail::standard};
  auto aggregator = std::make_shared<FleetAggregator>(settings, post_queue_, store_, metrics_source_);
  auto updates = settings_.updates;
  aggregator_ = spawn_task(report_loop_.executor(),
                           [](std::shared_ptr<FleetAggregator> a,
                              std::shared_ptr<FleetUpdateChannel> u) -> asio::awaitable<void> { co_await a->run(u); }(
                               aggregator, updates));
}

void FleetRun::start_target(TargetEntry listing) {
  auto target = std::make_shared<TargetShared>(std::move(listing));
  settings_.updates->try_send(AddTarget{target});
  const std::uint64_t id = allocate_task_id();
  auto ended = target_ended_;
  // The cycle ends by itself once the target is told to stop (request_stop), never by an abort.
  TaskHandle task = spawn_self_ending_task(
      runtime_executor(),
      [](const FleetSettings& s, std::shared_ptr<TargetShared> t,
         std::shared_ptr<OnePermitNotify> done) -> asio::awaitable<void> {
        TargetCycle cycle(s, t);
        co_await cycle.run();
        // Said before this task counts as finished: the run waits on this flag, not on the task's
        // state, so that the last target's notification is never taken for nothing.
        t->cycle_ended.store(true, std::memory_order_release);
        done->notify();
      }(settings_, target, ended),
      id);
  running_.insert_or_assign(target->listing.name, Running{target, std::move(task)});
}

// Stops a target's cycle and sessions, then has the Aggregator report it and let it go.
asio::awaitable<void> FleetRun::stop_target(const std::string& name) {
  const auto it = running_.find(name);
  if (it == running_.end()) co_return;
  // Kept in the list until its task has ended: a run that ends meanwhile waits for it too.
  Running running = it->second;
  running.target->request_stop();
  const TaskEnd end = co_await running.task.wait();
  if (end.outcome == TaskOutcome::panicked) {
    logf(Level::error, kTargetClient, "target {}: its task panicked: {}", name, end.failure);
  }
  running_.erase(name);
  auto ack = std::make_shared<DoneEvent>();
  settings_.updates->try_send(RemoveTarget{running.target, ack});
  co_await ack->async_wait(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> FleetRun::reload(const char* why) {
  // Named before the co_await: a temporary inside a co_await expression is not safe with this
  // compiler (it may be destroyed twice).
  const auto ex = co_await asio::this_coro::executor;
  auto job = [path = path_, defaults = defaults_] { return read_targets_file(path, defaults); };
  auto read = co_await file_worker_.async_run<Result<std::vector<TargetEntry>>>(ex, std::move(job), asio::use_awaitable);
  if (!read) {
    logf(Level::error, kTargetClient, "targets file {} ({}) not applied: {}; the {} targets running go on", path_, why,
         read.error(), running_.size());
    co_return;
  }
  // A file that needs more sockets than the process may open would leave some of its targets
  // without sockets, shown unreachable for a fault of this host: like a file that does not parse,
  // it changes nothing.
  if (const std::uint64_t limit = settings_.config.open_files; limit != 0) {
    if (const auto shortfall = sockets_shortfall(read.value(), limit)) {
      logf(Level::error, kTargetClient, "targets file {} ({}) not applied: its {} targets {}; the {} targets running go on",
           path_, why, read.value().size(), *shortfall, running_.size());
      co_return;
    }
    probes.queue.set_bound(probe_places(read.value(), limit));
  }
  std::map<std::string, TargetEntry, std::less<>> wanted;
  for (auto& listing : read.value()) wanted.emplace(listing.name, std::move(listing));
  std::vector<std::string> removed, changed;
  for (const auto& [name, running] : running_) {
    const auto it = wanted.find(name);
    if (it == wanted.end()) {
      removed.push_back(name);
    } else if (!(it->second == running.target->listing)) {
      changed.push_back(name);
    }
  }
  std::size_t added = 0;
  for (const auto& name : removed) co_await stop_target(name);
  for (const auto& name : changed) co_await stop_target(name);
  for (auto& [name, listing] : wanted) {
    if (running_.contains(name)) continue;
    if (std::find(changed.begin(), changed.end(), name) == changed.end()) ++added;
    start_target(std::move(listing));
  }
  logf(Level::info, kTargetClient, "targets file {} reloaded ({}): {} added, {} removed, {} changed, {} running", path_,
       why, added, removed.size(), changed.size(), running_.size());
}

// Checks the file every interval, and on SIGHUP where there is one.
asio::awaitable<void> FleetRun::watch_file() {
  const auto ex = co_await asio::this_coro::executor;
#ifdef SIGHUP
  asio::signal_set hangup(ex, SIGHUP);
#endif
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(std::chrono::seconds(settings_.config.interval));
#ifdef SIGHUP
    auto woke = co_await (timer.async_wait(asio::use_awaitable) || hangup.async_wait(asio::use_awaitable));
    if (woke.index() == 1) {
      stamp_ = file_stamp(path_);
      co_await reload("SIGHUP");
      continue;
    }
#else
    co_await timer.async_wait(asio::use_awaitable);
#endif
    const auto stamp = file_stamp(path_);
    if (!stamp || stamp == stamp_) continue;
    stamp_ = stamp;
    co_await reload("changed");
  }
}

// With --packets: every target's cycle has ended.
asio::awaitable<void> FleetRun::all_targets_done() {
  for (;;) {
    const bool all = std::all_of(running_.begin(), running_.end(),
                                 [](const auto& entry) { return entry.second.target->cycle_ended.load(std::memory_order_acquire); });
    if (all) co_return;
    co_await notified(target_ended_);
  }
}

asio::awaitable<void> FleetRun::run() {
  settings_.clock = co_await choose_measurement_clock_off_loop();
  stamp_ = file_stamp(path_);
  auto first = read_targets_file(path_, defaults_);
  if (!first) {
    write_stderr(fmt::format("Error: {}\n", first.error()));
    exit_process(1);
  }
  if (settings_.config.open_files != 0) probes.queue.set_bound(probe_places(first.value(), settings_.config.open_files));
  start_reporting();
  std::optional<Clock::time_point> deadline;
  if (const auto* d = std::get_if<RunLimitDuration>(&settings_.config.limit)) deadline = Clock::now() + d->duration;
  mark_service_running();
  for (auto& listing : first.value()) start_target(std::move(listing));
  logf(Level::info, kTargetClient, "watching {} targets from {}", running_.size(), path_);

  {
    const CtrlCHold ctrl_c(co_await asio::this_coro::executor);
    asio::awaitable<void> quotas_done = settings_.with_packets ? all_targets_done() : sleep_forever();
    auto reason =
        co_await (wait_for_shutdown() || sleep_until(deadline) || watch_file() || std::move(quotas_done));
    if (reason.index() == 1) {
      log_event(Level::info, kTargetClient, "run duration elapsed, stopping sessions");
      settings_.stop_sending->store(true);
      co_await sleep_or_shutdown(std::chrono::seconds(settings_.config.timeout));  // the last echoes
    } else if (reason.index() == 0) {
      log_event(Level::info, kTargetClient, "Shutdown signal received, stopping sessions");
    }
    // Every target stops first (their sessions settle what is still unanswered), then reports. A
    // few hundred stop at a time: ten thousand stopping at once would each hold the frames of its
    // stop at the same moment, the run's last and highest mark of memory.
    for (auto it = running_.begin(); it != running_.end();) {
      const auto batch = it;
      for (std::size_t n = 0; it != running_.end() && n < kStopsAtOnce; ++it, ++n) it->second.target->request_stop();
      for (auto j = batch; j != it; ++j) co_await j->second.task.wait();
    }
  }
  running_.clear();
  settings_.updates->close();
  if (!co_await aggregator_.wait_for(kAggregatorDrainBound)) {
    aggregator_.abort();
    log_event(Level::warn, kTargetClient, "Aggregator drain timed out");
  }
  if (post_) co_await drain_post_actor(*post_, kTargetClient);
  if (push_) co_await stop_metrics_push(*push_);
  if (metrics_) metrics_->stop();
}

}  // namespace fleet
}  // namespace

asio::awaitable<void> run_fleet(ClientRunConfig config, std::string targets_path,
                                std::chrono::steady_clock::time_point start) {
  const TimerResolutionScope precise_timers;
  fleet::FleetRun run(std::move(config), std::move(targets_path), start);
  co_await run.run();
}

}  // namespace skerrow
