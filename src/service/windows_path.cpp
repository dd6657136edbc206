/*
 * Handles Windows paths purely as text, without touching the file system, so "." and ".." count as
 * ordinary parts. One splitter feeds both uses: comparisons lowercase the parts and leave the
 * prefix out, while parent and ancestor paths are rebuilt from the prefix and the parts in their
 * own case. Rebuilt paths use backslashes between parts, whatever separators the input had.
 */
#include "service/windows_path.hpp"

#include <algorithm>

namespace skerrow {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Changes only A to Z, so the result doesn't depend on the locale, and bytes of multi-byte
// characters pass through as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A path as a prefix that says how it is rooted and its non-empty parts in their own case.
struct SplitPath {
  std::string prefix;  // "\\?\", "\\" (UNC), "\" (rooted without a drive) or ""
  std::vector<std::string> parts;
};

SplitPath split_path(std::string_view path) {
  SplitPath split;
  // Must be tested first: a verbatim path also begins with two separators and would otherwise pass
  // for UNC, with "?" as its first part.
  if (path.starts_with(kVerbatimPrefix)) {
    split.prefix = kVerbatimPrefix;
    path.remove_prefix(kVerbatimPrefix.size());
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    split.prefix = "\\\\";
  } else if (!path.empty() && is_separator(path[0])) {
    split.prefix = "\\";
  }
  std::size_t start = 0;
  // Runs one step past the end to close a last part that no separator follows; the size test comes
  // first, so path[i] is not read there.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start) split.parts.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return split;
}

bool is_drive(std::string_view part) { return part.size() == 2 && part[1] == ':'; }

// The path made of the prefix and the first `count` parts; a bare drive keeps its root separator.
std::string rebuild(const SplitPath& split, std::size_t count) {
  // A share on a server named "?" written with backslashes would read back as a verbatim path.
  std::string out = split.prefix == "\\\\" && !split.parts.empty() && split.parts[0] == "?" ? "//" : split.prefix;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '\\';
    out += split.parts[i];
  }
  if (count == 1 && is_drive(split.parts[0])) out += '\\';
  return out;
}

}  // namespace

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> parts = split_path(path).parts;
  for (std::string& part : parts) std::transform(part.begin(), part.end(), part.begin(), ascii_lower);
  return parts;
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool components_inside(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  // The size test also keeps std::equal within `inner`. Whole parts are compared, so "C:\ab" is
  // not inside "C:\a".
  return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

bool path_inside(std::string_view inner, std::string_view outer) {
  return components_inside(path_components(inner), path_components(outer));
}

bool is_verbatim(std::string_view path) { return path.starts_with(kVerbatimPrefix); }

std::string strip_verbatim_prefix(std::string_view path) {
  if (!is_verbatim(path)) return std::string(path);
  const std::string_view rest = path.substr(kVerbatimPrefix.size());
  // Without its prefix this form would read "UNC\server\share", a relative path.
  if (rest.size() >= 4 && equal_ignoring_ascii_case(rest.substr(0, 3), "UNC") && is_separator(rest[3])) {
    return std::string(path);
  }
  return std::string(rest);
}

std::optional<std::string> parent_directory(std::string_view path) {
  const SplitPath split = split_path(path);
  // The root that has no parent: a drive ("C:\"), a share ("\\srv\share", "\\?\UNC\srv\share").
  std::size_t root = 1;
  if (split.prefix == "\\\\") root = 2;
  if (split.prefix == kVerbatimPrefix && !split.parts.empty() && equal_ignoring_ascii_case(split.parts[0], "UNC")) {
    root = 3;
  }
  // "C:\a\b.log" has three parts against a root of 1, so two remain: "C:\a". "\\srv\share" has two
  // against 2 and gives nullopt.
  if (split.parts.size() <= root) return std::nullopt;
  return rebuild(split, split.parts.size() - 1);
}

bool ends_with_separator(std::string_view path) { return !path.empty() && is_separator(path.back()); }

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty `dir` gives the bare name, as a separator here would make it rooted.
  if (!out.empty() && !is_separator(out.back())) out += '\\';
  out += name;
  return out;
}

std::vector<std::string> ancestors_inside(std::string_view path, const std::vector<std::string>& outer) {
  const SplitPath split = split_path(path);
  const std::vector<std::string> components = path_components(path);
  std::vector<std::string> chain;
  if (!components_inside(components, outer)) return chain;
  // Both splits have equal part counts, so the size of `outer` indexes either. With `outer` {"c:",
  // "a"}, "C:\A\b\c" gives "C:\A\b", then "C:\A\b\c".
  for (std::size_t count = outer.size() + 1; count <= split.parts.size(); ++count) {
    chain.push_back(rebuild(split, count));
  }
  return chain;
}

std::vector<std::string> path_and_ancestors(std::string_view path) {
  std::vector<std::string> out{std::string(path)};
  // Ends because each parent has one part fewer.
  for (auto parent = parent_directory(path); parent; parent = parent_directory(*parent)) out.push_back(*parent);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace skerrow
