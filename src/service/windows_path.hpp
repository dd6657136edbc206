// Windows paths as text, handled the same way on every build: the service install compares and
// takes apart paths of the machine it runs on, and its rules are unit-tested on Linux.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skerrow {

inline constexpr std::string_view kVerbatimPrefix = "\\\\?\\";

// The comparison form of a path: lowercased, a leading verbatim prefix removed, split at both
// separators, empty parts dropped. Two paths are equal when their components are equal.
std::vector<std::string> path_components(std::string_view path);
bool same_path(std::string_view a, std::string_view b);
bool components_inside(const std::vector<std::string>& inner, const std::vector<std::string>& outer);
// Strictly inside: `inner` starts with all of `outer` and is longer.
bool path_inside(std::string_view inner, std::string_view outer);

bool is_verbatim(std::string_view path);
// "\\?\C:\x" -> "C:\x"; a verbatim UNC path ("\\?\UNC\server\share") stays as it is.
std::string strip_verbatim_prefix(std::string_view path);

// The directory part: "C:\a\b.log" -> "C:\a", "C:\b.log" -> "C:\", "\\srv\share\b.log" ->
// "\\srv\share"; nullopt for a bare name or a root.
std::optional<std::string> parent_directory(std::string_view path);
bool ends_with_separator(std::string_view path);
// dir + "\" + name, without doubling a separator.
std::string join_path(std::string_view dir, std::string_view name);

// `path` and each of its ancestors whose components lie strictly inside `outer`, from the
// outermost to `path` itself, each written the way `path` writes it.
std::vector<std::string> ancestors_inside(std::string_view path, const std::vector<std::string>& outer);
// `path` and every ancestor, innermost first (stops at the root).
std::vector<std::string> path_and_ancestors(std::string_view path);

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace skerrow
