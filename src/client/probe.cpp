/*
 * Asks a server over UDP which ports it serves and turns the reply into a port range. A Probe
 * holds the connected socket, the encoded packet and what has come back so far; coroutines sharing
 * it race under ||, one sending, one sorting replies, others waiting for a limit. The receiver
 * leaves flags in it that the time-out and the failure messages read. determine_port_range()
 * serves the run and may end the process on failure, while server_answers_probe() and probe_once()
 * hand the failure back to their caller. ProbeState outlives a single probe and carries what is
 * known of the server into the next.
 */
#include "client/probe.hpp"

#include <array>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/session.hpp"
#include "logging/console.hpp"
#include "logging/logging.hpp"
#include "net/packet.hpp"
#include "runtime/random.hpp"
#include "runtime/sleep.hpp"
#include "runtime/shutdown.hpp"
#include "service/service_state.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kResendPeriod = 1s;

// One probe: its socket, packet and what its answers have shown so far.
struct Probe {
  // Both are references, so the settings and the state must outlive the probe and every coroutine
  // that works on it.
  const ProbeSettings& settings;
  ProbeState& state;
  UdpSocket socket;
  std::string target_text;
  std::array<std::uint8_t, kGlimmetSize> packet{};
  // Random per probe and the same in every resend, so a late answer to an earlier send still
  // counts while an answer to another probe does not.
  std::uint64_t payload = 0;
  // Set when the server is known to exist, by a "not ready" reply or from an earlier probe; the
  // wait then has no limit of its own.
  bool no_time_out = false;
  // The latest unusable range. It is reported only if the wait ends without a valid one, since a
  // later reply may still be good.
  std::optional<PortRange> invalid_seen;
  bool refused = false;           // the target's system answered "port unreachable"
  bool other_answer = false;      // a datagram came back, but not a valid answer to this probe
  std::optional<std::uint64_t> wrong_key;
};

// Completes when the probe has waited its limit without an answer that switched the limit off.
// A run deadline that comes first ends the probe through the deadline instead.
asio::awaitable<void> probe_times_out(Probe& p, Clock::time_point limit) {
  // The flag is read once, when the limit expires, so a "not ready" reply at any moment before
  // that counts. Sleeping forever keeps this branch from winning the race.
  co_await sleep_until(limit);
  if (p.no_time_out) co_await sleep_forever();
}

// Runs until the race cancels it. The first send goes out at once because the schedule starts at
// the current time; later ones are due at fixed steps from it, so the time spent sending does not
// add up as drift.
asio::awaitable<void> resend_every_second(Probe& p) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += kResendPeriod;
    std::error_code ec;
    // Writability is only a hint that a send may work, so the send is tried again after each wait.
    while ((ec = try_send_connected(p.socket, p.packet)) == asio::error::would_block) {
      co_await p.socket.async_wait(UdpSocket::wait_write, asio::use_awaitable);
    }
    if (!ec) {
      if (log_enabled(Level::debug, kTargetClient)) {
        log_event(Level::debug, kTargetClient, fmt::format("Probe sent {} bytes", p.packet.size()),
                  {{"probe_addr", p.target_text}});
      }
      continue;
    }
    // A failed send does not end the probe: on a connected UDP socket it may just report an ICMP
    // error caused by an earlier packet. After a second's pause the schedule restarts from now, so
    // the next send follows at once.
    logf(Level::debug, kTargetClient, "Probe send error: {}", os_error_text(ec));
    timer.expires_after(1s);
    co_await timer.async_wait(asio::use_awaitable);
    next = Clock::now();
  }
}

// Gives the first valid range; everything else is logged and waited past.
asio::awaitable<PortRange> receive_range(Probe& p) {
  std::array<std::uint8_t, kGlimmetSize> buffer{};
  UdpEndpoint from;
  for (;;) {
    // Takes what is already queued first and waits only when the socket has nothing to give.
    ReceiveOutcome received = try_receive_datagram(p.socket, buffer, from);
    if (received.error == asio::error::would_block) received = co_await wait_and_receive(p.socket, buffer, from);
    if (received.error) {
      logf(Level::debug, kTargetClient, "Probe receive error: {}", os_error_text(received.error));
      // Remembered rather than fatal, because the server may still start listening before the
      // limit.
      if (classify_socket_error(received.error) == SocketErrorKind::port_unreachable) p.refused = true;
      continue;
    }
    // Set before any check, so short, foreign and unusable replies all count as a sign that
    // something answers at the target.
    p.other_answer = true;
    // The buffer is reused and decoded whole, so a short datagram would otherwise be read together
    // with bytes left from an earlier one.
    if (received.size < kGlimmetSize) {
      logf(Level::debug, kTargetClient, "Probe decode error: {}", decode_error_text());
      continue;
    }
    const Glimmet reply = decode(buffer).value();
    // Tested before the payload, so that a key mismatch is recorded as the cause even when the
    // payload differs too.
    if (reply.key != p.settings.key) {
      log_event(Level::debug, kTargetClient, "Invalid key in probe response");
      p.wrong_key = reply.key;
      continue;
    }
    if (reply.payload != p.payload) {
      log_event(Level::debug, kTargetClient, "Invalid payload in probe response");
      continue;
    }
    // Both ports 0 means the server is there but has no ports to offer yet. Waiting goes on
    // without the time limit, and the resends pick up the real range once there is one.
    if (reply.first_port == 0 && reply.last_port == 0) {
      log_event(Level::debug, kTargetClient, "probe reply 0 to 0, server not ready");
      p.no_time_out = true;
      p.state.server_known = true;
      mark_service_running();
      continue;
    }
    // For example 0 to 5000 fails the first test and 5001 to 5000 the second, while 5000 to 5000
    // passes as a range of one port.
    if (reply.first_port == 0 || reply.last_port < reply.first_port) {
      logf(Level::debug, kTargetClient, "probe invalid port range {} to {}", reply.first_port, reply.last_port);
      p.invalid_seen = PortRange{reply.first_port, reply.last_port};
      continue;
    }
    logf(Level::info, kTargetClient, "Probe response ports {} to {}", reply.first_port, reply.last_port);
    co_return PortRange{reply.first_port, reply.last_port};
  }
}

// What the probe saw while it waited in vain, so that a closed port, a silent path and a peer that
// answers something else are told apart.
std::string probe_failure_cause(const Probe& p) {
  // The order matters: a wrong key also sets other_answer, so the more precise cause has to be
  // tested first. A refusal comes after both, since a datagram that came back says more about the
  // peer.
  if (p.wrong_key) {
    return fmt::format("a datagram came back from {} with key {}, not the key given with --key", p.target_text,
                       *p.wrong_key);
  }
  if (p.other_answer) return fmt::format("datagrams came back from {}, but none was an answer to this probe", p.target_text);
  if (p.refused) {
    return fmt::format("connection refused: {} answered that nothing listens on that port (is the server running, "
                       "and on this --base-port?)",
                       p.target_text);
  }
  return fmt::format("no answer at all from {}: the usual causes are a server that is not running, a firewall "
                     "that drops UDP to that port (or its echoes), or a server with another --key, which ignores "
                     "the probe",
                     p.target_text);
}

[[noreturn]] void fail_probe_time_out(const Probe& p, std::chrono::seconds waited) {
  logf(Level::error, kTargetClient, "probe timed out after {}s waiting for server response at {}", waited.count(),
       p.target_text);
  logf(Level::error, kTargetClient, "probe failed: {}", probe_failure_cause(p));
  exit_process(1);
}

[[noreturn]] void fail_invalid_range(const PortRange& range, const std::string& target) {
  logf(Level::error, kTargetClient, "invalid probe port range {}..={} received from {}", range.first_port,
       range.last_port, target);
  exit_process(1);
}

// Probes until a valid range arrives, or gives the reason to stop. Socket errors and a server that
// was never reached end the process with status 1 instead of returning.
asio::awaitable<std::variant<PortRange, ProbeStop>> probe(const ProbeSettings& settings, ProbeState& state) {
  using namespace asio::experimental::awaitable_operators;
  const std::string target_text = endpoint_text(settings.target);
  logf(Level::info, kTargetClient, "probing {}", target_text);

  const auto ex = co_await asio::this_coro::executor;
  // The wildcard address must be of the target's family for the connect to work; port 0 lets the
  // system pick a free one.
  const UdpEndpoint local(settings.target.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                            : asio::ip::address(asio::ip::address_v4::any()),
                          0);
  auto socket = create_udp_socket(ex, local, std::nullopt, std::nullopt, false);
  if (!socket) {
    logf(Level::error, kTargetClient, "Probe connection error: {}", socket.error());
    exit_process(1);
  }
  std::error_code ec;
  // Connecting a UDP socket sends nothing. It makes the system drop datagrams from other senders
  // and report ICMP errors, which is how a closed port becomes visible.
  socket->connect(settings.target, ec);
  if (ec) {
    logf(Level::error, kTargetClient, "Probe connection error: {}", os_error_text(ec));
    exit_process(1);
  }

  // Initialised by position, so the values must follow the member order of Probe; random_u64()
  // fills the payload.
  Probe p{settings, state, std::move(socket).value(), target_text, {}, random_u64(), false,
          std::nullopt, false, false, std::nullopt};
  // Encoded once, after the payload is drawn; every resend sends these same bytes.
  encode(Glimmet{0, settings.key, p.payload, 0, 0}, p.packet);
  // A server that has answered before is expected to come back, so this probe waits without a
  // limit from the start.
  if (state.server_known) {
    p.no_time_out = true;
    mark_service_running();
  }
  const auto started = Clock::now();
  const auto limit = started + settings.time_out;

  // The first branch to finish cancels the rest, and the outcome's index is its position here: 0
  // shutdown, 1 run deadline, 2 time-out, 3 resend, 4 a range. Reordering the operands means
  // changing the cases and the std::get below.
  auto outcome = co_await (wait_for_shutdown() || sleep_until(state.run_deadline) ||
                           probe_times_out(p, limit) || resend_every_second(p) || receive_range(p));
  switch (outcome.index()) {
    case 0:
      co_return ProbeStop::shutdown;
    case 1:
      log_event(Level::info, kTargetClient, "run duration elapsed");
      // A run that never reached its server has failed, whichever ends first: its time or the probe's.
      if (!p.state.server_known && !p.no_time_out) {
        // An unusable range is the more exact cause, so it goes before the general time-out
        // message.
        if (p.invalid_seen) fail_invalid_range(*p.invalid_seen, target_text);
        // Reports the time really waited, to the nearest second: 2.7 s reads as 3.
        fail_probe_time_out(p, std::chrono::round<std::chrono::seconds>(Clock::now() - started));
      }
      co_return ProbeStop::run_deadline;
    // Reached only with the limit still in force. Both calls end the process, so control does not
    // fall through to the default.
    case 2:
      if (p.invalid_seen) fail_invalid_range(*p.invalid_seen, target_text);
      fail_probe_time_out(p, settings.time_out);
    default:
      break;
  }
  // The resend loop has no normal end, so what is left here is index 4, the received range.
  const PortRange range = std::get<4>(outcome);
  // Only a change from an earlier probe is logged; the first range has nothing to be compared
  // with.
  if (state.last_probed && *state.last_probed != range) {
    logf(Level::info, kTargetClient, "probed port range changed from {}..={} to {}..={}", state.last_probed->first_port,
         state.last_probed->last_port, range.first_port, range.last_port);
  }
  state.last_probed = range;
  co_return range;
}

// The range that follows from the base port and the number of sessions, without asking the server.
// A combination that does not pass the check ends the process with status 1.
PortRange configured_range(const ProbeSettings& settings) {
  Result<PortRange> range = check_port_range(settings.base_port, settings.num_sessions);
  if (!range) {
    write_stderr(range.error());
    exit_process(1);
  }
  return range.value();
}

}  // namespace

// True only when a valid range arrives within `bound`. A "not ready" reply, a socket failure and
// silence all give false.
asio::awaitable<bool> server_answers_probe(const ProbeSettings& settings, std::chrono::seconds bound) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  const UdpEndpoint local(settings.target.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                            : asio::ip::address(asio::ip::address_v4::any()),
                          0);
  auto socket = create_udp_socket(ex, local, std::nullopt, std::nullopt, false);
  if (!socket) co_return false;
  std::error_code ec;
  socket->connect(settings.target, ec);
  if (ec) co_return false;
  ProbeState state;  // this probe's own: it never changes what the run knows
  Probe p{settings, state, std::move(socket).value(), endpoint_text(settings.target), {}, random_u64(), false,
          std::nullopt, false, false, std::nullopt};
  encode(Glimmet{0, settings.key, p.payload, 0, 0}, p.packet);
  // No time-out branch here: `bound` holds even after a "not ready" reply has set no_time_out.
  // Index 2 is the received range.
  auto outcome = co_await (sleep_for(bound) || resend_every_second(p) || receive_range(p));
  co_return outcome.index() == 2;
}

// One bounded probe that gives either a range or a failure text, so that one bad target does not
// end the process.
asio::awaitable<ProbeAnswer> probe_once(const ProbeSettings& settings, std::chrono::seconds bound) {
  using namespace asio::experimental::awaitable_operators;
  ProbeAnswer answer;
  const auto ex = co_await asio::this_coro::executor;
  const UdpEndpoint local(settings.target.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                            : asio::ip::address(asio::ip::address_v4::any()),
                          0);
  auto socket = create_udp_socket(ex, local, std::nullopt, std::nullopt, false);
  if (!socket) {
    answer.failure = fmt::format("cannot open a probe socket: {}", socket.error());
    co_return answer;
  }
  std::error_code ec;
  socket->connect(settings.target, ec);
  if (ec) {
    answer.failure = fmt::format("cannot connect a probe socket: {}", os_error_text(ec));
    co_return answer;
  }
  ProbeState state;  // a fleet target keeps no probe state between probes
  Probe p{settings, state, std::move(socket).value(), endpoint_text(settings.target), {}, random_u64(), false,
          std::nullopt, false, false, std::nullopt};
  encode(Glimmet{0, settings.key, p.payload, 0, 0}, p.packet);
  auto outcome = co_await (sleep_for(bound) || resend_every_second(p) || receive_range(p));
  if (outcome.index() == 2) {
    answer.range = std::get<2>(outcome);
    co_return answer;
  }
  // Tells a server that is up but has no ports yet from one that failed, so a caller need not
  // parse the text.
  answer.not_ready = p.no_time_out;
  // From the most to the least specific: a "not ready" reply outranks an invalid range, even one
  // that came later.
  if (p.no_time_out) {
    answer.failure = "the server is draining or starting (it answers with no ports)";
  } else if (p.invalid_seen) {
    answer.failure = fmt::format("invalid probe port range {}..={} received from {}", p.invalid_seen->first_port,
                                 p.invalid_seen->last_port, p.target_text);
  } else {
    answer.failure = probe_failure_cause(p);
  }
  co_return answer;
}

// Gives the range for the next sessions, or the ProbeStop that ended the wait, which the caller
// must handle before using a range.
asio::awaitable<std::variant<PortRange, ProbeStop>> determine_port_range(const ProbeSettings& settings,
                                                                         ProbeState& state) {
  PortRange range;
  // Without a probe nothing is sent, but after a restart the server is probed even with
  // --no-probe.
  if (settings.no_probe && !state.restarted) {
    range = configured_range(settings);
  } else {
    // Has to come before probe(), which reads it to switch its time limit off.
    if (state.restarted) state.server_known = true;
    auto probed = co_await probe(settings, state);
    if (std::holds_alternative<ProbeStop>(probed)) co_return probed;
    // With --no-probe a probe after a drain only waits for the server to be ready.
    range = settings.no_probe ? configured_range(settings) : std::get<PortRange>(probed);
  }
  // A probed range has already passed this test in receive_range(); here it covers the configured
  // one as well.
  if (range.first_port == 0 || range.first_port > range.last_port) {
    fail_invalid_range(range, endpoint_text(settings.target));
  }
  co_return range;
}

}  // namespace skerrow
