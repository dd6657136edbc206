// The POST actor's decisions: headers, Retry-After, back-off and the classification of outcomes.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "post/post_actor.hpp"

namespace skerrow {
namespace {

TEST(PostActor, HeadersCarryBasicCredentialsValidExtrasAndTheContentType) {
  PostConfig config;
  config.url = "http://127.0.0.1:3000/x";
  config.auth_secret = "hunter2";
  config.headers = {{"X-Source", "lab"}, {"Bad Name", "v"}, {"X-Ctl", "a\x01z"}, {"X-Tab", "a\tb"},
                    {"content-length", "5"}, {"Host", "elsewhere"}};
  const HeaderList h = prepare_headers(config);
  const HeaderList expected_start = {{"Authorization", "Basic c2tlcnJvdzpodW50ZXIy"}};  // skerrow:hunter2
  ASSERT_GE(h.size(), 4u);
  EXPECT_EQ(h.front(), expected_start.front());
  EXPECT_EQ(h.back(), (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  const auto has = [&](const std::string& name) {
    return std::any_of(h.begin(), h.end(), [&](const auto& p) { return p.first == name; });
  };
  EXPECT_TRUE(has("X-Source"));
  EXPECT_TRUE(has("X-Tab"));  // a tab is allowed in a value
  EXPECT_FALSE(has("Bad Name"));
  EXPECT_FALSE(has("X-Ctl"));
  EXPECT_FALSE(has("content-length"));  // the configuration file refuses these; a built config is held to it too
  EXPECT_FALSE(has("Host"));

  // An empty secret still sends "skerrow:"; a configured Authorization replaces the credentials.
  config.auth_secret = "";
  config.headers = {};
  EXPECT_EQ(prepare_headers(config).front().second, "Basic c2tlcnJvdzo=");
  config.headers = {{"authorization", "Bearer t"}};
  const HeaderList replaced = prepare_headers(config);
  EXPECT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced.front(), (std::pair<std::string, std::string>{"authorization", "Bearer t"}));
  config.auth_secret.reset();
  config.headers = {};
  EXPECT_EQ(prepare_headers(config).size(), 1u);
}

TEST(PostActor, RetryAfterSecondsAreClampedOtherFormsIgnored) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> secs;
  };
  for (const Case& c : std::vector<Case>{
           {"0", 1},
           {"1", 1},
           {"+30", 30},
           {"3600", 3600},
           {"7200", 3600},
           {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
           {" 5", std::nullopt},
           {"5 ", std::nullopt},
           {"", std::nullopt},
           {"+", std::nullopt},
           {"-1", std::nullopt},
           {"1.5", std::nullopt},
           {"18446744073709551615", 3600},  // the largest 64-bit number
           {"18446744073709551616", 3600},  // beyond 64 bits: still a number of seconds
           {"+99999999999999999999999999999999", 3600},
           {"5\x7f", std::nullopt},
       }) {
    EXPECT_EQ(parse_retry_after(c.value), c.secs) << "'" << c.value << "'";
  }
}

TEST(PostActor, BackOffDoublesToItsCeilingWithJitter) {
  struct Case {
    std::uint64_t initial, max;
    std::uint32_t attempt;
    std::uint64_t base;
  };
  for (const Case& c : std::vector<Case>{
           {500, 64000, 0, 500},
           {500, 64000, 1, 1000},
           {500, 64000, 6, 32000},
           {500, 64000, 7, 64000},
           {500, 64000, 4000000000u, 64000},
           {1, 18446744073709551615ull, 32, 4294967296ull},   // k stops at 32
           {1, 18446744073709551615ull, 40, 4294967296ull},
           {18446744073709551615ull, 7, 0, 7},                // not below max
           {4611686018427387904ull, 18446744073709551615ull, 2, 18446744073709551615ull},  // overflow
       }) {
    EXPECT_EQ(backoff_base_ms(c.initial, c.max, c.attempt), c.base) << c.initial << " " << c.attempt;
  }
  EXPECT_EQ(backoff_delay_ms(500, 0.0), 250u);
  EXPECT_EQ(backoff_delay_ms(500, 0.5), 500u);
  EXPECT_EQ(backoff_delay_ms(500, 0.999999), 749u);
  EXPECT_EQ(backoff_delay_ms(18446744073709551615ull, 0.9), 18446744073709551615ull);
}

TEST(PostActor, OnlyA2xxDeliversThrottlingStatusesWaitAndOnlyOther4xxDrop) {
  const auto response = [](int status, std::optional<std::string> retry_after = std::nullopt,
                           std::string body = "") -> Result<HttpResponse> {
    return HttpResponse{status, std::move(retry_after), std::move(body)};
  };
  struct Case {
    Result<HttpResponse> result;
    PostOutcome outcome;
    std::string text;
    std::uint64_t wait = 0;
    int status = 0;
  };
  const std::string url = "https://user:pw@collector.example:8443/api";
  const std::string for_url = " for url (https://collector.example:8443/api)";
  for (const Case& c : std::vector<Case>{
           {Error{"Couldn't connect to server: Connection refused"}, PostOutcome::retryable,
            "request failed: Couldn't connect to server: Connection refused"},
           {response(503, "0"), PostOutcome::throttled, "", 1, 503},
           {response(503, "7200"), PostOutcome::throttled, "", 3600, 503},
           {response(429, "5"), PostOutcome::throttled, "", 5, 429},
           {response(408, "+2"), PostOutcome::throttled, "", 2, 408},
           {response(503, "Wed, 21 Oct 2026 07:28:00 GMT"), PostOutcome::retryable,
            "HTTP error: HTTP status server error (503 Service Unavailable)" + for_url},
           // Throttling without a usable Retry-After is retried with back-off, never dropped.
           {response(429), PostOutcome::retryable, "HTTP error: HTTP status client error (429 Too Many Requests)" + for_url},
           {response(408, " 3"), PostOutcome::retryable, "HTTP error: HTTP status client error (408 Request Timeout)" + for_url},
           {response(404, "5", "  not here\n"), PostOutcome::permanent, "HTTP 404 Not Found (client error): not here"},
           {response(400), PostOutcome::permanent, "HTTP 400 Bad Request (client error): "},
           {response(499), PostOutcome::permanent, "HTTP 499 (client error): "},
           {response(500), PostOutcome::retryable, "HTTP error: HTTP status server error (500 Internal Server Error)" + for_url},
           {response(200), PostOutcome::success, ""},
           {response(201), PostOutcome::success, ""},
           {response(204), PostOutcome::success, ""},
           {response(299), PostOutcome::success, ""},
           // Nothing else counts as delivered.
           {response(101), PostOutcome::retryable, "HTTP error: HTTP status informational (101 Switching Protocols)" + for_url},
           {response(302), PostOutcome::retryable, "HTTP error: HTTP status redirection not followed (302 Found)" + for_url},
           {response(303), PostOutcome::retryable, "HTTP error: HTTP status redirection not followed (303 See Other)" + for_url},
           {response(304), PostOutcome::retryable, "HTTP error: HTTP status redirection not followed (304 Not Modified)" + for_url},
           {response(305), PostOutcome::retryable, "HTTP error: HTTP status redirection not followed (305 Use Proxy)" + for_url},
           {response(399), PostOutcome::retryable, "HTTP error: HTTP status redirection not followed (399)" + for_url},
           {response(600), PostOutcome::retryable, "HTTP error: HTTP status outside the HTTP range (600)" + for_url},
           {response(999), PostOutcome::retryable, "HTTP error: HTTP status outside the HTTP range (999)" + for_url},
           {response(0), PostOutcome::retryable, "HTTP error: HTTP status outside the HTTP range (0)" + for_url},
       }) {
    const Classified got = classify_post(c.result, url);
    EXPECT_EQ(got.outcome, c.outcome) << c.text;
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.wait_secs, c.wait) << c.text;
    EXPECT_EQ(got.status, c.status) << c.text;
  }
  EXPECT_EQ(throttled_line(503, 1), "post 503 (server overloaded), retrying after 1s per Retry-After header\n");
  EXPECT_EQ(throttled_line(429, 30), "post 429 (too many requests), retrying after 30s per Retry-After header\n");
  EXPECT_EQ(throttled_line(408, 2), "post 408 (request timeout), retrying after 2s per Retry-After header\n");
}

}  // namespace
}  // namespace skerrow

namespace skerrow {
namespace {

TEST(PostActor, WhatTheEndOfARunFindsUndeliveredIsCountedWithTheFinalReport) {
  const std::string snapshot = R"({"event":"snapshot","tag":"\"event\":\"final\""})";
  const std::string final_report = R"({"event":"final","tag":"t"})";
  struct Case {
    std::vector<std::string> queued;
    std::optional<std::string> delivering;
    bool final_settled;
    std::uint64_t texts;
    bool final_among;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {{snapshot, final_report}, snapshot, false, 3, true,
            "3 JSON texts not delivered to the collector, the final report among them"},
           {{}, final_report, false, 1, true, "1 JSON text not delivered to the collector, the final report among them"},
           // The full queue had no room for the final report: it is counted all the same.
           {{snapshot}, snapshot, false, 3, true,
            "3 JSON texts not delivered to the collector, the final report among them"},
           // The collector has the final report; a text after it cannot exist, but counts if it did.
           {{snapshot}, std::nullopt, true, 1, false, "1 JSON text not delivered to the collector"},
       }) {
    const Undelivered u = count_undelivered(c.queued, c.delivering, c.final_settled);
    EXPECT_EQ(u.texts, c.texts) << c.line;
    EXPECT_EQ(u.final_report, c.final_among) << c.line;
    EXPECT_EQ(undelivered_line(u), c.line);
  }
  EXPECT_TRUE(is_final_report(final_report));
  EXPECT_FALSE(is_final_report(snapshot)) << "an escaped quote inside a value is not the member";
}

}  // namespace
}  // namespace skerrow
