// --report's reading of a recording: what is drawn, what is skipped, what is an error; and the
// escaping that keeps the user's text out of the page's markup.
#include <string>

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
  for (std::size_t k = 1; k < keys.size(); ++k) {
    EXPECT_EQ(data["rows"][0][k], Json::parse(kClient)[keys[k].get<std::string>()]) << keys[k];
  }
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
  };
  for (const auto& c : cases) {
    const auto page = report_document(c.recording, "rec");
    ASSERT_FALSE(page) << c.recording;
    EXPECT_EQ(page.error(), c.error);
  }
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
