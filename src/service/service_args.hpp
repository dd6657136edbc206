// The service's command line: the arguments the install stores, their quoting, and reading them
// back the way Windows splits a command line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace skerrow {

// One argument quoted so that the Windows splitting rules (CommandLineToArgvW) give it back unchanged.
std::string quote_windows_argument(std::string_view arg);
// The program path in quotes (a Windows path holds no quote), then each argument quoted.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);
// The Windows splitting rules: the first argument (the program) ends at the next space or, when it
// starts with a quote, at the next quote; the others follow the backslash-and-quote rules.
std::vector<std::string> split_windows_command_line(std::string_view line);

// Makes a path absolute; a verbatim path is left as it is by the caller.
using MakeAbsolute = std::function<Result<std::string>(const std::string&)>;

struct ServiceArguments {
  std::vector<std::string> args;     // what the service is started with, after the executable
  std::optional<std::string> log_file;  // the absolute --log-file, when one was given
};

// The install command's arguments rewritten for the service: --install-service and its name
// dropped, --log-file, the --config, --metrics-push-config and --targets paths made absolute (a service starts in
// the system directory, where a relative path would name another file), "--service NAME" appended.
Result<ServiceArguments> build_service_arguments(const std::vector<std::string>& args, std::string_view name,
                                                 const MakeAbsolute& make_absolute);

// The Service Control Manager keeps the command line as an expandable string and replaces %NAME%
// in it at every start, with no escape for '%'. A line holding '%' twice is refused, naming the
// words that hold it.
Status check_not_expandable(std::string_view program, const std::vector<std::string>& args);

// What the install prints last: how to start the service, and the reminder about the
// configuration and targets files when there are any.
std::string start_hint(const std::vector<std::string>& service_args, std::string_view name);

// The log file named by a stored command line: the last "--log-file PATH" or "--log-file=PATH"
// after the program.
std::optional<std::string> log_file_in_command_line(std::string_view command_line);

}  // namespace skerrow
