#include "app/cli.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <type_traits>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/process.hpp"
#include "build_info.hpp"
#include "logging/console.hpp"
#include "metrics/http_endpoint.hpp"
#include "net/dscp.hpp"
#include "net/host_name.hpp"
#include "run/run_config.hpp"

namespace skerrow {
namespace {

constexpr std::size_t kMaxTagLength = 64;

// ---------------------------------------------------------------------------------------------
// Parser

// CLI11 converts integers with strtoull in base 0, which wraps "-5" to a huge value, clamps numbers
// beyond 64 bits to the maximum and reads "010" as octal and "0x10" as hexadecimal. Every numeric
// option therefore goes through this check first: plain decimal digits only, within the type's
// range, handed on to CLI11 in canonical form (no leading zeros) so that its conversion is exact.
CLI::Validator decimal_up_to(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        if (text.empty()) return "a number is required, got an empty value";
        std::uint64_t value = 0;
        for (const char c : text) {
          if (c < '0' || c > '9') return fmt::format("invalid value '{}': not a decimal number", text);
          const auto digit = static_cast<std::uint64_t>(c - '0');
          if (value > (max - digit) / 10) return fmt::format("invalid value '{}': larger than {}", text, max);
          value = value * 10 + digit;
        }
        text = std::to_string(value);
        return {};
      },
      "", "decimal");
}

// Exact, case-sensitive names, listed in their order when another value is given.
CLI::Validator output_format_names() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text == to_string(OutputFormat::pretty) || text == to_string(OutputFormat::json)) return {};
        return fmt::format("invalid value '{}' [possible values: pretty, json]", text);
      },
      "{pretty,json}", "OutputFormat");
}

CLI::Validator listen_address_syntax() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_listen_address(text)) return {};
        return fmt::format("invalid value '{}': expected IPV4:PORT or [IPV6]:PORT with a port from 1 to 65535", text);
      },
      "", "ADDR:PORT");
}

// The length of a well-formed UTF-8 sequence at the start of text, or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t code = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) return 0;
    code = (code << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
  if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

// A separated value that looks like an option ("--anything", "-x" with a letter) is taken as a
// missing value, so that "--tag --server" does not silently swallow --server as the tag.
// Negative numbers ("-5") stay values and are rejected by the number check with a clear message.
bool looks_like_option(const std::string& arg) {
  return arg.size() >= 2 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

// CLI11 quirks straightened out before it sees the arguments:
// - "--name=" with an empty value would make CLI11 take the next argument as the value; it is
//   rewritten as "--name" "" so that the value is explicitly empty ("--config=" prints the example).
// - a value-taking option followed by something that looks like an option is a missing value.
// - an option given twice is refused by name (CLI11 would catch most repeats with a vaguer text).
// Arguments must be UTF-8: they end up in JSON output and log lines.
std::vector<std::string> prepare_arguments(const CLI::App& app, const std::vector<std::string>& args) {
  std::vector<std::string> prepared;
  prepared.reserve(args.size() + 1);
  std::set<const CLI::Option*> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!is_valid_utf8(args[i])) {
      throw CLI::ValidationError(fmt::format("argument {}", i + 1), "not valid UTF-8");
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      prepared.insert(prepared.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    const bool is_long = arg.starts_with("--");
    const std::size_t eq = is_long ? arg.find('=') : std::string::npos;
    const bool separated = (is_long && eq == std::string::npos) || (arg.size() == 2 && arg[0] == '-' && arg[1] != '-');
    const CLI::Option* named = (is_long || separated) ? app.get_option_no_throw(arg.substr(0, eq)) : nullptr;
    if (named != nullptr && named->get_positional()) named = nullptr;
    if (named != nullptr && !seen.insert(named).second) {
      throw CLI::ValidationError(named->get_name(), "cannot be given more than once");
    }
    if (named != nullptr && eq != std::string::npos) {
      // A flag is present or absent: "--server=false" is refused rather than read as off.
      if (named->get_expected_max() == 0) throw CLI::ValidationError(named->get_name(), "takes no value");
      if (eq + 1 == arg.size()) {
        prepared.push_back(arg.substr(0, eq));
        prepared.emplace_back();
        continue;
      }
    }
    prepared.push_back(arg);
    if (separated && named != nullptr && named->get_expected_min() > 0) {
      if (i + 1 >= args.size() || looks_like_option(args[i + 1])) {
        throw CLI::ArgumentMismatch::TypedAtLeast(named->get_name(), 1, named->get_type_name());
      }
      prepared.push_back(args[++i]);
    }
  }
  return prepared;
}

struct ParserValues {
  Cli cli;
  std::string tag, config, target, service, install_service, uninstall_service, log_file, metrics_listen, report,
      report_out, targets, metrics_push, metrics_push_config, metrics_instance;
  std::uint64_t key = 0, duration = 0, packets = 0, recv_buffer = 0, send_buffer = 0, dscp = 0;
};

struct Options {
  CLI::Option *tag, *key, *duration, *packets, *config, *recv_buffer, *send_buffer, *target, *service,
      *install_service, *uninstall_service, *log_file, *metrics_listen, *report, *report_out, *targets,
      *metrics_push, *metrics_push_config, *metrics_instance, *dscp, *extended_stats;
};

// Declares the options in help order. Every option may be given at most once.
Options declare(CLI::App& app, ParserValues& v) {
  Cli& c = v.cli;
  const Cli defaults;
  app.set_help_flag("-h,--help", "Print this help message and exit");
  app.set_version_flag("-V,--version", fmt::format("skerrow {}", build_info::kVersion),
                       "Print version information and exit");
  auto formatter = std::make_shared<CLI::Formatter>();
  formatter->column_width(40);
  app.formatter(formatter);

  auto flag = [&app](const std::string& names, bool& value, const std::string& help) {
    return app.add_flag(names, value, help)->disable_flag_override();
  };
  auto format = [&app](const std::string& names, OutputFormat& value, const std::string& name,
                       const std::string& help) {
    auto assign = [&value](const std::string& text) {
      value = text == to_string(OutputFormat::json) ? OutputFormat::json : OutputFormat::pretty;
    };
    return app.add_option_function<std::string>(names, assign, help)
        ->type_name(name)
        ->check(output_format_names())
        ->default_str(std::string(to_string(OutputFormat::pretty)));
  };
  auto number = [&app](const std::string& names, auto& value, const std::string& name, const std::string& help) {
    using T = std::remove_reference_t<decltype(value)>;
    return app.add_option(names, value, help)->type_name(name)->transform(decimal_up_to(std::numeric_limits<T>::max()));
  };
  auto text = [&app](const std::string& names, std::string& value, const std::string& name, const std::string& help) {
    return app.add_option(names, value, help)->type_name(name);
  };

  Options o{};
  CLI::Option* server = flag("-s,--server", c.server, "Run in server mode");
  format("-o,--output", c.output, "OUTPUT", "Stats output format (stdout): \"json\" or \"pretty\"");
  format("--log-format", c.log_format, "LOG_FORMAT",
         "Log output format (stderr): \"pretty\" (human-readable) or \"json\" (structured)");
  number("-T,--timeout", c.timeout, "TIMEOUT", "Ringbuffer timeout in seconds (capacity = timeout × rate)")
      ->default_str(std::to_string(defaults.timeout));
  o.key = number("-k,--key", v.key, "KEY", "Validation key for incoming Glimmets");
  number("-p,--base-port", c.base_port, "BASE_PORT", "First port in the listening range")
      ->default_str(std::to_string(defaults.base_port));
  number("-n,--num-sessions", c.num_sessions, "NUM_SESSIONS", "Number of ports to listen on")
      ->default_str(std::to_string(defaults.num_sessions));
  number("-i,--interval", c.interval, "INTERVAL", "Stats aggregation interval in seconds")
      ->default_str(std::to_string(defaults.interval));
  o.tag = text("-t,--tag", v.tag, "TAG", "Optional tag included in stats output");
  number("-r,--rate", c.rate, "RATE", "Packets per second (client mode)")->default_str(std::to_string(defaults.rate));
  flag("--no-probe", c.no_probe, "Skip server probing");
  o.duration = number("--duration", v.duration, "DURATION",
                      "Stop after this many seconds, print the final report, and exit");
  o.packets = number("--packets", v.packets, "PACKETS",
                     "Total successful sends across all sessions, then print the final report and exit");
  o.config = text("--config", v.config, "[CONFIG]", "Path to HTTP POST config file (no arg = print example and exit)")
                 ->expected(0, 1);
  o.recv_buffer = number("--recv-buffer", v.recv_buffer, "RECV_BUFFER",
                         "UDP receive buffer size in bytes (uses OS default if not specified)");
  o.send_buffer = number("--send-buffer", v.send_buffer, "SEND_BUFFER",
                         "UDP send buffer size in bytes (uses OS default if not specified)");
  o.target = text("TARGET", v.target, "", "Target address (server bind address or client destination)");
  flag("--license", c.license, "Print license information and exit");
  o.service = text("--service", v.service, "NAME", "Run as the Windows service NAME (set by --install-service)");
  o.install_service = text("--install-service", v.install_service, "NAME",
                           "Install a Windows service NAME that runs with the other arguments given");
  o.uninstall_service = text("--uninstall-service", v.uninstall_service, "NAME", "Stop and remove the Windows service NAME");
  o.log_file = text("--log-file", v.log_file, "PATH",
                    "Append stats and logs to this file, rotated at 10 MiB, 5 kept (Windows; service default: "
                    "%ProgramData%\\brannick\\logs\\<NAME>.log)");
  o.metrics_listen = text("--metrics-listen", v.metrics_listen, "ADDR:PORT",
                          "Serve Prometheus metrics at http://ADDR:PORT/metrics (IPv4 or [IPv6] literal)")
                         ->check(listen_address_syntax());
  o.metrics_push = text("--metrics-push", v.metrics_push, "URL",
                        "Push the metrics every interval to URL (Prometheus text, e.g. "
                        "http://HOST:8429/api/v1/import/prometheus)");
  o.metrics_push_config = text("--metrics-push-config", v.metrics_push_config, "FILE",
                               "Push the metrics as --metrics-push does, to the url of FILE, a file in the --config "
                               "format (credentials, pin, headers, time-out, back-off)");
  o.metrics_instance = text("--metrics-instance", v.metrics_instance, "NAME",
                            "The instance label on every pushed sample (default: the host name)");
  number("--metrics-push-queue", c.metrics_push_queue, "MIB",
         "Pushed metrics kept while the receiver is away, in MiB; the oldest go first")
      ->default_str(std::to_string(defaults.metrics_push_queue));
  o.report = text("--report", v.report, "FILE",
                  "Write an HTML page drawn from a recording of -o json lines (\"-\": standard input) and exit");
  o.report_out = text("--report-out", v.report_out, "FILE",
                      "Write the --report page into FILE (whole or not at all) instead of standard output")
                     ->needs(o.report);
  o.targets = text("--targets", v.targets, "FILE",
                   "Watch every target of this JSON file from one client, instead of TARGET (client mode)");
  o.dscp = app.add_option("--dscp", v.dscp, "Mark every Glimmet with this DSCP, 0-63 (client mode); the echoes that "
                                             "come back in another class count as remarked")
               ->type_name("DSCP")
               ->transform(decimal_up_to(kMaxDscp));
  o.extended_stats = flag("--extended-stats", c.extended_stats,
                          "Add jitter, IPDV and remarked to the statistics lines and the final report (client mode)");

  for (CLI::Option* opt : app.get_options()) {
    if (!opt->get_positional()) opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  // Conflicts are symmetric; declaring both directions also lists them on both options in the help.
  auto conflict = [](CLI::Option* a, CLI::Option* b) {
    a->excludes(b);
    b->excludes(a);
  };
  conflict(o.duration, o.packets);
  conflict(o.packets, server);
  conflict(o.install_service, o.service);
  conflict(o.metrics_push, o.metrics_push_config);
  conflict(o.install_service, o.uninstall_service);
  conflict(o.uninstall_service, o.service);
  // The targets file is a client's, and it names every target itself.
  conflict(o.targets, server);
  conflict(o.targets, o.target);
  conflict(o.dscp, server);
  conflict(o.extended_stats, server);
  return o;
}

template <typename T>
std::optional<T> given(const CLI::Option* opt, T value) {
  return opt->count() > 0 ? std::optional<T>(std::move(value)) : std::nullopt;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ParseOutcome parse_args(const std::vector<std::string>& args) {
  CLI::App app{"Server or client launcher", "skerrow"};
  // The options are "-x" and "--name" on every system: on Windows the parser would otherwise take
  // a value such as /tmp/post.json for an option of the "/x" form.
  app.allow_windows_style_options(false);
  ParserValues v;
  const Options o = declare(app, v);
  ParseOutcome outcome;
  try {
    std::vector<std::string> prepared = prepare_arguments(app, args);
    // CLI11 reads a vector from the back.
    std::reverse(prepared.begin(), prepared.end());
    app.parse(prepared);
  } catch (const CLI::CallForHelp&) {
    outcome.out = app.help();
    outcome.exit_code = 0;
    return outcome;
  } catch (const CLI::CallForVersion& e) {
    outcome.out = fmt::format("{}\n", e.what());
    outcome.exit_code = 0;
    return outcome;
  } catch (const CLI::ParseError& e) {
    outcome.err = fmt::format("Error: {}\n{}Run with --help for more information.\n", e.what(),
                              CLI::Formatter().make_usage(&app, app.get_name()));
    outcome.exit_code = 2;
    return outcome;
  }

  Cli cli = v.cli;
  cli.key = given(o.key, v.key);
  cli.tag = given(o.tag, v.tag);
  cli.duration = given(o.duration, v.duration);
  cli.packets = given(o.packets, v.packets);
  cli.config = given(o.config, v.config);
  cli.recv_buffer = given(o.recv_buffer, v.recv_buffer);
  cli.send_buffer = given(o.send_buffer, v.send_buffer);
  cli.target = given(o.target, v.target);
  cli.service = given(o.service, v.service);
  cli.install_service = given(o.install_service, v.install_service);
  cli.uninstall_service = given(o.uninstall_service, v.uninstall_service);
  cli.log_file = given(o.log_file, v.log_file);
  cli.metrics_listen = given(o.metrics_listen, v.metrics_listen);
  cli.report = given(o.report, v.report);
  cli.metrics_push = given(o.metrics_push, v.metrics_push);
  cli.metrics_push_config = given(o.metrics_push_config, v.metrics_push_config);
  cli.metrics_instance = given(o.metrics_instance, v.metrics_instance);
  cli.report_out = given(o.report_out, v.report_out);
  cli.targets = given(o.targets, v.targets);
  if (o.dscp->count() > 0) cli.dscp = static_cast<std::uint8_t>(v.dscp);
  outcome.cli = std::move(cli);
  return outcome;
}

Cli parse_command_line(int argc, char** argv) {
  ParseOutcome outcome = parse_args(command_line_arguments(argc, argv));
  if (outcome.cli) return std::move(*outcome.cli);
  if (!outcome.out.empty()) write_stdout(outcome.out);
  if (!outcome.err.empty()) write_stderr(outcome.err);
  // Nothing runs yet: no service status to report, no log file to flush.
  std::exit(outcome.exit_code);
}

std::optional<std::string> check_target(std::string_view target) {
  const auto problem = host_syntax_problem(target);
  if (!problem) return std::nullopt;
  return fmt::format("target '{}' is not a valid IP address or hostname ({})", target, *problem);
}

std::optional<std::string> check_tag(std::string_view tag) {
  if (tag.empty()) return std::string("tag must not be empty");
  if (tag.size() > kMaxTagLength) return fmt::format("tag exceeds 64 characters (got {})", tag.size());
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const char c = tag[i];
    if (is_ascii_alnum(c) || c == '_' || c == '-') continue;
    // Name the whole character, not one byte of it.
    const std::size_t length = std::max<std::size_t>(utf8_sequence_length(tag.substr(i)), 1);
    return fmt::format("tag contains invalid character '{}'; only [a-zA-Z0-9_-] allowed", tag.substr(i, length));
  }
  return std::nullopt;
}

TargetCheck check_key_and_target(const Cli& cli) {
  auto fail = [](std::string text) { return TargetCheck{CheckFailure{std::move(text), 1}, {}}; };
  if (!cli.key) return fail("Error: --key is required\n");
  if (cli.config && !cli.config->empty() && !cli.tag) {
    return fail(fmt::format("Error: {}\n", "--tag is required when --config is set"));
  }
  std::string target;
  if (cli.target) {
    target = *cli.target;
  } else if (cli.server) {
    target = "0.0.0.0";
  } else if (cli.targets) {
    return TargetCheck{std::nullopt, {}};
  } else {
    return fail("Error: target address is required in client mode\n");
  }
  if (auto reason = check_target(target)) return fail(fmt::format("Error: {}\n", *reason));
  return TargetCheck{std::nullopt, std::move(target)};
}

std::optional<CheckFailure> check_numbers(const Cli& cli) {
  auto fail = [](std::string text) { return CheckFailure{std::move(text), 1}; };
  if (cli.interval == 0) return fail("Error: --interval must be greater than zero\n");
  // The port checks shared by both modes, in their order.
  auto ports = [&]() -> std::optional<CheckFailure> {
    if (cli.num_sessions == 0) return fail("Error: --num-sessions must be greater than zero\n");
    if (cli.base_port == 0) return fail("Error: --base-port must be greater than zero\n");
    return std::nullopt;
  };
  if (cli.server) return ports();

  if (cli.rate == 0) return fail("Error: --rate must be greater than zero\n");
  if (cli.timeout == 0) return fail("Error: --timeout must be greater than zero\n");
  if (auto failure = ports()) return failure;
  if (cli.rate > kMaxRate) {
    return fail(fmt::format("Error: --rate too high ({}), would produce zero packet interval\n", cli.rate));
  }
  const unsigned __int128 capacity = static_cast<unsigned __int128>(cli.timeout) * cli.rate;
  if (capacity > kMaxRingCapacity) {
    return fail(fmt::format("Error: ringbuffer capacity too large (timeout={} × rate={} = {} slots, max 2^24)\n",
                            cli.timeout, cli.rate, capacity));
  }
  return std::nullopt;
}

namespace {

// Whether `seconds` on the steady clock, added twice to now, stays inside the clock's tick count:
// the runs add a duration to now once, the Aggregator's timer adds its interval to its previous
// deadline. A conversion that wrapped would turn a huge value into a zero period or a past instant.
bool fits_steady_clock(std::uint64_t seconds, int times) {
  using Clock = std::chrono::steady_clock;
  using Period = Clock::period;
  const __int128 now = Clock::now().time_since_epoch().count();
  const __int128 ticks = static_cast<__int128>(seconds) * Period::den / Period::num;
  return now + times * ticks <= std::numeric_limits<Clock::rep>::max();
}

}  // namespace

std::optional<CheckFailure> check_limits(const Cli& cli) {
  auto fail = [](std::string_view reason) { return CheckFailure{fmt::format("Error: {}\n", reason), 1}; };
  if (!fits_steady_clock(cli.interval, 2)) return fail("--interval is too large");
  if (cli.duration) {
    if (*cli.duration == 0) return fail("--duration must be greater than zero");
    if (!fits_steady_clock(*cli.duration, 1)) return fail("--duration is too large");
  } else if (cli.packets && *cli.packets == 0) {
    return fail("--packets must be greater than zero");
  }
  return std::nullopt;
}

std::optional<CheckFailure> check_tag_option(const Cli& cli) {
  if (!cli.tag) return std::nullopt;
  const auto reason = check_tag(*cli.tag);
  if (!reason) return std::nullopt;
  if (cli.config && !cli.config->empty()) {
    return CheckFailure{fmt::format("Error: --tag validation failed: {}\n", *reason), 1};
  }
  return CheckFailure{fmt::format("Warning: --tag may be rejected by collector: {}\n", *reason), 0};
}

}  // namespace skerrow
