// The POST configuration file and the example printed by `--config` without a path.
#pragma once

#include <string>

namespace skerrow {

// The example configuration, exactly as printed (without the final line feed).
std::string example_post_config();
// Writes the example and a line feed to standard output and ends the process with 0.
[[noreturn]] void print_example();

}  // namespace skerrow
