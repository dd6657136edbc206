/*
 * Takes a parsed command line through its checks and set-up to a server, fleet or single-client
 * run, and offers a second pass over the checks for installing a service. The two paths differ in
 * how they fail: run_startup prints a text and ends the process on the spot, while
 * service_start_checks collects texts and leaves printing to its caller. Both build on the same
 * helpers for the push settings and the target defaults, so a rule changed there changes for both.
 * The optional settings live in run_startup's coroutine frame, and the runs get only pointers to
 * them.
 */
#include "app/startup.hpp"

#include <bit>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "app/open_files.hpp"
#include "app/process.hpp"
#include "build_info.hpp"
#include "logging/console.hpp"
#include "logging/logging.hpp"
#include "metrics/http_endpoint.hpp"
#include "metrics/metrics_push.hpp"
#include "net/packet.hpp"
#include "net/port_range.hpp"
#include "net/resolve.hpp"
#include "post/post_config.hpp"
#include "run/client_run.hpp"
#include "run/fleet_run.hpp"
#include "run/server_run.hpp"
#include "run/targets_file.hpp"
#include "service/service_state.hpp"
#include "web/report.hpp"

namespace skerrow {
namespace {

// Bridges the checks, which return their verdict, and the console run, which acts on it at once:
// nothing for no failure, a text alone for a warning, a text and the end of the process for the
// rest.
void apply(const std::optional<CheckFailure>& failure) {
  if (!failure) return;
  write_stderr(failure->text);
  // A warning (exit code 0) lets the run go on.
  if (failure->exit_code != 0) exit_process(failure->exit_code);
}

// The push's settings, or the text of what is wrong with them ("Error: ...\n").
Result<std::optional<MetricsPushSettings>> metrics_push_settings(const Cli& cli) {
  // Success has two forms here: an empty optional means that no push was asked for, and callers
  // must test for it separately from the Error. The queue size is not looked at in that case.
  if (!cli.metrics_push && !cli.metrics_push_config) {
    if (cli.metrics_instance) return Error{"Error: --metrics-instance needs --metrics-push or --metrics-push-config\n"};
    return std::optional<MetricsPushSettings>();
  }
  if (cli.metrics_instance && cli.metrics_instance->empty()) return Error{"Error: --metrics-instance must not be empty\n"};
  if (cli.metrics_push_queue == 0) return Error{"Error: --metrics-push-queue must be greater than zero\n"};
  // The queue's bytes must fit a size_t and leave room to add one text: a terabyte is plenty.
  constexpr std::uint64_t kMaxQueueMiB = std::uint64_t{1} << 20;
  if (cli.metrics_push_queue > kMaxQueueMiB) {
    return Error{fmt::format("Error: --metrics-push-queue must be at most {} MiB\n", kMaxQueueMiB)};
  }
  // One of the two options is set once the early return is passed, so the dereference in either
  // branch holds. With both given, the URL wins and the configuration path is not used.
  Result<PostConfig> http = cli.metrics_push ? push_target_from_url(*cli.metrics_push)
                                             : read_post_config(*cli.metrics_push_config);
  if (!http) return Error{fmt::format("Error: {}\n", http.error())};
  MetricsPushSettings settings;
  settings.http = std::move(http).value();
  // The host name stands in only for an absent instance; an empty one was refused above and does
  // not fall back to it.
  settings.instance = cli.metrics_instance ? *cli.metrics_instance : host_name();
  settings.interval = std::chrono::seconds(cli.interval);  // check_limits keeps it far from overflowing
  // MiB to bytes: 64 becomes 64 << 20 = 67,108,864. The largest value let through, 2^20, gives
  // 2^40, so the shift loses no bits in 64-bit arithmetic.
  settings.queue_bytes = static_cast<std::size_t>(cli.metrics_push_queue << 20);
  return std::optional<MetricsPushSettings>(std::move(settings));
}

// The command line's values, which every target of a targets file takes where it names none.
TargetDefaults target_defaults(const Cli& cli) {
  TargetDefaults defaults;
  defaults.base_port = cli.base_port;
  defaults.num_sessions = cli.num_sessions;
  defaults.rate = cli.rate;
  defaults.key = cli.key.value_or(0);
  defaults.timeout = cli.timeout;
  defaults.no_probe = cli.no_probe;
  defaults.dscp = cli.dscp;
  return defaults;
}

// The client run's configuration from the command line; `target` is empty for many targets.
ClientRunConfig client_config(const Cli& cli, std::string target, const PostConfig* post,
                              std::shared_ptr<MetricsListener> metrics, const MetricsPushSettings* push) {
  ClientRunConfig config;
  config.recv_buffer = cli.recv_buffer;
  config.send_buffer = cli.send_buffer;
  config.target = std::move(target);
  config.tag = cli.tag;
  // Dereferenced without a test, so the key must be set before a configuration is built;
  // target_defaults, in contrast, copes with a missing one.
  config.key = *cli.key;
  config.interval = cli.interval;
  config.base_port = cli.base_port;
  config.num_sessions = cli.num_sessions;
  config.output = cli.output;
  // The duration takes precedence when both limits are set. With neither, the limit keeps the
  // value ClientRunConfig gives it.
  if (cli.duration) {
    config.limit = RunLimitDuration{std::chrono::seconds(*cli.duration)};
  } else if (cli.packets) {
    config.limit = RunLimitPackets{*cli.packets};
  }
  config.rate = cli.rate;
  config.timeout = cli.timeout;
  config.no_probe = cli.no_probe;
  // Borrowed, as is `push` below: both may be null, and what they point to must outlive the run.
  // The metrics listener is shared instead.
  config.post = post;
  config.metrics = std::move(metrics);
  config.push = push;
  config.dscp = cli.dscp;
  config.extended_stats = cli.extended_stats;
  return config;
}

// Reads and checks the targets file, and makes sure that the sockets of all its targets can be
// open at once; ends the process with 1 when not. Gives the open-file limit.
std::uint64_t check_targets_file(const std::string& path, const TargetDefaults& defaults) {
  Result<std::vector<TargetEntry>> targets = read_targets_file(path, defaults);
  if (!targets) {
    write_stderr(fmt::format("Error: {}\n", targets.error()));
    exit_process(1);
  }
  // Raised before the sockets are counted, so that the targets are measured against the new limit.
  // A failed raise is only a warning: the run ends only if the targets do not fit into the limit
  // that remains.
  const OpenFileLimit files = raise_open_file_limit();
  if (files.limit > files.before) {
    logf(Level::info, kTargetMain, "open-file limit raised from {} to {}", files.before, files.limit);
  } else if (!files.error.empty()) {
    logf(Level::warn, kTargetMain, "cannot raise the open-file limit from {}: {}", files.before, files.error);
  }
  if (const auto shortfall = sockets_shortfall(targets.value(), files.limit)) {
    write_stderr(fmt::format("Error: the {} targets of '{}' {}; raise the open-file limit (ulimit -n, or "
                             "LimitNOFILE= in a systemd unit)\n",
                             targets->size(), path, *shortfall));
    exit_process(1);
  }
  return files.limit;
}

}  // namespace

std::vector<CheckFailure> service_start_checks(const Cli& cli) {
  std::vector<CheckFailure> texts;
  // Appends to the warnings found so far and returns a copy of the whole list, so the failure is
  // its last entry and no earlier text is lost.
  auto refused = [&texts](std::string text) {
    texts.push_back(CheckFailure{std::move(text), 1});
    return texts;
  };
  // Each of these would end every start of the service at once.
  if (cli.license) return refused("Error: --license prints the licence terms and exits; a service cannot run with it\n");
  if (cli.config && cli.config->empty()) {
    return refused(
        "Error: --config needs a path for a service (without one it prints the example configuration and exits)\n");
  }
  if (TargetCheck target = check_key_and_target(cli); target.failure) return refused(target.failure->text);
  if (cli.config) {
    if (Result<PostConfig> post = read_post_config(*cli.config); !post) {
      return refused(fmt::format("Error: {}\n", post.error()));
    }
  }
  if (Result<std::optional<MetricsPushSettings>> push = metrics_push_settings(cli); !push) return refused(push.error());
  // The braced list is built first, so all three checks run before the first result is looked at.
  // The loop then picks what is kept: a warning from the first and a failure from the second give
  // two entries, and the third result is dropped.
  for (const std::optional<CheckFailure>& failure : {check_numbers(cli), check_limits(cli), check_tag_option(cli)}) {
    if (!failure) continue;
    texts.push_back(*failure);
    if (failure->exit_code != 0) return texts;
  }
  // The targets' ranges are checked with the file, each with its own values.
  if (cli.targets) {
    if (Result<std::vector<TargetEntry>> targets = read_targets_file(*cli.targets, target_defaults(cli)); !targets) {
      return refused(fmt::format("Error: {}\n", targets.error()));
    }
    return texts;
  }
  // A client that probes learns its range from the server; the others use the configured one.
  if (cli.server || cli.no_probe) {
    if (Result<PortRange> range = check_port_range(cli.base_port, cli.num_sessions); !range) {
      return refused(range.error());
    }
  }
  return texts;
}

int apply_service_start_checks(const Cli& cli, ServiceSystem& sys) {
  for (const CheckFailure& text : service_start_checks(cli)) {
    sys.write_stderr(text.text);
    if (text.exit_code != 0) return text.exit_code;
  }
  return 0;
}

// `cli` is taken by value so that the coroutine frame owns it: the runs are awaited with
// references into it, which must stay valid across each suspension.
asio::awaitable<void> run_startup(Cli cli) {
  // The licence and the report need neither key nor target, so they are dealt with before those
  // are checked.
  if (cli.license) {
    write_stdout(build_info::kLicenseText);
    exit_process(0);
  }
  if (cli.report) exit_process(run_report(*cli.report, cli.report_out));
  const std::string role = cli.server ? "server" : "client";
  const std::uint32_t pid = current_pid();

  if (cli.config && cli.config->empty()) print_example();
  const TargetCheck target = check_key_and_target(cli);
  apply(target.failure);

  // Comes after the key and target check, so a command line refused there leaves a plain text on
  // stderr and no start event.
  init_logging(cli.log_format);
  // Two calls, because without a tag the field is left out of the event altogether instead of
  // being logged as empty.
  if (cli.tag) {
    log_event(Level::info, kTargetMain, "skerrow starting",
              {{"role", role},
               {"tag", *cli.tag},
               {"pid", pid},
               {"version", build_info::kVersionNumber},
               {"git_sha", build_info::kRevision}});
  } else {
    log_event(Level::info, kTargetMain, "skerrow starting",
              {{"role", role}, {"pid", pid}, {"version", build_info::kVersionNumber}, {"git_sha", build_info::kRevision}});
  }
  logf(Level::info, kTargetMain, "dispatch mode: {}", dispatch_mode());

  // Declared at function level because the run configurations point into it until the awaited run
  // ends.
  std::optional<PostConfig> post;
  if (cli.config) {
    auto loaded = load_post_config(*cli.config);
    if (!loaded) {
      write_stderr(fmt::format("Error: {}\n", loaded.error()));
      exit_process(1);
    }
    post = std::move(loaded).value();
  }

  // These must pass before the values are used further down: the interval is converted for the
  // push, and timeout and rate are multiplied for the capacity.
  apply(check_numbers(cli));
  apply(check_limits(cli));
  apply(check_tag_option(cli));
  std::uint64_t open_files = 0;
  if (cli.targets) open_files = check_targets_file(*cli.targets, target_defaults(cli));

  Result<std::optional<MetricsPushSettings>> push_checked = metrics_push_settings(cli);
  if (!push_checked) {
    write_stderr(push_checked.error());
    exit_process(1);
  }
  const std::optional<MetricsPushSettings> push = std::move(push_checked).value();

  // The metrics endpoint is bound before either run starts measuring; it serves once the run has
  // its counters.
  std::shared_ptr<MetricsListener> metrics;
  if (cli.metrics_listen) {
    const ListenAddress address = *parse_listen_address(*cli.metrics_listen);
    auto listening = listen_metrics(address);
    if (!listening) {
      write_stderr(fmt::format("Error: cannot listen on {}: {}\n", *cli.metrics_listen, listening.error()));
      exit_process(1);
    }
    metrics = std::move(listening).value();
    // An IPv6 address contains colons itself, so it needs brackets to keep the port apart in the
    // URL. The port is taken from the listener, not from the option.
    const bool v6 = address.ip.find(':') != std::string::npos;
    const std::string origin =
        fmt::format("http://{}{}{}:{}", v6 ? "[" : "", address.ip, v6 ? "]" : "", listener_port(*metrics));
    logf(Level::info, kTargetMain, "serving metrics at {}/metrics and the live page at {}/", origin, origin);
  }

  if (cli.server) {
    ServerRunConfig config;
    config.recv_buffer = cli.recv_buffer;
    config.send_buffer = cli.send_buffer;
    config.target = target.target;
    config.tag = cli.tag;
    if (cli.duration) config.duration = std::chrono::seconds(*cli.duration);
    config.key = *cli.key;
    config.interval = cli.interval;
    config.base_port = cli.base_port;
    config.num_sessions = cli.num_sessions;
    config.output = cli.output;
    config.post = post ? &*post : nullptr;
    config.metrics = metrics;
    config.push = push ? &*push : nullptr;
    co_await run_server(std::move(config));
    co_return;
  }

  // Read before any name is resolved, so the start time handed to a single-client run includes the
  // time spent resolving.
  const auto client_start = std::chrono::steady_clock::now();
  if (cli.targets) {
    // The target stays empty and nothing is resolved here; the fleet run gets the path of the
    // targets file and the open-file limit found above.
    ClientRunConfig fleet_config = client_config(cli, {}, post ? &*post : nullptr, metrics, push ? &*push : nullptr);
    fleet_config.open_files = open_files;
    co_await run_fleet(std::move(fleet_config), *cli.targets, client_start);
    co_return;
  }
  log_event(Level::info, kTargetClient, "Starting client",
            {{"target", target.target},
             {"base_port", cli.base_port},
             {"num_sessions", cli.num_sessions},
             {"interval", cli.interval},
             {"rate", cli.rate},
             {"no_probe", cli.no_probe},
             {"tag", cli.tag.value_or("")}});
  // check_numbers bounds the product by 2^24, so it fits.
  const std::uint64_t capacity = cli.timeout * cli.rate;
  // A capacity with a single bit set is a power of two: 4 x 256 = 1024 logs PoT2, 3 x 1000 = 3000
  // logs modulo. The value is only logged here and is not part of the configuration.
  logf(Level::info, kTargetClient, "ringbuffer mode: {} (capacity={})", std::has_single_bit(capacity) ? "PoT2" : "modulo",
       capacity);

  auto resolved = co_await resolve_target(target.target);
  if (!resolved) {
    write_stderr(fmt::format("Error: failed to resolve target '{}': {}\n", target.target, resolved.error()));
    exit_process(1);
  }
  // A lookup can succeed with an empty list, and front() on that would be undefined, so this is
  // tested apart from the error.
  if (resolved.value().empty()) {
    write_stderr(fmt::format("Error: target '{}' resolved to no addresses\n", target.target));
    exit_process(1);
  }
  log_event(Level::info, kTargetClient, "Resolved target address", {{"resolved_ip", resolved.value().front().to_string()}});

  // The configuration keeps the target as it was given, while the first resolved address travels
  // beside it; further addresses are not tried here.
  ClientRunConfig config = client_config(cli, target.target, post ? &*post : nullptr, metrics, push ? &*push : nullptr);
  co_await run_client(std::move(config), resolved.value().front(), client_start);
}

}  // namespace skerrow
