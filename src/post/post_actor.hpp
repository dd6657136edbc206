// The POST actor: delivers the JSON texts of a run (snapshots and the final report) to the
// collector, one at a time, oldest first; retries a text until the collector accepts or rejects it
// for good. Producers never wait: a full queue drops the newest text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "post/http_client.hpp"
#include "post/post_config.hpp"
#include "runtime/result.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace skerrow {

// Where the actor is with its texts, for the end of the run to say what was not delivered.
struct PostProgress;

struct PostActor {
  std::shared_ptr<TextChannel> queue;  // capacity max_queue_size; grows as it fills
  TaskHandle task;
  std::shared_ptr<PostProgress> progress;
};

// Builds the HTTP client and spawns the actor; the error is the client-building text.
Result<PostActor> start_post_actor(const PostConfig& config);

// The end of a run: waits at most 5 s for the actor (whose queue the run has closed) and logs how
// it ended. After a time-out, a second WARN line says how many texts were not delivered (those
// still queued, the one being delivered, and a final report that never made it into the queue)
// and whether the final report was among them; they are counted in post_texts_undelivered().
asio::awaitable<void> drain_post_actor(const PostActor& actor, std::string_view log_target);

// The request headers built once at start, in order, a later one replacing an earlier one of the
// same name (case-insensitive): Basic credentials "skerrow:<secret>", the configured headers whose
// name and value are valid and whose name is not reserved (the configuration file refuses the
// others; this keeps a configuration built otherwise to the same rule), then Content-Type
// application/json.
HeaderList prepare_headers(const PostConfig& config);

// A Retry-After value in seconds (digits, an optional leading "+", printable ASCII only), clamped to
// 1..3600 (a number beyond 64 bits too); nothing for any other form (an HTTP date, spaces).
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// initial x 2^min(attempt, 32), or max when that overflows or is not below max.
std::uint64_t backoff_base_ms(std::uint64_t initial_ms, std::uint64_t max_ms, std::uint32_t attempt);
// base x (0.5 + u) truncated to whole milliseconds, u in [0, 1).
std::uint64_t backoff_delay_ms(std::uint64_t base_ms, double u);

// Only a 2xx answer delivers a text. 503, 429 and 408 with a usable Retry-After are throttled; any
// other 4xx rejects the text for good; everything else (no answer, 1xx, a 3xx that was not
// followed, 5xx, a status outside 100..599, and 429 or 408 or 503 without a usable Retry-After) is
// retried with back-off.
enum class PostOutcome { success, throttled, permanent, retryable };
struct Classified {
  PostOutcome outcome = PostOutcome::success;
  std::string text;            // the failure text of permanent and retryable outcomes
  std::uint64_t wait_secs = 0;  // throttled: the clamped Retry-After
  int status = 0;               // throttled: the status that asked for the wait
};
Classified classify_post(const Result<HttpResponse>& result, std::string_view url);
// The line written before a throttled wait ("post 503 (server overloaded), retrying after ...").
std::string throttled_line(int status, std::uint64_t wait_secs);

// The final report's JSON text (the one with "event":"final"), as opposed to a snapshot.
bool is_final_report(std::string_view text);

// What the end of a run found undelivered, and the WARN line that says it.
struct Undelivered {
  std::uint64_t texts = 0;
  bool final_report = false;
};
// `queued`: the texts taken out of the closed queue; `delivering`: the text the actor holds, if any;
// `final_settled`: the actor delivered the final report or the collector rejected it.
Undelivered count_undelivered(const std::vector<std::string>& queued, const std::optional<std::string>& delivering,
                              bool final_settled);
std::string undelivered_line(const Undelivered& undelivered);

// The URL as messages may show it: without user information ("user:password@").
std::string url_for_messages(std::string_view url);

}  // namespace skerrow
