/*
 * Delivers queued JSON texts to a collector by HTTP POST, one at a time and in queue order. A
 * coroutine takes a text, posts it through a blocking worker, and lets the classified result
 * decide whether to move on, wait as long as the server asked, back off with jitter, or drop the
 * text. A mutex-guarded progress record shared with the drain step shows which text is in flight
 * and whether the final report is settled. The coroutine ends only when the queue is closed and
 * empty, so closing has to come before draining; texts dropped or left over go into a process-wide
 * tally.
 */
#include "post/post_actor.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <atomic>
#include <limits>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/console.hpp"
#include "logging/logging.hpp"
#include "post/post_metrics.hpp"
#include "post/trust.hpp"
#include "runtime/blocking_worker.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"

namespace skerrow {

// Written by the actor and read by the drain step once its wait has timed out, while the actor may
// still be running, hence the mutex.
struct PostProgress {
  std::mutex mutex;
  std::optional<std::string> delivering;  // the text being delivered (a copy: only read at the end)
  // Also set when the final report is dropped after a permanent failure, so it means "no longer
  // pending" and not "delivered".
  bool final_settled = false;
};

namespace {

using namespace std::chrono_literals;

// Kept apart from the tally so that "never started" can be told from "started and nothing lost".
std::atomic<bool> g_post_started{false};
std::atomic<std::uint64_t> g_post_undelivered{0};

constexpr auto kDrainBound = 5s;
// Also bounds the later conversion to milliseconds: 3600 * 1000 is far from overflowing.
constexpr std::uint64_t kMaxRetryAfterSecs = 3600;

// Replaces instead of appending, and compares names without case, so a later call wins: setting
// "Content-Type" removes an earlier "content-type". The old entries must go before the name is
// moved from.
void set_header(HeaderList& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

// The result is a view into the caller's storage and must not outlive it; a text of only
// whitespace gives an empty view.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A uniformly distributed fraction in [0, 1) with 52 bits of precision.
double random_fraction() { return static_cast<double>(random_u64() >> 12) * 0x1p-52; }

asio::awaitable<void> sleep_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A wait beyond what the clock can add is a wait without end.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365 * 100));
  timer.expires_after(std::min(std::chrono::milliseconds(ms), limit));
  co_await timer.async_wait(asio::use_awaitable);
}

// The parameters are taken by value so that the coroutine frame owns them; references would dangle
// once the starting function has returned.
asio::awaitable<void> run_post_actor(PostConfig config, std::shared_ptr<HttpClient> client,
                                     std::shared_ptr<TextChannel> queue, std::shared_ptr<PostProgress> progress) {
  const auto ex = co_await asio::this_coro::executor;
  BlockingWorker worker("post-http");
  const HeaderList headers = prepare_headers(config);
  // Both fields change under one lock, so the drain step cannot see the final report gone from
  // delivery but not yet settled.
  const auto settle = [&progress](bool final_report) {
    std::lock_guard lock(progress->mutex);
    progress->delivering.reset();
    if (final_report) progress->final_settled = true;
  };
  for (;;) {
    std::optional<std::string> text = co_await queue->async_receive(ex, asio::use_awaitable);
    if (!text) co_return;  // closed and drained
    const bool final_report = is_final_report(*text);
    {
      // The text has already left the queue, so this record is what lets the drain step count it
      // while it is being posted or waiting for a retry.
      std::lock_guard lock(progress->mutex);
      progress->delivering = *text;
    }
    std::uint32_t attempt = 0;
    // There is no limit on attempts: a text that keeps failing in a retryable way holds back the
    // ones behind it. The attempt count starts anew for each text.
    for (bool delivered = false; !delivered;) {
      // The lambda refers to objects in this coroutine's frame, so it relies on the frame staying
      // suspended here while the call runs.
      Result<HttpResponse> response = co_await worker.async_run<Result<HttpResponse>>(
          ex, [&client, &text, &headers] { return client->post(*text, headers); }, asio::use_awaitable);
      const Classified c = classify_post(response, config.url);
      switch (c.outcome) {
        case PostOutcome::success:
          delivered = true;
          settle(final_report);
          break;
        case PostOutcome::throttled:
          write_stderr(throttled_line(c.status, c.wait_secs));
          // The attempt count is left alone here, so a wait set by the server does not lengthen
          // later backoffs.
          co_await sleep_ms(c.wait_secs * 1000);
          break;
        case PostOutcome::permanent:
          write_stderr(fmt::format("post permanent failure (dropping payload): {}\n", c.text));
          // Here the flag only ends the retry loop; the text counts as undelivered.
          delivered = true;
          settle(final_report);
          g_post_undelivered.fetch_add(1, std::memory_order_relaxed);
          break;
        case PostOutcome::retryable: {
          // The count is raised only after the sleep, so the first retry uses the initial delay.
          // With a base of 1000 ms and a fraction of 0.25 the wait is 750 ms, printed as 0.75s.
          const std::uint64_t delay =
              backoff_delay_ms(backoff_base_ms(config.initial_sleep_ms, config.max_sleep_ms, attempt), random_fraction());
          write_stderr(fmt::format("post error: {}, retrying in {:.2f}s\n", c.text, static_cast<double>(delay) / 1000.0));
          co_await sleep_ms(delay);
          // Stops at the maximum, because wrapping to 0 would start the backoff over.
          if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
          break;
        }
      }
    }
  }
}

}  // namespace

// The order sets precedence: a configured header that passes the checks replaces an earlier one of
// the same name, and Content-Type comes last so that configuration cannot change it. Headers
// failing a check are skipped silently.
HeaderList prepare_headers(const PostConfig& config) {
  HeaderList headers;
  if (config.auth_secret) set_header(headers, "Authorization", "Basic " + base64_encode("skerrow:" + *config.auth_secret));
  for (const auto& [name, value] : config.headers) {
    if (valid_header_name(name) && valid_header_value(value) && !reserved_header_name(name)) {
      set_header(headers, name, value);
    }
  }
  set_header(headers, "Content-Type", "application/json");
  return headers;
}

// Accepts only a count of seconds and brings it into 1 to 3600: "0" gives 1, "+120" gives 120,
// "7200" gives 3600. The date form gives no value, and the caller then falls back to its own
// backoff.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  if (value.empty()) return std::nullopt;
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= 32 && c < 127; })) return std::nullopt;
  // from_chars does not accept a plus sign, so one is removed here; a second one fails the digit
  // check.
  if (value.front() == '+') value.remove_prefix(1);
  // Emptiness is tested again because a lone "+" is empty by now, and all_of is true for an empty
  // range.
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Only digits are left: the one failure from_chars can report is a number beyond 64 bits, which
  // is simply a very large wait.
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  if (ec == std::errc::result_out_of_range) return kMaxRetryAfterSecs;
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return std::clamp<std::uint64_t>(secs, 1, kMaxRetryAfterSecs);
}

// Doubles the initial delay per attempt up to the maximum: with 500 and 30000, attempt 0 gives
// 500, attempt 3 gives 4000, and attempt 6 would give 32000 and so returns 30000.
std::uint64_t backoff_base_ms(std::uint64_t initial_ms, std::uint64_t max_ms, std::uint32_t attempt) {
  // Shifting a 64-bit value by 64 or more is undefined, so the exponent is capped well below that.
  const unsigned k = std::min<std::uint32_t>(attempt, 32);
  // Tested before shifting, since bits lost off the top would leave a delay that is too short.
  if (initial_ms > (std::numeric_limits<std::uint64_t>::max() >> k)) return max_ms;
  const std::uint64_t base = initial_ms << k;
  return base < max_ms ? base : max_ms;
}

// Spreads the base over 0.5 to 1.5 times its value, so the result can exceed the configured
// maximum: a base of 1000 gives 500 up to just under 1500.
std::uint64_t backoff_delay_ms(std::uint64_t base_ms, double u) {
  const double delay = static_cast<double>(base_ms) * (0.5 + u);
  // The negated comparison catches NaN as well as zero and negative values.
  if (!(delay > 0)) return 0;
  // The constant is 2^64; converting a double that large to a 64-bit integer is undefined, so the
  // result saturates.
  if (delay >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(delay);
}

std::string url_for_messages(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority_start);
  // Searches only before the path, query or fragment, so an "@" there is ignored, and takes the
  // last one in case the user part contains another.
  const auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority_start) return std::string(url);
  return std::string(url.substr(0, authority_start)) + std::string(url.substr(at + 1));
}

namespace {

// "404 Not Found", or "499" for a status without a registered phrase.
std::string code_and_phrase(int status) {
  const std::string_view phrase = reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

// "server error (500 Internal Server Error)": the status's class and the status.
std::string status_text(int status) {
  const std::string code = code_and_phrase(status);
  // Stays in place for statuses below 100 or above 599; 2xx never gets here because the classifier
  // returns success first.
  std::string_view kind = "outside the HTTP range";
  if (status >= 100 && status <= 199) kind = "informational";
  if (status >= 300 && status <= 399) kind = "redirection not followed";
  if (status >= 400 && status <= 499) kind = "client error";
  if (status >= 500 && status <= 599) kind = "server error";
  return fmt::format("{} ({})", kind, code);
}

bool throttling_status(int status) { return status == 503 || status == 429 || status == 408; }

}  // namespace

// The order of the tests matters. A 503 with "30" is throttled for 30 seconds, while a 429 without
// a usable Retry-After is retried with backoff instead of being dropped like other 4xx statuses.
// Transport failures, redirects and the remaining statuses are retryable too.
Classified classify_post(const Result<HttpResponse>& result, std::string_view url) {
  if (!result) return {PostOutcome::retryable, "request failed: " + result.error(), 0, 0};
  const HttpResponse& r = result.value();
  if (r.status >= 200 && r.status <= 299) return {PostOutcome::success, {}, 0, 0};
  if (throttling_status(r.status) && r.retry_after) {
    if (auto secs = parse_retry_after(*r.retry_after)) return {PostOutcome::throttled, {}, *secs, r.status};
  }
  if (r.status >= 400 && r.status <= 499 && !throttling_status(r.status)) {
    return {PostOutcome::permanent,
            fmt::format("HTTP {} (client error): {}", code_and_phrase(r.status), trim(r.body)), 0, 0};
  }
  return {PostOutcome::retryable,
          fmt::format("HTTP error: HTTP status {} for url ({})", status_text(r.status), url_for_messages(url)), 0, 0};
}

std::string throttled_line(int status, std::uint64_t wait_secs) {
  // The default covers 503, the one other status that is classified as throttled.
  std::string_view why = "server overloaded";
  if (status == 429) why = "too many requests";
  if (status == 408) why = "request timeout";
  return fmt::format("post {} ({}), retrying after {}s per Retry-After header\n", status, why, wait_secs);
}

bool is_final_report(std::string_view text) {
  // The texts are compact JSON: a quote inside a string value is escaped, so this is the member.
  return text.find("\"event\":\"final\"") != std::string_view::npos;
}

// For example, three queued texts, one in delivery, none of them the final report, and that report
// not settled: 3 + 1 + 1 gives 5, with the final report marked as missing.
Undelivered count_undelivered(const std::vector<std::string>& queued, const std::optional<std::string>& delivering,
                              bool final_settled) {
  Undelivered u;
  u.texts = queued.size() + (delivering ? 1 : 0);
  u.final_report = !final_settled;
  const bool final_held = (delivering && is_final_report(*delivering)) ||
                          std::any_of(queued.begin(), queued.end(), [](const auto& t) { return is_final_report(t); });
  // Not delivered and not held: the queue was full when it came (the run always hands one over).
  if (u.final_report && !final_held) ++u.texts;
  return u;
}

std::string undelivered_line(const Undelivered& u) {
  return fmt::format("{} JSON text{} not delivered to the collector{}", u.texts, u.texts == 1 ? "" : "s",
                     u.final_report ? ", the final report among them" : "");
}

std::optional<std::uint64_t> post_texts_undelivered() {
  if (!g_post_started.load(std::memory_order_relaxed)) return std::nullopt;
  return g_post_undelivered.load(std::memory_order_relaxed);
}

Result<PostActor> start_post_actor(const PostConfig& config) {
  auto client = build_post_client(config);
  if (!client) return Error{client.error()};
  auto queue = std::make_shared<TextChannel>(config.max_queue_size);
  auto progress = std::make_shared<PostProgress>();
  // Set only after the client was built, so a failed start still reads as "not started".
  g_post_started.store(true, std::memory_order_relaxed);
  TaskHandle task =
      spawn_task(runtime_executor(), run_post_actor(config, std::move(client).value(), queue, progress));
  // The handle shares the queue and progress record with the running coroutine.
  return PostActor{queue, task, progress};
}

asio::awaitable<void> drain_post_actor(const PostActor& actor, std::string_view log_target) {
  const auto end = co_await actor.task.wait_for(kDrainBound);
  if (!end) {
    logf(Level::warn, log_target, "POST actor drain timed out after {}s; queued telemetry may be lost",
         std::chrono::duration_cast<std::chrono::seconds>(kDrainBound).count());
    // The queue is closed (the run did so already): what is still in it comes out at once, and the
    // actor, busy with its text, finds the queue empty when it is done.
    actor.queue->close();
    const auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> queued;
    // Emptying the queue comes before reading the progress record: a text the actor takes
    // meanwhile then shows up as in delivery, whereas the reverse order could miss it in both
    // places.
    while (std::optional<std::string> text = co_await actor.queue->async_receive(ex, asio::use_awaitable)) {
      queued.push_back(std::move(*text));
    }
    Undelivered undelivered;
    {
      std::lock_guard lock(actor.progress->mutex);
      undelivered = count_undelivered(queued, actor.progress->delivering, actor.progress->final_settled);
    }
    g_post_undelivered.fetch_add(undelivered.texts, std::memory_order_relaxed);
    log_event(Level::warn, log_target, undelivered_line(undelivered),
              {{"undelivered", undelivered.texts}, {"final_report", undelivered.final_report}});
  } else if (end->outcome == TaskOutcome::completed) {
    log_event(Level::debug, log_target, "POST actor drained successfully");
  } else {
    logf(Level::warn, log_target, "POST actor task failed: {}",
         end->outcome == TaskOutcome::cancelled ? std::string("task was cancelled") : end->failure);
  }
}

}  // namespace skerrow
