// The redirect rule for what no local collector can show (an https collector trusted by the
// operating system), and the resolution of Location values that the Windows half relies on.
#include "post/redirect.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skerrow {
namespace {

RedirectTarget to(const std::string& scheme, const std::string& host, std::uint16_t port) {
  return RedirectTarget{true, scheme, Origin{scheme, host, port}, false};
}

TEST(CheckRedirect, HttpsCollectorNeverFallsBackToHttpAndKeepsCredentialsOnItsOwnOrigin) {
  const RedirectPolicy https{Origin{"https", "Collector.example", 443}, false};
  struct Case {
    RedirectTarget target;
    int followed;
    std::string error;  // empty: followed
    bool to_collector;
  };
  const std::vector<Case> cases{
      {to("https", "collector.EXAMPLE", 443), 0, "", true},   // host names compare without case
      {to("https", "collector.example", 8443), 0, "", false},  // another port is another origin
      {to("https", "other.example", 443), 9, "", false},       // the tenth redirect is still followed
      {to("https", "other.example", 443), 10,
       "redirect (HTTP 307 Temporary Redirect) to https://other.example:443 refused: 10 redirects followed already", false},
      {to("http", "collector.example", 80), 0,
       "redirect (HTTP 307 Temporary Redirect) to http://collector.example:80 refused: https never falls back to "
       "plain http",
       false},
      {to("https", "evil\x1b[2J", 443), 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(*c.target.origin));
    auto hop = check_redirect(https, 307, c.followed, c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(hop.ok()) << hop.error();
      EXPECT_EQ(hop->to_collector, c.to_collector);
    } else {
      ASSERT_FALSE(hop.ok());
      EXPECT_EQ(hop.error(), c.error);
    }
  }
  // A host from the network is shown without its control bytes.
  EXPECT_EQ(describe(Origin{"https", "evil\x1b[2J", 443}), "https://evil?[2J:443");
  EXPECT_EQ(describe(Origin{"http", "::1", 80}), "http://[::1]:80");
}

TEST(ResolveReference, LocationsResolveAgainstTheRedirectedUrl) {
  const std::string base = "https://a.example:8443/api/v1/collect?x=1#frag";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"http://b.example/p", "http://b.example/p"},
      {"HTTPS://B.example:9/p#f", "HTTPS://B.example:9/p"},
      {"//b.example/p", "https://b.example/p"},
      {"/other?y", "https://a.example:8443/other?y"},
      {"?moved", "https://a.example:8443/api/v1/collect?moved"},
      {"next", "https://a.example:8443/api/v1/next"},
      {"ftp://b.example/", "ftp://b.example/"},
      {"", "https://a.example:8443/api/v1/collect?x=1"},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(resolve_reference(base, reference), expected) << reference;
  }
  EXPECT_EQ(resolve_reference("http://a.example", "?q"), "http://a.example/?q");
  EXPECT_EQ(url_scheme("HtTp://x"), "http");
  EXPECT_EQ(url_scheme("localhost:4000/x"), "localhost");
  EXPECT_EQ(url_scheme("/a:b"), std::nullopt);
  EXPECT_EQ(url_scheme("1http://x"), std::nullopt);
}

}  // namespace
}  // namespace skerrow
