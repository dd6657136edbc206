// How late this machine wakes a sleeping thread: the noise under every round-trip figure.
//
// One thread per processor, pinned to it, sleeps on an absolute 1 ms grid (CLOCK_MONOTONIC, timer
// slack 1 µs) for --seconds S (default 10) and records how late each wake-up came. Prints the
// lateness p50, p99, p99.9 and max per processor, and how many wake-ups came more than 1 ms and
// more than 5 ms late. A thread that wakes 1 ms late here is a round trip that a client, a floor or
// a server would have seen 1 ms longer had it been in flight: on a quiet dedicated machine the p99
// is a few tens of microseconds; in a virtual machine whose processors the host takes away it is not.
// Starts no process and opens no socket.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::uint64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::vector<std::uint64_t> sleep_on_grid(int cpu, int seconds) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
  ::prctl(PR_SET_TIMERSLACK, 1000UL);
  constexpr std::uint64_t kPeriod = 1'000'000;
  std::vector<std::uint64_t> late;
  late.reserve(static_cast<std::size_t>(seconds) * 1000);
  std::uint64_t due = now_ns() + kPeriod;
  for (int i = 0; i < seconds * 1000; ++i, due += kPeriod) {
    const timespec at{static_cast<time_t>(due / 1'000'000'000u), static_cast<long>(due % 1'000'000'000u)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
    const std::uint64_t woke = now_ns();
    late.push_back(woke - due);
    // After a stall the grid goes on from now: one long stall is one late wake-up, not a burst.
    if (woke > due + kPeriod) due = woke - (woke - due) % kPeriod;
  }
  return late;
}

double at(std::vector<std::uint64_t> v, double q) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--seconds" && i + 1 < argc) {
      seconds = std::clamp(std::atoi(argv[++i]), 1, 600);
    } else {
      std::fprintf(stderr, "usage: wake_lateness [--seconds S (10)]\n");
      return std::string_view(argv[i]) == "--help" ? 0 : 2;
    }
  }
  const int cpus = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  std::vector<std::vector<std::uint64_t>> results(static_cast<std::size_t>(cpus));
  std::vector<std::thread> threads;
  for (int c = 0; c < cpus; ++c) {
    threads.emplace_back([&results, c, seconds] { results[static_cast<std::size_t>(c)] = sleep_on_grid(c, seconds); });
  }
  for (auto& t : threads) t.join();
  std::printf("wake-up lateness, 1 ms grid for %d s per processor, µs\n", seconds);
  std::printf("%-4s %8s %8s %8s %8s %10s %8s %8s\n", "cpu", "wakes", "p50", "p99", "p99.9", "max", ">1ms", ">5ms");
  for (int c = 0; c < cpus; ++c) {
    const auto& v = results[static_cast<std::size_t>(c)];
    const auto over = [&v](std::uint64_t ns) { return std::count_if(v.begin(), v.end(), [ns](std::uint64_t x) { return x > ns; }); };
    std::printf("%-4d %8zu %8.1f %8.1f %8.1f %10.1f %8ld %8ld\n", c, v.size(), at(v, 0.5), at(v, 0.99), at(v, 0.999),
                at(v, 1.0), static_cast<long>(over(1'000'000)), static_cast<long>(over(5'000'000)));
  }
  return 0;
}
