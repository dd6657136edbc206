// The file and handle calls that the log file needs, one implementation per platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "logging/log_file.hpp"
#include "runtime/result.hpp"

namespace skerrow::log_sys {

// Errors read "<system message> (os error N)".
Status create_directories(const std::filesystem::path& dir);
Result<LogFileHandle> open_append(const std::filesystem::path& path);
Status redirect_std_streams(LogFileHandle handle);
void close_file(LogFileHandle handle);
// The targets of standard output and error before a redirection, so that a failed start can put
// them back. Release them once the redirection stands.
struct SavedStreams {
  LogFileHandle out;
  LogFileHandle err;
};
Result<SavedStreams> save_std_streams();
void restore_std_streams(const SavedStreams& saved);  // releases them too
void release_saved_streams(const SavedStreams& saved);
// Asked by name: the size of whatever file is at the path now.
std::optional<std::uint64_t> file_size(const std::filesystem::path& path);
void remove_file(const std::filesystem::path& path);
bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace skerrow::log_sys
