#include "post/post_config.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace skerrow {
namespace {

namespace fs = std::filesystem;

constexpr char kPinError[] =
    "tls_sha256 must be the SHA-256 of the leaf certificate DER: 64 hex characters (colons and case are ignored)";
constexpr char kPin[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kPinPairs[] =
    "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD";

// The error text, or "ok".
std::string outcome(const std::string& text) {
  const Result<PostConfig> config = parse_post_config("p.json", text);
  return config.ok() ? "ok" : config.error();
}

PostConfig parsed(const std::string& text) {
  Result<PostConfig> config = parse_post_config("p.json", text);
  EXPECT_TRUE(config.ok()) << config.error();
  return config.ok() ? config.value() : PostConfig{};
}

TEST(PostConfigParse, UrlOnlyGivesTheDefaults) {
  const PostConfig c = parsed(R"({"url": "http://127.0.0.1:3000/api/v1/collect"})");
  EXPECT_EQ(c.url, "http://127.0.0.1:3000/api/v1/collect");
  EXPECT_EQ(c.auth_secret, std::nullopt);
  EXPECT_TRUE(c.headers.empty());
  EXPECT_EQ(c.timeout_secs, 5u);
  EXPECT_EQ(c.max_queue_size, 86400u);
  EXPECT_EQ(c.initial_sleep_ms, 500u);
  EXPECT_EQ(c.max_sleep_ms, 64000u);
  EXPECT_EQ(c.tls_sha256, std::nullopt);
}

TEST(PostConfigParse, EveryMemberInAnyOrder) {
  const PostConfig c = parsed(std::string(R"({
    "max_sleep_ms": 4,
    "tls_sha256": ")") + kPinPairs + R"(",
    "headers": {"X-A": "1", "X-B": "two words", "X-A2": ""},
    "initial_sleep_ms": 3,
    "auth_secret": "s\u00e9cret\"",
    "timeout_secs": 1,
    "max_queue_size": 2305843009213693951,
    "url": "https://collector.example/x"
  })");
  EXPECT_EQ(c.url, "https://collector.example/x");
  EXPECT_EQ(c.auth_secret, "s\xC3\xA9" "cret\"");
  const std::unordered_map<std::string, std::string> headers{{"X-A", "1"}, {"X-B", "two words"}, {"X-A2", ""}};
  EXPECT_EQ(c.headers, headers);
  EXPECT_EQ(c.timeout_secs, 1u);
  EXPECT_EQ(c.max_queue_size, kMaxPostQueueSize);
  EXPECT_EQ(c.initial_sleep_ms, 3u);
  EXPECT_EQ(c.max_sleep_ms, 4u);
  EXPECT_EQ(c.tls_sha256, kPinPairs) << "kept as written; only the printed form is normalised";
}

TEST(PostConfigParse, AcceptedEdges) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"null secret and pin are absent", R"({"url": "http://c", "auth_secret": null, "tls_sha256": null})"},
      {"largest queue", R"({"url": "http://c", "max_queue_size": 2305843009213693951})"},
      {"largest u64 elsewhere", R"({"url": "http://c", "timeout_secs": 18446744073709551615})"},
      {"initial sleep above the ceiling", R"({"url": "http://c", "initial_sleep_ms": 9, "max_sleep_ms": 1})"},
      {"lower-case pin", std::string(R"({"url": "https://c", "tls_sha256": ")") + kPin + "\"}"},
      {"unknown members of every shape",
       R"({"x": 1, "url": "http://c", "y": {"url": 5, "a": [1, {"b": null}]}, "z": [], "w": -1.5e3, "v": true})"},
      {"unknown member twice", R"({"note": 1, "url": "http://c", "note": "again"})"},
      {"escaped key names a member", R"({"u\u0072l": "http://c"})"},
      {"white space after the object", "{\"url\": \"http://c\"} \t\r\n\n"},
      {"a header given twice", R"({"url": "http://c", "headers": {"A": "1", "A": "2"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), "ok");
  }
  EXPECT_EQ(parsed(R"({"url": "http://c", "auth_secret": null})").auth_secret, std::nullopt);
  EXPECT_EQ(parsed(R"({"url": "http://c", "headers": {"A": "1", "A": "2"}})").headers.at("A"), "2");
  EXPECT_EQ(parsed(R"({"url": "http://c", "y": {"url": "http://other"}})").url, "http://c");
}

// Each case breaks the check under test and every later one, so a check made out of order shows.
TEST(PostConfigParse, ChecksInOrder) {
  const std::string bad_pin = std::string(kPin).substr(1);
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"url": "", "max_queue_size": 0, "timeout_secs": 0, "tls_sha256": "x"})",
       "invalid POST config: url must not be empty"},
      {R"({"url": "http://c", "max_queue_size": 0, "timeout_secs": 0})",
       "invalid POST config: max_queue_size must be >= 1 (got 0)"},
      {R"({"url": "http://c", "max_queue_size": 2305843009213693952, "timeout_secs": 0})",
       "invalid POST config: max_queue_size must be <= 2305843009213693951 (got 2305843009213693952)"},
      {R"({"url": "http://c", "max_queue_size": 18446744073709551615})",
       "invalid POST config: max_queue_size must be <= 2305843009213693951 (got 18446744073709551615)"},
      {R"({"url": "http://c", "timeout_secs": 0, "initial_sleep_ms": 0})",
       "invalid POST config: timeout_secs must be >= 1 (got 0)"},
      {R"({"url": "http://c", "initial_sleep_ms": 0, "max_sleep_ms": 0})",
       "invalid POST config: initial_sleep_ms must be >= 1 (got 0)"},
      {R"({"url": "http://c", "max_sleep_ms": 0, "tls_sha256": "x"})",
       "invalid POST config: max_sleep_ms must be >= 1 (got 0)"},
      // The pin's own check comes before the scheme's.
      {R"({"url": "http://c", "tls_sha256": ")" + bad_pin + "\"}", std::string("invalid POST config: ") + kPinError},
      {R"({"url": "https://c", "tls_sha256": ")" + bad_pin + "g\"}", std::string("invalid POST config: ") + kPinError},
      {R"({"url": "http://c", "tls_sha256": ")" + std::string(kPin) + "\"}",
       "invalid POST config: tls_sha256 requires an https:// url"},
      {R"({"url": "HTTPS://c", "tls_sha256": ")" + std::string(kPinPairs) + "\"}",
       "invalid POST config: tls_sha256 requires an https:// url"},
      {R"({"url": " https://c", "tls_sha256": ")" + std::string(kPin) + "\"}",
       "invalid POST config: tls_sha256 requires an https:// url"},
      {R"({"url": "https:/", "tls_sha256": ")" + std::string(kPin) + "\"}",
       "invalid POST config: tls_sha256 requires an https:// url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.error);
  }
}

// What the HTTP client would obey or mangle is refused at start-up, not skipped or sent: a URL that
// a NUL would cut short or a line end would split, a header that frames the request, a header the
// client could not send as written. The messages name the header or the offset, never a value.
TEST(PostConfigParse, UrlsAndHeadersThatCannotBeSentAsWrittenAreRefused) {
  const struct {
    std::string text;
    std::string error;  // "ok" when accepted
  } cases[] = {
      {R"({"url": "http://c/a\r\nX-Injected: 1"})",
       "invalid POST config: url must not contain spaces or control characters (byte 0x0d at offset 10)"},
      {R"({"url": "http://c/\u0000.evil"})",
       "invalid POST config: url must not contain spaces or control characters (byte 0x00 at offset 9)"},
      {R"({"url": "http://c/a b"})",
       "invalid POST config: url must not contain spaces or control characters (byte 0x20 at offset 10)"},
      {R"({"url": "http://c/\u007f"})",
       "invalid POST config: url must not contain spaces or control characters (byte 0x7f at offset 9)"},
      {R"({"url": "http://c/", "headers": {"Content-Length": "5"}})",
       "invalid POST config: header `Content-Length` cannot be configured: the HTTP client sets it"},
      {R"({"url": "http://c/", "headers": {"host": "other"}})",
       "invalid POST config: header `host` cannot be configured: the HTTP client sets it"},
      {R"({"url": "http://c/", "headers": {"Transfer-Encoding": "chunked"}})",
       "invalid POST config: header `Transfer-Encoding` cannot be configured: the HTTP client sets it"},
      {R"({"url": "http://c/", "headers": {"CONNECTION": "close"}})",
       "invalid POST config: header `CONNECTION` cannot be configured: the HTTP client sets it"},
      {R"({"url": "http://c/", "headers": {"Expect": "100-continue"}})",
       "invalid POST config: header `Expect` cannot be configured: the HTTP client sets it"},
      {R"({"url": "http://c/", "headers": {"X-Api-Key": "k3y\r\nX-Injected: 1"}})",
       "invalid POST config: header `X-Api-Key` has a control character in its value (byte 0x0d at offset 3)"},
      {R"({"url": "http://c/", "headers": {"X-Api-Key": "k3y\n"}})",
       "invalid POST config: header `X-Api-Key` has a control character in its value (byte 0x0a at offset 3)"},
      {R"({"url": "http://c/", "headers": {"X-Api-Key": "\u0000k3y"}})",
       "invalid POST config: header `X-Api-Key` has a control character in its value (byte 0x00 at offset 0)"},
      {R"({"url": "http://c/", "headers": {"X-Api\r\nKey": "v"}})",
       "invalid POST config: header name `X-Api\\x0d\\x0aKey` is not a valid HTTP header name"},
      {R"({"url": "http://c/", "headers": {"Bad Name": "v"}})",
       "invalid POST config: header name `Bad Name` is not a valid HTTP header name"},
      {R"({"url": "http://c/", "headers": {"": "v"}})",
       "invalid POST config: header name `` is not a valid HTTP header name"},
      // Checked in name order: the same file gives the same message every time.
      {R"({"url": "http://c/", "headers": {"Zz": "\n", "Host": "h", "Aa": "\t"}})",
       "invalid POST config: header `Host` cannot be configured: the HTTP client sets it"},
      // What may be sent stays allowed: a tab in a value, an empty value, an Authorization, UTF-8.
      {R"({"url": "http://c/p?q=1", "headers": {"X-Tab": "a\tb", "X-Empty": "", "Authorization": "Bearer t",
           "X-Site": "K\u00f6ln", "Content-Type": "application/json"}})",
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.error);
    EXPECT_EQ(c.error.find("k3y"), std::string::npos) << "a value is never shown";
  }
}

// Errors found while mapping the object: exact texts, with the line and column of the value or
// key they are about (the closing brace for a missing member).
TEST(PostConfigParse, ReaderErrorsNameLineAndColumn) {
  const std::string kWhole = "expected a non-negative whole number that fits in 64 bits";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"url\": \"http://c\",\n \"url\": \"http://d\"}", "duplicate field `url` at line 2, column 2"},
      {R"({"auth_secret": null, "url": "http://c", "auth_secret": "x"})", "duplicate field `auth_secret` at line 1, column 42"},
      {R"({"url": "http://c", "headers": {}, "headers": {}})", "duplicate field `headers` at line 1, column 36"},
      {R"({"timeout_secs": 5})", "missing field `url` at line 1, column 19"},
      {"{\n}", "missing field `url` at line 2, column 1"},
      {R"({"url": null})", "invalid type: null for `url`, expected a string at line 1, column 9"},
      {R"({"url": 5})", "invalid type: integer for `url`, expected a string at line 1, column 9"},
      {R"({"url": ["http://c"]})", "invalid type: array for `url`, expected a string at line 1, column 9"},
      {R"({"url": "http://c", "auth_secret": true})",
       "invalid type: boolean for `auth_secret`, expected a string or null at line 1, column 36"},
      {R"({"url": "http://c", "tls_sha256": {}})",
       "invalid type: object for `tls_sha256`, expected a string or null at line 1, column 35"},
      {R"({"url": "http://c", "headers": null})",
       "invalid type: null for `headers`, expected an object of strings at line 1, column 32"},
      {R"({"url": "http://c", "headers": ["A"]})",
       "invalid type: array for `headers`, expected an object of strings at line 1, column 32"},
      {R"({"url": "http://c", "headers": {"A": 1}})",
       "invalid type: integer for header `A`, expected a string at line 1, column 38"},
      {R"({"url": "http://c", "headers": {"A": {"B": "c"}}})",
       "invalid type: object for header `A`, expected a string at line 1, column 38"},
      {"{\"url\": \"http://c\",\n  \"timeout_secs\": -1}",
       "invalid type: integer `-1` for `timeout_secs`, " + kWhole + " at line 2, column 19"},
      {R"({"url": "http://c", "timeout_secs": -0})",
       "invalid type: integer `-0` for `timeout_secs`, " + kWhole + " at line 1, column 37"},
      {R"({"url": "http://c", "max_queue_size": 1.0})",
       "invalid type: number `1.0` for `max_queue_size`, " + kWhole + " at line 1, column 39"},
      {R"({"url": "http://c", "max_queue_size": 1e3})",
       "invalid type: number `1e3` for `max_queue_size`, " + kWhole + " at line 1, column 39"},
      {R"({"url": "http://c", "initial_sleep_ms": 0.5})",
       "invalid type: number `0.5` for `initial_sleep_ms`, " + kWhole + " at line 1, column 41"},
      // 2^64: the reader falls back to a double, which is no whole number of 64 bits.
      {R"({"url": "http://c", "max_sleep_ms": 18446744073709551616})",
       "invalid type: number `18446744073709551616` for `max_sleep_ms`, " + kWhole + " at line 1, column 37"},
      {R"({"url": "http://c", "max_sleep_ms": "5"})",
       "invalid type: string for `max_sleep_ms`, " + kWhole + " at line 1, column 37"},
      {R"({"url": "http://c", "max_sleep_ms": "a\"b"})",
       "invalid type: string for `max_sleep_ms`, " + kWhole + " at line 1, column 37"},
      {R"({"url": "http://c", "max_sleep_ms": null})",
       "invalid type: null for `max_sleep_ms`, " + kWhole + " at line 1, column 37"},
      {R"({"url": "http://c", "max_sleep_ms": 1e999})", "number out of range at line 1, column 37"},
      // The JSON reader would stop at a NUL byte and take the rest for the end of the text.
      {std::string("{\"url\": \"http://c\"}\n \0 x", 23), "trailing characters after the object at line 2, column 2"},
      {R"(["url"])", "invalid type: array for the top level, expected a JSON object at line 1, column 1"},
      {"  \n  5", "invalid type: integer for the top level, expected a JSON object at line 2, column 3"},
      {R"("url")", "invalid type: string for the top level, expected a JSON object at line 1, column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), "failed to parse config 'p.json': " + c.error);
  }
}

// Syntax errors keep the reader's own wording; only the path prefix and the position are ours to
// promise.
TEST(PostConfigParse, SyntaxErrorsNameLineAndColumn) {
  const struct {
    std::string text;
    const char* position;
  } cases[] = {
      {R"({"url": "http://c"} x)", "line 1, column 21"},
      {R"({"url": "http://c"}{})", "line 1, column 20"},
      {"{\"url\": \"http://c\"}\n,", "line 2, column 1"},
      {std::string("{\"url\": \"http://c\"}\0", 20), "line 1, column 20"},
      {"", "line 1, column 1"},
      {R"({"url": "http://c",})", "line 1, column 20"},
      {R"({'url': "http://c"})", "line 1, column 2"},
      {"{\"url\": \"http://c\"", "line 1, column 19"},  // the end of the text
      {R"({"url": "http://c", "timeout_secs": 01})", "line 1, column 38"},
      {R"({"url": "http://c", "timeout_secs": +1})", "line 1, column 37"},
      {"{\"url\": \"http://c\xFF\"}", "line 1, column 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = outcome(c.text);
    EXPECT_TRUE(error.starts_with("failed to parse config 'p.json': ")) << error;
    EXPECT_NE(error.find(c.position), std::string::npos) << error;
  }
}

TEST(PostConfigParse, TheSecretNeverAppearsInAnError) {
  const std::string cases[] = {
      "{\"url\": \"http://c\", \"auth_secret\": \"hunter2\n\"}",  // a raw line feed in the string
      R"({"url": "http://c", "auth_secret": "hunter2\q"})",
      R"({"url": "http://c", "auth_secret": "hunter2\ud800"})",
      R"({"url": "http://c", "auth_secret": "hunter2)",
      R"({"url": "http://c", "auth_secret": hunter2})",
      R"({"url": "http://c", "auth_secret": ["hunter2"]})",
      R"({"url": "http://c", "auth_secret": 1234567})",
      R"({"url": "http://c", "auth_secret": 1234567e999})",
      R"({"url": "http://c", "headers": {"Authorization": "Bearer hunter2)",
      R"({"url": "http://c", "auth_secret": "hunter2", "auth_secret": "hunter2"})",
      R"({"auth_secret": "hunter2"})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const std::string error = outcome(text);
    EXPECT_NE(error, "ok");
    EXPECT_EQ(error.find("hunter"), std::string::npos) << error;
    EXPECT_EQ(error.find("1234567"), std::string::npos) << error;
  }
}

// Ignored members are skipped without building anything, and the reader keeps its nesting off
// the stack: 100,000 levels end in a result, never a crash.
TEST(PostConfigParse, DeepNestingEndsInAResult) {
  constexpr int kDepth = 100'000;
  const std::string open(kDepth, '['), close(kDepth, ']');
  std::string objects;
  for (int i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kDepth, '}');

  EXPECT_EQ(outcome(R"({"url": "http://c", "x": )" + open + close + "}"), "ok");
  EXPECT_EQ(outcome(R"({"url": "http://c", "x": )" + objects + "}"), "ok");
  EXPECT_EQ(outcome(open + close),
            "failed to parse config 'p.json': invalid type: array for the top level, expected a JSON object at line 1, column 1");
  EXPECT_EQ(outcome(R"({"url": "http://c", "headers": {"A": )" + open + close + "}}"),
            "failed to parse config 'p.json': invalid type: array for header `A`, expected a string at line 1, column 38");
  EXPECT_TRUE(outcome(R"({"url": "http://c", "x": )" + open).starts_with("failed to parse config 'p.json': "));
}

class PostConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("skerrow-post-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / fs::path(std::u8string(reinterpret_cast<const char8_t*>(name.data()), name.size()));
    std::ofstream(p, std::ios::binary) << content;
    return (dir_.string() + "/") + name;
  }

  fs::path dir_;
};

TEST_F(PostConfigLoad, ReadFailuresNameThePathAndTheReason) {
  const std::string missing = (dir_ / "absent.json").string();
  EXPECT_EQ(load_post_config(missing).error(),
            "failed to read config '" + missing + "': No such file or directory (os error 2)");
  EXPECT_EQ(load_post_config(dir_.string()).error(),
            "failed to read config '" + dir_.string() + "': Is a directory (os error 21)");

  // Exactly at the cap is read; one byte more is refused before anything is parsed.
  const std::string object = R"({"url": "http://c"})";
  const std::string at_cap = write("at-cap.json", object + std::string((1 << 20) - object.size(), ' '));
  EXPECT_TRUE(load_post_config(at_cap).ok());
  const std::string over = write("over.json", object + std::string((1 << 20) - object.size() + 1, ' '));
  EXPECT_EQ(load_post_config(over).error(), "failed to read config '" + over + "': file is larger than 1048576 bytes");
}

TEST_F(PostConfigLoad, TextMustBeUtf8) {
  const struct {
    const char* name;
    std::string bytes;  // placed inside the url string, which starts at offset 9
  } invalid[] = {
      {"stray continuation byte", "\x80"},
      {"overlong slash", "\xC0\xAF"},
      {"overlong three-byte form", "\xE0\x80\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"truncated sequence", "\xE2\x82"},
      {"byte never used", "\xFF"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    const std::string path = write("bad.json", "{\"url\": \"" + c.bytes + "\"}");
    EXPECT_EQ(load_post_config(path).error(),
              "failed to read config '" + path + "': file is not valid UTF-8 (invalid byte at offset 9)");
  }
  // Two-, three- and four-byte characters, and a non-ASCII file name.
  const std::string path = write("conf\xC3\xA9.json", "{\"url\": \"http://c/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}");
  const Result<PostConfig> config = load_post_config(path);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config.value().url, "http://c/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// The bytes of `text` in UTF-16, with the byte-order mark first when `mark` is set.
std::string utf16(std::u16string_view text, bool big_endian, bool mark = true) {
  std::string bytes;
  auto put = [&](char16_t unit) {
    const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
    bytes += big_endian ? hi : lo;
    bytes += big_endian ? lo : hi;
  };
  if (mark) put(0xFEFF);
  for (const char16_t unit : text) put(unit);
  return bytes;
}

// What `skerrow --config > post.json` writes in Windows PowerShell 5.1: UTF-16 with a mark, CRLF.
TEST_F(PostConfigLoad, Utf16WithAByteOrderMarkIsReadAsItsText) {
  const std::u16string_view text =
      u"{\r\n  \"url\": \"http://c/\u00E9\U0001F600\",\r\n  \"headers\": {\"X-Site\": \"K\u00F6ln\"},\r\n"
      u"  \"timeout_secs\": 7\r\n}\r\n";
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    const Result<PostConfig> config = load_post_config(write("ps.json", utf16(text, big_endian)));
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config.value().url, "http://c/\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(config.value().headers.at("X-Site"), "K\xC3\xB6ln");
    EXPECT_EQ(config.value().timeout_secs, 7u);
  }
  // Only the mark makes a file UTF-16, and the UTF-16 must be whole.
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } refused[] = {
      {"no mark", utf16(u"{\"url\": \"http://c\"}", false, false),
       "failed to read config '{}': file is not valid UTF-8 (NUL byte at offset 1; a UTF-16 file needs its "
       "byte-order mark)"},
      {"odd length", utf16(u"{\"url\": \"http://c\"}", false) + " ",
       "failed to read config '{}': file is not valid UTF-16 (odd number of bytes after the byte-order mark)"},
      {"lone high surrogate", utf16(u"{\"url\": \"\xD83D\"}", true),
       "failed to read config '{}': file is not valid UTF-16 (unpaired surrogate at offset 20)"},
      {"lone low surrogate at the end", utf16(u"{\"url\": \"c\"}\xDE00", false),
       "failed to read config '{}': file is not valid UTF-16 (unpaired surrogate at offset 26)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string path = write("bad16.json", c.bytes);
    EXPECT_EQ(load_post_config(path).error(), fmt::format(fmt::runtime(c.error), path));
  }
  // A UTF-8 mark (`Out-File -Encoding utf8` in PowerShell 5.1) is read past.
  const Result<PostConfig> marked = load_post_config(write("bom8.json", "\xEF\xBB\xBF{\"url\": \"http://c\"}\r\n"));
  ASSERT_TRUE(marked.ok()) << marked.error();
  EXPECT_EQ(marked.value().url, "http://c");
}

TEST_F(PostConfigLoad, ParseAndCheckFailuresCarryThePath) {
  const std::string path = write("dup.json", R"({"url": "http://c", "url": "http://d"})");
  EXPECT_EQ(load_post_config(path).error(),
            "failed to parse config '" + path + "': duplicate field `url` at line 1, column 21");
  const std::string zero = write("zero.json", R"({"url": "http://c", "timeout_secs": 0})");
  EXPECT_EQ(load_post_config(zero).error(), "invalid POST config: timeout_secs must be >= 1 (got 0)");
}

TEST_F(PostConfigLoad, PrintsTheNormalisedPinOnlyWhenPinned) {
  const std::string pinned =
      write("pinned.json", std::string(R"({"url": "https://127.0.0.1:1/x", "tls_sha256": ")") + kPinPairs + "\"}");
  ::testing::internal::CaptureStderr();
  const Result<PostConfig> config = load_post_config(pinned);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config.value().tls_sha256, kPinPairs);
  EXPECT_EQ(err, std::string("post tls pin sha256=") + kPin + "\n");

  const std::string plain = write("plain.json", R"({"url": "http://127.0.0.1:1/x", "auth_secret": "hunter2"})");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load_post_config(plain).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PostConfigExample, IsAValidConfigurationWithTheDefaults) {
  const PostConfig c = parsed(example_post_config());
  EXPECT_EQ(c.url, "http://127.0.0.1:3000/api/v1/collect");
  EXPECT_EQ(c.auth_secret, "hunbawlotkiv");
  EXPECT_EQ(c.headers.at("X-Skerrow-Source"), "skerrow");
  const PostConfig defaults;
  EXPECT_EQ(c.timeout_secs, defaults.timeout_secs);
  EXPECT_EQ(c.max_queue_size, defaults.max_queue_size);
  EXPECT_EQ(c.initial_sleep_ms, defaults.initial_sleep_ms);
  EXPECT_EQ(c.max_sleep_ms, defaults.max_sleep_ms);
}

}  // namespace
}  // namespace skerrow
