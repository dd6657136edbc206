// --report's reading of a recording: what is drawn, what is skipped, what is an error; and the
// escaping that keeps the user's text out of the page's markup.
#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/page.hpp"
#include "web/report.hpp"

namespace skerrow {
namespace {

using Json = nlohmann::json;

const std::string kClient =
    R"({"duplicated":0,"event":"stats","icmp_host_unreachable":0,"icmp_network_unreachable":0,)"
    R"("icmp_port_unreachable":0,"lost":1,"received":9,"recv_error":0,"reordered":0,"rtt_avg_ns":50000,)"
    R"("rtt_max_ns":90000,"rtt_min_ns":20000,"rtt_p50_ns":48000,"rtt_p90_ns":70000,"rtt_p95_ns":80000,)"
    R"("rtt_p99_ns":88000,"send_error":0,"sent":10,"tag":"edge","timestamp":"2026-03-01T09:15:27.048123900+00:00",)"
    R"("too_high":0,"too_low":0,"uptime_ms":1000})";
const std::string kServer =
    R"({"decode_error":0,"event":"stats","invalid_key":2,"packets_received":40,"packets_sent":38,)"
    R"("recv_error":0,"send_error":0,"timestamp":"2026-03-01T09:15:28.000000000+00:00","uptime_ms":2000})";

// The JSON block the page starts from.
Json data_of(const std::string& page) {
  const std::string open = "<script type=\"application/json\" id=\"skerrow-data\">";
  const std::size_t from = page.find(open) + open.size();
  return Json::parse(page.substr(from, page.find("</script>", from) - from));
}

// Row `n` of the page's data as an object of its keys.
Json row_object(const Json& data, std::size_t n) {
  Json o = Json::object();
  for (std::size_t k = 0; k < data["keys"].size(); ++k) o[data["keys"][k].get<std::string>()] = data["rows"][n][k];
  return o;
}

TEST(Report, DrawsTheSnapshotsOfTheFirstRoleAndSkipsEverythingElse) {
  std::string final_line = kClient;
  final_line.replace(final_line.find("\"stats\""), 7, "\"final\"");
  const std::string recording = "2026-03-01T09:15:26Z INFO skerrow starting\n" + kClient + "\r\n" +
                                R"({"level":"INFO","message":"a structured log line"})" "\n\n" + kServer + "\n" +
                                kClient + "\n   [1,2]\n" + final_line + "\n";
  const auto page = report_document(recording, "run.log");
  ASSERT_TRUE(page) << page.error();
  const Json data = data_of(page.value());
  EXPECT_EQ(data["role"], "client");
  EXPECT_EQ(data["tag"], "edge");
  EXPECT_EQ(data["rows"].size(), 2u);
  EXPECT_EQ(data["skipped"], 4);  // the log text, the log object, the server snapshot, the array line
  EXPECT_EQ(data["final"]["event"], "final");
  EXPECT_EQ(data["rows"][0][0], 1772356527048);  // the timestamp as epoch milliseconds
  const auto& keys = data["keys"];
  const Json snapshot = Json::parse(kClient);
  for (std::size_t k = 1; k < keys.size(); ++k) {
    const std::string key = keys[k];
    if (snapshot.contains(key)) {
      EXPECT_EQ(data["rows"][0][k], snapshot[key]) << key;
    }
  }
  // One snapshot a point; the first counts its totals as its interval, the second its growth.
  const Json first = row_object(data, 0), second = row_object(data, 1);
  EXPECT_EQ(first["covers"], 1);
  EXPECT_EQ(first["interval_lost"], 1);
  EXPECT_EQ(second["interval_lost"], 0);
  EXPECT_EQ(data["snapshots"], 2);
  EXPECT_EQ(data["per_point"], 1);
  EXPECT_EQ(data_of(report_document(kServer + "\n", "s").value())["role"], "server");
}

TEST(Report, ErrorsNameTheLine) {
  const struct {
    std::string recording;
    std::string error;
  } cases[] = {
      {"", "rec: no snapshot found (record one with -o json)"},
      {"log text only\n{\"level\":\"INFO\"}\n", "rec: no snapshot found (record one with -o json)"},
      {kClient + "\n" + kClient.substr(0, 100) + "\n", "rec: line 2 begins as a JSON object but does not parse"},
      {"text\n{\"a\":1} trailing\n", "rec: line 2 begins as a JSON object but does not parse"},
      {kClient + "\n" + std::string(kReportMaxLineBytes + 1, 'x') + "\n",
       "rec: line 2 is longer than 1 MiB (a recording holds lines of JSON objects)"},
      {kClient + "\n" + std::string(kReportMaxLineBytes + 1, '\0'),
       "rec: line 2 is longer than 1 MiB (a recording holds lines of JSON objects)"},
  };
  for (const auto& c : cases) {
    const auto page = report_document(c.recording, "rec");
    ASSERT_FALSE(page) << c.recording;
    EXPECT_EQ(page.error(), c.error);
  }
}

TEST(Report, ReadsTheRecordingInAnyPieces) {
  // Lines cut anywhere between two pieces, the last one without its line feed.
  const std::string recording = "log text\n" + kClient + "\r\n" + kClient + "\n" + kClient;
  const std::string whole = report_document(recording, "rec").value();
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, kClient.size() + 1}) {
    ReportReader reader("rec");
    for (std::size_t at = 0; at < recording.size(); at += piece) {
      ASSERT_TRUE(reader.feed(std::string_view(recording).substr(at, piece)));
    }
    const auto page = reader.finish();
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page.value(), whole) << piece;
  }
  EXPECT_EQ(data_of(whole)["snapshots"], 3);
  // A line at the bound is read; one byte more is refused, also when it comes in pieces.
  ReportReader at_bound("rec");
  EXPECT_TRUE(at_bound.feed(std::string(kReportMaxLineBytes, 'x') + "\n" + kClient + "\n"));
  EXPECT_TRUE(at_bound.finish());
  ReportReader over("rec");
  EXPECT_TRUE(over.feed(std::string(kReportMaxLineBytes, 'x')));
  EXPECT_FALSE(over.feed("x"));
}

// The bytes of an ASCII or Latin-1 `text` as Windows PowerShell 5.1's `>` writes them: UTF-16
// with its byte-order mark and CRLF line ends.
std::string powershell_utf16(std::string_view text, bool big_endian) {
  std::string bytes;
  auto put = [&](unsigned unit) {
    bytes += static_cast<char>(big_endian ? unit >> 8 : unit & 0xFF);
    bytes += static_cast<char>(big_endian ? unit & 0xFF : unit >> 8);
  };
  put(0xFEFF);
  for (const char c : text) {
    if (c == '\n') put('\r');
    put(static_cast<unsigned char>(c));
  }
  return bytes;
}

TEST(Report, ReadsARecordingInUtf16) {
  const std::string recording = "log text\n" + kClient + "\n" + kServer + "\n" + kClient + "\n";
  const std::string utf8 = report_document(recording, "rec").value();
  for (const bool big_endian : {false, true}) {
    const std::string bytes = powershell_utf16(recording, big_endian);
    EXPECT_EQ(report_document(bytes, "rec").value(), utf8) << big_endian;
    // In pieces that cut the byte-order mark and the code units.
    ReportReader reader("rec");
    for (std::size_t at = 0; at < bytes.size(); at += 3) ASSERT_TRUE(reader.feed(bytes.substr(at, 3)));
    EXPECT_EQ(reader.finish().value(), utf8) << big_endian;
  }
  // A UTF-8 byte-order mark is read past too.
  EXPECT_EQ(report_document("\xEF\xBB\xBF" + recording, "rec").value(), utf8);
  const struct {
    std::string bytes;
    std::string error;
  } refused[] = {
      {powershell_utf16(kClient, false) + "x", "rec: file is not valid UTF-16 (odd number of bytes after the byte-order mark)"},
      {powershell_utf16(kClient, false) + std::string("\x00\xD8", 2),
       fmt::format("rec: file is not valid UTF-16 (unpaired surrogate at offset {})", 2 + 2 * kClient.size())},
  };
  for (const auto& c : refused) EXPECT_EQ(report_document(c.bytes, "rec").error(), c.error);
}

// Only the flat members of a final report are kept: a member nested as deep as a line allows is
// neither drawn nor walked (a tree of it would overflow the stack when written).
TEST(Report, KeepsTheFlatMembersOfTheFinalReport) {
  constexpr std::size_t kDepth = 100000;
  std::string final_line = kClient;
  final_line.replace(final_line.find("\"stats\""), 7, "\"final\"");
  final_line.pop_back();
  final_line += R"(,"deep":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + R"(,"note":"a\"b\u00e9",)";
  final_line += R"("obj":{"a":{"b":1}},"sent":12,"sent":13,"neg":-1,"x":1.5,"yes":true,"none":null})";
  std::string deep_stats = kClient;
  deep_stats.pop_back();
  deep_stats += R"(,"deep":)";
  for (std::size_t i = 0; i < kDepth; ++i) deep_stats += R"({"k":)";
  deep_stats += "1" + std::string(kDepth, '}') + "}";
  const auto page = report_document(kClient + "\n" + deep_stats + "\n" + final_line + "\n", "rec");
  ASSERT_TRUE(page) << page.error();
  const Json data = data_of(page.value());
  EXPECT_EQ(data["snapshots"], 2);  // the snapshot with a nested member is still a snapshot
  const Json& final_report = data["final"];
  EXPECT_EQ(final_report["sent"], 13);  // the last of a repeated member
  EXPECT_EQ(final_report["note"], "a\"b\u00e9");
  EXPECT_EQ(final_report["rtt_p95_ns"], 80000);
  for (const char* nested : {"deep", "obj", "neg", "x", "yes", "none"}) EXPECT_FALSE(final_report.contains(nested)) << nested;
}

// A client recording of `count` snapshots, one a second, with a second run from `restart` on.
struct Recording {
  std::string text;
  std::uint64_t lost_growth = 0;  // all that was lost, summed over both runs
  std::uint64_t lowest = UINT64_MAX, highest = 0;
  std::string last;
};
Recording client_recording(std::size_t count, std::size_t restart) {
  Recording r;
  std::uint64_t sent = 0, lost = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i == restart) sent = lost = 0;
    const std::size_t in_run = i < restart ? i : i - restart;
    sent += 100;
    const std::uint64_t more = (i * 7919) % 5;
    lost += more;
    r.lost_growth += more;
    const std::uint64_t low = 20000 + (i * 104729) % 3000, high = 90000 + (i * 1299709) % 50000;
    r.lowest = std::min(r.lowest, low);
    r.highest = std::max(r.highest, high);
    // One a second from 2026-03-01T00:00:00Z (less than 28 days of them).
    r.last = fmt::format(
        R"({{"duplicated":0,"event":"stats","icmp_host_unreachable":0,"icmp_network_unreachable":0,)"
        R"("icmp_port_unreachable":0,"lost":{},"received":{},"recv_error":0,"reordered":0,"rtt_avg_ns":50000,)"
        R"("rtt_max_ns":{},"rtt_min_ns":{},"rtt_p50_ns":48000,"rtt_p90_ns":70000,"rtt_p95_ns":80000,)"
        R"("rtt_p99_ns":88000,"send_error":0,"sent":{},"timestamp":"2026-03-{:02}T{:02}:{:02}:{:02}.000000000+00:00",)"
        R"("too_high":0,"too_low":0,"uptime_ms":{}}})",
        lost, sent - lost, high, low, sent, 1 + i / 86400, i / 3600 % 24, i / 60 % 60, i % 60, (in_run + 1) * 1000);
    r.text += r.last + "\n";
  }
  return r;
}

// A recording longer than the charts hold is thinned: points merged in pairs, the bars summed so
// that they add up to exactly what was lost, the round trip's extremes and the totals kept.
TEST(Report, ThinsALongRecordingAndKeepsItsTotals) {
  const std::size_t count = 2 * kReportMaxPoints + 1234;
  const Recording recording = client_recording(count, count / 3);
  const auto page = report_document(recording.text, "rec");
  ASSERT_TRUE(page) << page.error();
  const Json data = data_of(page.value());
  const std::size_t rows = data["rows"].size();
  EXPECT_EQ(data["snapshots"], count);
  EXPECT_EQ(data["per_point"], 4);
  EXPECT_GT(rows, kReportMaxPoints / 2);
  EXPECT_LE(rows, kReportMaxPoints);
  std::uint64_t covers = 0, lost = 0, lowest = UINT64_MAX, highest = 0;
  double previous_t = 0;
  for (std::size_t n = 0; n < rows; ++n) {
    const Json row = row_object(data, n);
    covers += row["covers"].get<std::uint64_t>();
    lost += row["interval_lost"].get<std::uint64_t>();
    lowest = std::min(lowest, row["rtt_min_ns"].get<std::uint64_t>());
    highest = std::max(highest, row["rtt_max_ns"].get<std::uint64_t>());
    EXPECT_GT(row["t"].get<double>(), previous_t);
    previous_t = row["t"].get<double>();
    if (n + 1 < rows) {
      EXPECT_EQ(row["covers"], 4) << n;
    }
  }
  EXPECT_EQ(covers, count);
  EXPECT_EQ(lost, recording.lost_growth);
  EXPECT_EQ(lowest, recording.lowest);
  EXPECT_EQ(highest, recording.highest);
  // The last point's totals are the last snapshot's, exactly.
  const Json last_row = row_object(data, rows - 1), last = Json::parse(recording.last);
  for (const char* key : {"sent", "received", "lost", "uptime_ms"}) EXPECT_EQ(last_row[key], last[key]) << key;
  EXPECT_EQ(last_row["t"], timestamp_epoch_ms(last["timestamp"].get<std::string>()));
}

// The server's bars: echoes per second from the echoes and milliseconds each point covers.
TEST(Report, ThinsAServerRecordingIntoExactIntervals) {
  const std::size_t count = kReportMaxPoints + 3;
  std::string text;
  std::uint64_t echoes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    echoes += i % 11;
    text += fmt::format(
        R"({{"decode_error":0,"event":"stats","invalid_key":{},"packets_received":{},"packets_sent":{},)"
        R"("recv_error":0,"send_error":0,"timestamp":"2026-03-01T{:02}:{:02}:{:02}.000000000+00:00","uptime_ms":{}}})"
        "\n",
        i, echoes + i, echoes, i / 3600, i / 60 % 60, i % 60, (i + 1) * 1000);
  }
  const Json data = data_of(report_document(text, "rec").value());
  EXPECT_EQ(data["per_point"], 2);
  std::uint64_t sum_echoes = 0, sum_ms = 0, sum_invalid = 0;
  for (std::size_t n = 0; n < data["rows"].size(); ++n) {
    const Json row = row_object(data, n);
    sum_echoes += row["interval_echoes"].get<std::uint64_t>();
    sum_ms += row["interval_ms"].get<std::uint64_t>();
    sum_invalid += row["interval_invalid_key"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum_echoes, echoes);
  EXPECT_EQ(sum_ms, count * 1000);
  EXPECT_EQ(sum_invalid, count - 1);
}

// A line of the many-targets mode: a client snapshot of `target` at second `i` with its totals.
std::string fleet_line(std::string_view target, std::size_t i, std::uint64_t received, std::uint64_t lost,
                       std::uint64_t p99, std::uint64_t uptime_s, std::string_view event = "stats") {
  return fmt::format(
      R"({{"duplicated":0,"event":"{}","icmp_host_unreachable":0,"icmp_network_unreachable":0,)"
      R"("icmp_port_unreachable":{},"lost":{},"received":{},"recv_error":0,"reordered":0,"rtt_avg_ns":50000,)"
      R"("rtt_max_ns":{},"rtt_min_ns":{},"rtt_p50_ns":48000,"rtt_p90_ns":70000,"rtt_p95_ns":80000,"rtt_p99_ns":{},)"
      R"("send_error":0,"sent":{},"tag":"lab","target":{},"timestamp":"2026-03-01T{:02}:{:02}:{:02}.000000000+00:00",)"
      R"("too_high":0,"too_low":0,"uptime_ms":{}}})",
      event, i % 2, lost, received, p99 + 1000, 20000 + i, p99, received + lost, Json(std::string(target)).dump(),
      i / 3600, i / 60 % 60, i % 60, uptime_s * 1000);
}

Json target_of(const Json& data, const std::string& name) {
  for (const Json& t : data["targets"]) {
    if (t["name"] == name) return t;
  }
  return nullptr;
}

// A many-target recording: each target its own series of interval sums (a restart of the run
// counts from zero again), its last snapshot, its highest p99 and its final report; the lines of
// a single run in it, and other objects, are skipped; the target's name is the recording's text.
TEST(Report, DrawsEachTargetOfAManyTargetRecording) {
  const std::string hostile = "</script><img src=x onerror=alert(1)>";
  std::string recording = "log text\n";
  const std::uint64_t received[] = {100, 190, 300, 50, 140};  // the run restarts at the fourth
  const std::uint64_t lost[] = {0, 10, 10, 1, 3};
  for (std::size_t i = 0; i < 5; ++i) {
    const std::uint64_t uptime = i < 3 ? i + 1 : i - 2;
    recording += fleet_line("fra-1", i, received[i], lost[i], 90000 + i, uptime) + "\n";
    recording += fleet_line(hostile, i, 10 * (i + 1), 0, 500000 - i, i + 1) + "\n";
  }
  recording += kServer + "\n" + kClient + "\n";  // a single run's snapshots in it: skipped
  recording += fleet_line("fra-1", 5, 140, 3, 1, 2, "final") + "\n";
  const auto page = report_document(recording, "fleet.jsonl");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page.value().find("<img"), std::string::npos);
  const Json data = data_of(page.value());
  EXPECT_EQ(data["fleet"], true);
  EXPECT_EQ(data["tag"], "lab");
  EXPECT_EQ(data["snapshots"], 10);
  EXPECT_EQ(data["skipped"], 3);  // the log text, the server's and the single client's snapshots
  EXPECT_EQ(data["targets_left_out"], 0);
  EXPECT_EQ(data["first"], 1772323200000);
  EXPECT_EQ(data["last"], 1772323204000);
  ASSERT_EQ(data["targets"].size(), 2u);
  EXPECT_EQ(data["targets"][0]["name"], hostile);  // in name order
  const Json keys = data["keys"];
  EXPECT_EQ(keys, Json::parse(R"(["t","covers","interval_received","interval_lost","interval_errors","rtt_p50_ns",)"
                              R"("rtt_p90_ns","rtt_p99_ns","rtt_min_ns","rtt_max_ns"])"));

  const Json fra = target_of(data, "fra-1");
  EXPECT_EQ(fra["snapshots"], 5);
  EXPECT_EQ(fra["per_point"], 1);
  EXPECT_EQ(fra["p99_max"], 90004);
  const Json rows = fra["rows"];
  ASSERT_EQ(rows.size(), 5u);
  // interval_received, interval_lost, interval_errors (ICMP port unreachable 0, 1, 0, 1, 0: growth
  // 0, 1, 0, then 1 of the new run, 0 after it went back to 0).
  const std::uint64_t expected[5][3] = {{100, 0, 0}, {90, 10, 1}, {110, 0, 0}, {50, 1, 1}, {90, 2, 0}};
  for (std::size_t n = 0; n < 5; ++n) {
    EXPECT_EQ(rows[n][0], 1772323200000 + 1000 * n) << n;
    EXPECT_EQ(rows[n][1], 1) << n;
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(rows[n][2 + k], expected[n][k]) << n << " " << keys[2 + k];
    EXPECT_EQ(rows[n][7], 90000 + n);
  }
  EXPECT_EQ(fra["last"], rows[4]);
  // The last snapshot that decided packets: the run's final wait decides none.
  const std::string waited = recording + fleet_line("fra-1", 6, 140, 3, 0, 3) + "\n";
  const Json after_wait = target_of(data_of(report_document(waited, "r").value()), "fra-1");
  EXPECT_EQ(after_wait["rows"].size(), 6u);
  EXPECT_EQ(after_wait["last"], rows[4]);
  EXPECT_EQ(fra["final"]["event"], "final");
  EXPECT_EQ(fra["final"]["received"], 140);
  EXPECT_EQ(target_of(data, hostile)["final"], nullptr);
  EXPECT_EQ(target_of(data, hostile)["p99_max"], 500000);

  // Which kind a recording is, the first snapshot decides.
  const std::string single = report_document(kClient + "\n" + fleet_line("fra-1", 1, 1, 0, 1, 1) + "\n", "r").value();
  EXPECT_EQ(data_of(single)["skipped"], 1);
  EXPECT_FALSE(data_of(single).contains("fleet"));
  EXPECT_EQ(data_of(single)["rows"].size(), 1u);
}

// The path's figures (--extended-stats) are drawn when the recording carries them, averaged by
// echoes when points merge like the round trips; a recording without them has the columns it
// always had. Both a single run's recording and a many-targets one.
TEST(Report, DrawsThePathsFiguresOnlyWhenTheRecordingHasThem) {
  auto extended = [](std::string line, std::uint64_t jitter, std::uint64_t remarked) {
    line.pop_back();
    return line + fmt::format(R"(,"ipdv_p50_ns":{},"ipdv_p99_ns":{},"jitter_ns":{},"remarked":{}}})", jitter / 2,
                              jitter * 4, jitter, remarked);
  };
  const Json plain_keys = Json::parse(
      R"(["t","uptime_ms","sent","received","lost","duplicated","too_low","too_high","reordered","send_error",)"
      R"("recv_error","icmp_port_unreachable","icmp_host_unreachable","icmp_network_unreachable","rtt_min_ns",)"
      R"("rtt_max_ns","rtt_p50_ns","rtt_p90_ns","rtt_p99_ns","rtt_avg_ns","covers","interval_lost","interval_errors"])");
  EXPECT_EQ(data_of(report_document(kClient + "\n" + kClient + "\n", "r").value())["keys"], plain_keys);

  std::string second = kClient;
  second.replace(second.find("\"received\":9"), 12, "\"received\":27");
  second.replace(second.find("\"uptime_ms\":1000"), 16, "\"uptime_ms\":2000");
  std::string final_line = extended(kClient, 3000, 4);
  final_line.replace(final_line.find("\"stats\""), 7, "\"final\"");
  const Json data = data_of(
      report_document(extended(kClient, 1000, 1) + "\n" + extended(second, 3000, 4) + "\n" + final_line + "\n", "r")
          .value());
  Json keys = plain_keys;
  keys.erase(keys.begin() + 20, keys.end());
  for (const char* k : {"jitter_ns", "ipdv_p50_ns", "ipdv_p99_ns", "remarked", "covers", "interval_lost",
                        "interval_errors"}) {
    keys.push_back(k);
  }
  EXPECT_EQ(data["keys"], keys);
  const Json second_row = row_object(data, 1);
  EXPECT_EQ(second_row["jitter_ns"], 3000);
  EXPECT_EQ(second_row["ipdv_p50_ns"], 1500);
  EXPECT_EQ(second_row["ipdv_p99_ns"], 12000);
  EXPECT_EQ(second_row["remarked"], 4);
  EXPECT_EQ(data["final"]["jitter_ns"], 3000);
  EXPECT_EQ(data["final"]["remarked"], 4);

  // Many targets: the three columns close each row; merged points weigh them by their echoes
  // (10 then 30 echoes: (10 x 1000 + 30 x 3000) / 40).
  std::string fleet;
  for (std::size_t i = 0; i < 2; ++i) {
    fleet += extended(fleet_line("fra-1", i, 10 + 30 * i, 0, 90000, i + 1), 1000 + 2000 * i, i) + "\n";
  }
  const Json many = data_of(report_document(fleet, "f").value());
  ASSERT_EQ(many["keys"].size(), 13u);
  EXPECT_EQ(many["keys"][10], "jitter_ns");
  EXPECT_EQ(many["keys"][12], "ipdv_p99_ns");
  const Json rows = target_of(many, "fra-1")["rows"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][10], 3000);
  EXPECT_EQ(rows[1][11], 1500);
  EXPECT_EQ(rows[1][12], 12000);
  ReportReader thin("f", ReportLimits{.max_targets = 10, .total_points = 2, .min_points_per_target = 2,
                                      .max_points_per_target = 2});
  ASSERT_TRUE(thin.feed(fleet));
  const Json merged = target_of(data_of(thin.finish().value()), "fra-1")["rows"];
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0][10], 2500);
}

// However many targets and snapshots, the rows stay within the limits: each target holds a
// power-of-two share of the total (thinned again as more targets come), its points cover every
// snapshot and sum its losses exactly, and targets beyond the limit are counted, not kept.
TEST(Report, AManyTargetRecordingStaysBounded) {
  const ReportLimits limits{6, 96, 4, 32};
  constexpr std::size_t kTargets = 8, kTicks = 300;
  ReportReader reader("rec", limits);
  std::uint64_t lost_total[kTargets] = {};
  for (std::size_t i = 0; i < kTicks; ++i) {
    std::string piece;
    // Target k joins at tick 20k: the early ones have thinned already when the later ones come.
    for (std::size_t k = 0; k < kTargets && 20 * k <= i; ++k) {
      const std::uint64_t s = i - 20 * k + 1;
      lost_total[k] = s / 3;
      piece += fleet_line(fmt::format("t{}", k), i, 10 * s, s / 3, 1000 + i, s) + "\n";
    }
    ASSERT_TRUE(reader.feed(piece));
  }
  const Json data = data_of(reader.finish().value());
  ASSERT_EQ(data["targets"].size(), 6u);
  std::uint64_t left_out = 0;
  for (std::size_t k = 6; k < kTargets; ++k) left_out += kTicks - 20 * k;
  EXPECT_EQ(data["targets_left_out"], left_out);
  EXPECT_EQ(data["max_points"], 16);  // 96 / 6 targets, a power of two
  std::size_t rows = 0;
  for (std::size_t k = 0; k < 6; ++k) {
    const Json t = target_of(data, fmt::format("t{}", k));
    const std::size_t n = t["rows"].size();
    rows += n;
    EXPECT_LE(n, 16u) << k;
    EXPECT_GE(n, 8u) << k;
    std::uint64_t covers = 0, lost = 0;
    for (const Json& row : t["rows"]) {
      covers += row[1].get<std::uint64_t>();
      lost += row[3].get<std::uint64_t>();
    }
    EXPECT_EQ(covers, kTicks - 20 * k) << k;
    EXPECT_EQ(t["snapshots"], kTicks - 20 * k) << k;
    EXPECT_EQ(lost, lost_total[k]) << k;
    EXPECT_EQ(t["rows"].back()[0], 1772323200000 + 1000 * (kTicks - 1)) << k;  // the last point ends at the last snapshot
    EXPECT_EQ(t["p99_max"], 1000 + kTicks - 1) << k;
  }
  EXPECT_LE(rows, limits.total_points);
}

TEST(Report, TimestampsOfTheRecording) {
  const struct {
    std::string text;
    std::int64_t ms;
  } cases[] = {
      {"1970-01-01T00:00:00.000000000+00:00", 0},
      {"2026-03-01T09:15:27.048123900+00:00", 1772356527048},
      {"2026-03-01T10:15:27.048+01:00", 1772356527048},
      {"2026-03-01T09:15:27Z", 1772356527000},
      {"2026-03-01 09:15:27Z", -1},
      {"2026-13-01T09:15:27Z", -1},
      {"2026-03-01T09:15:27.+00:00", -1},
      {"yesterday", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp_epoch_ms(c.text), c.ms) << c.text;
}

TEST(Page, TheUsersTextCannotLeaveTheDataBlock) {
  const std::string hostile = R"(</script><script>alert(1)</script>"')";
  std::string line = kClient;
  line.replace(line.find("\"edge\""), 6, Json(hostile).dump());
  const std::string page = report_document(line + "\n", hostile).value();
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
  EXPECT_EQ(data_of(page)["tag"], hostile);  // still the same text once parsed
  EXPECT_EQ(data_of(page)["source"], hostile);
  EXPECT_EQ(json_for_html(R"({"a":"<&>"})"), R"({"a":"\u003c\u0026\u003e"})");
}

// Every byte of the page is ASCII, the recording's texts and the page's own characters (the
// micro sign of its durations) included, so that a page re-encoded into another code page or
// UTF-16 keeps its text and its scripts' hashes.
TEST(Page, IsAscii) {
  std::string line = kClient;
  line.replace(line.find("\"edge\""), 6, "\"K\xC3\xB6ln \xF0\x9F\x98\x80\"");
  const std::string report = report_document(line + "\n", "caf\xC3\xA9.jsonl").value();
  for (const std::string& page : {report, page_document("{\"live\":true}", true)}) {
    EXPECT_EQ(std::count_if(page.begin(), page.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }), 0);
    EXPECT_NE(page.find(R"("\u00B5s")"), std::string::npos);  // "µs" in the page's script
    EXPECT_NE(page.find("loading&#x2026;"), std::string::npos);
  }
  EXPECT_EQ(data_of(report)["tag"], "K\xC3\xB6ln \xF0\x9F\x98\x80");
  EXPECT_EQ(data_of(report)["source"], "caf\xC3\xA9.jsonl");
}

TEST(Page, PolicyAllowsOnlyWhatTheDocumentCarries) {
  for (const bool live : {true, false}) {
    const std::string policy = page_policy(live);
    EXPECT_TRUE(policy.starts_with("default-src 'none'; script-src 'sha256-")) << policy;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
    EXPECT_EQ(policy.find("http"), std::string::npos);
    EXPECT_NE(policy.find(live ? "connect-src 'self'" : "connect-src 'none'"), std::string::npos);
    const std::string page = page_document("{}", live);
    EXPECT_NE(page.find("content=\"" + policy + "\""), std::string::npos);
    EXPECT_EQ(page.find("src=\"http"), std::string::npos);
  }
}

}  // namespace
}  // namespace skerrow
