// The command line on arbitrary argument vectors (invalid UTF-8, huge numbers, options in any
// order): parse_args never throws or crashes, decides exactly one of run / help-or-version / usage
// error, and every text it or the checks after it produce is valid UTF-8 with the expected frame.
// A decimal key that parses comes back as the same number.
//
// Input: the arguments separated by NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.hpp"

#include "fuzz_check.hpp"

using namespace skerrow;

namespace {

// Plain decoder, independent of the parser's: rejects overlong forms, surrogates and code points
// above U+10FFFF.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? b : b & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// Text for a terminal: UTF-8, and no control characters other than line feeds except those the
// arguments themselves carry (messages quote the offending argument as given).
std::string g_argument_bytes;
void check_text(std::string_view text) {
  check(valid_utf8(text));
  for (char c : text) {
    check(c == '\n' || static_cast<unsigned char>(c) >= 0x20 || g_argument_bytes.find(c) != std::string::npos);
  }
}

void check_failure(const std::optional<CheckFailure>& f) {
  if (!f) return;
  check_text(f->text);
  check(f->text.starts_with("Error: ") || f->text.starts_with("Warning: "));
  check(f->text.ends_with("\n"));
}

// "123" -> "123", "007" -> "7"; empty when not all digits.
std::string canonical_decimal(std::string_view digits) {
  if (digits.empty()) return {};
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
  }
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(std::move(current));
  if (args.size() > 64) return 0;
  g_argument_bytes.clear();
  for (const std::string& arg : args) g_argument_bytes += arg;

  const ParseOutcome outcome = parse_args(args);
  if (!outcome.cli) {
    check(outcome.exit_code == 0 || outcome.exit_code == 2);
    if (outcome.exit_code == 2) {
      check(outcome.out.empty());
      check(outcome.err.starts_with("Error: "));
      check(outcome.err.ends_with("Run with --help for more information.\n"));
      check_text(outcome.err);
    } else {
      check(outcome.err.empty());
      check(!outcome.out.empty());
      check_text(outcome.out);
    }
    return 0;
  }
  check(outcome.exit_code == 0 && outcome.out.empty() && outcome.err.empty());
  const Cli& cli = *outcome.cli;

  for (const std::string& arg : args) {
    if (arg.starts_with("--key=")) {
      const std::string want = canonical_decimal(std::string_view(arg).substr(6));
      if (!want.empty()) check(cli.key && std::to_string(*cli.key) == want);
    }
  }

  const TargetCheck target = check_key_and_target(cli);
  check_failure(target.failure);
  if (!target.failure) check(!check_target(target.target));
  check_failure(check_numbers(cli));
  check_failure(check_limits(cli));
  check_failure(check_tag_option(cli));
  return 0;
}
