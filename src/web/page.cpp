/*
 * Builds the HTML page and the HTTP responses that serve it. The embedded scripts, styles and
 * markup are turned into ASCII once, hashed for the Content-Security-Policy, and kept in one
 * shared object that page_policy and page_document both read. The hashes hold only while the
 * document carries those texts byte for byte between their tags. live_pages and fleet_pages build
 * their document up front and return a handler that splits the request target into path and query,
 * then answers from that document or from the store.
 */
#include "web/page.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "post/trust.hpp"
#include "web/fleet_store.hpp"

namespace skerrow {
namespace web_assets {
extern const std::string_view kUplotJs;
extern const std::string_view kUplotCss;
extern const std::string_view kUplotLicense;
extern const std::string_view kPageBody;
extern const std::string_view kPageCss;
extern const std::string_view kPageJs;
}  // namespace web_assets

namespace {

using namespace web_assets;

// Expects lowercase hex, since anything above '9' is taken as a letter from 'a': "4a" gives 4 * 16
// + 10 = 74. An odd last digit is dropped.
std::string hex_to_bytes(std::string_view hex) {
  std::string out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
  return out;
}

// A policy hash is the base64 of the raw digest, so the hex text goes back to bytes first.
std::string csp_hash(std::string_view text) { return fmt::format("'sha256-{}'", base64_encode(hex_to_bytes(sha256_hex(text)))); }

// The page's own text in ASCII, so that a page re-encoded on its way into a file (Windows
// PowerShell's `>` reads a program's output in the console's code page and writes it as UTF-16)
// keeps every character, and its scripts and style still match their hashes: a character beyond
// ASCII becomes an escape of the language it stands in, which means the same character there (in a
// script's strings and comments, a style, the markup).
enum class Escape { script, style, markup };

std::string ascii_only(std::string_view text, Escape how) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Unsigned, because a plain char may be signed and a byte from 0x80 up would then pass the
    // ASCII test as a negative number.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The files are UTF-8: a lead byte and its continuation bytes.
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 82 AC
    // starts as 2, becomes 0x82, then 0x20AC.
    char32_t cp = c & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    if (how == Escape::markup) {
      out += fmt::format("&#x{:X};", static_cast<std::uint32_t>(cp));
    } else if (how == Escape::style) {
      // Six digits are the longest escape CSS reads, so a hex digit that follows in the text is
      // not drawn into it.
      out += fmt::format("\\{:06X}", static_cast<std::uint32_t>(cp));
    } else if (cp > 0xFFFF) {
      const auto above = static_cast<std::uint32_t>(cp - 0x10000);
      out += fmt::format("\\u{:04X}\\u{:04X}", 0xD800 + (above >> 10), 0xDC00 + (above & 0x3FF));
    } else {
      out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(cp));
    }
  }
  return out;
}

// The two scripts and the one style element, exactly as they stand between their tags.
struct Inline {
  std::string chart_script = ascii_only(
      fmt::format("/*! uPlot, embedded unchanged. Its licence:\n{}*/\n{}", kUplotLicense, kUplotJs), Escape::script);
  std::string page_script = ascii_only(kPageJs, Escape::script);
  std::string style = ascii_only(fmt::format("{}\n{}", kUplotCss, kPageCss), Escape::style);
  std::string body = ascii_only(kPageBody, Escape::markup);
  // Members are initialised in the order they are declared, and policy() hashes the scripts and
  // the style, so both policies must stay below them.
  std::string live_policy = policy(true);
  std::string report_policy = policy(false);

  std::string policy(bool live) const {
    return fmt::format(
        "default-src 'none'; script-src {} {}; style-src {}; connect-src {}; img-src 'none'; base-uri 'none'; "
        "form-action 'none'",
        csp_hash(chart_script), csp_hash(page_script), csp_hash(style), live ? "'self'" : "'none'");
  }
};

// Built at the first call and kept until the program ends; the language makes that first call safe
// from several threads at once.
const Inline& inline_parts() {
  static const Inline parts;
  return parts;
}

// The length is counted in bytes of the body, and frame-ancestors is appended here because the
// same policy string also goes into the <meta> element.
std::string response(std::string_view status, std::string_view type, std::string_view body, bool live) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Content-Security-Policy: {}; frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
      "Connection: close\r\n\r\n{}",
      status, type, body.size(), page_policy(live), body);
}

// The decoded value of `key` in a query ("a=1&name=x"): nullopt without it, or when its percent
// escapes are malformed; "+" stays itself (a target's name never holds a space).
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Moves on before the pair is tested, so that the continue below goes to the next pair and the
    // loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The key must be followed at once by "=": "names=x" does not match "name". The first match
    // decides, and "name=" gives an empty string rather than nullopt.
    if (!pair.starts_with(key) || pair.size() <= key.size() || pair[key.size()] != '=') continue;
    const std::string_view raw = pair.substr(key.size() + 1);
    std::string value;
    auto hex = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        value += raw[i];
        continue;
      }
      // Both digits must be there: "%41" becomes 4 * 16 + 1 = 65, "A", while "%4" at the end is
      // refused.
      if (i + 2 >= raw.size()) return std::nullopt;
      const int high = hex(raw[i + 1]), low = hex(raw[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      value += static_cast<char>(high * 16 + low);
      i += 2;
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::string page_policy(bool live) { return live ? inline_parts().live_policy : inline_parts().report_policy; }

// Without this, a "</script>" inside a recorded string would end the data block early.
std::string json_for_html(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 64);
  for (const char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

std::string page_document(std::string_view data_json, bool live) {
  const Inline& parts = inline_parts();
  std::string out;
  out.reserve(parts.chart_script.size() + parts.style.size() + parts.page_script.size() + parts.body.size() +
              data_json.size() + 1024);
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  // A saved or reported page keeps its policy without the response header.
  out += fmt::format("<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">\n", page_policy(live));
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>skerrow</title>\n<style>";
  // Nothing may be added between a tag and its text, not even a newline, or the hash no longer
  // matches and the browser drops the style; the same goes for both scripts.
  out += parts.style;
  out += "</style></head>\n<body>\n";
  out += parts.body;
  // A block of this type is data that the browser does not run, so it needs no hash. Scripts run
  // as the parser reaches them, so the body and this block come first.
  out += "<script type=\"application/json\" id=\"skerrow-data\">";
  out += json_for_html(data_json);
  out += "</script>\n<script>";
  out += parts.chart_script;
  out += "</script>\n<script>";
  out += parts.page_script;
  out += "</script>\n</body></html>\n";
  return out;
}

PageRoutes live_pages(std::shared_ptr<const SnapshotStore> store, std::function<std::string()> sessions_json) {
  // Shared, so that copies of the returned handler use one document instead of each holding its
  // own.
  auto page = std::make_shared<const std::string>(page_document("{\"live\":true}", true));
  return [store = std::move(store), sessions_json = std::move(sessions_json),
          page = std::move(page)](std::string_view target) -> std::optional<std::string> {
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    if (path == "/") return response("200 OK", "text/html; charset=utf-8", *page, true);
    if (path != "/api/snapshots") return std::nullopt;
    const std::optional<std::uint64_t> after = after_parameter(query);
    if (!after) {
      return response("400 Bad Request", "text/plain; charset=utf-8", "Bad request: after must be a snapshot number\n",
                      true);
    }
    // Calling an empty std::function throws, so a run without a session source sends an empty
    // list.
    return response("200 OK", "application/json", store->api_json(*after, sessions_json ? sessions_json() : "[]"),
                    true);
  };
}

PageRoutes fleet_pages(std::shared_ptr<const FleetStore> store) {
  auto page = std::make_shared<const std::string>(page_document("{\"live\":true,\"fleet\":true}", true));
  return [store = std::move(store), page = std::move(page)](std::string_view target) -> std::optional<std::string> {
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    if (path == "/") return response("200 OK", "text/html; charset=utf-8", *page, true);
    if (path == "/api/fleet") return response("200 OK", "application/json", store->fleet_json(), true);
    if (path != "/api/target") return std::nullopt;
    // A missing or malformed name ends in 400; a well-formed one that the store does not know ends
    // in 404.
    const std::optional<std::string> name = query_value(query, "name");
    if (!name) {
      return response("400 Bad Request", "text/plain; charset=utf-8", "Bad request: name must name a target\n", true);
    }
    std::optional<std::string> body = store->target_json(*name);
    if (!body) return response("404 Not Found", "text/plain; charset=utf-8", "Not found: no such target\n", true);
    return response("200 OK", "application/json", *body, true);
  };
}

}  // namespace skerrow
