// A child process for integration tests: started from an argument vector (never a shell string),
// its standard output and error captured in files, ended only by its own PID.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace skerrow::testing {

// Where the child's standard output goes: a capture file, a pipe whose reader has already gone
// (as `| head -c 10` after its ten bytes), or a pipe of 4 KiB that is full before the child starts
// and that nobody reads until read_stalled_stdout (a paused terminal, a stalled pager). It is full
// of kStalledFiller lines.
enum class ChildStdout { captured, broken_pipe, stalled_pipe };
inline constexpr const char* kStalledFiller = "filler written before the child started..............\n";

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
                        ChildStdout stdout_to = ChildStdout::captured);
  ~ChildProcess();  // kills the child if it is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int sig) const;
  // The exit code, or -signal when killed by a signal; nothing when the bound passes.
  std::optional<int> wait_for_exit(std::chrono::milliseconds bound);
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits until standard error contains the text.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds bound) const;
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds bound) const;
  // With a stalled pipe: starts reading it, and reads until the child has closed it or the bound
  // passes; everything read so far, filler included.
  std::string read_stalled_stdout(std::chrono::milliseconds bound);

 private:
  pid_t pid_ = -1;
  int stalled_reader_ = -1;
  std::optional<int> exit_code_;
  std::string out_path_;
  std::string err_path_;
};

// Runs the child to completion (bounded); gives the exit code, stdout and stderr.
struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};
RunResult run_to_end(std::vector<std::string> argv, std::chrono::milliseconds bound = std::chrono::seconds(30),
                     std::vector<std::string> extra_env = {});

// A free UDP port on loopback (bound and released; good enough for tests that start at once).
unsigned short free_udp_port_range(int count);

}  // namespace skerrow::testing
