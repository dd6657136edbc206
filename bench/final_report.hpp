// The load drivers read the final JSON report a run wrote into its output file.
#pragma once

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

// The last line holding the final report; an empty object when the run wrote none.
inline nlohmann::json final_report(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find("\"final\"") != std::string::npos) last = line;
  }
  return last.empty() ? nlohmann::json::object() : nlohmann::json::parse(last);
}
