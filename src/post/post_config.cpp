#include "post/post_config.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/console.hpp"
#include "post/http_client.hpp"
#include "post/trust.hpp"
#include "runtime/json_position.hpp"
#include "runtime/text_file.hpp"
#include "service/service_state.hpp"

namespace skerrow {
namespace {

using json = nlohmann::json;

// A configuration is a few hundred bytes. The cap keeps a wrong path (a log file, a device) from
// being read whole into memory during start-up.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

enum class Field : std::size_t {
  url,
  auth_secret,
  headers,
  timeout_secs,
  max_queue_size,
  initial_sleep_ms,
  max_sleep_ms,
  tls_sha256,
  count
};

constexpr std::array<std::string_view, static_cast<std::size_t>(Field::count)> kFieldNames = {
    "url", "auth_secret", "headers", "timeout_secs", "max_queue_size", "initial_sleep_ms", "max_sleep_ms", "tls_sha256"};

std::optional<Field> field_named(std::string_view name) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == name) return static_cast<Field>(i);
  }
  return std::nullopt;
}

// What arrived where another type was expected. Only numbers for the integer fields show their
// text: any other value could be the secret.
struct Got {
  std::string_view kind;  // "null", "boolean", "integer", "number", "string", "object", "array"
  std::string text;       // the number as written, or empty
};

// The SAX handler that maps the top-level object onto PostConfig. Nothing is built for members it
// ignores, so a deeply nested unknown member costs a counter, not a tree (the reader itself keeps
// its nesting on the heap).
class ConfigReader {
 public:
  ConfigReader(std::string_view text, const std::size_t& consumed) : text_(text), consumed_(consumed) {}

  PostConfig config;
  std::string error;  // the reader's message when a callback refused

  bool null() { return scalar({"null", {}}, [&](Field f) { return set_optional(f, std::nullopt); }); }
  bool boolean(bool) { return scalar({"boolean", {}}, [](Field) { return false; }); }
  bool number_unsigned(json::number_unsigned_t value) {
    return scalar({"integer", std::to_string(value)}, [&](Field f) { return set_integer(f, value); });
  }
  bool number_integer(json::number_integer_t value) {
    // Only negative numbers come here; "-0" too, whose value no longer shows the sign.
    return scalar({"integer", value == 0 ? std::string("-0") : std::to_string(value)},
                  [](Field) { return false; });
  }
  bool number_float(json::number_float_t, const json::string_t& text) {
    return scalar({"number", text}, [](Field) { return false; });
  }
  bool string(json::string_t& value) {
    if (in_headers()) {
      config.headers.insert_or_assign(header_name_, std::move(value));  // a repeated name: the last wins
      return true;
    }
    return scalar({"string", {}}, [&](Field f) {
      if (f == Field::url) {
        config.url = std::move(value);
        return true;
      }
      return set_optional(f, std::move(value));
    });
  }
  bool binary(json::binary_t&) { return scalar({"binary", {}}, [](Field) { return false; }); }

  bool start_object(std::size_t) { return open("object", true); }
  bool start_array(std::size_t) { return open("array", false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (depth_ == 1) {
      member_ = field_named(name);
      if (!member_) return true;  // unknown members are ignored, whatever they hold
      const auto index = static_cast<std::size_t>(*member_);
      if (seen_[index]) return fail(fmt::format("duplicate field `{}`", name), token_start(consumed_ - 1));
      seen_.set(index);
    } else if (in_headers()) {
      header_name_ = std::move(name);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token, const json::exception& ex) {
    if (dynamic_cast<const json::parse_error*>(&ex) == nullptr) {
      // A number too large even for a double: the reader's text names neither line nor column.
      return fail("number out of range", token_start(number_end(std::max<std::size_t>(position, 1))));
    }
    error = json_reader_message(ex.what(), last_token);
    return false;
  }

  // Lines and columns count from 1, columns in bytes, as in the reader's own messages.
  bool fail(std::string_view message, std::size_t offset) {
    error = fmt::format("{} {}", message, line_and_column(text_, offset));
    return false;
  }

 private:
  bool in_headers() const { return depth_ == 2 && member_ == Field::headers; }

  template <typename Apply>
  bool scalar(const Got& got, Apply apply) {
    if (depth_ == 0) return type_error(got, "the top level", "a JSON object");
    if (in_headers()) return type_error(got, fmt::format("header `{}`", header_name_), "a string");
    if (depth_ > 1 || !member_) return true;
    if (apply(*member_)) return true;
    return type_error(got, fmt::format("`{}`", kFieldNames[static_cast<std::size_t>(*member_)]), expected(*member_));
  }

  bool open(std::string_view kind, bool object) {
    if (depth_ == 0) {
      if (!object) return type_error({kind, {}}, "the top level", "a JSON object");
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && member_) {
      if (!(object && member_ == Field::headers)) {
        return type_error({kind, {}}, fmt::format("`{}`", kFieldNames[static_cast<std::size_t>(*member_)]),
                          expected(*member_));
      }
    } else if (in_headers()) {
      return type_error({kind, {}}, fmt::format("header `{}`", header_name_), "a string");
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 0 && !seen_[static_cast<std::size_t>(Field::url)]) {
      return fail("missing field `url`", consumed_ - 1);  // at the closing brace
    }
    return true;
  }

  bool set_optional(Field f, std::optional<std::string> value) {
    switch (f) {
      case Field::auth_secret:
        config.auth_secret = std::move(value);
        return true;
      case Field::tls_sha256:
        config.tls_sha256 = std::move(value);
        return true;
      default:
        return false;
    }
  }

  bool set_integer(Field f, std::uint64_t value) {
    switch (f) {
      case Field::timeout_secs:
        config.timeout_secs = value;
        return true;
      case Field::max_queue_size:
        config.max_queue_size = value;
        return true;
      case Field::initial_sleep_ms:
        config.initial_sleep_ms = value;
        return true;
      case Field::max_sleep_ms:
        config.max_sleep_ms = value;
        return true;
      default:
        return false;
    }
  }

  static std::string_view expected(Field f) {
    switch (f) {
      case Field::url:
        return "a string";
      case Field::auth_secret:
      case Field::tls_sha256:
        return "a string or null";
      case Field::headers:
        return "an object of strings";
      default:
        return "a non-negative whole number that fits in 64 bits";
    }
  }

  bool type_error(const Got& got, std::string_view where, std::string_view wanted) {
    const bool show = !got.text.empty() && member_ && wanted.starts_with("a non-negative");
    std::string what = show ? fmt::format("{} `{}`", got.kind, got.text) : std::string(got.kind);
    const std::size_t last = got.text.empty() ? consumed_ - 1 : number_end(consumed_);
    return fail(fmt::format("invalid type: {} for {}, expected {}", what, where, wanted), token_start(last));
  }

  std::size_t number_end(std::size_t consumed) const { return json_number_end(text_, consumed); }
  std::size_t token_start(std::size_t last) const { return json_token_start(text_, last); }

  std::string_view text_;
  const std::size_t& consumed_;
  int depth_ = 0;                 // 1 inside the top-level object
  std::optional<Field> member_;   // the known member whose value comes next
  std::string header_name_;
  std::bitset<static_cast<std::size_t>(Field::count)> seen_;
};

// A name or key as a message may show it: bytes outside printable ASCII as \xNN.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", u);
    }
  }
  return out;
}

// The first byte of a URL that no URL may hold: a control character (a NUL would cut the URL
// short, a line end would split the request) or a space.
std::optional<std::size_t> first_bad_url_byte(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto u = static_cast<unsigned char>(url[i]);
    if (u <= 0x20 || u == 0x7f) return i;
  }
  return std::nullopt;
}

// The configured headers are checked in name order, so that the message is the same every time.
std::optional<std::string> check_headers(const std::unordered_map<std::string, std::string>& headers) {
  std::vector<const std::pair<const std::string, std::string>*> sorted;
  for (const auto& header : headers) sorted.push_back(&header);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* header : sorted) {
    const std::string& name = header->first;
    if (!valid_header_name(name)) {
      return fmt::format("invalid POST config: header name `{}` is not a valid HTTP header name", printable(name));
    }
    if (reserved_header_name(name)) {
      return fmt::format("invalid POST config: header `{}` cannot be configured: the HTTP client sets it", name);
    }
    // The value may be a secret: only where the bad byte is, never the value.
    const std::string& value = header->second;
    if (!valid_header_value(value)) {
      const auto at = std::find_if(value.begin(), value.end(), [](char c) { return !valid_header_value({&c, 1}); });
      return fmt::format("invalid POST config: header `{}` has a control character in its value (byte 0x{:02x} at "
                         "offset {})",
                         name, static_cast<unsigned char>(*at), at - value.begin());
    }
  }
  return std::nullopt;
}

}  // namespace

bool valid_header_name(std::string_view name) {
  // A token: visible ASCII except the separators.
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && kSeparators.find(c) == std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 32 && u != '\t') || u == 127;
  });
}

bool reserved_header_name(std::string_view name) {
  // Framing (RFC 9112) and the hop-by-hop headers of the connection (RFC 9110, 7.6.1).
  constexpr std::string_view kReserved[] = {"Host",    "Content-Length", "Transfer-Encoding", "Connection",
                                            "Keep-Alive", "Proxy-Connection", "TE", "Trailer",
                                            "Upgrade", "Expect"};
  return std::any_of(std::begin(kReserved), std::end(kReserved), [&](std::string_view r) { return iequals(r, name); });
}

Result<PostConfig> parse_post_config(const std::string& path, const std::string& text) {
  std::size_t consumed = 0;
  ConfigReader reader(text, consumed);
  const char* begin = text.data();
  const bool parsed = json::sax_parse(CountingIterator(begin, begin, &consumed),
                                      CountingIterator(begin + text.size(), begin, &consumed), &reader);
  // The reader takes a NUL byte for the end of the text, so one after the object would hide
  // whatever follows it. A NUL is never valid JSON, and when the parse succeeded it came after.
  const std::size_t nul = text.find('\0');
  if (parsed && nul != std::string::npos) reader.fail("trailing characters after the object", nul);
  if (!parsed || nul != std::string::npos) {
    return Error{fmt::format("failed to parse config '{}': {}", path,
                             reader.error.empty() ? std::string("invalid JSON") : reader.error)};
  }
  PostConfig config = std::move(reader.config);

  if (config.url.empty()) return Error{"invalid POST config: url must not be empty"};
  if (config.max_queue_size == 0) {
    return Error{fmt::format("invalid POST config: max_queue_size must be >= 1 (got {})", config.max_queue_size)};
  }
  if (config.max_queue_size > kMaxPostQueueSize) {
    return Error{fmt::format("invalid POST config: max_queue_size must be <= {} (got {})", kMaxPostQueueSize,
                             config.max_queue_size)};
  }
  if (config.timeout_secs == 0) {
    return Error{fmt::format("invalid POST config: timeout_secs must be >= 1 (got {})", config.timeout_secs)};
  }
  if (config.initial_sleep_ms == 0) {
    return Error{fmt::format("invalid POST config: initial_sleep_ms must be >= 1 (got {})", config.initial_sleep_ms)};
  }
  if (config.max_sleep_ms == 0) {
    return Error{fmt::format("invalid POST config: max_sleep_ms must be >= 1 (got {})", config.max_sleep_ms)};
  }
  if (config.tls_sha256) {
    const Result<std::string> pin = normalise_pin(*config.tls_sha256);
    if (!pin) return Error{fmt::format("invalid POST config: {}", pin.error())};
    if (!config.url.starts_with("https://")) {
      return Error{"invalid POST config: tls_sha256 requires an https:// url"};
    }
  }
  if (const auto bad = first_bad_url_byte(config.url)) {
    return Error{fmt::format("invalid POST config: url must not contain spaces or control characters (byte 0x{:02x} "
                             "at offset {})",
                             static_cast<unsigned char>(config.url[*bad]), *bad)};
  }
  if (auto error = check_headers(config.headers)) return Error{std::move(*error)};
  return config;
}

Result<PostConfig> read_post_config(const std::string& path) {
  Result<std::string> text = read_text_file(path, kMaxConfigBytes);
  if (!text) return Error{fmt::format("failed to read config '{}': {}", path, text.error())};
  Result<PostConfig> config = parse_post_config(path, text.value());
  if (!config) return config;
  // Built only to prove that it can be; the POST actor builds its own.
  Result<std::unique_ptr<HttpClient>> client = build_post_client(config.value());
  if (!client) return Error{client.error()};
  return config;
}

Result<PostConfig> load_post_config(const std::string& path) {
  Result<PostConfig> config = read_post_config(path);
  if (config && config->tls_sha256) {
    write_stderr(fmt::format("post tls pin sha256={}\n", normalise_pin(*config->tls_sha256).value()));
  }
  return config;
}

// The defaults of the file format, with one extra header, as a starting point for a real file.
std::string example_post_config() {
  return R"({
  "url": "http://127.0.0.1:3000/api/v1/collect",
  "auth_secret": "hunbawlotkiv",
  "headers": {
    "X-Skerrow-Source": "skerrow"
  },
  "timeout_secs": 5,
  "max_queue_size": 86400,
  "initial_sleep_ms": 500,
  "max_sleep_ms": 64000
})";
}

void print_example() {
  write_stdout(example_post_config() + "\n");
  exit_process(0);
}

}  // namespace skerrow
