// The Aggregator: every interval it reads all sessions' counters, prints one snapshot for the whole
// run and offers its JSON text to the POST queue; it also forwards ready-made texts (the final
// report) from the run into that queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "logging/output_format.hpp"
#include "client/counters.hpp"
#include "runtime/sync.hpp"
#include "server/server_counters.hpp"
#include "stats/client_stats.hpp"
#include "stats/stats_output.hpp"

namespace skerrow {

class SnapshotStore;

struct ServerSessionEntry {
  std::uint16_t port;
  std::shared_ptr<ServerCounters> counters;
};

// The round-trip percentiles of the client's latest tick, with its jitter and IPDV percentiles,
// published for readers beyond the Aggregator (the metrics endpoint); nanoseconds, 0 before the
// first tick or without samples.
struct PublishedPercentiles {
  std::atomic<std::uint64_t> p50{0};
  std::atomic<std::uint64_t> p90{0};
  std::atomic<std::uint64_t> p95{0};
  std::atomic<std::uint64_t> p99{0};
  std::atomic<std::uint64_t> jitter{0};
  std::atomic<std::uint64_t> ipdv_p50{0};
  std::atomic<std::uint64_t> ipdv_p99{0};
};

struct AggregatorSettings {
  std::chrono::steady_clock::duration interval;
  std::optional<std::string> tag;
  OutputFormat output = OutputFormat::pretty;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<PublishedPercentiles> published = nullptr;  // client only, when someone reads them
  std::shared_ptr<SnapshotStore> snapshots = nullptr;         // the live page's, when it is served
  ClientDetail detail = ClientDetail::standard;               // --extended-stats
};

// One server tick over the sessions' current values: interval values (current minus baseline,
// floored at 0), totals, and `pending`. The baselines become the current values.
struct ServerTick {
  ServerValues interval;
  ServerValues totals;
  std::uint64_t pending = 0;
};
ServerTick server_tick(std::span<const ServerValues> current, std::vector<ServerValues>& baselines);

// The final report's values: the six counters summed over all sessions.
ServerValues server_final_values(std::span<const ServerSessionEntry> sessions);
std::uint64_t server_pending(const ServerValues& totals);

// Whole milliseconds since the start, 0 if the clock reads earlier.
std::uint64_t uptime_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);

// The next deadline of a periodic timer that skips missed ticks: the first multiple of `period`
// after `deadline` that lies in the future.
std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point deadline,
                                                      std::chrono::steady_clock::duration period,
                                                      std::chrono::steady_clock::time_point now);

// Runs until the forward channel is closed and drained. `post_queue` is absent without a POST
// configuration.
asio::awaitable<void> run_server_aggregator(std::vector<ServerSessionEntry> sessions, AggregatorSettings settings,
                                            std::shared_ptr<TextChannel> forward,
                                            std::shared_ptr<TextChannel> post_queue);

// A new generation of client sessions: the Aggregator retires the old records into the retired
// totals, starts the new ones from zero baselines and then sets `ack`.
struct SessionListUpdate {
  std::vector<std::shared_ptr<ClientCounters>> sessions;
  std::shared_ptr<DoneEvent> ack;
};
using SessionListChannel = Channel<SessionListUpdate>;

// The client variant: starts with no sessions; session-list updates come before forwarded texts,
// which come before a tick that is due at the same moment. Ends when the forward channel is closed
// and drained; a closed session-list channel is simply no longer listened to.
asio::awaitable<void> run_client_aggregator(AggregatorSettings settings, std::shared_ptr<TextChannel> forward,
                                            std::shared_ptr<SessionListChannel> updates,
                                            std::shared_ptr<RetiredTotals> retired,
                                            std::shared_ptr<TextChannel> post_queue);

}  // namespace skerrow
