// Pushing the run's metrics: every interval the text that GET /metrics renders, with the agent's
// `instance` label and the render time on every sample, is queued and sent to a receiver that
// takes the Prometheus text format (vmagent or VictoriaMetrics: POST /api/v1/import/prometheus)
// through the POST path's HTTP client (TLS, pin, Basic credentials, headers, redirects) and its
// retry rule. Two threads of its own ("metrics-tick" renders, "metrics-push" sends), so that
// neither a slow render nor a receiver that hangs ever takes time from the measuring loops; a
// bounded queue between them drops the oldest texts, counted, when the receiver stays away.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "metrics/http_endpoint.hpp"
#include "post/post_config.hpp"
#include "runtime/result.hpp"

namespace skerrow {

class HttpClient;

inline constexpr std::uint64_t kDefaultPushQueueMiB = 64;

struct MetricsPushSettings {
  // The receiver and how to reach it, in the POST configuration's terms; max_queue_size bounds the
  // queue's count of texts, queue_bytes its size.
  PostConfig http;
  std::string instance;  // the value of the `instance` label
  std::chrono::milliseconds interval{1000};
  std::size_t queue_bytes = kDefaultPushQueueMiB << 20;
};

// The push's settings from the command line: a URL alone (checked like a POST configuration's,
// refused with user information: a secret has no place on a command line; the back-off tops out
// at kPushMaxSleepMs) or a POST configuration file. Errors are the text after "Error: ".
inline constexpr std::uint64_t kPushMaxSleepMs = 5000;
Result<PostConfig> push_target_from_url(const std::string& url);

// The sample lines of `exposition` (comments left out: a receiver of pushed text ignores them),
// each with instance="..." (`instance` is the raw value) as its first label and `unix_ms` as its
// timestamp, so that a text delivered late still lands at the instant it describes.
std::string push_text(std::string_view exposition, std::string_view instance, std::uint64_t unix_ms);

// The texts waiting between the ticker and the sender, oldest first, bounded by a count and by
// bytes: a new text pushes out the oldest ones until both bounds hold (a text larger than the byte
// bound alone is itself dropped). Thread-safe; nothing in it blocks but take().
class PushQueue {
 public:
  PushQueue(std::uint64_t max_texts, std::size_t max_bytes);
  // Adds a text; gives how many texts this cost (dropped old ones, or the new one).
  std::uint64_t put(std::string text);
  // The oldest text, which is then in hand until release(); waits while the queue is empty and
  // open. Nothing once closed and empty, or once abandoned.
  std::optional<std::string> take();
  void release();
  // Waits until no text is queued or in hand; false at the deadline.
  bool wait_drained(std::chrono::steady_clock::time_point deadline);
  // No more texts will come; take() gives what is left, then nothing.
  void close();
  // Ends take() at once and gives how many texts were still queued (they are discarded).
  std::uint64_t abandon();
  std::size_t size() const;
  std::size_t bytes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The push's counts in this process, for the exposition; nothing until a push has started, so
// that a run without one shows no such series.
struct MetricsPushCounts {
  std::uint64_t delivered = 0;  // texts the receiver accepted
  std::uint64_t dropped = 0;    // texts pushed out of a full queue
  std::uint64_t failed = 0;     // texts rejected for good (4xx) or left undelivered at the end
};
std::optional<MetricsPushCounts> metrics_push_counts();

// A running push. stop() renders one last text (the run's final counts), then waits at most
// kPushDrainBound for the queue to empty; what is left then is counted as failed and said in one
// WARN line. A request in flight at that moment still ends by its own time-out before stop()
// returns. The destructor stops a push that was not stopped.
inline constexpr std::chrono::seconds kPushDrainBound{5};
class MetricsPush {
 public:
  struct State;
  explicit MetricsPush(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~MetricsPush();
  MetricsPush(const MetricsPush&) = delete;
  MetricsPush& operator=(const MetricsPush&) = delete;
  void stop();

 private:
  std::shared_ptr<State> state_;
};

// Builds the HTTP client and starts both threads; `render` is called on the ticker's thread (so it
// must be safe beside the metrics endpoint's own calls). The error is the client-building text.
Result<std::unique_ptr<MetricsPush>> start_metrics_push(const MetricsPushSettings& settings,
                                                        MetricsRenderer render);

// The same over a given client (tests hand in a scripted one).
Result<std::unique_ptr<MetricsPush>> start_metrics_push(const MetricsPushSettings& settings, MetricsRenderer render,
                                                        std::unique_ptr<HttpClient> client);

// The runs' way in and out: start_metrics_push with the "Error: ..." line and exit 1 on failure,
// and stop() awaited off the event loop (it may wait for the receiver).
std::unique_ptr<MetricsPush> start_metrics_push_or_exit(const MetricsPushSettings& settings, MetricsRenderer render);
asio::awaitable<void> stop_metrics_push(MetricsPush& push);

// The system's host name (the default instance), or "unknown" when it cannot be had.
std::string host_name();

}  // namespace skerrow
