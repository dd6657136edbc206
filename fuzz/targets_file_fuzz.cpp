// The targets file reader on any text: never crashes, every error is one framed line, and
// whatever it accepts is a list of targets that satisfies every rule of the format, with the
// values an independent reading of the same text finds (the defaults where a target names none).
#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "net/host_name.hpp"
#include "run/targets_file.hpp"

#include "fuzz_check.hpp"

using namespace skerrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the command line's timeout and probing, so both bounds get exercised.
  TargetDefaults defaults;
  defaults.base_port = 65000;
  defaults.num_sessions = 100;
  defaults.rate = 50;
  defaults.key = 3;
  defaults.timeout = size > 0 ? 1 + (data[0] & 0x7) : 1;
  defaults.no_probe = size > 0 && (data[0] & 0x8) != 0;
  const Result<std::vector<TargetEntry>> parsed = parse_targets("fuzz.json", text, defaults);
  if (!parsed) {
    const std::string& e = parsed.error();
    check(e.starts_with("invalid targets file 'fuzz.json': "));
    check(e.find('\n') == std::string::npos);
    return 0;
  }
  const std::vector<TargetEntry>& targets = parsed.value();
  check(!targets.empty());
  std::set<std::string> names;
  for (const TargetEntry& t : targets) {
    check(!t.name.empty() && t.name.size() <= kMaxTargetNameLength);
    for (const char c : t.name) {
      check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
            c == '-');
    }
    check(names.insert(t.name).second);
    check(!host_syntax_problem(t.host));
    check(t.base_port >= 1 && t.num_sessions >= 1 && t.rate >= 1);
    check(static_cast<unsigned __int128>(t.rate) * defaults.timeout <= (std::uint64_t{1} << 24));
    if (defaults.no_probe) check(unsigned{t.base_port} + t.num_sessions <= 65535);
  }

  // An independent reading of the same text agrees on the shape and the values.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  check(!j.is_discarded() && j.is_object() && j.size() == 1);
  const nlohmann::json& list = j.at("targets");
  check(list.is_array() && list.size() == targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const nlohmann::json& o = list[i];
    check(o.is_object());
    for (const auto& [key, value] : o.items()) {
      check(key == "name" || key == "host" || key == "base_port" || key == "num_sessions" || key == "rate" ||
            key == "key");
    }
    const auto number = [&](const char* name, std::uint64_t fallback) {
      return o.contains(name) ? o.at(name).get<std::uint64_t>() : fallback;
    };
    check(o.at("name").get<std::string>() == targets[i].name);
    check(o.at("host").get<std::string>() == targets[i].host);
    check(number("base_port", defaults.base_port) == targets[i].base_port);
    check(number("num_sessions", defaults.num_sessions) == targets[i].num_sessions);
    check(number("rate", defaults.rate) == targets[i].rate);
    check(number("key", defaults.key) == targets[i].key);
  }
  return 0;
}
