// The targets file: what a good file gives, and for each kind of bad file the message, down to
// the target it names and the line and column it points at.
#include "run/targets_file.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace skerrow {
namespace {

namespace fs = std::filesystem;
using Listings = std::vector<TargetEntry>;

// Distinct from every built-in default, so that a default taken from the wrong place shows.
TargetDefaults cli_defaults() {
  // With a timeout of 1 the bound on timeout x rate falls directly on the rate: 16777216 (2^24) is
  // accepted and 16777217 is refused. Changing the timeout here moves that edge, and with it
  // several rows below.
  TargetDefaults d;
  d.base_port = 9100;
  d.num_sessions = 4;
  d.rate = 10;
  d.key = 7;
  d.timeout = 1;
  return d;
}

// Parses text that is expected to be good. The name t.json is only a label for messages, since the
// text is passed in directly. A helper that returns a value cannot use ASSERT_TRUE, so a refusal
// is recorded with EXPECT_TRUE and an empty list comes back.
Listings targets_of(const std::string& text, const TargetDefaults& defaults = cli_defaults()) {
  Result<Listings> targets = parse_targets("t.json", text, defaults);
  EXPECT_TRUE(targets.ok()) << text << "\n" << targets.error();
  return targets.ok() ? targets.value() : Listings{};
}

TEST(TargetsFileParse, TheCommandLineFillsWhatATargetLeavesOut) {
  // The second target lists its members in an order of their own, with the name last, so a reader
  // that relied on position would fail here. Its rate sits exactly on the slot bound: 1 x 16777216
  // = 2^24.
  const Listings listings = targets_of(R"({"targets": [
      {"name": "fra-1", "host": "fra-1.example.net"},
      {"key": 42, "rate": 16777216, "num_sessions": 65535, "base_port": 65535, "host": "::1", "name": "ams-2"},
      {"name": "lab_3.b", "host": "192.0.2.7", "num_sessions": 1, "key": 18446744073709551615, "base_port": 1,
       "dscp": 63}
  ]})");
  // The fields run name, host, base_port, num_sessions, rate, key, dscp. The first two rows stop
  // before dscp and so expect its default; the third gives 63, the top of its range. Its key is
  // 2^64 - 1, which would lose digits if it passed through a double.
  const Listings expected = {
      {"fra-1", "fra-1.example.net", 9100, 4, 10, 7},
      // A probing client learns its ports from the server: 65535 + 65535 is no overflow here.
      {"ams-2", "::1", 65535, 65535, 16777216, 42},
      {"lab_3.b", "192.0.2.7", 1, 1, 10, 18446744073709551615u, 63},
  };
  EXPECT_EQ(listings, expected);
  // The total is 65540 sessions plus 3 probes, 65543. A sum kept in 16 bits would wrap to 7, so
  // this also shows that the count is wider than the fields it adds up.
  EXPECT_EQ(sockets_needed(listings), 4 + 65535 + 1 + 3);  // and a probe each
}

TEST(TargetsFileParse, AcceptedEdges) {
  // Six characters plus 58 make 64, the longest name allowed. The first six cover each permitted
  // kind: capital, hyphen, small letter, dot, digit and underscore.
  const std::string name64 = "A-z.0_" + std::string(58, 'n');
  const std::string label63(63, 'a');
  // Three labels of 63 with their dots take 192 characters, and the last 61 bring the host to 253.
  // The labels are at their own limit too, so one text tests both bounds.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // A UTF-8 byte-order mark, CRLF line ends, the longest name and host.
  const Listings listings = targets_of("\xEF\xBB\xBF{\r\n\"targets\" : [ {\"name\":\"" + name64 + "\",\"host\":\"" + host253 +
                             "\"} ]\r\n}\r\n");
  // This has to be an ASSERT: the lines below index the first entry, and the helper returns an
  // empty list when the text is refused.
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0].name, name64);
  EXPECT_EQ(listings[0].host, host253);

  // The bound on timeout x rate is the command line's timeout times the target's rate.
  TargetDefaults slow = cli_defaults();
  // Twice the rate of 8388608 is 16777216, exactly 2^24. The target gives no timeout, so the
  // product reaches the bound only if the command line's timeout is used.
  slow.timeout = 2;
  EXPECT_EQ(targets_of(R"({"targets": [{"name": "a", "host": "h", "rate": 8388608}]})", slow)[0].rate, 8388608u);
  // Without probing the range must fit, up to the last port.
  TargetDefaults no_probe = cli_defaults();
  // 65000 + 535 is 65535, the largest sum accepted. The refusal table has the other side: 65000 +
  // 600, and 65534 with the default 4 sessions. With probing on, neither sum is checked, as the
  // ams-2 target above shows.
  no_probe.no_probe = true;
  EXPECT_EQ(targets_of(R"({"targets": [{"name": "a", "host": "h", "base_port": 65000, "num_sessions": 535}]})", no_probe)
                .size(),
            1u);
  // Names differ by case: they are distinct labels.
  EXPECT_EQ(targets_of(R"({"targets": [{"name": "a", "host": "h"}, {"name": "A", "host": "h"}]})").size(), 2u);
}

// Every refusal, with the text after "invalid targets file 't.json': ". `at` is a piece of the text
// whose first byte the message must point at (its first occurrence); all the texts are one line.
TEST(TargetsFileParse, RefusalsNameTheTargetTheFieldAndWhere) {
  // One character over the limit of 64. The matching accepted name is in the test above, so the
  // two together fix the bound from both sides.
  const std::string name65(65, 'n');
  // The same three labels as the longest accepted host, then 62 characters instead of 61: 192 + 62
  // = 254. Each label stays within 63, so only the total length can be the reason for the refusal.
  const std::string host254 = std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                              std::string(62, 'b');
  struct Case {
    std::string text;
    // Since the first occurrence counts, some rows space the text on purpose. In the duplicate
    // `rate` row the second key is written with a blank before its colon, so that searching for it
    // skips the first. In the duplicate name row the closing brace after "a" does the same.
    std::string at;
    std::string message;
    // Last and defaulted, so that only the rows about port range overflow need to set it. They
    // must, because the range is checked only when probing is off.
    bool no_probe = false;
  } cases[] = {
      // The frame around the targets.
      {R"([{"name": "a"}])", "[", "invalid type: array for the top level, expected a JSON object"},
      {R"("targets")", "\"", "invalid type: string for the top level, expected a JSON object"},
      {R"({})", "}", "missing field `targets`"},
      {R"({"targets": []})", "[", "`targets` must not be empty"},
      {R"({"targets": {}})", "{}", "invalid type: object for `targets`, expected an array of objects"},
      {R"({"targets": null})", "null", "invalid type: null for `targets`, expected an array of objects"},
      {R"({"targets": [1]})", "1", "invalid type: integer for targets[0], expected an object"},
      {R"({"targets": [{"name": "a", "host": "h"}, ["b"]]})", "[\"b", "invalid type: array for targets[1], expected an object"},
      {R"({"target": []})", "\"target\"", "unknown field `target` at the top level, expected `targets`"},
      {R"({"targets": [{"name": "a", "host": "h"}], "targets" : []})", "\"targets\" :", "duplicate field `targets`"},
      // Members: unknown, repeated, missing, of the wrong type. The name is known even when it
      // comes after the problem.
      {R"({"targets": [{"ttl": 46, "name": "a", "host": "h"}]})", "\"ttl\"",
       "targets[0] (\"a\"): unknown field `ttl`, expected one of `name`, `host`, `base_port`, `num_sessions`, "
       "`rate`, `key`, `dscp`"},
      {R"({"targets": [{"name": "a", "host": "h", "rate": 1, "rate" : 2}]})", "\"rate\" :",
       "targets[0] (\"a\"): duplicate field `rate`"},
      {R"({"targets": [{"name": "a", "host": "h"}, {"name": "b"}]})", "}]", "targets[1] (\"b\"): missing field `host`"},
      {R"({"targets": [{"host": "h"}]})", "}", "targets[0]: missing field `name`"},
      {R"({"targets": [{"name": 5, "host": "h"}]})", "5", "targets[0]: invalid type: integer `5` for `name`, expected a string"},
      {R"({"targets": [{"name": "a", "host": ["h"]}]})", "[\"h",
       "targets[0] (\"a\"): invalid type: array for `host`, expected a string"},
      {R"({"targets": [{"rate": "fast", "name": "a", "host": "h"}]})", "\"fast\"",
       "targets[0] (\"a\"): invalid type: string for `rate`, expected a whole number from 1 to 1000000000"},
      {R"({"targets": [{"name": "a", "host": "h", "rate": -5}]})", "-5",
       "targets[0] (\"a\"): invalid type: integer `-5` for `rate`, expected a whole number from 1 to 1000000000"},
      {R"({"targets": [{"name": "a", "host": "h", "base_port": -0}]})", "-0",
       "targets[0] (\"a\"): invalid type: integer `-0` for `base_port`, expected a whole number from 1 to 65535"},
      {R"({"targets": [{"name": "a", "host": "h", "num_sessions": 1.5}]})", "1.5",
       "targets[0] (\"a\"): invalid type: number `1.5` for `num_sessions`, expected a whole number from 1 to 65535"},
      {R"({"targets": [{"name": "a", "host": "h", "rate": true}]})", "true",
       "targets[0] (\"a\"): invalid type: boolean for `rate`, expected a whole number from 1 to 1000000000"},
      // The key's value is never shown.
      {R"({"targets": [{"name": "a", "host": "h", "key": -31337}]})", "-31337",
       "targets[0] (\"a\"): invalid type: integer for `key`, expected a whole number from 0 to 18446744073709551615"},
      {R"({"targets": [{"name": "a", "host": "h", "key": 18446744073709551616}]})", "1844",
       "targets[0] (\"a\"): invalid type: number for `key`, expected a whole number from 0 to 18446744073709551615"},
      {R"({"targets": [{"name": "a", "host": "h", "rate": 1e999}]})", "1e999", "targets[0] (\"a\"): number out of range"},
      // The contents of a value of the wrong type are skipped, not read as members.
      {R"({"targets": [{"name": "a", "host": {"name": [1, {"x": 2}]}, "rate": 0}]})", "{\"name\": [",
       "targets[0] (\"a\"): invalid type: object for `host`, expected a string"},
      // Ranges: the command line's.
      {R"({"targets": [{"name": "a", "host": "h", "rate": 0}]})", "0}",
       "targets[0] (\"a\"): `rate` must be from 1 to 1000000000 (got 0)"},
      {R"({"targets": [{"name": "a", "host": "h", "dscp": 64}]})", "64}",
       "targets[0] (\"a\"): `dscp` must be from 0 to 63 (got 64)"},
      {R"({"targets": [{"name": "a", "host": "h", "rate": 1000000001}]})", "1000000001",
       "targets[0] (\"a\"): `rate` must be from 1 to 1000000000 (got 1000000001)"},
      {R"({"targets": [{"name": "a", "host": "h", "rate": 16777217}]})", "16777217",
       "targets[0] (\"a\"): ringbuffer capacity too large (timeout=1 × rate=16777217 = 16777217 slots, max 2^24)"},
      {R"({"targets": [{"name": "a", "host": "h", "base_port": 0}]})", "0}",
       "targets[0] (\"a\"): `base_port` must be from 1 to 65535 (got 0)"},
      {R"({"targets": [{"name": "a", "host": "h", "base_port": 65536}]})", "65536",
       "targets[0] (\"a\"): `base_port` must be from 1 to 65535 (got 65536)"},
      {R"({"targets": [{"name": "a", "host": "h", "num_sessions": 0}]})", "0}",
       "targets[0] (\"a\"): `num_sessions` must be from 1 to 65535 (got 0)"},
      {R"({"targets": [{"num_sessions": 600, "name": "a", "host": "h", "base_port": 65000}]})", "65000",
       "targets[0] (\"a\"): port range overflow: base_port 65000 + num_sessions 600 exceeds 65535", true},
      {R"({"targets": [{"name": "a", "host": "h", "base_port": 65534}]})", "65534",
       "targets[0] (\"a\"): port range overflow: base_port 65534 + num_sessions 4 exceeds 65535", true},
      // Names.
      {R"({"targets": [{"name": "", "host": "h"}]})", "\"\"", "targets[0]: `name` must not be empty"},
      {R"({"targets": [{"name": ")" + name65 + R"(", "host": "h"}]})", "\"nnn",
       "targets[0]: `name` is longer than 64 characters (got 65)"},
      {R"({"targets": [{"name": "fra 1", "host": "h"}]})", "\"fra",
       "targets[0] (\"fra 1\"): `name` contains invalid character ' '; only letters, digits, '.', '_' and '-' allowed"},
      {R"({"targets": [{"name": "k\u00f6ln", "host": "h"}]})", "\"k",
       "targets[0] (\"k\xC3\xB6ln\"): `name` contains invalid character '\xC3\xB6'; only letters, digits, '.', '_' "
       "and '-' allowed"},
      {R"({"targets": [{"name": "a\nb", "host": "h"}]})", "\"a\\n",
       "targets[0] (\"a\\x0ab\"): `name` contains invalid character '\\x0a'; only letters, digits, '.', '_' and '-' "
       "allowed"},
      {R"({"targets": [{"name": "a", "host": "h"}, {"host": "h2", "name": "a"}]})", "\"a\"}",
       "targets[1] (\"a\"): `name` \"a\" is already used by targets[0]"},
      // Hosts: the command line's rule for a target.
      {R"({"targets": [{"name": "a", "host": "x y"}]})", "\"x y",
       "targets[0] (\"a\"): `host` 'x y' is not a valid IP address or hostname (invalid characters)"},
      {R"({"targets": [{"name": "a", "host": "[::1]:9000"}]})", "\"[",
       "targets[0] (\"a\"): `host` '[::1]:9000' is not a valid IP address or hostname (invalid characters)"},
      {R"({"targets": [{"name": "a", "host": ""}]})", "\"\"",
       "targets[0] (\"a\"): `host` '' is not a valid IP address or hostname (invalid label)"},
      {R"({"targets": [{"name": "a", "host": "-a.example"}]})", "\"-",
       "targets[0] (\"a\"): `host` '-a.example' is not a valid IP address or hostname (label cannot start/end with "
       "hyphen)"},
      {R"({"targets": [{"name": "a", "host": ")" + host254 + R"("}]})", "\"aaa",
       "targets[0] (\"a\"): `host` '" + std::string(63, 'a') +
           "....' is not a valid IP address or hostname (too long)"},
      // The first problem of a target wins over a later one, and over a broken end of the text.
      {R"({"targets": [{"name": "a", "rate": 0, "host": "x y"}]})", "0,", "targets[0] (\"a\"): `rate` must be from 1 to 1000000000 (got 0)"},
      {R"({"targets": [{"rate": "x", "name": "a", )", "\"x\"",
       "targets[0] (\"a\"): invalid type: string for `rate`, expected a whole number from 1 to 1000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::size_t at = c.text.find(c.at);
    // A typing error in a row's `at` must stop here. Otherwise npos + 1 would wrap to 0 and the
    // row would fail with a misleading column.
    ASSERT_NE(at, std::string::npos) << c.at;
    // Built afresh for each row, so a row that turns probing off cannot affect the ones after it.
    TargetDefaults defaults = cli_defaults();
    defaults.no_probe = c.no_probe;
    const Result<Listings> targets = parse_targets("t.json", c.text, defaults);
    ASSERT_FALSE(targets.ok());
    // Columns count from 1 while find counts from 0. For {"targets": [1]} the digit is at index
    // 13, so the message must say column 14.
    EXPECT_EQ(targets.error(), fmt::format("invalid targets file 't.json': {} at line 1, column {}", c.message, at + 1));
  }
}

TEST(TargetsFileParse, SyntaxErrorsAndLinesAreTheReadersOwn) {
  const struct {
    // A std::string rather than a C string, because one row has a NUL inside. That row passes its
    // length, 44, since building it from the literal alone would stop at the NUL. The object takes
    // 41 bytes, so the NUL is column 42.
    std::string text;
    std::string message;
  } cases[] = {
      {"{\n  \"targets\": [\n    {\"name\": \"a\", \"host\": \"h\", \"rate\": 0}\n  ]\n}",
       "targets[0] (\"a\"): `rate` must be from 1 to 1000000000 (got 0) at line 3, column 40"},
      {"{\"targets\": [\n", "parse error at line 2, column 1: syntax error while parsing value - unexpected end of "
                            "input; expected '[', '{', or a literal"},
      {"{\"targets\": [{\"name\": \"a\", \"host\": \"h\"}]} x",
       "parse error at line 1, column 43: syntax error while parsing value - invalid literal; expected end of input"},
      {std::string("{\"targets\": [{\"name\": \"a\", \"host\": \"h\"}]}\0 {", 44),
       "trailing characters after the object at line 1, column 42"},
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
           "'[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    const Result<Listings> targets = parse_targets("t.json", c.text, cli_defaults());
    ASSERT_FALSE(targets.ok()) << c.text;
    EXPECT_EQ(targets.error(), "invalid targets file 't.json': " + c.message) << c.text;
  }
}

TEST(TargetsFileParse, DeepNestingEndsInAResult) {
  // Nesting is kept on the heap by the reader and skipped by the handler: no stack to exhaust.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The nested arrays stand where `host` expects a string. The error must point at the outermost
  // bracket, column 36, and not at some inner one.
  const Result<Listings> inside = parse_targets("t.json", R"({"targets": [{"name": "a", "host": )" + deep + "}]}", cli_defaults());
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(inside.error(), "invalid targets file 't.json': targets[0] (\"a\"): invalid type: array for `host`, "
                            "expected a string at line 1, column 36");
  // The same nesting under an unknown field takes the other path to a refusal. Only the refusal is
  // checked, not its wording.
  EXPECT_FALSE(parse_targets("t.json", R"({"targets": [{"name": "a", "host": "h", "x": )" + deep + "}]}", cli_defaults())
                   .ok());
}

// ---------------------------------------------------------------------------------------------
// Files

class TargetsFileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart, and the test's name keeps
    // the tests of one run apart.
    dir_ = fs::temp_directory_path() / fmt::format("skerrow-targets-{}-{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can be reused, so a run that was killed before its TearDown may have left files
    // under this very name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // GoogleTest calls this after a failed ASSERT in the test body as well, so the files go away
  // either way.
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned. Binary mode keeps line ends and UTF-16 bytes
    // as given.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  fs::path dir_;
};

// The bytes of `text` in UTF-16, with the byte-order mark first when `mark` is set.
std::string utf16_file(std::u16string_view text, bool big_endian, bool mark = true) {
  std::string bytes;
  auto put = [&](char16_t unit) {
    const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
    bytes += big_endian ? hi : lo;
    bytes += big_endian ? lo : hi;
  };
  // The mark goes through the same function as the text, so it comes out as FF FE or FE FF. That
  // difference is what tells a reader the byte order.
  if (mark) put(0xFEFF);
  for (const char16_t unit : text) put(unit);
  return bytes;
}

TEST_F(TargetsFileRead, Utf16WithItsMarkIsReadAsItsText) {
  // What Windows PowerShell 5.1 writes for `... > targets.json`: UTF-16 with a mark, CRLF.
  const std::u16string_view text =
      u"{\r\n  \"targets\": [\r\n    {\"name\": \"k\u00F6ln\", \"host\": \"::1\"}\r\n  ]\r\n}\r\n";
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big endian" : "little endian");
    const std::string path = write("ps.json", utf16_file(text, big_endian));
    const Result<Listings> targets = read_targets_file(path, cli_defaults());
    // The text arrives whole: the name is refused for its character, on its line.
    ASSERT_FALSE(targets.ok());
    EXPECT_EQ(targets.error(), "invalid targets file '" + path +
                                   "': targets[0] (\"k\xC3\xB6ln\"): `name` contains invalid character '\xC3\xB6'; "
                                   "only letters, digits, '.', '_' and '-' allowed at line 3, column 14");
    // The refused name above proves the decoding but yields no target, so a plain ASCII name
    // checks that the same encoding can also succeed.
    const std::string good = write("good.json", utf16_file(u"{\"targets\": [{\"name\": \"koeln\", \"host\": \"::1\"}]}", big_endian));
    const Result<Listings> read = read_targets_file(good, cli_defaults());
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), (Listings{{"koeln", "::1", 9100, 4, 10, 7}}));
  }
  // Little endian without a mark begins 7B 00, the brace and its zero byte, hence the NUL at
  // offset 1 in the message.
  const std::string no_mark = write("no-mark.json", utf16_file(u"{\"targets\": []}", false, false));
  EXPECT_EQ(read_targets_file(no_mark, cli_defaults()).error(),
            "failed to read targets file '" + no_mark +
                "': file is not valid UTF-8 (NUL byte at offset 1; a UTF-16 file needs its byte-order mark)");
}

TEST_F(TargetsFileRead, SizeBoundAndReadFailures) {
  // A file of exactly the bound is read; one byte more is refused before it is parsed.
  const std::string body = R"({"targets": [{"name": "a", "host": "h"}]})";
  // Blanks after the object are valid JSON, so the padding changes the size and nothing else. The
  // body has 41 bytes; the blanks fill the rest up to the bound.
  const std::string padded = body + std::string(kMaxTargetsFileBytes - body.size(), ' ');
  const Result<Listings> at_bound = read_targets_file(write("at.json", padded), cli_defaults());
  ASSERT_TRUE(at_bound.ok()) << at_bound.error();
  EXPECT_EQ(at_bound.value().size(), 1u);
  // The extra byte is one more blank, so the text itself would still parse and only its size can
  // cause the refusal. The message spells out 8388608, so a changed constant shows here.
  const std::string over = write("over.json", padded + " ");
  EXPECT_EQ(read_targets_file(over, cli_defaults()).error(),
            "failed to read targets file '" + over + "': file is larger than 8388608 bytes");

  const std::string missing = (dir_ / "missing.json").string();
  EXPECT_EQ(read_targets_file(missing, cli_defaults()).error(),
            "failed to read targets file '" + missing + "': No such file or directory (os error 2)");
  // On Linux a directory can be opened for reading and it is read() that fails, with EISDIR (21).
  // An error therefore has to be noticed at the read as well as at the open.
  EXPECT_EQ(read_targets_file(dir_.string(), cli_defaults()).error(),
            "failed to read targets file '" + dir_.string() + "': Is a directory (os error 21)");
  // The byte F6 can never begin a UTF-8 sequence. Offsets count from 0, unlike columns: the name's
  // quote is at 22, the k at 23 and the bad byte at 24. The target also lacks a host, so the
  // encoding must be reported first.
  const std::string latin1 = write("latin1.json", "{\"targets\": [{\"name\": \"k\xF6ln\"}]}");
  EXPECT_EQ(read_targets_file(latin1, cli_defaults()).error(),
            "failed to read targets file '" + latin1 + "': file is not valid UTF-8 (invalid byte at offset 24)");
}

}  // namespace
}  // namespace skerrow
