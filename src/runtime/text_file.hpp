// Small text files that the program reads whole at start-up (the POST configuration, the targets
// file): bounded in size, in UTF-8 or in UTF-16 with its byte-order mark, given back as UTF-8.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace skerrow {

// The command line's text is UTF-8; fs::path from char would take it in the ANSI code page on
// Windows.
std::filesystem::path utf8_path(const std::string& path);

// The offset of the first byte that does not belong to well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// The file's text in UTF-8. The error says what is wrong without naming the file: the system's
// message, "file is larger than N bytes", or where the text stops being UTF-8 (or UTF-16).
Result<std::string> read_text_file(const std::string& path, std::size_t max_bytes);

}  // namespace skerrow
