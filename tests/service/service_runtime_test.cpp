// The service runtime against the scripted fake: the states the manager sees, the control table,
// the watchdogs on a clock that moves only when slept on, and the state lock under contention.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "service/service_runtime.hpp"
#include "service/fake_system.hpp"

namespace skerrow {
namespace {

using testing::FakeExit;
using testing::FakeServiceSystem;
using Records = std::vector<ServiceStatusRecord>;

// These numbers are not in life-cycle order: Running is 4 but StopPending is 3. Code that checks
// the order of states must therefore map them first, as the rank function in the last test does.
constexpr std::uint32_t kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4;

// The two defaults describe a state without an error, so a record that names neither also asserts
// that both exit fields are 0. The failure records below pass 1066 as win32 and put the real code
// in specific.
ServiceStatusRecord rec(std::uint32_t state, std::uint32_t checkpoint, std::uint32_t wait_ms, std::uint32_t win32 = 0,
                        std::uint32_t specific = 0) {
  return {state, checkpoint, wait_ms, win32, specific};
}

// The runtime is built from sys and state, so both must stay declared above it. Its callback
// captures this, so a Harness has to be used where it was built: in a copy the callback would
// still point at the first object.
struct Harness {
  FakeServiceSystem sys;
  ServiceState state;
  // Looked up when the body runs, not when the runtime is built, so a test can assign its script
  // after creating the Harness. The default returns at once.
  std::function<void(Harness&)> body_script = [](Harness&) {};
  int body_runs = 0;
  ServiceRuntime runtime{sys, state, "svc1", "C:\\ProgramData\\brannick\\logs\\svc1.log", [this] {
                           ++body_runs;
                           body_script(*this);
                         }};
  // Runs the recorded thread of that name (the fake never starts threads by itself).
  void run_thread(const std::string& name) {
    for (auto& [n, body] : sys.threads) {
      if (n == name) {
        // The body is taken out before it runs, so a thread runs at most once. A later call with
        // the same name finds an empty function and returns quietly; only a name that was never
        // recorded reaches the failure below.
        auto b = std::exchange(body, nullptr);
        if (b) b();
        return;
      }
    }
    FAIL() << "no thread " << name;
  }
};

TEST(ServiceRuntime, NormalRunFromStartToStop) {
  Harness h;
  // The script runs inside run_dispatcher, on the test's own thread. Calls to the control handler
  // therefore arrive while the service is still alive, in a fixed order.
  h.body_script = [](Harness& h) {
    h.state.mark_running();
    h.state.mark_running();  // a second call changes nothing
    EXPECT_EQ(h.sys.control_handler(kControlStop), kNoError);
    EXPECT_EQ(h.sys.notified, 1);
    h.run_thread("svc-start");  // sees Running at once after its first step and ends
    EXPECT_EQ(h.sys.control_handler(kControlShutdown), kNoError);  // notifies again, e.g. to cut a drain short
    EXPECT_EQ(h.sys.notified, 2);
  };
  EXPECT_EQ(h.runtime.run_dispatcher(), 0);
  EXPECT_EQ(h.body_runs, 1);
  // Four records are enough: the repeated mark_running, the late start watchdog and the Shutdown
  // after Stop add none. svc-stop is recorded but not run here, so StopPending stays at checkpoint
  // 1.
  EXPECT_EQ(h.sys.statuses, (Records{rec(kStartPending, 1, 30000), rec(kRunning, 0, 0), rec(kStopPending, 1, 20000),
                                     rec(kStopped, 0, 0)}));
  EXPECT_EQ(h.sys.calls_of("open_log_file"), std::vector<std::string>{"open_log_file C:\\ProgramData\\brannick\\logs\\svc1.log"});
  EXPECT_EQ(h.sys.calls_of("start_thread"),
            (std::vector<std::string>{"start_thread svc-start", "start_thread svc-stop"}));
  // The service main ran once; a second call would find no body.
  h.runtime.service_main();
  EXPECT_EQ(h.body_runs, 1);
}

TEST(ServiceRuntime, EndStates) {
  struct Case {
    const char* what;
    std::function<void(Harness&)> body;
    Records tail;  // after StartPending
    // Empty means run_dispatcher returned normally, which differs from 0, where the process exit
    // was called with code 0.
    std::optional<int> exit;
    std::string err;
  } cases[] = {
      {"body returns while starting", [](Harness&) {}, {rec(kStopped, 0, 0, 1066, 1)}, {}, ""},
      {"stop during start-up", [](Harness& h) { h.sys.control_handler(kControlStop); }, {rec(kStopped, 0, 0)}, 0,
       "Service stop requested during start-up; exiting\n"},
      {"pre-shutdown during start-up", [](Harness& h) { h.sys.control_handler(kControlPreshutdown); },
       {rec(kStopped, 0, 0)}, 0, "Service stop requested during start-up; exiting\n"},
      {"a set-up error of the run",
       [](Harness& h) {
         h.state.mark_running();
         // Code 1 becomes the pair 1066 and 1 in the Stopped record, while code 0 in the next case
         // leaves both fields 0. The body returns right after this call, and that return must not
         // add a second Stopped.
         h.state.report_exit(1);
       },
       {rec(kRunning, 0, 0), rec(kStopped, 0, 0, 1066, 1)}, {}, ""},
      {"exit 0 while running",
       [](Harness& h) {
         h.state.mark_running();
         h.state.report_exit(0);
       },
       {rec(kRunning, 0, 0), rec(kStopped, 0, 0)}, {}, ""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.body_script = c.body;
    std::optional<int> exited;
    try {
      // The fake turns a process exit into a thrown FakeExit, which unwinds out of this call. The
      // records made before the exit stay in sys and can still be compared.
      h.runtime.run_dispatcher();
    } catch (const FakeExit& e) {
      exited = e.code;
    }
    Records expected{rec(kStartPending, 1, 30000)};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(h.sys.statuses, expected) << c.what;
    EXPECT_EQ(exited, c.exit) << c.what;
    EXPECT_EQ(h.sys.err, c.err) << c.what;
    // A stop during start-up ends the process directly, so there is no running body to notify.
    EXPECT_EQ(h.sys.notified, 0) << c.what;
  }
}

TEST(ServiceRuntime, FailuresBeforeTheBody) {
  // Started from a console: the dispatcher refuses.
  Harness console;
  console.sys.fail("run_dispatcher", "The service process could not connect to the service controller. (os error 1063)");
  EXPECT_EQ(console.runtime.run_dispatcher(), 1);
  EXPECT_EQ(console.sys.err,
            "Error: --service only works when started by the Windows Service Control Manager (use --install-service, "
            "then `sc.exe start svc1`): The service process could not connect to the service controller. (os error "
            "1063)\n");

  Harness unregistered;
  unregistered.sys.fail("register_control_handler", "The service does not exist. (os error 1060)");
  // The dispatcher itself worked, so the result is 0 although the service failed. Only the refused
  // connection above gives 1.
  EXPECT_EQ(unregistered.runtime.run_dispatcher(), 0);
  EXPECT_EQ(unregistered.sys.err, "Error: cannot register service control handler: The service does not exist. (os error 1060)\n");
  // Without a registered handler no state is reported, not even StartPending, so stderr is where
  // this failure shows.
  EXPECT_TRUE(unregistered.sys.statuses.empty());
  EXPECT_EQ(unregistered.body_runs, 0);

  Harness no_log;
  no_log.sys.fail("open_log_file", "Access is denied. (os error 5)");
  EXPECT_EQ(no_log.runtime.run_dispatcher(), 0);
  // StartPending goes out before the log is opened, so a failed open must still finish with
  // Stopped, here with specific code 2.
  EXPECT_EQ(no_log.sys.statuses, (Records{rec(kStartPending, 1, 30000), rec(kStopped, 0, 0, 1066, 2)}));
  EXPECT_EQ(no_log.sys.events,
            std::vector<std::string>{"svc1: svc1: cannot open log file C:\\ProgramData\\brannick\\logs\\svc1.log: Access "
                                     "is denied. (os error 5). The service stops with service-specific exit code 2."});
  EXPECT_EQ(no_log.body_runs, 0);
}

TEST(ServiceRuntime, ControlTable) {
  Harness h;
  h.body_script = [](Harness& h) {
    EXPECT_EQ(h.sys.control_handler(kControlInterrogate), kNoError);
    // Sent while the service is still starting, where a code mistaken for a stop would end the
    // process, as EndStates shows. The refused codes must also leave the record list unchanged.
    for (std::uint32_t other : {2u, 3u, 6u, 7u, 11u, 16u, 0x20u, 128u}) {
      EXPECT_EQ(h.sys.control_handler(other), kErrorCallNotImplemented) << other;
    }
    h.state.mark_running();
    h.sys.control_handler(kControlStop);
    h.sys.control_handler(kControlStop);  // already StopPending: no second report, one more notification
  };
  h.runtime.run_dispatcher();
  EXPECT_EQ(h.sys.statuses, (Records{rec(kStartPending, 1, 30000), rec(kRunning, 0, 0), rec(kStopPending, 1, 20000),
                                     rec(kStopped, 0, 0)}));
  EXPECT_EQ(h.sys.notified, 2);
  EXPECT_EQ(h.sys.calls_of("start_thread svc-stop").size(), 1u);
}

TEST(ServiceRuntime, StartWatchdogReportsEveryFiveSecondsAndGivesUpAfter180) {
  Harness h;
  h.body_script = [](Harness& h) {
    // The exit is caught inside the script, so the body then returns normally. The final size
    // check thus also proves that this return adds nothing after the watchdog's Stopped.
    try {
      h.run_thread("svc-start");
      FAIL() << "the watchdog should have ended the process";
    } catch (const FakeExit& e) {
      EXPECT_EQ(e.code, 3);
    }
  };
  h.runtime.run_dispatcher();
  // One initial report, 180 / 5 = 36 watchdog reports and one Stopped make 38. The assertion stops
  // the test on a shorter list, before the loop indexes it.
  ASSERT_EQ(h.sys.statuses.size(), 1u + 36u + 1u);
  for (std::uint32_t i = 1; i <= 36; ++i) EXPECT_EQ(h.sys.statuses[i], rec(kStartPending, i + 1, 30000)) << i;
  EXPECT_EQ(h.sys.statuses.back(), rec(kStopped, 0, 0, 1066, 3));
  EXPECT_EQ(h.sys.clock.time_since_epoch(), std::chrono::seconds(180));
  EXPECT_EQ(h.sys.err, "Error: start-up did not finish within 180 s; stopping (exit code 3)\n");
}

TEST(ServiceRuntime, StartWatchdogStopsOnceStarted) {
  Harness h;
  int sleeps = 0;
  h.sys.on_sleep = [&] {
    // The watchdog sleeps first and then reports. Sleeps 1 and 2 are followed by checkpoints 2 and
    // 3; after the third it finds the start finished and ends without a report.
    if (++sleeps == 3) h.state.mark_running();
  };
  h.body_script = [](Harness& h) {
    h.run_thread("svc-start");
    h.sys.control_handler(kControlStop);
  };
  h.runtime.run_dispatcher();
  EXPECT_EQ(h.sys.statuses, (Records{rec(kStartPending, 1, 30000), rec(kStartPending, 2, 30000),
                                     rec(kStartPending, 3, 30000), rec(kRunning, 0, 0), rec(kStopPending, 1, 20000),
                                     rec(kStopped, 0, 0)}));
}

TEST(ServiceRuntime, StopWatchdogBeatsOncePerSecondUntilStopped) {
  Harness h;
  int beats = 0;
  h.body_script = [&beats](Harness& h) {
    h.state.mark_running();
    h.sys.control_handler(kControlStop);
    // Installed only now, so the count covers the sleeps of svc-stop alone. Sleeps 1 to 5 lead to
    // checkpoints 2 to 6, and the sixth sets Stopped, which ends the beat.
    h.sys.on_sleep = [&] {
      if (++beats == 6) {
        auto lock = h.state.lock();
        h.state.set(ServiceStateCode::stopped);
        h.state.report(ServiceStateCode::stopped, 0, 0, false, 0);
      }
    };
    h.run_thread("svc-stop");
  };
  h.runtime.run_dispatcher();
  Records expected{rec(kStartPending, 1, 30000), rec(kRunning, 0, 0), rec(kStopPending, 1, 20000)};
  for (std::uint32_t cp = 2; cp <= 6; ++cp) expected.push_back(rec(kStopPending, cp, 20000));
  expected.push_back(rec(kStopped, 0, 0));
  EXPECT_EQ(h.sys.statuses, expected);
}

// The lock keeps every change and its report together: under contention from the handler, the
// watchdogs and the run, the manager never sees a state go back or anything after Stopped.
TEST(ServiceRuntime, ConcurrentReportsNeverConflict) {
  // Thread timing differs from run to run, so the race is repeated. The parity of the round
  // alternates the exit code between 0 and 1.
  for (int round = 0; round < 200; ++round) {
    ServiceState state;
    // Guards the vector separately from the state lock, so a fault in the state locking would show
    // as a wrong order and not as a damaged list.
    std::mutex seen_mutex;
    std::vector<std::uint32_t> seen;
    state.set_reporter([&](const ServiceStatusRecord& r) {
      std::lock_guard g(seen_mutex);
      seen.push_back(r.state);
    });
    {
      // The inner scope releases the lock before the threads start; held until the joins, it would
      // block them for good.
      auto lock = state.lock();
      state.set(ServiceStateCode::start_pending);
      state.report(ServiceStateCode::start_pending, 1, 30, false, 0);
    }
    std::atomic<bool> go{false};
    auto beat = [&](ServiceStateCode while_in) {
      while (!go.load()) {
      }
      for (int i = 0; i < 200; ++i) {
        auto lock = state.lock();
        // The check and the report share one lock. Checked outside it, the state could move to
        // Running in between, and a StartPending would follow it.
        if (state.code() == while_in) state.report(while_in, static_cast<std::uint32_t>(i), 30, false, 0);
      }
    };
    std::thread start_dog(beat, ServiceStateCode::start_pending);
    std::thread stop_dog(beat, ServiceStateCode::stop_pending);
    std::thread handler([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < 50; ++i) {
        auto lock = state.lock();
        // May never be true, since the run can pass from Running to Stopped between two tries.
        // StopPending is therefore optional in the sequence checked below.
        if (state.code() == ServiceStateCode::running) {
          state.set(ServiceStateCode::stop_pending);
          state.report(ServiceStateCode::stop_pending, 1, 20, false, 0);
        }
      }
    });
    std::thread run([&] {
      while (!go.load()) {
      }
      state.mark_running();
      state.report_exit(round % 2);
    });
    go = true;
    for (std::thread* t : {&start_dog, &stop_dog, &handler, &run}) t->join();

    // The order the manager may see: StartPending* Running* StopPending* Stopped, then nothing.
    auto rank = [](std::uint32_t s) { return s == kStartPending ? 0 : s == kRunning ? 1 : s == kStopPending ? 2 : 3; };
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), kStopped) << "round " << round;
    for (std::size_t i = 1; i < seen.size(); ++i) {
      // Equal ranks are allowed because the watchdogs repeat their state; only a step back fails.
      ASSERT_LE(rank(seen[i - 1]), rank(seen[i])) << "round " << round << " at " << i;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), kStopped), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace skerrow
