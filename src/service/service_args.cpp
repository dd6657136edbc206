/*
 * Turns the install command's arguments into the words stored with the service, joins them into
 * one Windows command line and splits such a line again. build_service_arguments rewrites the
 * words first; check_not_expandable has to see the rewritten ones, since making a path absolute
 * can bring in a '%', and windows_command_line quotes them last. log_file_in_command_line goes the
 * other way through split_windows_command_line, so quoting and splitting must follow the same
 * rules. Nothing here keeps state between calls.
 */
#include "service/service_args.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "service/windows_path.hpp"

namespace skerrow {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Values that another option's form could be mistaken for are never paths of ours: the parser
// takes an option-looking word after --config as no value.
bool looks_like_option(std::string_view arg) {
  return arg.size() >= 2 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

// A verbatim path is returned before anything else touches it, and an empty one is refused without
// calling make_absolute. Both kinds of failure end in a message that names the option.
Result<std::string> absolute_path(std::string_view option, const std::string& path, const MakeAbsolute& make_absolute) {
  if (is_verbatim(path)) return path;
  Result<std::string> full = path.empty() ? Result<std::string>(Error{"the path is empty"}) : make_absolute(path);
  if (!full) return Error{fmt::format("cannot resolve {} {}: {}", option, path, full.error())};
  return full;
}

// The files the service reads besides its log, whose paths are made absolute. "--config" alone
// (it prints the example configuration) stays as it is.
constexpr std::string_view kPathOptions[] = {"--config", "--targets", "--metrics-push-config"};

// The path given to `option` at args[i], as "OPTION PATH" (then i moves to the path) or
// "OPTION=PATH"; nothing when args[i] is not that option with a path.
std::optional<std::string> path_given(std::string_view option, const std::vector<std::string>& args, std::size_t& i) {
  const std::string& arg = args[i];
  if (arg == option) {
    // i moves only when a path is really taken. With "--config" last, or followed by "--targets"
    // or an empty word, the option is left for the caller to copy unchanged, and the next word is
    // then examined on its own.
    if (i + 1 >= args.size() || looks_like_option(args[i + 1]) || args[i + 1].empty()) return std::nullopt;
    return args[++i];
  }
  // The length test keeps arg[option.size()] in range and demands a character after '=':
  // "--config=a" has 10 characters against 8 + 1 and gives "a", while "--config=" is no match.
  if (arg.size() > option.size() + 1 && arg.starts_with(option) && arg[option.size()] == '=') {
    return arg.substr(option.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string quote_windows_argument(std::string_view arg) {
  // An empty argument needs the quotes, or it would vanish between two blanks. One without
  // whitespace or quotes goes out bare even if it holds backslashes, because those are literal
  // unless a quote follows.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    // Backslashes are only counted here, since what they turn into depends on the character after
    // the run. For a\"b the count is 1 at the quote, so 3 backslashes and the quote come out:
    // "a\\\"b".
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they stand as they are.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote they are doubled too.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  // The program does not go through quote_windows_argument: its part of the line has no escapes,
  // so a doubled backslash would be read as two.
  std::string line = fmt::format("\"{}\"", program);
  for (const std::string& arg : args) {
    line += ' ';
    line += quote_windows_argument(arg);
  }
  return line;
}

std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // The program: no escapes; quotes only group.
  {
    std::string program;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && is_blank(c)) break;
      program += c;
    }
    args.push_back(std::move(program));
  }
  for (;;) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '\\') {
        std::size_t count = 0;
        while (i < line.size() && line[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          // 2n backslashes and a quote: n backslashes, the quote toggles; 2n+1: n and a literal quote.
          arg.append(count / 2, '\\');
          // With an even count the quote is not consumed here; the next round meets it and
          // toggles. Three backslashes and a quote give 3 / 2 = 1 backslash and a literal quote.
          if (count % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quote is one literal quote.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && is_blank(c)) break;
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

Result<ServiceArguments> build_service_arguments(const std::vector<std::string>& args, std::string_view name,
                                                 const MakeAbsolute& make_absolute) {
  ServiceArguments out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--install-service") {
      ++i;
      continue;
    }
    if (arg.starts_with("--install-service=")) continue;
    if (arg == "--log-file" || arg.starts_with("--log-file=")) {
      std::string path;
      if (arg == "--log-file") {
        if (i + 1 >= args.size()) return Error{"--log-file needs a path"};
        path = args[++i];
      } else {
        path = arg.substr(std::string_view("--log-file=").size());
      }
      Result<std::string> full = absolute_path("--log-file", path, make_absolute);
      if (!full) return Error{full.error()};
      out.args.push_back("--log-file");
      out.args.push_back(full.value());
      // A repeated --log-file overwrites this, so the last one wins, as it does in
      // log_file_in_command_line.
      out.log_file = full.value();
      continue;
    }
    std::optional<std::string> path;
    // find_if stops at the first option that matches, so path_given moves i at most once, and the
    // loop's own ++i then steps past the path. "--config=a" leaves as two words, "--config" and
    // the absolute path.
    const auto option = std::find_if(std::begin(kPathOptions), std::end(kPathOptions),
                                     [&](std::string_view o) { return (path = path_given(o, args, i)).has_value(); });
    if (path) {
      Result<std::string> full = absolute_path(*option, *path, make_absolute);
      if (!full) return Error{full.error()};
      out.args.emplace_back(*option);
      out.args.push_back(full.value());
      continue;
    }
    out.args.push_back(arg);
  }
  out.args.push_back("--service");
  out.args.emplace_back(name);
  return out;
}

Status check_not_expandable(std::string_view program, const std::vector<std::string>& args) {
  std::size_t percents = std::count(program.begin(), program.end(), '%');
  std::vector<std::string> holding;
  if (percents > 0) holding.push_back(fmt::format("the program path {}", program));
  for (const std::string& arg : args) {
    const auto n = static_cast<std::size_t>(std::count(arg.begin(), arg.end(), '%'));
    if (n == 0) continue;
    percents += n;
    holding.push_back(fmt::format("'{}'", arg));
  }
  // The count covers the whole line because a pair may span two words: one '%' in the program path
  // and one in an argument make 2 and are refused, while a single '%' cannot form a pair.
  if (percents < 2) return ok_status();
  return Error{fmt::format("{} would form %...% in the service's command line, which the Service Control "
                           "Manager expands at every start, with no way to escape '%': choose {} without '%'",
                           fmt::join(holding, " and "), holding.size() == 1 ? "a value" : "values")};
}

std::string start_hint(const std::vector<std::string>& service_args, std::string_view name) {
  bool config = false, targets = false;
  for (const std::string& arg : service_args) {
    config = config || arg == "--config" || arg.starts_with("--config=") || arg == "--metrics-push-config" ||
             arg.starts_with("--metrics-push-config=");
    targets = targets || arg == "--targets" || arg.starts_with("--targets=");
  }
  if (!config && !targets) return fmt::format("Start-Service {}", name);
  const std::string_view files = config && targets ? "config and targets files" : config ? "config file" : "targets file";
  return fmt::format("Grant the account read access to its {}, then: Start-Service {}", files, name);
}

std::optional<std::string> log_file_in_command_line(std::string_view command_line) {
  const std::vector<std::string> args = split_windows_command_line(command_line);
  std::optional<std::string> log_file;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // A trailing --log-file without a value matches neither branch and leaves an earlier value
    // standing.
    if (args[i] == "--log-file" && i + 1 < args.size()) {
      log_file = args[++i];
    } else if (args[i].starts_with("--log-file=")) {
      log_file = args[i].substr(std::string_view("--log-file=").size());
    }
  }
  return log_file;
}

}  // namespace skerrow
