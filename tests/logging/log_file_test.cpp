#include "logging/log_file.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/console.hpp"
#include "logging/logging.hpp"
#include "logging/output_writer.hpp"

namespace skerrow {
namespace {

namespace fs = std::filesystem;

// A non-empty directory: nothing can be renamed onto it, and it cannot be deleted as a file.
constexpr const char* kBlockingDir = "<dir>";

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Everything that redirects the standard streams runs in a child process (fork), so the test
// runner's own output stays where it is; the parent inspects the files afterwards.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("skerrow-logfile-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path numbered(const fs::path& p, int n) { return fs::path(p.string() + "." + std::to_string(n)); }

  // The live file and the five rotated names: content, kBlockingDir, or absent.
  std::map<std::string, std::optional<std::string>> snapshot(const fs::path& p) {
    std::map<std::string, std::optional<std::string>> files;
    files["P"] = fs::is_directory(p) ? kBlockingDir : read_file(p);
    for (int n = 1; n <= kLogFilesKept; ++n) {
      fs::path q = numbered(p, n);
      files["P." + std::to_string(n)] = fs::is_directory(q) ? kBlockingDir : read_file(q);
    }
    return files;
  }

  fs::path dir_;
};

TEST_F(LogFileTest, OpenCreatesDirectoriesAndAppendsBothStreamsInOrder) {
  struct Case {
    std::string relative;
    std::optional<std::string> existing;
  };
  for (const Case& c : {Case{"a/b/c/skerrow.log", std::nullopt}, Case{"skerrow.log", "earlier run\n"}}) {
    fs::path p = dir_ / c.relative;
    if (c.existing) write_file(p, *c.existing);
    EXPECT_EXIT(
        {
          if (!open_log_file(p.string())) std::_Exit(2);
          write_stdout("stats 1\n");
          write_stderr("log 1\n");
          write_stdout("stats 2\n");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(p), c.existing.value_or("") + "stats 1\nlog 1\nstats 2\n") << c.relative;
  }
}

TEST_F(LogFileTest, OpenReportsTheSystemError) {
  write_file(dir_ / "plain", "x");
  fs::create_directories(dir_ / "folder");
  struct Case {
    fs::path path;
    std::string error;
  };
  for (const Case& c : {Case{dir_ / "plain" / "sub" / "skerrow.log", "Not a directory (os error 20)"},
                        Case{dir_ / "folder", "Is a directory (os error 21)"}}) {
    Status s = open_log_file(c.path.string());
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.error(), c.error);
  }
}

TEST_F(LogFileTest, RotationRound) {
  using Files = std::map<std::string, std::optional<std::string>>;
  const auto none = std::nullopt;
  struct Case {
    const char* name;
    Files before;
    std::uint64_t limit;
    Files after;  // "after\n" is written once the round is over
  };
  const Case cases[] = {
      {"below the limit nothing moves",
       {{"P", "live\n"}, {"P.1", "1"}},
       100,
       {{"P", "live\nafter\n"}, {"P.1", "1"}, {"P.2", none}, {"P.3", none}, {"P.4", none}, {"P.5", none}}},
      {"a full set shifts up and the oldest goes",
       {{"P", "live\n"}, {"P.1", "1"}, {"P.2", "2"}, {"P.3", "3"}, {"P.4", "4"}, {"P.5", "5"}},
       5,
       {{"P", "after\n"}, {"P.1", "live\n"}, {"P.2", "1"}, {"P.3", "2"}, {"P.4", "3"}, {"P.5", "4"}}},
      {"a gap is carried along",
       {{"P", "live\n"}, {"P.1", "1"}, {"P.2", "2"}, {"P.4", "4"}},
       5,
       {{"P", "after\n"}, {"P.1", "live\n"}, {"P.2", "1"}, {"P.3", "2"}, {"P.4", none}, {"P.5", "4"}}},
      {"a live file that cannot be moved keeps taking the writes",
       {{"P", "live\n"}, {"P.1", kBlockingDir}, {"P.2", kBlockingDir}, {"P.3", kBlockingDir},
        {"P.4", kBlockingDir}, {"P.5", kBlockingDir}},
       1,
       {{"P", "live\nafter\n"}, {"P.1", kBlockingDir}, {"P.2", kBlockingDir}, {"P.3", kBlockingDir},
        {"P.4", kBlockingDir}, {"P.5", kBlockingDir}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::path p = dir_ / "skerrow.log";
    for (const auto& [name, content] : c.before) {
      fs::path target = name == "P" ? p : numbered(p, name.back() - '0');
      if (content == kBlockingDir) {
        fs::create_directories(target);
        write_file(target / "keep", "k");
      } else {
        write_file(target, *content);
      }
    }
    EXPECT_EXIT(
        {
          auto file = LogFile::open(p.string());
          if (!file) std::_Exit(2);
          file->rotation_round(c.limit);
          write_stdout("after\n");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(snapshot(p), c.after);
  }
}

// The real threshold: a file reaching 10 MiB rotates, one byte less does not. Sparse files keep
// the test cheap.
TEST_F(LogFileTest, RotatesFromTenMebibytes) {
  for (std::uint64_t size : {kLogRotateBytes - 1, kLogRotateBytes}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::path p = dir_ / "skerrow.log";
    write_file(p, "");
    fs::resize_file(p, size);
    EXPECT_EXIT(
        {
          auto file = LogFile::open(p.string());
          if (!file) std::_Exit(2);
          file->rotation_round();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    bool rotated = size >= kLogRotateBytes;
    EXPECT_EQ(fs::exists(numbered(p, 1)), rotated) << size;
    EXPECT_EQ(fs::file_size(p), rotated ? 0 : size) << size;
  }
}

// The handle a rotation replaces stays open exactly one more round; a leak here would cost one
// descriptor per rotation for the life of a service.
TEST_F(LogFileTest, ReplacedHandleIsClosedOneRoundLater) {
  fs::path p = dir_ / "skerrow.log";
  EXPECT_EXIT(
      {
        auto open_descriptors = [] {
          return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
        };
        auto file = LogFile::open(p.string());
        if (!file) std::_Exit(2);
        write_stdout("x\n");
        auto base = open_descriptors();
        file->rotation_round(1);
        if (open_descriptors() != base + 1) std::_Exit(3);
        file->rotation_round(1000);  // nothing to rotate, but the old handle goes
        if (open_descriptors() != base) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(numbered(p, 1)), "x\n");
}

// The rotation thread itself, with a short period and a small threshold.
TEST_F(LogFileTest, RotationThreadRotatesOnItsOwn) {
  fs::path p = dir_ / "auto.log";
  EXPECT_EXIT(
      {
        if (!open_log_file(p.string(), std::chrono::milliseconds(20), 64)) std::_Exit(2);
        write_stdout(std::string(100, 'a') + "\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        write_stdout("after\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(numbered(p, 1)), std::string(100, 'a') + "\n");
  EXPECT_EQ(read_file(p), "after\n");
}

// A process started with standard output and error closed (`>&- 2>&-`, some supervisors): the log
// file must not take descriptor 1 or 2, or a rotation would remember it as the replaced handle and
// close the live stream a round later. Every line lands in the files across two rotations.
TEST_F(LogFileTest, ClosedStandardStreamsAtStartLoseNoLineAcrossRotations) {
  fs::path p = dir_ / "closed.log";
  EXPECT_EXIT(
      {
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        init_console();
        if (!open_log_file(p.string(), std::chrono::milliseconds(20), 64)) std::_Exit(2);
        for (int i = 1; i <= 3; ++i) {
          write_stdout(fmt::format("line {} {}\n", i, std::string(80, 'o')));
          write_stderr(fmt::format("err {}\n", i));
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string expected, found;
  int files = 0;
  for (int i = 1; i <= 3; ++i) expected += fmt::format("line {} {}\nerr {}\n", i, std::string(80, 'o'), i);
  for (int n = kLogFilesKept; n >= 0; --n) {  // oldest first
    const auto content = read_file(n == 0 ? p : numbered(p, n));
    if (content && !content->empty()) ++files;
    found += content.value_or("");
  }
  EXPECT_EQ(found, expected);
  EXPECT_GE(files, 3) << "fewer than two rotations happened";
}

// When the rotation thread cannot start, the error must reach the console, not the file.
TEST_F(LogFileTest, FailedThreadStartPutsTheStreamsBack) {
  fs::path p = dir_ / "nothread.log";
  EXPECT_EXIT(
      {
        const ThreadStarter refuse = [](std::function<void()>) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        };
        Status opened = open_log_file(p.string(), std::chrono::milliseconds(20), 64, refuse);
        if (opened) std::_Exit(2);
        write_stderr("Error: cannot open log file: " + opened.error() + "\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "Error: cannot open log file: .*os error");
  EXPECT_EQ(read_file(p).value_or(""), "");
}

// Writers on several threads keep going while rounds rotate the file under them: every line lands
// whole in exactly one file, none is lost, and each thread's lines keep their order across files.
TEST_F(LogFileTest, ConcurrentWritersAcrossRotations) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 4;  // fewer than kLogFilesKept: no file is deleted
  fs::path p = dir_ / "skerrow.log";
  fs::path counts = dir_ / "counts";
  EXPECT_EXIT(
      {
        auto file = LogFile::open(p.string());
        if (!file) std::_Exit(2);
        init_logging(OutputFormat::json);
        std::atomic<bool> stop{false};
        std::vector<int> written(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            for (int i = 0; i < 20000 && !stop.load(); ++i) {
              if (i % 2 == 0) {
                write_stdout(fmt::format("stats thread={} seq={} {}\n", t, i, std::string(60, 's')));
              } else {
                log_event(Level::info, kTargetMain, std::string(60, 'l'), {{"thread", t}, {"seq", i}});
              }
              written[t] = i + 1;
            }
          });
        }
        for (int r = 0; r < kRounds; ++r) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          file->rotation_round(4096);
        }
        stop = true;
        for (auto& th : threads) th.join();
        {
          std::ofstream out(counts);
          for (int w : written) out << w << "\n";
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  std::vector<int> expected_count;
  {
    std::ifstream in(counts);
    for (int w; in >> w;) expected_count.push_back(w);
  }
  ASSERT_EQ(expected_count.size(), static_cast<std::size_t>(kThreads));

  std::vector<int> next(kThreads, 0);
  int files_with_lines = 0;
  for (int n = kLogFilesKept; n >= 0; --n) {  // oldest first
    auto content = read_file(n == 0 ? p : numbered(p, n));
    if (!content || content->empty()) continue;
    ++files_with_lines;
    ASSERT_EQ(content->back(), '\n') << "file " << n << " ends inside a line";
    std::istringstream in(*content);
    for (std::string line; std::getline(in, line);) {
      int thread = -1;
      int seq = -1;
      if (line.starts_with("stats ")) {
        ASSERT_EQ(std::sscanf(line.c_str(), "stats thread=%d seq=%d", &thread, &seq), 2) << line;
        ASSERT_EQ(line, fmt::format("stats thread={} seq={} {}", thread, seq, std::string(60, 's')));
      } else {
        auto j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "torn line: " << line;
        ASSERT_EQ(j["fields"]["message"], std::string(60, 'l'));
        thread = j["fields"]["thread"];
        seq = j["fields"]["seq"];
      }
      ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
      ASSERT_EQ(seq, next[thread]) << "thread " << thread << " out of order or lost, file " << n;
      ++next[thread];
    }
  }
  EXPECT_EQ(next, expected_count);
  EXPECT_GE(files_with_lines, 2) << "no rotation happened while the writers ran";
}

// A disk that fills up under the log file, a rotation while it is full, and space that comes back:
// a real 64 KiB tmpfs, mounted in a mount namespace of the child's own (root only). Every line is
// either whole in a file or counted in the "output failed" line that follows once writing works;
// no file ends inside a line.
TEST_F(LogFileTest, FullDiskLosesWholeLinesAndSaysSoWhenSpaceComesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path disk = dir_ / "disk";
  const fs::path copies = dir_ / "copies";
  fs::create_directories(disk);
  // A container may refuse mount namespaces even to root: then there is no disk to fill here.
  const pid_t probe = ::fork();
  if (probe == 0) {
    const bool mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") == 0;
    std::_Exit(mounted ? 0 : 1);
  }
  int probe_status = 0;
  ::waitpid(probe, &probe_status, 0);
  if (!WIFEXITED(probe_status) || WEXITSTATUS(probe_status) != 0) {
    GTEST_SKIP() << "this system refuses a tmpfs in a mount namespace of the test's own";
  }
  fs::create_directories(copies);
  const fs::path p = disk / "skerrow.log";
  constexpr int kFilling = 300;  // about 30 KB, of which 16 KiB fit
  constexpr int kWhileFull = 40;
  constexpr int kAfter = 10;
  // Lines of 97 bytes: a page boundary falls inside a line, so the line that meets the full disk
  // is written in part first.
  auto line = [](int i) { return fmt::format("line {:04} {}\n", i, std::string(86, i % 2 ? 's' : 'd')); };
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0) std::_Exit(10);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) std::_Exit(11);
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) std::_Exit(12);
        // 48 KiB of the 64 taken: the log file has four pages.
        write_file(disk / "filler", std::string(48 * 1024, 'f'));
        auto file = LogFile::open(p.string());
        if (!file) std::_Exit(2);
        OutputWriter writer(write_console);
        writer.start();
        auto queue = [&](int from, int to) {
          for (int i = from; i < to; ++i) {
            const bool stats = i % 2 == 1;
            writer.write(stats ? OutputStream::out : OutputStream::err, stats ? LineClass::statistics : LineClass::diagnostic,
                         line(i));
          }
          if (!writer.flush(std::chrono::steady_clock::now() + std::chrono::seconds(10))) std::_Exit(3);
        };
        queue(0, kFilling);
        file->rotation_round(1);  // P moves to P.1; the new P is on a disk that is still full
        queue(kFilling, kFilling + kWhileFull);
        fs::remove(disk / "filler");  // space comes back
        queue(kFilling + kWhileFull, kFilling + kWhileFull + kAfter);
        for (const char* name : {"skerrow.log", "skerrow.log.1"}) fs::copy_file(disk / name, copies / name);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  const std::string old_file = read_file(copies / "skerrow.log.1").value_or("<missing>");
  const std::string live = read_file(copies / "skerrow.log").value_or("<missing>");
  // The rotated file: the lines that fitted, each whole, and nothing after them.
  int fitted = 0;
  while (old_file.size() > static_cast<std::size_t>(fitted) * 97 && old_file.compare(fitted * 97, 97, line(fitted)) == 0) ++fitted;
  EXPECT_GT(fitted, 100);
  EXPECT_EQ(old_file.size(), static_cast<std::size_t>(fitted) * 97) << "a torn line at the end: "
                                                                    << old_file.substr(static_cast<std::size_t>(fitted) * 97);
  // The live file: the first line that worked, what was lost (the rest of the filling and
  // everything while full), then the remaining lines.
  const int first = kFilling + kWhileFull;
  int lost_log = 0, lost_stats = 0;
  for (int i = fitted; i < first; ++i) ++(i % 2 ? lost_stats : lost_log);
  std::string expected = line(first) +
                         fmt::format("Warning: output failed: {} log lines and {} statistics lines could not be written: "
                                     "No space left on device (os error 28)\n",
                                     lost_log, lost_stats);
  for (int i = first + 1; i < first + kAfter; ++i) expected += line(i);
  EXPECT_EQ(live, expected);
}

}  // namespace
}  // namespace skerrow
