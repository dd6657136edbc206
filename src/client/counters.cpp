/*
 * Copies a client's live atomic counters into plain values, the scalars first and then, for a full
 * load, both histograms.
 */
#include "client/counters.hpp"

namespace skerrow {

ClientCounts ClientCounters::load_counts() const {
  // Relaxed loads give no common instant: a packet sent and echoed between the first two loads can
  // leave `received` above `sent`.
  constexpr auto r = std::memory_order_relaxed;
  ClientCounts v;
  v.sent = sent.load(r);
  v.received = received.load(r);
  v.lost = lost.load(r);
  v.duplicated = duplicated.load(r);
  v.reordered = reordered.load(r);
  v.rtt_count = rtt_count.load(r);
  v.rtt_sum_ns = rtt_sum_ns.load(r);
  v.rtt_min_interval = rtt_min_interval.load(r);
  v.rtt_max_interval = rtt_max_interval.load(r);
  v.rtt_min_run = rtt_min_run.load(r);
  v.rtt_max_run = rtt_max_run.load(r);
  v.too_low = too_low.load(r);
  v.too_high = too_high.load(r);
  v.icmp_port_unreachable = icmp_port_unreachable.load(r);
  v.icmp_host_unreachable = icmp_host_unreachable.load(r);
  v.icmp_network_unreachable = icmp_network_unreachable.load(r);
  v.send_error = send_error.load(r);
  v.recv_error = recv_error.load(r);
  v.short_echo = short_echo.load(r);
  v.remarked = remarked.load(r);
  v.jitter_ns = jitter_ns.load(r);
  v.jitter_samples = jitter_samples.load(r);
  return v;
}

ClientCounterValues ClientCounters::load() const {
  ClientCounterValues v;
  // The cast must be to a reference: it assigns the base part of `v` in place, where a cast by
  // value would fill a temporary and lose the counts.
  static_cast<ClientCounts&>(v) = load_counts();
  histogram.load_into(v.histogram);
  ipdv_histogram.load_into(v.ipdv_histogram);
  return v;
}

}  // namespace skerrow
