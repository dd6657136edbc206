/*
 * Gathers counter values when a scrape or page request asks for them and turns them into
 * exposition text or JSON. A client run's counts are split between live records and per-index
 * retired sums: replace_sessions() moves them from one to the other and read() adds both together,
 * under the same mutex. The renderers capture their label text once but read their source on every
 * call, so each answer has fresh numbers. The serve functions pair such a renderer with a page
 * router, left null when there is no store.
 */
#include "metrics/metrics_source.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "web/page.hpp"
#include "client/arrival.hpp"
#include "client/session.hpp"

namespace skerrow {
namespace {

void add_histogram(Histogram& into, const Histogram& h) {
  for (std::size_t i = 0; i < kHistogramBuckets; ++i) into[i] += h[i];
}

// The per-session table of the live page: each session index's counters over every generation.
std::string sessions_json(const std::vector<ClientSums>& sessions) {
  // Made an array explicitly, so that a run with no sessions gives "[]"; a default-constructed
  // json value would dump as "null".
  nlohmann::json rows = nlohmann::json::array();
  for (const ClientSums& s : sessions) {
    // A row carries no index: its position in the array is the session index. The average is a
    // whole-number division (1,000 ns over 3 round trips gives 333), and a session without round
    // trips shows 0 instead of dividing by zero.
    rows.push_back({{"sent", s.sent},
                    {"received", s.received},
                    {"lost", s.lost},
                    {"duplicated", s.duplicated},
                    {"reordered", s.reordered},
                    {"too_low", s.too_low},
                    {"too_high", s.too_high},
                    {"errors", s.send_error + s.recv_error},
                    {"short", s.short_echo},
                    {"remarked", s.remarked},
                    {"icmp", s.icmp_port_unreachable + s.icmp_host_unreachable + s.icmp_network_unreachable},
                    {"rtt_avg_ns", s.rtt_count ? static_cast<std::uint64_t>(s.rtt_sum_ns / s.rtt_count) : std::uint64_t{0}}});
  }
  return rows.dump();
}

// The live page's routes as the endpoint's router: their responses are written as they are.
PageRouter page_router(PageRoutes routes) {
  return [routes = std::move(routes)](std::string_view target) -> std::optional<HttpAnswer> {
    std::optional<std::string> response = routes(target);
    if (!response) return std::nullopt;
    return HttpAnswer{std::move(*response), nullptr};
  };
}

}  // namespace

// The retired sums never shrink: after a generation of 4 sessions and then one of 2 there are
// still 4 entries, so the counts of indexes that no longer run stay in the totals. No entry of
// `sessions` may be null, since the next call and every read() load through it.
void ClientMetricsSource::replace_sessions(std::vector<std::shared_ptr<ClientCounters>> sessions) {
  std::lock_guard lock(mutex_);
  // Loaded under the lock, so that no reader can have seen a later value of an old record than
  // the one retired here, even if a session were still counting.
  retired_.resize(std::max(retired_.size(), std::max(live_.size(), sessions.size())));
  // With 100 retired and 40 live at an index, a reader before this step sees 100 + 40 and one
  // after it 140 plus the new record's count. What an old record counts after its load here is not
  // taken over.
  for (std::size_t i = 0; i < live_.size(); ++i) {
    const ClientCounterValues v = live_[i]->load();
    retired_[i] += sums_of(v);
    add_histogram(retired_histogram_, v.histogram);
  }
  // Last, and still under the lock: swapped before the loop, the old records' counts would be
  // lost; swapped under a second lock, a reader in between would count them twice.
  live_ = std::move(sessions);
}

ClientMetricValues ClientMetricsSource::read() const {
  ClientMetricValues out;
  {
    std::lock_guard lock(mutex_);
    out.sessions = retired_;
    out.sessions.resize(std::max(retired_.size(), live_.size()));
    out.histogram = retired_histogram_;
    for (std::size_t i = 0; i < live_.size(); ++i) {
      const ClientCounterValues v = live_[i]->load();
      out.sessions[i] += sums_of(v);
      add_histogram(out.histogram, v.histogram);
    }
  }
  // Added up from the local copy, so the totals match the rows returned with them, and writers
  // need not wait for it.
  for (const ClientSums& s : out.sessions) out.totals += s;
  // Must follow the loop, which would otherwise add the sessions' sums on top. Only the total is
  // replaced; each row keeps its own sum.
  if (rtt_sums_) out.totals.rtt_sum_ns = run_rtt_sum(*rtt_sums_);  // taken after the lock above is let go
  out.receive_timestamp_fallbacks = receive_stamp_fallbacks();
  out.send_timestamp_fallbacks = send_stamp_fallbacks();
  out.dscp_unmarked_sessions = unmarked_sessions();
  out.up = up_.load(std::memory_order_relaxed);
  out.drains = drains_.load(std::memory_order_relaxed);
  // Each value is loaded on its own, so a read during an update can mix old and new percentiles.
  // Without a published set these fields keep their defaults.
  if (published_) {
    constexpr auto r = std::memory_order_relaxed;
    out.p50 = published_->p50.load(r);
    out.p90 = published_->p90.load(r);
    out.p95 = published_->p95.load(r);
    out.p99 = published_->p99.load(r);
    out.jitter = published_->jitter.load(r);
    out.ipdv_p50 = published_->ipdv_p50.load(r);
    out.ipdv_p99 = published_->ipdv_p99.load(r);
  }
  return out;
}

MetricsRenderer server_metrics_renderer(const MetricLabels& labels, std::vector<ServerSessionEntry> sessions) {
  return [labels = label_text(labels), sessions = std::move(sessions)] {
    return render_server_metrics(labels, server_final_values(sessions));
  };
}

MetricsRenderer client_metrics_renderer(const MetricLabels& labels, std::shared_ptr<const ClientMetricsSource> source) {
  return [labels = label_text(labels), source = std::move(source)] { return render_client_metrics(labels, source->read()); };
}

MetricsServer serve_server_metrics(std::shared_ptr<MetricsListener> listener, const MetricLabels& labels,
                                   std::vector<ServerSessionEntry> sessions,
                                   std::shared_ptr<const SnapshotStore> snapshots) {
  PageRouter pages = snapshots ? page_router(live_pages(std::move(snapshots), nullptr)) : nullptr;
  return serve_metrics(std::move(listener), server_metrics_renderer(labels, std::move(sessions)), std::move(pages));
}

MetricsServer serve_client_metrics(std::shared_ptr<MetricsListener> listener, const MetricLabels& labels,
                                   std::shared_ptr<const ClientMetricsSource> source,
                                   std::shared_ptr<const SnapshotStore> snapshots) {
  // The page's function takes its own copy of `source`, so this must come before the move below.
  // Each request for the table does a full read() under the source's lock.
  PageRouter pages =
      snapshots ? page_router(live_pages(std::move(snapshots), [source] { return sessions_json(source->read().sessions); }))
                : nullptr;
  return serve_metrics(std::move(listener), client_metrics_renderer(labels, std::move(source)), std::move(pages));
}

MetricsRenderer fleet_metrics_renderer(const MetricLabels& labels, std::shared_ptr<const FleetMetricsSource> source) {
  return [labels = label_text(labels), source = std::move(source)] {
    // The pointer read() returns lives until the render is done, so rows replaced meanwhile stay
    // valid. It is dereferenced unchecked: a null list must never be published.
    return render_fleet_metrics(labels, *source->read(), receive_stamp_fallbacks(), send_stamp_fallbacks(),
                                unmarked_sessions());
  };
}

MetricsServer serve_fleet_metrics(std::shared_ptr<MetricsListener> listener, const MetricLabels& labels,
                                  std::shared_ptr<const FleetMetricsSource> source,
                                  std::shared_ptr<const FleetStore> store) {
  PageRouter pages = store ? page_router(fleet_pages(std::move(store))) : nullptr;
  // A scrape writes the text a family at a time: at 10,000 targets it never holds the 15 MB whole.
  MetricsBodyRenderer render = [labels = label_text(labels), source = std::move(source)] {
    const auto text = std::make_shared<const FleetMetricsText>(labels, source->read(), receive_stamp_fallbacks(),
                                                               send_stamp_fallbacks(), unmarked_sessions());
    // The size and the pieces come from one text object, kept alive by the closure, so they agree
    // even if new rows are published midway. The result says whether more follows: 3 pieces give
    // true, true, false. The first call appends piece 0 before any check.
    return MetricsBody{text->size(), [text, i = std::size_t{0}](std::string& piece) mutable {
                         text->append_piece(i++, piece);
                         return i < text->pieces();
                       }};
  };
  return serve_metrics(std::move(listener), std::move(render), std::move(pages));
}

}  // namespace skerrow
