// The path rules on any text: components are never empty, hold no separator and no upper-case
// letter; a path equals itself in any letter case and without its verbatim prefix; a parent has
// fewer components and the path lies inside it; the ancestor chains shrink one component at a
// time; joining a plain name adds exactly one component.
//
// Input: NUL-separated path, outer path and name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/windows_path.hpp"

#include "fuzz_check.hpp"

using namespace skerrow;

namespace {
void check_components(const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    check(!part.empty());
    for (char c : part) check(c != '\\' && c != '/' && !(c >= 'A' && c <= 'Z'));
  }
}

bool is_prefix(const std::vector<std::string>& shorter, const std::vector<std::string>& longer) {
  return shorter.size() < longer.size() && std::equal(shorter.begin(), shorter.end(), longer.begin());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> pieces = nul_separated(data, size);
  pieces.resize(3);
  const std::string& path = pieces[0];
  const std::string& outer_path = pieces[1];
  const std::string& name = pieces[2];

  const std::vector<std::string> parts = path_components(path);
  check_components(parts);
  check(same_path(path, path));
  std::string upper = path;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  check(same_path(path, upper));
  // Stripping removes one verbatim prefix; a path that holds a second one right after it
  // ("\\?\\\?\...") is the degenerate "?" root again and is left out.
  const std::string stripped = strip_verbatim_prefix(path);
  if (!is_verbatim(stripped) || stripped == path) check(same_path(path, stripped));

  if (const auto parent = parent_directory(path)) {
    const std::vector<std::string> parent_parts = path_components(*parent);
    check(is_prefix(parent_parts, parts));
    check(path_inside(path, *parent));
  }

  const std::vector<std::string> chain = path_and_ancestors(path);
  check(!chain.empty() && chain.front() == path);
  for (std::size_t i = 1; i < chain.size(); ++i) {
    check(is_prefix(path_components(chain[i]), path_components(chain[i - 1])));
  }

  const std::vector<std::string> outer = path_components(outer_path);
  const std::vector<std::string> inside = ancestors_inside(path, outer);
  check(inside.empty() == !components_inside(parts, outer));
  check(path_inside(path, outer_path) == components_inside(parts, outer));
  for (std::size_t i = 0; i < inside.size(); ++i) {
    const std::vector<std::string> p = path_components(inside[i]);
    check(components_inside(p, outer));
    check(p.size() == outer.size() + 1 + i);
  }
  if (!inside.empty()) check(same_path(inside.back(), path));

  // A share root on a server named "?" ("\\?" alone) joined with a name reads back as a verbatim
  // path: a known ambiguity of that degenerate root, left out here.
  const bool server_question_mark = parts.size() == 1 && parts[0] == "?" && !is_verbatim(path);
  if (!name.empty() && name.find_first_of("\\/") == std::string::npos && !server_question_mark) {
    std::vector<std::string> joined = path_components(path);
    std::string lower = name;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    joined.push_back(lower);
    check(path_components(join_path(path, name)) == joined);
  }
  return 0;
}
