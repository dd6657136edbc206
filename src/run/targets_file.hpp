// The targets file of the many-targets client: {"targets": [{"name": ..., "host": ...}, ...]}, read
// like the POST configuration (UTF-8, or UTF-16 with its byte-order mark; bounded size; errors
// with their offset). Each target may carry its own base_port, num_sessions, rate and key; the
// command line's values are the defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace skerrow {

inline constexpr std::size_t kMaxTargetsFileBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxTargetNameLength = 64;

struct TargetEntry {
  std::string name;  // unique; letters, digits, '.', '_', '-'
  std::string host;  // an address or a host name, as check_target accepts
  std::uint16_t base_port = 9000;
  std::uint16_t num_sessions = 1;
  std::uint64_t rate = 32;
  std::uint64_t key = 0;
  std::optional<std::uint8_t> dscp;  // the class of its Glimmets; none: unmarked
  bool operator==(const TargetEntry&) const = default;
};

// The command line's values, which a target takes where it names none of its own.
struct TargetDefaults {
  std::uint16_t base_port = 9000;
  std::uint16_t num_sessions = 32;
  std::uint64_t rate = 32;
  std::uint64_t key = 0;
  std::uint64_t timeout = 1;  // not per target: bounds timeout x rate like the command line does
  // Not per target either. A probing client learns its ports from the server, so a target's
  // base_port + num_sessions must fit in 16 bits only without probing, as on the command line.
  bool no_probe = false;
  std::optional<std::uint8_t> dscp;  // --dscp
};

// Parses and checks a text; `path` only appears in the messages. The error is the text after
// "Error: ": what is wrong, which target (its index in the array and its name), which field, and
// where (line and column).
Result<std::vector<TargetEntry>> parse_targets(const std::string& path, const std::string& text,
                                              const TargetDefaults& defaults);
// Reads the file (at most kMaxTargetsFileBytes), then parse_targets.
Result<std::vector<TargetEntry>> read_targets_file(const std::string& path, const TargetDefaults& defaults);

// Files a many-targets client keeps open besides its sockets: the log file, the metrics endpoint
// and its clients, the POST client's connections, pipes.
inline constexpr std::uint64_t kReservedFiles = 64;
// Targets whose probes may hold a socket at once, at the least (more where the open-file limit
// leaves room beside the sessions).
inline constexpr std::uint64_t kFewestProbeSockets = 16;

// The sockets of the targets' sessions.
std::uint64_t session_sockets(const std::vector<TargetEntry>& targets);
// The sockets the targets need at once: one per session, and a probe socket for each of
// kFewestProbeSockets targets (or all of them, when they are fewer).
std::uint64_t sockets_needed(const std::vector<TargetEntry>& targets);
// Why the targets cannot run under an open-file limit of `open_files` ("need N sockets, but only L
// files can be open at once (...)"), or nothing when they fit beside the kept files.
std::optional<std::string> sockets_shortfall(const std::vector<TargetEntry>& targets, std::uint64_t open_files);

}  // namespace skerrow
