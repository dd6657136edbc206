#include "post/post_config.hpp"

#include "logging/console.hpp"
#include "service/service_state.hpp"

namespace skerrow {

// The defaults of the file format, with one extra header, as a starting point for a real file.
std::string example_post_config() {
  return R"({
  "url": "http://127.0.0.1:3000/api/v1/collect",
  "auth_secret": "hunbawlotkiv",
  "headers": {
    "X-Skerrow-Source": "skerrow"
  },
  "timeout_secs": 5,
  "max_queue_size": 86400,
  "initial_sleep_ms": 500,
  "max_sleep_ms": 64000
})";
}

void print_example() {
  write_stdout(example_post_config() + "\n");
  exit_process(0);
}

}  // namespace skerrow
