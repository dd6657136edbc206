// The command line: the parsed record, the parser, and the checks that start-up applies after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/output_format.hpp"

namespace skerrow {

struct Cli {
  bool server = false;
  OutputFormat output = OutputFormat::pretty;
  OutputFormat log_format = OutputFormat::pretty;
  std::uint64_t timeout = 1;
  std::optional<std::uint64_t> key;
  std::uint16_t base_port = 9000;
  std::uint16_t num_sessions = 32;
  std::uint64_t interval = 1;
  std::optional<std::string> tag;
  std::uint64_t rate = 32;
  bool no_probe = false;
  std::optional<std::uint64_t> duration;
  std::optional<std::uint64_t> packets;
  std::optional<std::string> config;  // present and empty: print the example configuration
  std::optional<std::uint64_t> recv_buffer;
  std::optional<std::uint64_t> send_buffer;
  std::optional<std::string> target;
  bool license = false;
  std::optional<std::string> service;
  std::optional<std::string> install_service;
  std::optional<std::string> uninstall_service;
  std::optional<std::string> log_file;
  std::optional<std::string> metrics_listen;
  std::optional<std::string> metrics_push;         // --metrics-push URL
  std::optional<std::string> metrics_push_config;  // --metrics-push-config FILE (POST configuration format)
  std::optional<std::string> metrics_instance;     // default: the host name
  std::uint64_t metrics_push_queue = 64;           // MiB
  std::optional<std::string> report;  // --report FILE: an HTML page from a recording, then exit
  std::optional<std::string> report_out;  // --report-out FILE: the page into FILE, not standard output
  std::optional<std::string> targets;  // --targets FILE: many targets from one client, instead of TARGET
  std::optional<std::uint8_t> dscp;    // --dscp N: the class of service of every Glimmet sent (0-63)
  bool extended_stats = false;         // --extended-stats: jitter, IPDV and re-marked echoes in the outputs
};

// What the parser decided: a Cli to run with, or an exit with its code and texts
// (help and version: stdout, exit 0; parser errors: stderr, exit 2).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
  std::string out;
  std::string err;
};

// args excludes the program name.
ParseOutcome parse_args(const std::vector<std::string>& args);
// The entry point's form: prints and ends the process directly when the parser says so.
Cli parse_command_line(int argc, char** argv);

// A failed check: the complete text for standard error (with "Error: " or "Warning: " and the
// final "\n") and the exit code.
struct CheckFailure {
  std::string text;
  int exit_code = 1;
};

// Reasons without the "Error: " prefix; nullopt when the value passes.
std::optional<std::string> check_target(std::string_view target);
std::optional<std::string> check_tag(std::string_view tag);

// Checks 7 to 10: key, tag with a configuration, target presence and syntax. On success gives the
// effective target ("0.0.0.0" for a server without one, empty for a client with --targets).
struct TargetCheck {
  std::optional<CheckFailure> failure;
  std::string target;
};
TargetCheck check_key_and_target(const Cli& cli);

// Checks 11 to 13: interval, then the server's or the client's numeric checks, in their order.
std::optional<CheckFailure> check_numbers(const Cli& cli);
// Check 14: an interval too large for the monotonic clock, then duration (0, or too large to add
// to the monotonic clock) or packets.
std::optional<CheckFailure> check_limits(const Cli& cli);
// Check 15: the tag. Without a POST configuration a bad tag only warns: the failure then has
// exit code 0 and a "Warning: " text, and the run goes on.
std::optional<CheckFailure> check_tag_option(const Cli& cli);
// Stage 4, the port range, is check_port_range in net/port_range.hpp: the runs apply it.

}  // namespace skerrow
