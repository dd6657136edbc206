#include "run/fleet_run.hpp"

#include "logging/console.hpp"
#include "service/service_state.hpp"

namespace skerrow {

asio::awaitable<void> run_fleet(ClientRunConfig config, std::string targets_path,
                                std::chrono::steady_clock::time_point start) {
  (void)config;
  (void)targets_path;
  (void)start;
  write_stderr("Error: many targets are not built yet\n");
  exit_process(1);
  co_return;
}

}  // namespace skerrow
