// skerrow --report end to end: the page reaches its reader whole, whatever its size and however
// slowly it is read, and whatever cannot be read or written ends the command with an error.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace skerrow {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ChildStdout;

// A file of `count` client snapshots, one a second, removed with the object.
class RecordingFile {
 public:
  explicit RecordingFile(std::size_t count)
      : path_(fmt::format("/tmp/skerrow-report-test-{}-{}.jsonl", ::getpid(), count)) {
    std::ofstream out(path_, std::ios::binary);
    std::string line;
    for (std::size_t i = 0; i < count; ++i) {
      line.clear();
      fmt::format_to(std::back_inserter(line),
                     R"({{"duplicated":0,"event":"stats","icmp_host_unreachable":0,"icmp_network_unreachable":0,)"
                     R"("icmp_port_unreachable":0,"lost":{},"received":{},"recv_error":0,"reordered":0,)"
                     R"("rtt_avg_ns":315260,"rtt_max_ns":912000,"rtt_min_ns":201000,"rtt_p50_ns":298000,)"
                     R"("rtt_p90_ns":401000,"rtt_p95_ns":455000,"rtt_p99_ns":700000,"send_error":0,"sent":{},)"
                     R"("tag":"day","timestamp":"2026-03-{:02}T{:02}:{:02}:{:02}.048123900+00:00","too_high":0,)"
                     R"("too_low":0,"uptime_ms":{}}})"
                     "\n",
                     i / 100, 1024 * (i + 1) - i / 100, 1024 * (i + 1), 1 + i / 86400, i / 3600 % 24, i / 60 % 60,
                     i % 60, (i + 1) * 1000);
      out << line;
    }
  }
  ~RecordingFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool whole_page(const std::string& out) { return out.starts_with("<!DOCTYPE html>") && out.ends_with("</body></html>\n"); }

// A day of one-second snapshots is a page of thinned charts, written whole.
TEST(ReportCommand, ADayOfSnapshotsGivesTheWholePage) {
  const RecordingFile day(86400);
  const auto run = testing::run_to_end({SKERROW_BINARY, "--report", day.path()}, 60s);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(whole_page(run.out)) << run.out.size() << " bytes";
  EXPECT_NE(run.out.find(R"("snapshots":86400)"), std::string::npos);
}

// A reader that takes its time gets all of the page: the command waits for it, however long.
TEST(ReportCommand, ASlowReaderGetsTheWholePage) {
  const RecordingFile recording(2000);
  ChildProcess report({SKERROW_BINARY, "--report", recording.path()}, {}, ChildStdout::stalled_pipe);
  std::this_thread::sleep_for(4s);  // longer than any bound on the exit of a run
  std::string out = report.read_stalled_stdout(30s);
  while (out.starts_with(testing::kStalledFiller)) out.erase(0, std::string_view(testing::kStalledFiller).size());
  EXPECT_EQ(report.wait_for_exit(10s), 0) << report.stderr_text();
  EXPECT_TRUE(whole_page(out)) << out.size() << " bytes";
}

TEST(ReportCommand, WhatCannotBeReadOrWrittenIsAnError) {
  const RecordingFile recording(10);
  const struct {
    std::vector<std::string> args;
    ChildStdout out;
    std::string error;
  } cases[] = {
      // Endless bytes without a line end: refused at the line bound, not read into memory.
      {{"--report", "/dev/zero"}, ChildStdout::captured,
       "Error: /dev/zero: line 1 is longer than 1 MiB (a recording holds lines of JSON objects)\n"},
      {{"--report", "/tmp"}, ChildStdout::captured, "Error: cannot read '/tmp': Is a directory (os error 21)\n"},
      {{"--report", recording.path()}, ChildStdout::broken_pipe,
       "Error: cannot write the page to standard output: Broken pipe (os error 32)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {SKERROW_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess report(argv, {}, c.out);
    EXPECT_EQ(report.wait_for_exit(30s), 1) << c.args[1];
    EXPECT_EQ(report.stderr_text(), c.error);
  }
}

// --report-out: the page takes the file's name only once it is whole; a failed write leaves what
// was there, and no part of a page beside it.
TEST(ReportCommand, WritesItsFileWholeOrNotAtAll) {
  const RecordingFile recording(10);
  const std::string dir = fmt::format("/tmp/skerrow-report-out-{}", ::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string page = dir + "/day.html";
  std::ofstream(page) << "an older page";
  const auto written = testing::run_to_end({SKERROW_BINARY, "--report", recording.path(), "--report-out", page});
  EXPECT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(written.out, "");
  std::ifstream in(page, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(whole_page(text)) << text.size() << " bytes";

  const struct {
    std::string out;
    std::string error;
  } refused[] = {
      {dir + "/missing/day.html", "Error: cannot write '" + dir + "/missing/day.html': No such file or directory (os error 2)\n"},
      {dir, "Error: cannot write '" + dir + "': Is a directory (os error 21)\n"},
  };
  for (const auto& c : refused) {
    const auto run = testing::run_to_end({SKERROW_BINARY, "--report", recording.path(), "--report-out", c.out});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, c.error);
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u) << "a partial page was left beside the page";
  std::filesystem::remove_all(dir);

  const auto alone = testing::run_to_end({SKERROW_BINARY, "--report-out", page});
  EXPECT_EQ(alone.exit_code, 2);
  EXPECT_NE(alone.err.find("--report-out requires --report"), std::string::npos) << alone.err;
}

}  // namespace
}  // namespace skerrow
