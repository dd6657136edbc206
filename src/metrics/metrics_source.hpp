// What the metrics endpoint reads: the same counter records the Aggregator reads, with plain atomic
// loads only (the Aggregator's baselines and interval extremes are left alone).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "client/counters.hpp"
#include "metrics/exposition.hpp"
#include "metrics/http_endpoint.hpp"
#include "stats/aggregator.hpp"
#include "web/snapshot_store.hpp"

namespace skerrow {

// The client's counters across its generations of sessions. When the client run replaces its
// sessions, the old records' final values move into per-index retired sums in the same step that
// swaps the list, under one lock that readers also take: a reader sees every record exactly once,
// so no counter it exposes ever goes back. Sessions never touch the lock.
class ClientMetricsSource {
 public:
  // `rtt_sums`: the run's retired totals, whose 128-bit round-trip sum the histogram's `_sum`
  // shows; without them the sessions' own sums are added (which may wrap after months).
  explicit ClientMetricsSource(std::shared_ptr<const PublishedPercentiles> published = nullptr,
                               std::shared_ptr<const RetiredTotals> rtt_sums = nullptr)
      : published_(std::move(published)), rtt_sums_(std::move(rtt_sums)) {}

  // The client run's new generation (index i continues index i of the previous one).
  void replace_sessions(std::vector<std::shared_ptr<ClientCounters>> sessions);
  ClientMetricValues read() const;
  // What the run is doing: its sessions run, or it probes or waits out a drain.
  void set_up(bool up) { up_.store(up, std::memory_order_relaxed); }
  void note_drain() { drains_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<bool> up_{false};
  std::atomic<std::uint64_t> drains_{0};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ClientCounters>> live_;
  std::vector<ClientSums> retired_;  // per session index
  Histogram retired_histogram_{};
  std::shared_ptr<const PublishedPercentiles> published_;
  std::shared_ptr<const RetiredTotals> rtt_sums_;
};

// What GET /metrics answers for each run, as a function that any thread may call (the endpoint's,
// the metrics push's).
MetricsRenderer server_metrics_renderer(const MetricLabels& labels, std::vector<ServerSessionEntry> sessions);
MetricsRenderer client_metrics_renderer(const MetricLabels& labels, std::shared_ptr<const ClientMetricsSource> source);

// The runs' endpoints: serve their counters on the listener bound at start-up (on its own thread)
// until stop(), and with a snapshot store also the live page (GET / and GET /api/snapshots).
MetricsServer serve_server_metrics(std::shared_ptr<MetricsListener> listener, const MetricLabels& labels,
                                   std::vector<ServerSessionEntry> sessions,
                                   std::shared_ptr<const SnapshotStore> snapshots = nullptr);
MetricsServer serve_client_metrics(std::shared_ptr<MetricsListener> listener, const MetricLabels& labels,
                                   std::shared_ptr<const ClientMetricsSource> source,
                                   std::shared_ptr<const SnapshotStore> snapshots = nullptr);

// The many-targets run's rows, replaced whole by its Aggregator at every tick and read by the
// endpoint's thread: a scrape costs a render of the latest rows, never a walk over the sessions.
class FleetMetricsSource {
 public:
  void publish(std::shared_ptr<const std::vector<FleetMetricRow>> rows) {
    std::lock_guard lock(mutex_);
    rows_ = std::move(rows);
  }
  std::shared_ptr<const std::vector<FleetMetricRow>> read() const {
    std::lock_guard lock(mutex_);
    return rows_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<FleetMetricRow>> rows_ = std::make_shared<std::vector<FleetMetricRow>>();
};

class FleetStore;
MetricsRenderer fleet_metrics_renderer(const MetricLabels& labels, std::shared_ptr<const FleetMetricsSource> source);
// `labels` without a target: each row adds its own. With a fleet store, also the fleet's pages.
MetricsServer serve_fleet_metrics(std::shared_ptr<MetricsListener> listener, const MetricLabels& labels,
                                  std::shared_ptr<const FleetMetricsSource> source,
                                  std::shared_ptr<const FleetStore> store);

}  // namespace skerrow
