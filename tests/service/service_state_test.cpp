// The service status in a console run, the process exit path and the worker count.
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "logging/console.hpp"
#include "runtime/runtime.hpp"
#include "service/service_state.hpp"

namespace skerrow {
namespace {

TEST(ServiceState, ConsoleRunNeverChangesState) {
  report_service_status(ServiceStateCode::running, 0, 0, false, 0);  // no handle: nothing is sent
  mark_service_running();
  mark_service_running();
  EXPECT_EQ(current_service_state(), ServiceStateCode::stopped);
}

TEST(ServiceState, ExitProcessEndsWithTheCodeAndKeepsWhatWasWritten) {
  EXPECT_EXIT(
      {
        write_stderr("last words\n");
        exit_process(3);
      },
      ::testing::ExitedWithCode(3), "last words");
}

TEST(Runtime, WorkerThreadCount) {
  struct Case {
    std::optional<std::string_view> env;
    std::size_t processors;
    std::size_t expected;
  } cases[] = {
      {std::nullopt, 8, 8}, {std::nullopt, 0, 1}, {"3", 8, 3},  {"0", 8, 8},
      {"-2", 8, 8},         {"abc", 8, 8},        {"4x", 8, 8}, {"", 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worker_thread_count(c.env, c.processors), c.expected) << (c.env ? *c.env : "unset");
  }
}

}  // namespace
}  // namespace skerrow
