// The entry point: parse, leave early for the service commands, open the log file, build the
// runtime, and run the start-up sequence on it until the server or client run returns.
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <fmt/format.h>

#include "app/cli.hpp"
#include "app/process.hpp"
#include "app/startup.hpp"
#include "logging/console.hpp"
#include "logging/log_file.hpp"
#include "logging/output_writer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread_name.hpp"
#include "service/service_commands.hpp"
#include "service/service_state.hpp"

namespace {

// Steps that a console run and a service run share: build the runtime (one single-threaded event
// loop per worker), run the start-up sequence on it until the server or client run returns, and
// drop it. A failure that escapes the start-up task ends the process with code 1.
void run_program(const skerrow::Cli& cli) {
  using namespace skerrow;
  return_large_blocks_when_freed();
  // From here on no thread of the run writes to the output itself (the log file is in place).
  start_output_writer();
  const char* override_env = std::getenv("SKERROW_WORKER_THREADS");
  const std::size_t workers =
      worker_thread_count(override_env ? std::optional<std::string_view>(override_env) : std::nullopt,
                          std::thread::hardware_concurrency());
  // One single-threaded event loop per worker; each is kept alive until start-up ends.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_alive;
  std::vector<asio::any_io_executor> executors;
  for (std::size_t i = 0; i < workers; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    keep_alive.push_back(asio::make_work_guard(*loops.back()));
    executors.push_back(loops.back()->get_executor());
  }
  set_runtime_executors(executors);

  std::promise<std::exception_ptr> finished;
  asio::co_spawn(runtime_executor(), run_startup(cli), [&finished](std::exception_ptr e) { finished.set_value(e); });

  std::vector<std::thread> threads;
  try {
    for (std::size_t i = 0; i < loops.size(); ++i) {
      threads.emplace_back([&loop = loops[i], i] {
        name_current_thread(fmt::format("worker-{}", i).c_str());
        loop->run();
      });
    }
  } catch (const std::exception& e) {
    write_stderr(fmt::format("Error: cannot start the runtime: {}\n", e.what()));
    exit_process(1);
  }

  const std::exception_ptr failure = finished.get_future().get();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      write_stderr(fmt::format("Error: {}\n", e.what()));
    } catch (...) {
      write_stderr("Error: unknown failure\n");
    }
    exit_process(1);
  }
  // Dropping the runtime ends every task that is still running.
  for (auto& loop : loops) loop->stop();
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace skerrow;
  init_console();
  const Cli cli = parse_command_line(argc, argv);

  if (cli.uninstall_service) run_uninstall_service(*cli.uninstall_service);
  if (cli.install_service) {
    // The run's own start-up checks come first: a service that fails one could never start.
    run_install_service(*cli.install_service, command_line_arguments(argc, argv),
                        [&cli](ServiceSystem& sys) { return apply_service_start_checks(cli, sys); });
  }
  // Both a service and a log file write into a file: no colour codes.
  if (cli.service || cli.log_file) set_env_var("NO_COLOR", "1");
  if (cli.service) run_as_service(*cli.service, cli.log_file, [&cli] { run_program(cli); });

  if (cli.log_file) {
    if (auto opened = open_log_file(*cli.log_file); !opened) {
      write_stderr(fmt::format("Error: cannot open log file {}: {}\n", *cli.log_file, opened.error()));
      exit_process(1);
    }
  }
  run_program(cli);
  exit_process(0);
}
