#include "logging/output_writer.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace skerrow::output_writer_test {
namespace {

using namespace std::chrono_literals;

struct Written {
  OutputStream stream;
  std::string text;
  bool operator==(const Written&) const = default;
  friend void PrintTo(const Written& w, std::ostream* os) {
    *os << (w.stream == OutputStream::out ? "out:" : "err:") << ::testing::PrintToString(w.text);
  }
};

// The whole lines of a text, each with its line feed (the writer hands several at once).
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t n = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return lines;
}

// A sink that records every line and can be shut like a pipe nobody reads: a write that comes
// while it is shut waits until it opens again.
class GateSink {
 public:
  OutputWriter::Sink sink() {
    return [this](OutputStream stream, std::string_view text) {
      std::unique_lock lock(mutex_);
      const std::vector<std::string> lines = lines_of(text);
      entered_ += static_cast<int>(lines.size());
      ++writes_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      for (const auto& l : lines) written_.push_back({stream, l});
      return ok_status();
    };
  }
  int writes() {
    std::lock_guard guard(mutex_);
    return writes_;
  }
  void shut() {
    std::lock_guard guard(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard guard(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits until the writer is inside the sink with its n-th line.
  bool wait_entered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  std::vector<Written> written() {
    std::lock_guard guard(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int entered_ = 0;
  int writes_ = 0;
  std::vector<Written> written_;
};

std::string line(char tag, int i) {
  std::string text = std::string(1, tag) + std::to_string(1000 + i);
  text += "....\n";  // ten bytes
  return text;
}

TEST(OutputWriter, BlockedOutputKeepsOrderAndStatisticsAndCountsEveryDrop) {
  GateSink gate;
  // Room for 30 statistics lines and 10 diagnostic lines of ten bytes.
  OutputWriter writer(gate.sink(), OutputLimits{300, 100});
  writer.start();

  gate.shut();
  ASSERT_TRUE(writer.write(OutputStream::err, LineClass::diagnostic, "first line, taken before the block\n"));
  ASSERT_TRUE(gate.wait_entered(1));  // the writer now hangs in the sink, as on a full pipe

  std::vector<Written> expected{{OutputStream::err, "first line, taken before the block\n"}};
  int dropped_diag = 0;
  int dropped_stats = 0;
  int diag_offered = 0;
  std::size_t first_drop_at = 0;
  // Two diagnostic lines for each statistics line: the diagnostic budget fills first, and
  // statistics keep being queued after it is full, until their own bound.
  for (int i = 0; i < 40; ++i) {
    for (const LineClass cls : {LineClass::diagnostic, LineClass::statistics, LineClass::diagnostic}) {
      const bool stats = cls == LineClass::statistics;
      const std::string text = stats ? line('s', i) : line('d', diag_offered);
      const OutputStream stream = stats ? OutputStream::out : OutputStream::err;
      const bool fits = stats ? i < 30 : diag_offered++ < 10;
      SCOPED_TRACE(text);
      EXPECT_EQ(writer.write(stream, cls, text), fits);
      if (fits) {
        expected.push_back({stream, text});
      } else {
        if (dropped_diag + dropped_stats == 0) first_drop_at = expected.size();
        ++(stats ? dropped_stats : dropped_diag);
      }
    }
  }
  ASSERT_EQ(dropped_diag, 70);
  ASSERT_EQ(dropped_stats, 10);
  EXPECT_FALSE(writer.flush(std::chrono::steady_clock::now() + 50ms));  // bounded while blocked

  gate.open();
  ASSERT_TRUE(writer.flush(std::chrono::steady_clock::now() + 10s));
  // Whole lines, in the order queued, and one line about the drops where the first drop happened.
  ASSERT_EQ(first_drop_at, 1u + 10 + 5);
  expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(first_drop_at),
                  {OutputStream::err, "Warning: output blocked: 70 log lines and 10 statistics lines dropped\n"});
  EXPECT_EQ(gate.written(), expected);

  // The next drop is reported on its own, without statistics.
  gate.shut();
  ASSERT_TRUE(writer.write(OutputStream::err, LineClass::diagnostic, "x\n"));
  ASSERT_TRUE(gate.wait_entered(static_cast<int>(expected.size()) + 1));
  for (int i = 0; i < 11; ++i) writer.write(OutputStream::err, LineClass::diagnostic, line('e', i));
  gate.open();
  ASSERT_TRUE(writer.flush(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(gate.written().back().text, "Warning: output blocked: 1 log lines dropped\n");
}

// Lines that wait one after the other go out in one write per stream run, of at most 64 KiB, whole
// and in their order.
TEST(OutputWriter, WaitingLinesOfOneStreamGoOutTogether) {
  GateSink gate;
  OutputWriter writer(gate.sink(), kOutputLimits);
  writer.start();
  gate.shut();
  ASSERT_TRUE(writer.write(OutputStream::err, LineClass::diagnostic, "held\n"));
  ASSERT_TRUE(gate.wait_entered(1));
  std::vector<Written> expected{{OutputStream::err, "held\n"}};
  auto queue = [&](OutputStream stream, int n, std::size_t size) {
    for (int i = 0; i < n; ++i) {
      std::string text = std::to_string(i);
      text.resize(size - 1, '.');
      text += '\n';
      const LineClass cls = stream == OutputStream::out ? LineClass::statistics : LineClass::diagnostic;
      ASSERT_TRUE(writer.write(stream, cls, text));
      expected.push_back({stream, text});
    }
  };
  queue(OutputStream::out, 50, 20);
  queue(OutputStream::err, 1, 20);
  queue(OutputStream::out, 2000, 100);  // 200,000 bytes: four writes of at most 65,536
  gate.open();
  ASSERT_TRUE(writer.flush(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(gate.written(), expected);
  EXPECT_EQ(gate.writes(), 1 + 1 + 1 + 4);
}

// A joined write that the stream refuses whole (a file that may grow by only so much) is tried again
// line by line: the lines that still fit go in, and only the others are lost.
TEST(OutputWriter, ARefusedJoinedWriteIsTriedLineByLine) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, release = false;
  std::size_t room = 55;  // the first line's 5 bytes, then five lines of ten
  std::vector<std::string> written;
  OutputWriter writer(
      [&](OutputStream, std::string_view text) -> Status {
        std::unique_lock lock(mutex);
        if (!held) {
          held = true;
          changed.notify_all();
          changed.wait(lock, [&] { return release; });
        }
        if (text.size() > room) return Error{"File too large (os error 27)"};
        room -= text.size();
        for (auto& l : lines_of(text)) written.push_back(std::move(l));
        return ok_status();
      },
      kOutputLimits);
  writer.start();
  ASSERT_TRUE(writer.write(OutputStream::err, LineClass::diagnostic, "held\n"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held; }));
  }
  std::vector<std::string> expected{"held\n"};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(writer.write(OutputStream::err, LineClass::diagnostic, line('d', i)));
    if (i < 5) expected.push_back(line('d', i));
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(writer.flush(std::chrono::steady_clock::now() + 10s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(written, expected);
  EXPECT_EQ(writer.lost().diagnostic, 15u);
}

// A text of several lines (a many-targets tick) is kept or dropped whole, and counted as its lines.
TEST(OutputWriter, ATextOfSeveralLinesCountsAsItsLines) {
  GateSink gate;
  OutputWriter writer(gate.sink(), OutputLimits{30, 100});
  writer.start();
  gate.shut();
  ASSERT_TRUE(writer.write(OutputStream::err, LineClass::diagnostic, "held\n"));
  ASSERT_TRUE(gate.wait_entered(1));
  const std::string three = "s1000....\ns1001....\ns1002....\n";
  ASSERT_TRUE(writer.write(OutputStream::out, LineClass::statistics, three, 3));
  ASSERT_FALSE(writer.write(OutputStream::out, LineClass::statistics, three, 3));
  EXPECT_EQ(writer.lost().statistics, 3u);
  gate.open();
  ASSERT_TRUE(writer.flush(std::chrono::steady_clock::now() + 10s));
  const std::vector<Written> expected{{OutputStream::err, "held\n"},
                                      {OutputStream::out, "s1000....\n"},
                                      {OutputStream::out, "s1001....\n"},
                                      {OutputStream::out, "s1002....\n"},
                                      {OutputStream::err, dropped_lines_text(0, 3)}};
  EXPECT_EQ(gate.written(), expected);
}

// flush is done only once the dropped-lines line itself is written, not when its counts are taken:
// a sink that holds exactly that line keeps flush waiting.
TEST(OutputWriter, FlushWaitsForTheDroppedLinesLineItself) {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = true;       // the first line, then the dropped-lines line, wait while set
  int held = 0;           // how many writes have waited so far
  std::vector<std::string> written;
  OutputWriter writer(
      [&](OutputStream, std::string_view text) {
        std::unique_lock lock(mutex);
        if (written.empty() || text.starts_with("Warning: output blocked")) {
          ++held;
          changed.notify_all();
          changed.wait(lock, [&] { return !hold; });
          hold = true;  // the next held write waits again
        }
        written.emplace_back(text);
        return ok_status();
      },
      OutputLimits{10, 10});
  writer.start();
  auto release = [&] {
    std::lock_guard guard(mutex);
    hold = false;
    changed.notify_all();
  };
  auto wait_held = [&](int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return held >= n; });
  };

  ASSERT_TRUE(writer.write(OutputStream::err, LineClass::diagnostic, line('a', 0)));
  ASSERT_TRUE(wait_held(1));  // in the sink: the queue is empty again
  ASSERT_TRUE(writer.write(OutputStream::err, LineClass::diagnostic, line('b', 0)));
  ASSERT_FALSE(writer.write(OutputStream::err, LineClass::diagnostic, line('c', 0)));
  release();
  ASSERT_TRUE(wait_held(2));  // the writer is inside the sink with the dropped-lines line
  EXPECT_FALSE(writer.flush(std::chrono::steady_clock::now() + 50ms));
  release();
  ASSERT_TRUE(writer.flush(std::chrono::steady_clock::now() + 10s));
  std::lock_guard guard(mutex);
  EXPECT_EQ(written, (std::vector<std::string>{line('a', 0), line('b', 0),
                                               "Warning: output blocked: 1 log lines dropped\n"}));
}

TEST(OutputWriter, EverySecondRunsOnTheWriterThread) {
  GateSink gate;
  const auto test_thread = std::this_thread::get_id();
  std::atomic<int> ticks{0};
  std::atomic<bool> on_test_thread{false};
  OutputWriter writer(gate.sink(), kOutputLimits, [&] {
    if (std::this_thread::get_id() == test_thread) on_test_thread = true;
    ++ticks;
  });
  writer.start();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (ticks.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_GT(ticks.load(), 0);
  EXPECT_FALSE(on_test_thread.load());
}

// A sink whose streams can fail, as a full disk or a reader that went away fails a write: a text
// written to a failing stream is refused whole.
class FailingSink {
 public:
  OutputWriter::Sink sink() {
    return [this](OutputStream stream, std::string_view text) -> Status {
      std::lock_guard guard(mutex_);
      if ((stream == OutputStream::out ? out_fails_ : err_fails_)) return Error{"No space left on device (os error 28)"};
      for (auto& l : lines_of(text)) written_.push_back({stream, std::move(l)});
      return ok_status();
    };
  }
  void fail(bool out, bool err) {
    std::lock_guard guard(mutex_);
    out_fails_ = out;
    err_fails_ = err;
  }
  std::vector<Written> written() {
    std::lock_guard guard(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  bool out_fails_ = false;
  bool err_fails_ = false;
  std::vector<Written> written_;
};

// Lines whose write failed are counted and reported once a write to the stream that failed works
// again (or, for standard error, on the writer's next tick), never while it still fails.
TEST(OutputWriter, FailedWritesAreCountedAndReportedOnceTheStreamWorks) {
  struct Case {
    const char* name;
    bool out_fails, err_fails;
    const char* during;  // lines while failing: "s" statistics (out), "d" diagnostic (err)
    bool recovers;
    const char* after;   // lines after the failure ends (or not)
    std::vector<std::string> expected;  // everything written, in order
  };
  const std::string report_both =
      "Warning: output failed: 2 log lines and 1 statistics lines could not be written: No space left on device (os error 28)\n";
  const Case cases[] = {
      {"both streams in one file on a full disk: reported after the first line that works", true, true, "dsd", true,
       "sd", {"s3\n", report_both, "d4\n"}},
      {"a reader gone from standard output is never reported while it stays gone", true, false, "sdsd", false, "d",
       {"d1\n", "d3\n", "d4\n"}},
      {"standard error works again with nothing left to write: the tick reports it", false, true, "dsd", true, "",
       {"s1\n", "Warning: output failed: 2 log lines could not be written: No space left on device (os error 28)\n"}},
      {"statistics that failed alone are reported on standard error once standard output works", true, false, "ss",
       true, "s", {"s2\n", "Warning: output failed: 2 statistics lines could not be written: No space left on device (os error 28)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingSink sink;
    OutputWriter writer(sink.sink(), kOutputLimits, [] {});
    writer.start();
    int n = 0;
    auto queue = [&](const char* lines) {
      for (const char* l = lines; *l; ++l) {
        const bool stats = *l == 's';
        writer.write(stats ? OutputStream::out : OutputStream::err, stats ? LineClass::statistics : LineClass::diagnostic,
                     std::string(1, *l) + std::to_string(n++) + "\n");
      }
      ASSERT_TRUE(writer.flush(std::chrono::steady_clock::now() + 10s));
    };
    sink.fail(c.out_fails, c.err_fails);
    queue(c.during);
    if (c.recovers) sink.fail(false, false);
    queue(c.after);
    auto texts = [&] {
      std::vector<std::string> got;
      for (const Written& w : sink.written()) got.push_back(w.text);
      return got;
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (texts().size() < c.expected.size() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    // A report that must not come has had more than a tick to come.
    if (!c.recovers) std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(texts(), c.expected);
    for (const Written& w : sink.written()) {
      EXPECT_EQ(w.stream, w.text.starts_with("s") ? OutputStream::out : OutputStream::err) << w.text;
    }
  }
}

// Producers on several threads hand lines to a writer whose sink is slow and stalls now and then:
// each producer's accepted lines come out whole, once each and in its order, and what was written
// plus what the dropped-lines lines count is exactly what was offered.
TEST(OutputWriterStress, ManyProducersSlowSink) {
  constexpr int kProducers = 4;
  constexpr int kLines = 3000;
  std::mutex mutex;
  std::vector<std::string> written;
  std::uint64_t reported_drops = 0;
  std::atomic<int> calls{0};
  OutputWriter writer(
      [&](OutputStream, std::string_view text) {
        if (++calls % 200 == 0) std::this_thread::sleep_for(2ms);
        std::lock_guard guard(mutex);
        if (text.starts_with("Warning: output blocked: ")) {
          std::uint64_t diag = 0, stats = 0;
          const std::string t(text);
          if (std::sscanf(t.c_str(), "Warning: output blocked: %" SCNu64 " log lines and %" SCNu64 " statistics", &diag, &stats) < 1) {
            ADD_FAILURE() << t;
          }
          reported_drops += diag + stats;
        } else {
          for (auto& l : lines_of(text)) written.push_back(std::move(l));
        }
        return ok_status();
      },
      OutputLimits{2000, 1000}, [] {});
  writer.start();

  std::vector<std::vector<int>> accepted(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kLines; ++i) {
        const LineClass cls = i % 3 == 0 ? LineClass::statistics : LineClass::diagnostic;
        std::string text = "p" + std::to_string(p) + " " + std::to_string(i) + " " + std::string(i % 50, '.') + "\n";
        if (writer.write(cls == LineClass::statistics ? OutputStream::out : OutputStream::err, cls, std::move(text))) {
          accepted[p].push_back(i);
        }
        if (i % 500 == 0) writer.flush(std::chrono::steady_clock::now() + 1ms);
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(writer.flush(std::chrono::steady_clock::now() + 30s));

  std::lock_guard guard(mutex);
  std::vector<std::vector<int>> seen(kProducers);
  for (const std::string& text : written) {
    int p = -1, i = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "p%d %d ", &p, &i), 2) << text;
    ASSERT_TRUE(p >= 0 && p < kProducers) << text;
    EXPECT_EQ(text, "p" + std::to_string(p) + " " + std::to_string(i) + " " + std::string(i % 50, '.') + "\n");
    seen[p].push_back(i);
  }
  std::uint64_t total_accepted = 0;
  for (int p = 0; p < kProducers; ++p) {
    EXPECT_EQ(seen[p], accepted[p]) << "producer " << p;
    total_accepted += accepted[p].size();
  }
  EXPECT_EQ(total_accepted + reported_drops, std::uint64_t{kProducers} * kLines);
}

}  // namespace
}  // namespace skerrow::output_writer_test
