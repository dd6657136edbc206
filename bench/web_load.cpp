// The live page and --report by the numbers: the page's weight (document, script, chart library),
// the snapshot store's heap for an hour of client snapshots at 1 s (with the longest valid tag),
// and the time `skerrow --report` takes for a 24-hour recording at 1 s (86,400 lines).
//
//   web_load [--lines N]    default 86,400
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "stats/stats_output.hpp"
#include "web/page.hpp"
#include "web/snapshot_store.hpp"

namespace skerrow::web_assets {
extern const std::string_view kUplotJs;
extern const std::string_view kPageJs;
extern const std::string_view kPageCss;
extern const std::string_view kPageBody;
}  // namespace skerrow::web_assets

namespace {

using namespace skerrow;

// A client snapshot as the Aggregator renders it, its values growing with `i`.
std::string client_snapshot(std::uint64_t i, const std::optional<std::string>& tag,
                            std::chrono::system_clock::time_point t) {
  ClientValues v;
  v.sent = 3200 * i;
  v.received = 3199 * i;
  v.lost = i;
  v.rtt_avg = 183456 + i % 977;
  v.rtt_min = 95123;
  v.rtt_max = 1834567 + i;
  v.rtt_p50 = 170123;
  v.rtt_p90 = 260456;
  v.rtt_p95 = 301234;
  v.rtt_p99 = 804321;
  return client_json(v, "stats", tag, i * 1000, t);
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t lines = 86400;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lines") == 0) lines = std::strtoull(argv[i + 1], nullptr, 10);
  }
  const auto start = std::chrono::system_clock::now();

  const std::string live = page_document("{\"live\":true}", true);
  fmt::print("page: {} bytes in all (chart library {}, page script {}, style {}, markup {})\n", live.size(),
             web_assets::kUplotJs.size(), web_assets::kPageJs.size(), web_assets::kPageCss.size(),
             web_assets::kPageBody.size());

  const std::optional<std::string> tag = std::string(64, 't');
  const std::size_t before = heap_in_use();
  {
    SnapshotStore store(RunInfo{"client", tag, "192.0.2.1", 9000, 32, 32, 1});
    std::size_t text_bytes = 0;
    for (std::uint64_t i = 1; i <= 3600; ++i) {
      const std::string s = client_snapshot(i, tag, start + std::chrono::seconds(i));
      text_bytes += s.size();
      store.push(s);
    }
    const std::size_t after = heap_in_use();
    const std::string all = store.api_json(0, "[]");
    fmt::print("store: 3,600 client snapshots with a 64-character tag: {} bytes of text, {} bytes of heap "
               "(malloc's count), {} by the store's own count; GET /api/snapshots?after=0 answers {} bytes\n",
               text_bytes, after - before, store.memory_bytes(), all.size());
  }

  const std::string path = fmt::format("/tmp/web_load.{}.jsonl", getpid());
  {
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t i = 1; i <= lines; ++i) out << client_snapshot(i, tag, start + std::chrono::seconds(i)) << '\n';
  }
  std::fflush(stdout);  // the child must not write this process's buffered lines again
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
    execl(SKERROW_BINARY, SKERROW_BINARY, "--report", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::ifstream size_probe(path, std::ios::binary | std::ios::ate);
  fmt::print("report: {} lines ({} MB) in {:.2f} s, exit code {}\n", lines,
             static_cast<double>(size_probe.tellg()) / 1e6, seconds, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  unlink(path.c_str());
  return 0;
}
