#include "stats/aggregator.hpp"

#include <algorithm>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logging/console.hpp"
#include "web/snapshot_store.hpp"

namespace skerrow {
namespace {

ServerValues& operator+=(ServerValues& a, const ServerValues& b) {
  a.packets_received += b.packets_received;
  a.packets_sent += b.packets_sent;
  a.invalid_key += b.invalid_key;
  a.decode_error += b.decode_error;
  a.recv_error += b.recv_error;
  a.send_error += b.send_error;
  return a;
}

ServerValues interval_of(const ServerValues& now, const ServerValues& base) {
  return {floor_sub(now.packets_received, base.packets_received), floor_sub(now.packets_sent, base.packets_sent),
          floor_sub(now.invalid_key, base.invalid_key),           floor_sub(now.decode_error, base.decode_error),
          floor_sub(now.recv_error, base.recv_error),             floor_sub(now.send_error, base.send_error)};
}

// Offers a text to the POST queue without waiting; false when there is no room or no queue.
bool offer(const std::shared_ptr<TextChannel>& queue, std::string text) {
  return queue && queue->try_send(std::move(text)) == TextChannel::SendResult::sent;
}

// A text from the run goes to the POST queue. False once the run has closed the forward channel
// and everything in it was forwarded: the Aggregator then ends, and with it the only sender of the
// POST queue, which is closed here.
bool forward_text(std::optional<std::string> text, const std::shared_ptr<TextChannel>& post_queue) {
  if (!text) {
    if (post_queue) post_queue->close();
    return false;
  }
  offer(post_queue, std::move(*text));
  return true;
}

// Dispatch of a snapshot: the JSON text to the POST queue (when posting) and one line to standard
// output, JSON or pretty. The JSON text is built in both modes.
void dispatch(const AggregatorSettings& settings, const std::shared_ptr<TextChannel>& post_queue, std::string json,
              const std::string& pretty_line) {
  if (settings.snapshots) settings.snapshots->push(json);
  if (post_queue && !offer(post_queue, json)) write_stderr("post queue full, dropping snapshot\n");
  if (settings.output == OutputFormat::json) {
    write_stats_json(json);
  } else {
    write_stats_pretty(pretty_line, false);
  }
}

}  // namespace

std::uint64_t server_pending(const ServerValues& totals) {
  return floor_sub(totals.packets_received, totals.packets_sent);
}

ServerTick server_tick(std::span<const ServerValues> current, std::vector<ServerValues>& baselines) {
  ServerTick tick;
  const std::size_t n = std::min(current.size(), baselines.size());
  for (std::size_t i = 0; i < n; ++i) {
    tick.interval += interval_of(current[i], baselines[i]);
    tick.totals += current[i];
    baselines[i] = current[i];
  }
  tick.pending = server_pending(tick.totals);
  return tick;
}

ServerValues server_final_values(std::span<const ServerSessionEntry> sessions) {
  ServerValues totals;
  for (const auto& s : sessions) totals += s.counters->load();
  return totals;
}

std::uint64_t uptime_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point deadline,
                                                      std::chrono::steady_clock::duration period,
                                                      std::chrono::steady_clock::time_point now) {
  auto next = deadline + period;
  if (next <= now) next += period * ((now - next) / period + 1);
  return next;
}

asio::awaitable<void> run_server_aggregator(std::vector<ServerSessionEntry> sessions, AggregatorSettings settings,
                                            std::shared_ptr<TextChannel> forward,
                                            std::shared_ptr<TextChannel> post_queue) {
  using asio::experimental::deferred;
  std::vector<ServerValues> baselines(sessions.size());
  std::vector<ServerValues> current(sessions.size());
  const auto self = co_await asio::this_coro::executor;
  asio::steady_timer timer(self);
  // The first tick fires at once and is consumed here: the first snapshot comes one interval in.
  auto deadline = std::chrono::steady_clock::now() + settings.interval;

  for (;;) {
    timer.expires_at(deadline);
    auto [order, forward_ec, text, timer_ec] =
        co_await asio::experimental::make_parallel_group(forward->async_receive(self, deferred), timer.async_wait(deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    // A forwarded text is handled before a tick that became due at the same moment.
    if (!forward_ec && !forward_text(std::move(text), post_queue)) co_return;
    if (timer_ec) continue;

    const auto now = std::chrono::steady_clock::now();
    deadline = next_tick_after(deadline, settings.interval, now);
    for (std::size_t i = 0; i < sessions.size(); ++i) current[i] = sessions[i].counters->load();
    const ServerTick tick = server_tick(current, baselines);
    dispatch(settings, post_queue,
             server_json(tick.totals, "stats", settings.tag, uptime_ms(settings.start, now),
                         std::chrono::system_clock::now()),
             pretty_server_snapshot_line(tick.interval, tick.pending, settings.tag));
  }
}

asio::awaitable<void> run_client_aggregator(AggregatorSettings settings, std::shared_ptr<TextChannel> forward,
                                            std::shared_ptr<SessionListChannel> updates,
                                            std::shared_ptr<RetiredTotals> retired,
                                            std::shared_ptr<TextChannel> post_queue) {
  using asio::experimental::deferred;
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  ClientTickState state = make_client_tick_state({});
  const auto self = co_await asio::this_coro::executor;
  asio::steady_timer timer(self);
  // The first tick fires at once and is consumed here: the first snapshot comes one interval in.
  auto deadline = std::chrono::steady_clock::now() + settings.interval;
  bool listening = true;

  for (;;) {
    timer.expires_at(deadline);
    std::error_code update_ec = asio::error::operation_aborted;
    std::optional<SessionListUpdate> update;
    std::error_code forward_ec, timer_ec;
    std::optional<std::string> text;
    // Every branch's result is looked at: an item handed to a branch that then lost the race comes
    // back here (or back into its channel), never vanishes.
    if (listening) {
      auto [order, u_ec, u, f_ec, t, tm_ec] =
          co_await make_parallel_group(updates->async_receive(self, deferred), forward->async_receive(self, deferred),
                                       timer.async_wait(deferred))
              .async_wait(wait_for_one(), asio::use_awaitable);
      (void)order;
      update_ec = u_ec;
      update = std::move(u);
      forward_ec = f_ec;
      text = std::move(t);
      timer_ec = tm_ec;
    } else {
      auto [order, f_ec, t, tm_ec] =
          co_await make_parallel_group(forward->async_receive(self, deferred), timer.async_wait(deferred))
              .async_wait(wait_for_one(), asio::use_awaitable);
      (void)order;
      forward_ec = f_ec;
      text = std::move(t);
      timer_ec = tm_ec;
    }

    if (!update_ec) {
      if (update) {
        replace_sessions(state, std::move(update->sessions), *retired);
        update->ack->set();
      } else {
        listening = false;  // the run let go of its sender
      }
    }
    if (!forward_ec && !forward_text(std::move(text), post_queue)) co_return;
    if (timer_ec) continue;

    const auto now = std::chrono::steady_clock::now();
    deadline = next_tick_after(deadline, settings.interval, now);
    const ClientTick tick = client_tick(state, *retired);
    if (settings.published) {
      constexpr auto r = std::memory_order_relaxed;
      settings.published->p50.store(tick.totals.rtt_p50, r);
      settings.published->p90.store(tick.totals.rtt_p90, r);
      settings.published->p95.store(tick.totals.rtt_p95, r);
      settings.published->p99.store(tick.totals.rtt_p99, r);
      settings.published->jitter.store(tick.totals.jitter, r);
      settings.published->ipdv_p50.store(tick.totals.ipdv_p50, r);
      settings.published->ipdv_p99.store(tick.totals.ipdv_p99, r);
    }
    dispatch(settings, post_queue,
             client_json(tick.totals, "stats", settings.tag, uptime_ms(settings.start, now),
                         std::chrono::system_clock::now(), settings.detail),
             pretty_client_snapshot_line(tick.interval, tick.inflight, settings.tag, settings.detail));
  }
}

}  // namespace skerrow
