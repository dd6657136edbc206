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
// Asked by name: the size of whatever file is at the path now.
std::optional<std::uint64_t> file_size(const std::filesystem::path& path);
void remove_file(const std::filesystem::path& path);
bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
void name_current_thread(const char* name);

}  // namespace skerrow::log_sys
