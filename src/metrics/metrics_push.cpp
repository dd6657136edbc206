#include "metrics/metrics_push.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logging/console.hpp"
#include "logging/logging.hpp"
#include "metrics/exposition.hpp"
#include "post/http_client.hpp"
#include "post/post_actor.hpp"
#include "post/redirect.hpp"
#include "runtime/blocking_worker.hpp"
#include "runtime/random.hpp"
#include "runtime/thread_name.hpp"
#include "service/service_state.hpp"

namespace skerrow {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTargetPush = "skerrow::metrics_push";
constexpr std::string_view kContentType = "text/plain; version=0.0.4";

std::atomic<bool> g_push_started{false};
std::atomic<std::uint64_t> g_delivered{0};
std::atomic<std::uint64_t> g_dropped{0};
std::atomic<std::uint64_t> g_failed{0};

std::uint64_t unix_ms_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The shift leaves 52 bits, which a double holds exactly, so the result runs from 0 up to 1 -
// 2^-52 and never reaches 1.
double random_fraction() { return static_cast<double>(random_u64() >> 12) * 0x1p-52; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings and text

Result<PostConfig> push_target_from_url(const std::string& url) {
  const std::optional<std::string> scheme = url_scheme(url);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return Error{fmt::format("--metrics-push needs an http:// or https:// URL (got '{}')", url_for_messages(url))};
  }
  // Any difference between the URL and its form for messages counts as credentials. The error
  // leaves the URL out, so that the secret is not echoed.
  if (url_for_messages(url) != url) {
    return Error{"--metrics-push URL carries credentials: put them in a file given with --metrics-push-config "
                 "(its auth_secret), not on the command line"};
  }
  // Checked exactly as a configuration file's url would be.
  const std::string text = nlohmann::json{{"url", url}}.dump();
  Result<PostConfig> config = parse_post_config("--metrics-push", text);
  if (!config) return Error{config.error()};
  // A receiver back from an outage is tried again within seconds, not after POST's minute: one
  // connection attempt every few seconds costs nothing, and the queue drains while it is fresh.
  config->max_sleep_ms = kPushMaxSleepMs;
  return config;
}

// With instance a and time 5, the line `up 1` becomes `up{instance="a"} 1 5`, and `x{le="1"} 2`
// becomes `x{instance="a",le="1"} 2 5`.
std::string push_text(std::string_view exposition, std::string_view instance, std::uint64_t unix_ms) {
  const std::string label = fmt::format("instance=\"{}\"", escape_label_value(instance));
  std::string out;
  out.reserve(exposition.size() + exposition.size() / 3);
  while (!exposition.empty()) {
    const std::size_t end = exposition.find('\n');
    std::string_view line = exposition.substr(0, end);
    // A last line without a newline needs its own case: npos + 1 wraps to 0, nothing would be
    // removed and the loop would never end.
    exposition.remove_prefix(end == std::string_view::npos ? exposition.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t name_end = line.find_first_of("{ ");
    if (name_end == std::string_view::npos) continue;  // no value: not a sample
    out.append(line.substr(0, name_end));
    if (line[name_end] == '{') {
      out += '{';
      out += label;
      // An empty label set, as in `x{} 1`, gets no comma after the new label.
      if (name_end + 1 < line.size() && line[name_end + 1] != '}') out += ',';
      out.append(line.substr(name_end + 1));
    } else {
      out += '{';
      out += label;
      out += '}';
      out.append(line.substr(name_end));
    }
    fmt::format_to(std::back_inserter(out), " {}\n", unix_ms);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Queue

struct PushQueue::State {
  State(std::uint64_t texts, std::size_t bytes_bound) : max_texts(std::max<std::uint64_t>(texts, 1)), max_bytes(bytes_bound) {}
  std::uint64_t max_texts;
  std::size_t max_bytes;
  mutable std::mutex mutex;
  // Shared by take() and wait_drained(), hence notify_all throughout: notify_one could wake the
  // waiter whose condition still fails.
  std::condition_variable wake;
  std::deque<std::string> texts;
  // The summed sizes of the queued texts, changed under the mutex together with the deque. The
  // text in hand is not counted.
  std::size_t bytes = 0;
  bool in_hand = false;  // taken and not released yet
  bool closed = false;
  bool abandoned = false;
};

PushQueue::PushQueue(std::uint64_t max_texts, std::size_t max_bytes)
    : state_(std::make_shared<State>(max_texts, max_bytes)) {}

std::uint64_t PushQueue::put(std::string text) {
  State& s = *state_;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(s.mutex);
    // A text that cannot be queued costs only itself; the ones already waiting stay.
    if (s.closed || s.abandoned || text.size() > s.max_bytes) return 1;
    // With a byte bound of 100 and texts of 40 and 50 queued, a new one of 60 drops both: 90 + 60
    // and then 50 + 60 are over the bound. The size check above ensures that the new text fits
    // once the queue is empty.
    while (!s.texts.empty() && (s.texts.size() >= s.max_texts || s.bytes + text.size() > s.max_bytes)) {
      s.bytes -= s.texts.front().size();
      s.texts.pop_front();
      ++dropped;
    }
    s.bytes += text.size();
    s.texts.push_back(std::move(text));
  }
  s.wake.notify_all();
  return dropped;
}

std::optional<std::string> PushQueue::take() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.wake.wait(lock, [&s] { return s.abandoned || s.closed || !s.texts.empty(); });
  // Abandoning wins over texts still queued, while closing ends the sender only after the last one
  // is taken.
  if (s.abandoned || s.texts.empty()) return std::nullopt;
  std::string text = std::move(s.texts.front());
  s.texts.pop_front();
  s.bytes -= text.size();
  // Set under the same lock as the pop, so that wait_drained() cannot find the queue empty while a
  // text is still being sent.
  s.in_hand = true;
  return text;
}

// Must follow each successful take(), or wait_drained() would run to its deadline with an empty
// queue.
void PushQueue::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->in_hand = false;
  }
  state_->wake.notify_all();
}

bool PushQueue::wait_drained(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  return s.wake.wait_until(lock, deadline, [&s] { return s.texts.empty() && !s.in_hand; });
}

void PushQueue::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->wake.notify_all();
}

// The text in hand is not in this count; the sender reports it through given_up.
std::uint64_t PushQueue::abandon() {
  std::uint64_t left = 0;
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    left = state_->texts.size();
    state_->texts.clear();
    state_->bytes = 0;
  }
  state_->wake.notify_all();
  return left;
}

std::size_t PushQueue::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->texts.size();
}

std::size_t PushQueue::bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes;
}

std::optional<MetricsPushCounts> metrics_push_counts() {
  if (!g_push_started.load(std::memory_order_relaxed)) return std::nullopt;
  // The three loads are independent, so a snapshot taken during a push may mix counts from
  // slightly different moments.
  constexpr auto r = std::memory_order_relaxed;
  return MetricsPushCounts{g_delivered.load(r), g_dropped.load(r), g_failed.load(r)};
}

// ---------------------------------------------------------------------------------------------
// The push

struct MetricsPush::State {
  MetricsPushSettings settings;
  MetricsRenderer render;
  std::uint64_t last_stamp = 0;  // of the latest text (enqueue_render)
  std::unique_ptr<HttpClient> client;
  HeaderList headers;
  PushQueue queue;

  // Guards stopping and abandoned; the queue has a lock of its own.
  std::mutex mutex;
  std::condition_variable wake;  // the ticker's stop, the sender's end, an abandoned back-off
  bool stopping = false;         // the ticker ends
  bool abandoned = false;        // the sender gives up its text
  std::uint64_t given_up = 0;    // the text the sender held when it gave up (read after the join)

  std::thread ticker;
  std::thread sender;
  // Read and written without the lock, so calls to stop() must not overlap.
  bool stopped = false;

  State(const MetricsPushSettings& s, MetricsRenderer r, std::unique_ptr<HttpClient> c)
      : settings(s),
        render(std::move(r)),
        client(std::move(c)),
        headers(prepare_headers(s.http)),
        queue(s.http.max_queue_size, s.queue_bytes) {
    for (auto& [name, value] : headers) {
      if (iequals(name, "Content-Type")) value = std::string(kContentType);
    }
  }

  // On the tick thread, then (after it has ended) on the stopping one.
  void enqueue_render() {
    // Every text a later stamp than the one before: a store keeps one sample per series and
    // millisecond, and the run's final counts, rendered at once after the last tick, must not be
    // taken for a repeat of it.
    last_stamp = std::max(unix_ms_now(), last_stamp + 1);
    std::string text = push_text(render(), settings.instance, last_stamp);
    const std::uint64_t dropped = queue.put(std::move(text));
    if (dropped > 0) g_dropped.fetch_add(dropped, std::memory_order_relaxed);
  }

  // Sleeps for `ms` unless the push is abandoned first; false when it was.
  bool wait_unless_abandoned(std::uint64_t ms) {
    std::unique_lock lock(mutex);
    // Capped at a day, because a huge count of milliseconds would overflow when the clock converts
    // it to a finer unit.
    const auto bound = std::min<std::uint64_t>(ms, 24ULL * 3600 * 1000);
    return !wake.wait_for(lock, std::chrono::milliseconds(bound), [this] { return abandoned; });
  }

  void tick_loop() {
    name_current_thread("metrics-tick");
    auto next = Clock::now();  // the first text at once: the receiver sees the agent from its start
    std::unique_lock lock(mutex);
    for (;;) {
      if (wake.wait_until(lock, next, [this] { return stopping; })) return;
      // Rendering without the lock lets stop() set its flag at once; the join then waits for the
      // render to finish.
      lock.unlock();
      enqueue_render();
      lock.lock();
      // A render that took longer than the interval skips the ticks it missed.
      const auto now = Clock::now();
      next += settings.interval;
      // Keeps to the original grid: with an interval of 1000, next at 2000 and now at 3500, it
      // adds (1 + 1) * 1000 and the next tick is at 4000. The interval must be above zero, as it
      // divides here.
      if (next <= now) next += ((now - next) / settings.interval + 1) * settings.interval;
    }
  }

  void send_loop() {
    name_current_thread("metrics-push");
    const std::string& url = settings.http.url;
    while (std::optional<std::string> text = queue.take()) {
      std::uint32_t attempt = 0;
      // The same text is retried until settled, so texts go out in order while newer ones wait in
      // the queue, where the bounds may drop them.
      for (bool settled = false; !settled;) {
        const Classified c = classify_post(client->post(*text, headers), url);
        switch (c.outcome) {
          case PostOutcome::success:
            g_delivered.fetch_add(1, std::memory_order_relaxed);
            settled = true;
            break;
          case PostOutcome::permanent:
            logf(Level::warn, kTargetPush, "metrics push rejected (dropping the text): {}", c.text);
            g_failed.fetch_add(1, std::memory_order_relaxed);
            settled = true;
            break;
          case PostOutcome::throttled:
            logf(Level::warn, kTargetPush, "metrics push {}: retrying after {}s", c.status, c.wait_secs);
            // Waits as long as the classified answer says and leaves attempt alone, so throttling
            // does not lengthen the back-off for errors.
            settled = !wait_unless_abandoned(c.wait_secs * 1000);
            if (settled) given_up = 1;
            break;
          case PostOutcome::retryable: {
            const std::uint64_t delay = backoff_delay_ms(
                backoff_base_ms(settings.http.initial_sleep_ms, settings.http.max_sleep_ms, attempt), random_fraction());
            logf(Level::warn, kTargetPush, "metrics push error: {}, retrying in {:.2f}s", c.text,
                 static_cast<double>(delay) / 1000.0);
            // Stops at the maximum, since wrapping to 0 would start the back-off again from its
            // shortest delay.
            if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
            settled = !wait_unless_abandoned(delay);
            if (settled) given_up = 1;
            break;
          }
        }
      }
      queue.release();
    }
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    // Joined before the last render, so that no older text can be queued behind the final counts.
    // A ticker that never started is not joinable.
    if (ticker.joinable()) ticker.join();
    enqueue_render();  // the run's final counts
    queue.close();
    // The sender ends once the queue is empty; past the bound it is told to give up.
    std::uint64_t left = 0;
    if (!queue.wait_drained(Clock::now() + kPushDrainBound)) {
      {
        std::lock_guard lock(mutex);
        abandoned = true;
      }
      left = queue.abandon();
      // Wakes a sender sleeping in a back-off; it then sees abandoned, gives up its text and finds
      // take() ended.
      wake.notify_all();
    }
    if (sender.joinable()) sender.join();  // a request in flight ends by its own time-out
    // Read only after the join, so the sender's write is complete. Three texts still queued and
    // one given up in a back-off make four failed.
    left += given_up;
    if (left > 0) {
      g_failed.fetch_add(left, std::memory_order_relaxed);
      logf(Level::warn, kTargetPush, "{} metrics text{} not pushed to {}", left, left == 1 ? "" : "s",
           url_for_messages(settings.http.url));
    }
  }
};

MetricsPush::~MetricsPush() {
  // The threads must be joined before the state goes, since destroying a joinable std::thread ends
  // the process.
  if (state_) state_->stop();
}

void MetricsPush::stop() { state_->stop(); }

Result<std::unique_ptr<MetricsPush>> start_metrics_push(const MetricsPushSettings& settings,
                                                        MetricsRenderer render) {
  auto client = build_post_client(settings.http);
  if (!client) return Error{client.error()};
  return start_metrics_push(settings, std::move(render), std::move(client).value());
}

Result<std::unique_ptr<MetricsPush>> start_metrics_push(const MetricsPushSettings& settings, MetricsRenderer render,
                                                        std::unique_ptr<HttpClient> client) {
  auto state = std::make_shared<MetricsPush::State>(settings, std::move(render), std::move(client));
  g_push_started.store(true, std::memory_order_relaxed);
  try {
    // The threads hold a plain pointer and do not keep the state alive; that is sound because
    // stop() joins both before the state is released.
    state->sender = std::thread([s = state.get()] { s->send_loop(); });
    state->ticker = std::thread([s = state.get()] { s->tick_loop(); });
  } catch (const std::system_error& e) {
    // When the ticker cannot start, the sender is already running and has to be ended and joined
    // before the state is destroyed.
    state->stop();
    return Error{fmt::format("cannot start the metrics push: {}", e.what())};
  }
  log_event(Level::info, kTargetPush, "pushing metrics",
            {{"url", url_for_messages(settings.http.url)},
             {"instance", settings.instance},
             {"interval_ms", static_cast<std::uint64_t>(settings.interval.count())}});
  return std::make_unique<MetricsPush>(std::move(state));
}

}  // namespace skerrow

namespace skerrow {

std::unique_ptr<MetricsPush> start_metrics_push_or_exit(const MetricsPushSettings& settings, MetricsRenderer render) {
  auto started = start_metrics_push(settings, std::move(render));
  if (!started) {
    write_stderr(fmt::format("Error: {}\n", started.error()));
    exit_process(1);
  }
  return std::move(started).value();
}

// The joins and the drain block, so they run on a worker thread while the coroutine is suspended.
// The push must outlive the await, as it is captured by reference.
asio::awaitable<void> stop_metrics_push(MetricsPush& push) {
  BlockingWorker worker("metrics-stop");
  co_await worker.async_run<int>(
      co_await asio::this_coro::executor,
      [&push] {
        push.stop();
        return 0;
      },
      asio::use_awaitable);
}

}  // namespace skerrow
