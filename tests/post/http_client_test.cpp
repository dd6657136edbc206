// The POST client against the local collector (scripts/collector.py) on loopback: what reaches the
// collector, how each kind of answer comes back, the failures that are errors, connection reuse,
// and the three TLS cases with a self-signed, expired certificate for another host name.
#include "post/http_client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace skerrow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t spawn(std::vector<std::string> argv, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// The exit code, or nothing when the bound passes.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (!wait_exit(pid, 3s)) {
    ::kill(pid, SIGKILL);
    wait_exit(pid, 3s);
  }
}

void run_tool(std::vector<std::string> argv, const fs::path& dir) {
  const pid_t pid = spawn(argv, dir / "tool.out", dir / "tool.err");
  const auto code = wait_exit(pid, 30s);
  if (!code) stop(pid);
  if (code != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + read_file(dir / "tool.err"));
}

// A self-signed certificate for other.invalid that expired in 2020, and its leaf pin as the
// openssl command computes it (not as our own code would).
struct Certificate {
  fs::path dir;
  fs::path cert;
  fs::path key;
  std::string pin;          // 64 lower-case digits
  std::string pin_written;  // the colon-separated upper-case form of the same digest
};

Certificate make_expired_certificate(const fs::path& dir) {
  Certificate c{dir, dir / "cert.pem", dir / "key.pem", {}, {}};
  std::ofstream(dir / "ca.cnf") << "[ca]\ndefault_ca = here\n[here]\ndatabase = " << (dir / "index.txt").string()
                                << "\nnew_certs_dir = " << dir.string()
                                << "\nserial = " << (dir / "serial").string()
                                << "\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n";
  std::ofstream(dir / "index.txt").flush();
  // `openssl req -x509` cannot backdate; `openssl ca` takes explicit start and end dates.
  run_tool({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=other.invalid", "-keyout",
            c.key.string(), "-out", (dir / "req.pem").string()},
           dir);
  run_tool({"openssl", "ca", "-batch", "-config", (dir / "ca.cnf").string(), "-selfsign", "-keyfile", c.key.string(),
            "-in", (dir / "req.pem").string(), "-out", c.cert.string(), "-startdate", "20200101000000Z", "-enddate",
            "20200102000000Z", "-rand_serial", "-notext"},
           dir);
  run_tool({"openssl", "x509", "-in", c.cert.string(), "-noout", "-fingerprint", "-sha256"}, dir);
  const std::string line = read_file(dir / "tool.out");  // "sha256 Fingerprint=AB:CD:..."
  c.pin_written = line.substr(line.find('=') + 1);
  c.pin_written.erase(c.pin_written.find_last_not_of("\r\n") + 1);
  for (char ch : c.pin_written) {
    if (ch != ':') c.pin.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  if (c.pin.size() != 64) throw std::runtime_error("unexpected fingerprint line: " + line);
  return c;
}

// scripts/collector.py on a free loopback port, stopped by its PID when the test ends.
class Collector {
 public:
  Collector(const fs::path& dir, std::vector<std::string> script, const Certificate* tls = nullptr,
            const std::string& port = "0")
      : record_(dir / "record.jsonl"), out_(dir / "collector.out") {
    fs::create_directories(dir);
    // The system interpreter when there is one: a version-manager shim costs seconds per start.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv{python, SKERROW_SOURCE_DIR "/scripts/collector.py", "--port", port, "--status",
                                  "201", "--record", record_.string()};
    if (tls) argv.insert(argv.end(), {"--tls", tls->cert.string(), tls->key.string()});
    for (auto& step : script) argv.insert(argv.end(), {"--script", step});
    pid_ = spawn(argv, out_, dir / "collector.err");
    const auto deadline = Clock::now() + 10s;
    const std::string marker = "collector listening on ";
    while (Clock::now() < deadline) {
      const std::string out = read_file(out_);
      if (const auto at = out.find(marker); at != std::string::npos && out.find('\n', at) != std::string::npos) {
        url_ = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
        return;
      }
      if (wait_exit(pid_, 0ms)) break;
      std::this_thread::sleep_for(20ms);
    }
    stop(pid_);
    throw std::runtime_error("the collector did not start: " + read_file(dir / "collector.err"));
  }
  ~Collector() { stop(pid_); }

  const std::string& url() const { return url_; }
  std::vector<nlohmann::json> events(const std::string& kind) const {
    std::vector<nlohmann::json> found;
    std::istringstream in(read_file(record_));
    for (std::string line; std::getline(in, line);) {
      auto event = nlohmann::json::parse(line);
      if (event["event"] == kind) found.push_back(std::move(event));
    }
    return found;
  }
  std::size_t requests() const { return events("request").size(); }
  std::size_t connections() const { return events("connection").size(); }
  std::size_t handshakes() const { return events("handshake").size(); }

 private:
  fs::path record_;
  fs::path out_;
  pid_t pid_ = -1;
  std::string url_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/skerrow-http-client-XXXXXX";
    suite_dir_ = new fs::path(::mkdtemp(pattern));
    cert_ = new Certificate(make_expired_certificate(*suite_dir_));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*suite_dir_);
    delete cert_;
    delete suite_dir_;
  }
  void SetUp() override {
    dir_ = *suite_dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }

  static std::unique_ptr<HttpClient> client_for(const std::string& url, std::optional<std::string> pin = {},
                                                std::uint64_t timeout_secs = 5) {
    PostConfig config;
    config.url = url;
    config.timeout_secs = timeout_secs;
    config.tls_sha256 = std::move(pin);
    auto built = build_post_client(config);
    if (!built) throw std::runtime_error(built.error());
    return std::move(built.value());
  }
  static std::string https(const std::string& url) { return "https" + url.substr(url.find("://")); }

  static inline fs::path* suite_dir_ = nullptr;
  static inline Certificate* cert_ = nullptr;
  fs::path dir_;
};

const HeaderList kHeaders{{"Authorization", "Basic c2tlcnJvdzpzM2NyZXQ="},
                          {"X-Api-Key", "k3y-Value"},
                          {"Content-Type", "application/json"},
                          {"X-Empty", ""}};

// What another origin may see of kHeaders: the Content-Type, nothing configured.
void expect_only_content_type(const nlohmann::json& request) {
  bool content_type = false;
  for (const auto& h : request["headers"]) {
    EXPECT_NE(h[0], "Authorization") << request.dump();
    EXPECT_NE(h[0], "X-Api-Key") << request.dump();
    EXPECT_NE(h[0], "X-Empty") << request.dump();
    content_type = content_type || (h[0] == "Content-Type" && h[1] == "application/json");
  }
  EXPECT_TRUE(content_type) << request.dump();
}

TEST_F(HttpClientTest, EachScriptedAnswerComesBackAsAResponseWithStatusRetryAfterAndBody) {
  struct Case {
    std::string step;
    int status;
    std::optional<std::string> retry_after;
    std::string body;
  };
  const std::vector<Case> cases{
      {"201", 201, std::nullopt, ""},
      {"503:retry-after=0", 503, "0", ""},
      {"503:retry-after=7200", 503, "7200", ""},
      {"503:retry-after=Wed, 21 Oct 2026 07:28:00 GMT", 503, "Wed, 21 Oct 2026 07:28:00 GMT", ""},
      {"503:retry-after=+12 ", 503, "+12 ", ""},  // a trailing space is the collector's, kept for the caller
      {"503", 503, std::nullopt, ""},
      {"404:body=  not here\\n", 404, std::nullopt, "  not here\n"},
      {"500", 500, std::nullopt, ""},
      {"200", 200, std::nullopt, ""},  // a 503's Retry-After does not leak into the next answer
  };
  std::vector<std::string> script;
  for (const auto& c : cases) script.push_back(c.step);
  Collector collector(dir_, script);
  auto client = client_for(collector.url());

  const std::string body = "{\"text\":\"caf\xc3\xa9 \\\"quoted\\\"\",\"n\":1}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    auto response = client->post(body, kHeaders);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->retry_after, c.retry_after);
    EXPECT_EQ(response->body, c.body);
  }

  const auto requests = collector.events("request");
  ASSERT_EQ(requests.size(), cases.size());
  for (const auto& request : requests) {
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/api/v1/collect");
    EXPECT_EQ(request["body"], body);
    std::map<std::string, std::string> headers;
    for (const auto& h : request["headers"]) headers[h[0]] = h[1];
    EXPECT_EQ(headers["Authorization"], "Basic c2tlcnJvdzpzM2NyZXQ=");
    EXPECT_EQ(headers["Content-Type"], "application/json");
    EXPECT_TRUE(headers.count("X-Empty")) << "an empty value is still sent";
  }
  EXPECT_EQ(collector.connections(), 1u) << "every request on one kept-alive connection";
}

TEST_F(HttpClientTest, LargeRequestBodyArrivesByteForByteWithoutA100ContinueRoundTrip) {
  Collector collector(dir_, {});
  auto client = client_for(collector.url());
  std::string body(1536 * 1024, 'a');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  auto response = client->post(body, kHeaders);
  ASSERT_TRUE(response.ok()) << response.error();
  const auto request = collector.events("request").at(0);
  EXPECT_EQ(request["body"], body);
  for (const auto& header : request["headers"]) EXPECT_NE(header[0], "Expect");
}

TEST_F(HttpClientTest, OversizedResponseBodyIsCutAtTheLimitAndTheConnectionStaysUsable) {
  Collector collector(dir_, {"big-body=20000000", "201"});
  auto client = client_for(collector.url());
  auto big = client->post("{}", kHeaders);
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big->status, 201);
  EXPECT_EQ(big->body, std::string(kMaxResponseBody, 'x'));
  auto next = client->post("{}", kHeaders);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->status, 201);
  EXPECT_EQ(next->body, "");
  EXPECT_EQ(collector.connections(), 1u);
}

TEST_F(HttpClientTest, BrokenAnswersAreOneErrorEachAndTheClientGoesOn) {
  struct Case {
    std::string step;
    std::string error_part;
  };
  const std::vector<Case> cases{
      {"garbage", "HTTP/0.9"},
      {"close", "transfer closed"},
      {"redirect-loop", "redirects"},
      {"big-location=300000", "response headers too large"},
  };
  std::vector<std::string> script;
  for (const auto& c : cases) script.insert(script.end(), {c.step, "201"});
  Collector collector(dir_, script);
  auto client = client_for(collector.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    auto failed = client->post("{}", kHeaders);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find(c.error_part), std::string::npos) << failed.error();
    EXPECT_EQ(failed.error().find("c2tlcnJvdzpzM2NyZXQ="), std::string::npos) << "no credentials in errors";
    auto next = client->post("{}", kHeaders);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(next->status, 201);
  }
  // garbage 1 + 201 1 + close 1 + 201 1 + the redirect loop: the first POST and 10 redirects + 201 1
  // + the huge Location 1 + 201 1.
  EXPECT_EQ(collector.requests(), 4u + 11u + 1u + 2u);
}

TEST_F(HttpClientTest, SlowCollectorTimesOutWithinTheLimitAndTheNextRequestWorks) {
  Collector collector(dir_, {"sleep=4", "201"});
  // Without the 1-second limit the answer would come, after 4 seconds.
  auto client = client_for(collector.url(), std::nullopt, /*timeout_secs=*/1);
  auto late = client->post("{}", kHeaders);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().rfind("operation timed out", 0), 0u) << late.error();
  auto next = client->post("{}", kHeaders);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->status, 201);
}

TEST_F(HttpClientTest, RefusedConnectionAndUnusableUrlAreRequestErrors) {
  // A port that was free a moment ago: nobody listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);

  const std::vector<std::string> urls{
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/v1/collect",
      "ftp://127.0.0.1/collect",
      "not a url",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto client = client_for(url);
    auto response = client->post("{}", kHeaders);
    ASSERT_FALSE(response.ok());
    EXPECT_FALSE(response.error().empty());
  }
}

TEST_F(HttpClientTest, PlainHttpInAnyLetterCaseWorksAndNeverStartsTls) {
  Collector tls_collector(dir_ / "tls", {}, cert_);
  Collector collector(dir_, {"201", "redirect:" + https(tls_collector.url())});
  std::string mixed_case = collector.url();
  mixed_case.replace(0, 4, "HtTp");
  auto client = client_for(mixed_case);

  auto response = client->post("{}", kHeaders);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 201);
  // Even a redirect cannot lead a plain-http client into a handshake.
  auto redirected = client->post("{}", kHeaders);
  ASSERT_FALSE(redirected.ok());
  EXPECT_NE(redirected.error().find("https"), std::string::npos) << redirected.error();
  EXPECT_EQ(tls_collector.connections(), 0u);
}

// The redirect rule as a hostile collector tries it: collector A redirects, B is another origin.
// The Basic credentials and the configured headers only ever reach A; B gets the statistics with
// their Content-Type alone, or nothing at all.
TEST_F(HttpClientTest, RedirectsAreFollowedOnlyByTheRuleAndCredentialsStayWithTheCollector) {
  Collector b(dir_ / "b", {});
  const std::string b_url = b.url();
  const std::string b_port = b_url.substr(b_url.rfind(':') + 1, b_url.find('/', 8) - b_url.rfind(':') - 1);
  struct Case {
    std::string name;
    std::vector<std::string> a_steps;   // what A answers, in order
    std::string error_part;             // empty: the attempt succeeds with `status`
    int status = 201;
    std::vector<bool> a_auth;           // the Authorization and X-Api-Key headers on each request A receives
    int b_requests = 0;                 // each with the Content-Type alone and the whole body
  };
  const std::string a_placeholder = "A_PORT";
  const std::vector<Case> cases{
      {"307 to another port", {"307:location=" + b_url}, "", 201, {true}, 1},
      {"308 to another host name, same port",
       {"308:location=http://localhost:A_PORT/api/v1/collect", "201"}, "", 201, {true, false}, 0},
      {"301 keeps the POST and its body", {"301:location=" + b_url}, "", 201, {true}, 1},
      {"302 with a relative Location stays on the collector, with credentials",
       {"302:location=?moved", "201"}, "", 201, {true, true}, 0},
      {"303 is an answer, not followed", {"303:location=" + b_url}, "", 303, {true}, 0},
      {"Location with user credentials",
       {"307:location=http://user:pw@127.0.0.1:" + b_port + "/api/v1/collect"}, "carries user credentials", 0,
       {true}, 0},
      {"Location with another scheme", {"307:location=ftp://127.0.0.1:" + b_port + "/"},
       "scheme ftp refused: only http and https are followed", 0, {true}, 0},
      {"plain http to https", {"307:location=https://127.0.0.1:" + b_port + "/api/v1/collect"},
       "refused: the collector's URL is plain http", 0, {true}, 0},
      {"307 without a Location", {"307"}, "without a Location refused", 0, {true}, 0},
  };
  std::vector<std::string> script;
  for (const auto& c : cases) script.insert(script.end(), c.a_steps.begin(), c.a_steps.end());
  // A's steps name A's own port, so A listens on a port picked here.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  const std::string a_port = std::to_string(ntohs(address.sin_port));
  for (auto& step : script) {
    if (auto at = step.find(a_placeholder); at != std::string::npos) step.replace(at, a_placeholder.size(), a_port);
  }
  Collector a(dir_ / "a", script, nullptr, a_port);
  auto client = client_for(a.url());

  const std::string body = "{\"n\":7}";
  std::size_t a_seen = 0, b_seen = 0, b_connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client->post(body, kHeaders);
    if (c.error_part.empty()) {
      ASSERT_TRUE(response.ok()) << response.error();
      EXPECT_EQ(response->status, c.status);
    } else {
      ASSERT_FALSE(response.ok());
      EXPECT_NE(response.error().find(c.error_part), std::string::npos) << response.error();
      EXPECT_EQ(response.error().find("pw"), std::string::npos) << "no credentials in errors";
    }
    const auto a_requests = a.events("request");
    ASSERT_EQ(a_requests.size(), a_seen + c.a_auth.size());
    for (std::size_t i = 0; i < c.a_auth.size(); ++i) {
      const auto& request = a_requests[a_seen + i];
      EXPECT_EQ(request["method"], "POST");
      EXPECT_EQ(request["body"], body);
      bool auth = false, key = false;
      for (const auto& h : request["headers"]) {
        auth = auth || h[0] == "Authorization";
        key = key || h[0] == "X-Api-Key";
      }
      EXPECT_EQ(auth, c.a_auth[i]) << request.dump();
      EXPECT_EQ(key, c.a_auth[i]) << request.dump();
    }
    a_seen = a_requests.size();
    const auto b_requests = b.events("request");
    ASSERT_EQ(b_requests.size(), b_seen + c.b_requests);
    for (std::size_t i = b_seen; i < b_requests.size(); ++i) {
      EXPECT_EQ(b_requests[i]["method"], "POST");
      EXPECT_EQ(b_requests[i]["body"], body);
      expect_only_content_type(b_requests[i]);
    }
    b_seen = b_requests.size();
    if (c.b_requests == 0) EXPECT_EQ(b.connections(), b_connections) << "a refused redirect never connects";
    b_connections = b.connections();
  }
}

// A pinned collector is never left, not even for its own origin: the pin is for one server.
TEST_F(HttpClientTest, PinnedCollectorFollowsNoRedirect) {
  Collector b(dir_ / "b", {}, cert_);
  const std::string b_https = https(b.url());
  // Port 1: nobody listens there, and no request may try.
  Collector a(dir_ / "a", {"307:location=http://127.0.0.1:1/api/v1/collect", "308:location=" + b_https,
                           "301:location=?moved"},
              cert_);
  auto client = client_for(https(a.url()), cert_->pin);
  const std::vector<std::string> refused{"to http://127.0.0.1:1 refused: the collector's certificate is pinned",
                                         "to " + b_https.substr(0, b_https.find('/', 8)) +
                                             " refused: the collector's certificate is pinned",
                                         "to " + https(a.url()).substr(0, https(a.url()).find('/', 8)) +
                                             " refused: the collector's certificate is pinned"};
  for (const auto& expected : refused) {
    auto response = client->post("{}", kHeaders);
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().find(expected), std::string::npos) << response.error();
  }
  EXPECT_EQ(a.requests(), 3u);
  EXPECT_EQ(b.connections(), 0u);
}

TEST_F(HttpClientTest, PinnedCollectorIsTrustedByItsLeafDigestAloneOverOneConnection) {
  Collector collector(dir_, {"201", "503:retry-after=3", "201"}, cert_);
  // The pin as a user copies it from `openssl x509 -fingerprint`: colons and upper case.
  auto client = client_for(https(collector.url()), cert_->pin_written);
  const std::vector<int> statuses{201, 503, 201};
  for (int expected : statuses) {
    auto response = client->post("{\"n\":1}", kHeaders);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, expected);
  }
  EXPECT_EQ(collector.requests(), 3u);
  EXPECT_EQ(collector.connections(), 1u);
  EXPECT_EQ(collector.handshakes(), 1u) << "one TLS handshake for every request";
}

TEST_F(HttpClientTest, PinMismatchFailsEveryRequestBeforeTheBodyLeavesAndNamesBothDigests) {
  Collector collector(dir_, {}, cert_);
  const std::string wrong(64, '0');
  auto client = client_for(https(collector.url()), wrong);
  const std::string expected = "certificate fingerprint mismatch: expected " + wrong + ", got " + cert_->pin;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto response = client->post("{\"secret\":1}", kHeaders);
    ASSERT_FALSE(response.ok());
    const std::string& error = response.error();
    ASSERT_GE(error.size(), expected.size()) << error;
    EXPECT_EQ(error.substr(error.size() - expected.size()), expected) << "the mismatch is the last cause";
    EXPECT_NE(error.find(": " + expected), std::string::npos) << error;
  }
  EXPECT_EQ(collector.connections(), 2u) << "each request tried";
  EXPECT_EQ(collector.handshakes(), 0u);
  EXPECT_EQ(collector.requests(), 0u);
}

TEST_F(HttpClientTest, UnpinnedHttpsUsesSystemVerificationAndRefusesTheSelfSignedCollector) {
  Collector collector(dir_, {}, cert_);
  auto client = client_for(https(collector.url()));
  auto response = client->post("{}", kHeaders);
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().find("certificate"), std::string::npos) << response.error();
  EXPECT_EQ(response.error().find("fingerprint"), std::string::npos) << response.error();
  EXPECT_EQ(collector.requests(), 0u);
}

TEST_F(HttpClientTest, MalformedPinIsRefusedWhenBuilding) {
  PostConfig config;
  config.url = "https://127.0.0.1:1/";
  config.tls_sha256 = std::string(63, 'a');
  auto built = build_post_client(config);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(),
            "invalid tls_sha256: tls_sha256 must be the SHA-256 of the leaf certificate DER: 64 hex characters "
            "(colons and case are ignored)");
}

TEST(ReasonPhrase, StandardStatusesHaveTheirPhrase) {
  const std::vector<std::pair<int, std::string_view>> cases{
      {200, "OK"},          {201, "Created"},         {400, "Bad Request"}, {404, "Not Found"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {503, "Service Unavailable"},
      {299, ""},            {0, ""},                  {999, ""},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace skerrow
