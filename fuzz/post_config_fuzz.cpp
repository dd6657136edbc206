// The POST configuration reader on any text: never crashes, every error has one of the two
// framed forms, and whatever it accepts is a JSON object that satisfies every rule of the format
// (url present and not empty, the numbers in range, a valid pin only with an https url), with the
// values the text holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "post/post_config.hpp"
#include "post/trust.hpp"

#include "fuzz_check.hpp"

using namespace skerrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Result<PostConfig> parsed = parse_post_config("fuzz.json", text);
  if (!parsed) {
    const std::string& e = parsed.error();
    check(e.starts_with("failed to parse config 'fuzz.json': ") || e.starts_with("invalid POST config: "));
    check(e.find('\n') == std::string::npos);
    return 0;
  }
  const PostConfig& c = parsed.value();
  check(!c.url.empty());
  check(c.max_queue_size >= 1 && c.max_queue_size <= kMaxPostQueueSize);
  check(c.timeout_secs >= 1 && c.initial_sleep_ms >= 1 && c.max_sleep_ms >= 1);
  if (c.tls_sha256) {
    check(static_cast<bool>(normalise_pin(*c.tls_sha256)));
    check(c.url.starts_with("https://"));
  }

  // An independent reading of the same text agrees on the values.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  check(!j.is_discarded() && j.is_object());
  check(j.at("url").get<std::string>() == c.url);
  const auto number = [&](const char* name, std::uint64_t fallback) {
    return j.contains(name) ? j.at(name).get<std::uint64_t>() : fallback;
  };
  check(number("timeout_secs", 5) == c.timeout_secs);
  check(number("max_queue_size", 86400) == c.max_queue_size);
  check(number("initial_sleep_ms", 500) == c.initial_sleep_ms);
  check(number("max_sleep_ms", 64000) == c.max_sleep_ms);
  const bool has_secret = j.contains("auth_secret") && !j.at("auth_secret").is_null();
  check(has_secret == c.auth_secret.has_value());
  if (has_secret) check(j.at("auth_secret").get<std::string>() == *c.auth_secret);
  if (j.contains("headers")) {
    check(j.at("headers").size() == c.headers.size());
    for (const auto& [name, value] : j.at("headers").items()) check(c.headers.at(name) == value.get<std::string>());
  } else {
    check(c.headers.empty());
  }
  return 0;
}
