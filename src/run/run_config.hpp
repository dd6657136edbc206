// What start-up hands to the server and client runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "logging/output_format.hpp"

namespace skerrow {

// The checked POST configuration (post/post_config.hpp), owned by start-up for the whole run.
struct PostConfig;
// The metrics endpoint's listening socket (metrics/http_endpoint.hpp), bound by start-up.
struct MetricsListener;
// Where and how to push the metrics (metrics/metrics_push.hpp), owned by start-up for the whole run.
struct MetricsPushSettings;

// A client's rate and its ring of packets in flight (timeout x rate slots): the bounds that the
// command line and the targets file apply alike.
inline constexpr std::uint64_t kMaxRate = 1'000'000'000;  // one packet per nanosecond
inline constexpr std::uint64_t kMaxRingCapacity = std::uint64_t{1} << 24;

struct RunLimitNone {};
struct RunLimitDuration {
  std::chrono::seconds duration;
};
struct RunLimitPackets {
  std::uint64_t packets;
};
using RunLimit = std::variant<RunLimitNone, RunLimitDuration, RunLimitPackets>;

struct ServerRunConfig {
  std::optional<std::uint64_t> recv_buffer;
  std::optional<std::uint64_t> send_buffer;
  std::string target;
  std::optional<std::string> tag;
  const PostConfig* post = nullptr;
  std::optional<std::chrono::seconds> duration;
  std::uint64_t key = 0;
  std::uint64_t interval = 1;
  std::uint16_t base_port = 9000;
  std::uint16_t num_sessions = 32;
  OutputFormat output = OutputFormat::pretty;
  std::shared_ptr<MetricsListener> metrics;  // --metrics-listen
  const MetricsPushSettings* push = nullptr;  // --metrics-push, --metrics-push-config
};

struct ClientRunConfig {
  std::optional<std::uint64_t> recv_buffer;
  std::optional<std::uint64_t> send_buffer;
  std::string target;
  std::optional<std::string> tag;
  const PostConfig* post = nullptr;
  std::uint64_t key = 0;
  std::uint64_t interval = 1;
  std::uint16_t base_port = 9000;
  std::uint16_t num_sessions = 32;
  OutputFormat output = OutputFormat::pretty;
  RunLimit limit;
  std::uint64_t rate = 32;
  std::uint64_t timeout = 1;
  bool no_probe = false;
  std::shared_ptr<MetricsListener> metrics;  // --metrics-listen
  const MetricsPushSettings* push = nullptr;  // --metrics-push, --metrics-push-config
  std::optional<std::uint8_t> dscp;            // --dscp: the class of every Glimmet sent
  bool extended_stats = false;                 // --extended-stats
  std::uint64_t open_files = 0;                // many targets: the open-file limit found at start-up
};

}  // namespace skerrow
