// The POST configuration file: read once at start-up, checked, and handed to the POST actor; and
// the example printed by `--config` without a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/result.hpp"

namespace skerrow {

inline constexpr std::uint64_t kMaxPostQueueSize = (std::uint64_t{1} << 61) - 1;

struct PostConfig {
  std::string url;
  std::optional<std::string> auth_secret;
  std::unordered_map<std::string, std::string> headers;
  std::uint64_t timeout_secs = 5;
  std::uint64_t max_queue_size = 86400;
  std::uint64_t initial_sleep_ms = 500;
  std::uint64_t max_sleep_ms = 64000;
  std::optional<std::string> tls_sha256;  // as written in the file
};

// A header name is an HTTP token; a value holds no control character (a tab is allowed).
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);
// The headers that frame the request or manage its connection (Host, Content-Length,
// Transfer-Encoding, Connection and their kin): the HTTP client sets them, a configuration may not.
bool reserved_header_name(std::string_view name);

// Reads, parses and checks the file (UTF-8, or UTF-16 that starts with its byte-order mark), and
// builds the HTTP client once to prove that it can be built.
// The error is the text after "Error: " (the caller prints it and exits with 1). On success with a
// pin, also writes "post tls pin sha256=<normalised>" to standard error.
Result<PostConfig> load_post_config(const std::string& path);
// The same without writing anything: the install of a service checks the file it will use.
Result<PostConfig> read_post_config(const std::string& path);

// The same without reading a file and without building the client: parse and check a text.
// `path` only appears in the messages.
Result<PostConfig> parse_post_config(const std::string& path, const std::string& text);

// The example configuration, exactly as printed (without the final line feed).
std::string example_post_config();
// Writes the example and a line feed to standard output and ends the process with 0.
[[noreturn]] void print_example();

}  // namespace skerrow
