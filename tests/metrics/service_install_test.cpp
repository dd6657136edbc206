// --metrics-listen survives a service install: the stored command line starts the service with it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/service_args.hpp"

namespace skerrow {
namespace {

TEST(MetricsServiceInstall, TheOptionIsKeptInTheStoredCommandLine) {
  // Hands every path back unchanged, so the expected lists hold on any machine.
  const auto as_is = [](const std::string& path) -> Result<std::string> { return path; };
  const struct {
    std::vector<std::string> install;
    std::vector<std::string> stored;
  } cases[] = {
      {{"--server", "--key", "1", "--metrics-listen", "0.0.0.0:9464", "--install-service", "probe"},
       {"--server", "--key", "1", "--metrics-listen", "0.0.0.0:9464", "--service", "probe"}},
      {{"--key", "1", "--install-service", "probe", "--metrics-listen=[::1]:9465", "10.0.0.5"},
       {"--key", "1", "--metrics-listen=[::1]:9465", "10.0.0.5", "--service", "probe"}},
  };
  for (const auto& c : cases) {
    const Result<ServiceArguments> built = build_service_arguments(c.install, "probe", as_is);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built.value().args, c.stored);
    // The space in Program Files makes the line depend on quoting: split wrongly, the path would
    // leave extra arguments behind the one skipped below.
    const auto line = windows_command_line("C:\\Program Files\\skerrow\\skerrow.exe", built.value().args);
    const auto split = split_windows_command_line(line);
    EXPECT_EQ(std::vector<std::string>(split.begin() + 1, split.end()), c.stored) << line;
  }
}

}  // namespace
}  // namespace skerrow
