// The service's command line on any arguments: quoting an argument vector and splitting it the
// way Windows does gives it back exactly; rewriting the install's arguments never crashes, drops
// the install option, ends with "--service NAME", and names the same log file that the stored
// command line is later read back for.
//
// Input: NUL-separated pieces: the program path (its quotes dropped: a Windows path holds none),
// the service name, then the arguments.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/service_args.hpp"

#include "fuzz_check.hpp"

using namespace skerrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> pieces = nul_separated(data, size);
  if (pieces.size() > 66) return 0;
  std::string program;
  for (char c : pieces[0]) {
    if (c != '"') program += c;
  }
  const std::string name = pieces.size() > 1 ? pieces[1] : "skerrow";
  const std::vector<std::string> args(pieces.begin() + std::min<std::size_t>(2, pieces.size()), pieces.end());

  for (const std::string& arg : args) {
    const std::vector<std::string> one = split_windows_command_line("p " + quote_windows_argument(arg));
    check(one.size() == 2 && one[0] == "p" && one[1] == arg);
  }
  const std::vector<std::string> back = split_windows_command_line(windows_command_line(program, args));
  check(!back.empty() && back[0] == program);
  check(std::vector<std::string>(back.begin() + 1, back.end()) == args);

  const MakeAbsolute make_absolute = [](const std::string& path) -> Result<std::string> {
    if (path.find('|') != std::string::npos) return Error{"not a path"};
    if (path.starts_with("C:\\")) return path;
    return "C:\\base\\" + path;
  };
  const Result<ServiceArguments> rewritten = build_service_arguments(args, name, make_absolute);
  if (!rewritten) {
    check(!rewritten.error().empty());
    return 0;
  }
  const std::vector<std::string>& out = rewritten.value().args;
  check(out.size() >= 2 && out[out.size() - 2] == "--service" && out.back() == name);
  for (std::size_t i = 0; i + 2 < out.size(); ++i) {
    check(out[i] != "--install-service" && !out[i].starts_with("--install-service="));
  }
  if (!name.starts_with("--log-file")) {
    const std::optional<std::string> stored = log_file_in_command_line(windows_command_line("C:\\skerrow.exe", out));
    check(stored == rewritten.value().log_file);
  }
  if (const auto& log = rewritten.value().log_file) check(log->starts_with("C:\\") || log->starts_with("\\\\?\\"));
  return 0;
}
