// Reading a run's JSON output in the integration tests.
#pragma once

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace skerrow::testing {

// The last JSON line of standard output when it is the final report; an empty object otherwise.
inline nlohmann::json final_report(const std::string& out) {
  std::istringstream in(out);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  auto j = nlohmann::json::parse(last, nullptr, false);
  if (j.is_discarded() || !j.contains("event") || j["event"] != "final") return nlohmann::json::object();
  return j;
}

}  // namespace skerrow::testing
