/*
 * Sends real requests through the one shared HTTP client to fake services on the loopback, and
 * checks both the outcomes handed back and what the fakes received. Most tests go through a
 * blocking wrapper around the client's callback; the load test calls the client directly so that
 * many requests are open at once. Proxies and trust anchors are chosen by environment variables,
 * which the tests change between requests to the same client. The order of requests therefore
 * matters in the certificate tests: what an earlier request left behind must not decide a later
 * one.
 */
#include "src/net/http.h"

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/runtime.h"
#include "testing/fake_host.h"
#include "testing/fake_services.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace brumlet {
namespace {

using testing::FakeService;
using testing::FakeServices;
using ::testing::HasSubstr;
using testing::Reply;
using testing::ScopedEnv;

// Sends and waits for the callback (the test thread may block; the engine
// never does).
HttpOutcome send_and_wait(HttpRequest request) {
  // The callback refers to this local, so the frame has to outlive it: the get() below returns
  // only once the callback has set the value. A callback that never came would hang the test
  // rather than fail it.
  std::promise<HttpOutcome> promise;
  auto future = promise.get_future();
  HttpClient::shared().send(std::move(request), [&promise](HttpOutcome outcome) {
    promise.set_value(std::move(outcome));
  });
  return future.get();
}

// The time limit stays at the request's default; tests that need a short one set it on the result.
HttpRequest post(std::string url, std::string body = "{}") {
  HttpRequest r;
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// The threads of the HTTP engine and the run time, by the names they give
// themselves: the loopback fakes' own threads come and go as they please.
size_t engine_thread_count() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(dir)) {
    // Passes over "." and "..", which are no thread ids.
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    // A thread may end between the listing and the read; getline then fails and the thread is not
    // counted. The rfind from position 0 is a prefix test.
    if (std::getline(comm, name) && name.rfind("brumlet-", 0) == 0) ++n;
  }
  ::closedir(dir);
  return n;
}

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without NO_PROXY, a proxy set on the machine running the tests would get the requests meant
    // for the fakes. An inherited test CA would likewise change which certificates pass.
    env_.set("NO_PROXY", "127.0.0.1,localhost").unset("BRUMLET_TEST_CA_FILE");
  }
  ScopedEnv env_;
};

TEST_F(Http, SendsThePostAsGivenAndHandsBackStatusAndBody) {
  FakeServices fakes;
  fakes.account.reply("/fn", {201, R"({"ok":true})"});
  // Over 1 KiB: no "Expect: 100-continue" round trip either.
  const std::string body = R"({"a":")" + std::string(2000, 'x') + R"("})";
  // The reply is registered for "/fn" alone, and the query is compared as text: "a+b" must arrive
  // with its plus sign, neither decoded nor escaped.
  auto request = post(fakes.account.base() + "/fn?key=a+b", body);
  request.headers.emplace_back("Authorization", "Bearer t");
  const auto outcome = send_and_wait(request);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->status, 201);
  EXPECT_EQ(outcome->body, R"({"ok":true})");
  const auto got = fakes.account.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/fn");
  EXPECT_EQ(got[0].query, "key=a+b");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(got[0].header("User-Agent"), "Brumlet/0.1.27");
  EXPECT_EQ(got[0].header("Expect"), std::nullopt);
}

TEST_F(Http, RefusesWhatIsNotHttpsOrLoopbackBeforeSending) {
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"http://example.com/x", "only https addresses are allowed"},
      {"http://10.0.0.1/x", "only https addresses are allowed"},
      {"ftp://127.0.0.1/x", "only https addresses are allowed"},
      {"no address", "the address is not a valid URL"},
  };
  // Comparing the exact text shows that the client's own check refused the address; a failed
  // connection would be described differently.
  for (const auto& c : cases) {
    const auto outcome = send_and_wait(post(c.url));
    ASSERT_FALSE(outcome.ok()) << c.url;
    EXPECT_EQ(outcome.error(), c.error) << c.url;
  }
  EXPECT_TRUE(is_loopback_url("http://127.0.0.1:8/"));
  EXPECT_TRUE(is_loopback_url("http://127.9.0.1/"));
  EXPECT_TRUE(is_loopback_url("http://localhost/"));
  EXPECT_TRUE(is_loopback_url("http://[::1]:80/"));
  EXPECT_FALSE(is_loopback_url("http://128.0.0.1/"));
  EXPECT_FALSE(is_loopback_url("http://127.0.0.1.example.com/"));
}

TEST_F(Http, TransportFailuresAreErrorsWithTheClientsDescription) {
  FakeServices fakes;
  fakes.account.reply("/hang", Reply::hang());
  fakes.account.reply("/drop", Reply::drop());
  auto hanging = post(fakes.account.base() + "/hang");
  hanging.limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const auto cut = send_and_wait(hanging);
  ASSERT_FALSE(cut.ok());
  EXPECT_THAT(cut.error(), HasSubstr("timed out"));
  // The bound is far above the 300 ms limit to allow for a slow machine, yet still shows that the
  // request's own limit was what ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const auto dropped = send_and_wait(post(fakes.account.base() + "/drop"));
  EXPECT_FALSE(dropped.ok());
  const auto refused = send_and_wait(post(testing::refused_base() + "/x"));
  ASSERT_FALSE(refused.ok());
  // Leaves out the first letter so that both "Connect" and "connect" match.
  EXPECT_THAT(refused.error(), HasSubstr("onnect"));
}

TEST_F(Http, DoesNotFollowRedirectsOrAcceptHugeReplies) {
  FakeServices fakes;
  // A redirect is an ordinary answer: the caller gets the 302 itself, and the target must see no
  // request.
  fakes.account.reply("/moved", {302, "", Reply::Action::Answer, {{"Location", "/elsewhere"}}});
  const auto moved = send_and_wait(post(fakes.account.base() + "/moved"));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->status, 302);
  EXPECT_TRUE(fakes.account.requests("/elsewhere").empty());
  // One byte over the limit, the smallest body that has to fail.
  fakes.account.reply("/big", {200, std::string(kMaxReplyBytes + 1, 'x')});
  const auto big = send_and_wait(post(fakes.account.base() + "/big"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "the reply is larger than 64 MiB");
}

TEST_F(Http, ChecksCertificatesAgainstTheAnchorsAndTheTestCa) {
  testing::TestCa ca;
  FakeService trusted(FakeService::Kind::Account, std::make_shared<testing::TokenLedger>(),
                      FakeService::Tls{ca.cert_file(), ca.key_file()});
  FakeService self_signed(FakeService::Kind::Account, std::make_shared<testing::TokenLedger>(),
                          FakeService::Tls{ca.self_signed_cert(), ca.self_signed_key()});
  // Without the test anchor the CA is unknown.
  EXPECT_FALSE(send_and_wait(post(trusted.base() + "/x")).ok());
  // Set between two requests to the same server, so the client has to read the variable for each
  // request and not just at its start.
  env_.set("BRUMLET_TEST_CA_FILE", ca.ca_file());
  const auto ok = send_and_wait(post(trusted.base() + "/x"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->status, 200);
  const auto refused = send_and_wait(post(self_signed.base() + "/x"));
  ASSERT_FALSE(refused.ok());
  // The handshake fails before any HTTP is sent, so a refused server never sees the request's
  // headers or body.
  EXPECT_TRUE(self_signed.requests().empty());
}

// The trust store is built once for each set of anchors and then shared:
// each later handshake must still be checked against its own request's
// anchors, and the host name as well.
TEST_F(Http, EachRequestIsCheckedAgainstItsOwnAnchorsOnceAStoreIsBuilt) {
  testing::TestCa ca;
  FakeService trusted(FakeService::Kind::Account, std::make_shared<testing::TokenLedger>(),
                      FakeService::Tls{ca.cert_file(), ca.key_file()});
  FakeService self_signed(FakeService::Kind::Account, std::make_shared<testing::TokenLedger>(),
                          FakeService::Tls{ca.self_signed_cert(), ca.self_signed_key()});
  // Reaches the same server by name instead of by the address in base(), so that only the host
  // name check can change the result.
  const auto on_localhost = [](const FakeService& f) {
    return "https://localhost:" + std::to_string(f.port()) + "/x";
  };
  // One file, rewritten between requests: each request reads it anew.
  testing::TempTree tree;
  const std::string anchors = tree.path("anchors.pem");
  // The path stays the same while the contents change, so a store remembered by path alone would
  // give wrong answers below. The stream closes when the lambda returns, which puts the whole text
  // on disk before the request is sent.
  const auto use_anchors = [&](std::string_view which) {
    std::ofstream out(anchors, std::ios::binary | std::ios::trunc);
    if (which == "broken") {
      out << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    } else {
      out << std::ifstream(which == "ca" ? ca.ca_file() : ca.self_signed_cert(), std::ios::binary)
                 .rdbuf();
    }
    env_.set("BRUMLET_TEST_CA_FILE", anchors);
  };
  const std::string unknown_issuer =
      "SSL certificate problem: unable to get local issuer certificate";
  // The order is the test. The first step has a store built for "ca"; the second must still refuse
  // a stranger with it. After the change to "self", the trusted server that passed in step one
  // must fail, and its own server must fail under a name its certificate lacks. The last step
  // shows that a file that could not be loaded does not spoil the next request.
  const struct {
    const char* anchors;  // "ca", "self", "broken"; none: the variable unset
    std::string url;
    std::optional<std::string> error;  // none: answered
  } steps[] = {
      {"ca", trusted.base() + "/x", std::nullopt},
      {"ca", self_signed.base() + "/x", "SSL certificate problem: self-signed certificate"},
      {"ca", on_localhost(trusted), std::nullopt},
      {"self", self_signed.base() + "/x", std::nullopt},
      {"self", on_localhost(self_signed),
       "SSL: no alternative certificate subject name matches target host name 'localhost'"},
      {"self", trusted.base() + "/x", unknown_issuer},
      {nullptr, trusted.base() + "/x", unknown_issuer},
      {nullptr, self_signed.base() + "/x", "SSL certificate problem: self-signed certificate"},
      {"broken", trusted.base() + "/x", "error importing CA certificate blob"},
      {"ca", trusted.base() + "/x", std::nullopt},
  };
  for (const auto& step : steps) {
    const std::string what =
        std::string(step.anchors ? step.anchors : "no") + " anchors, " + step.url;
    if (step.anchors == nullptr) {
      env_.unset("BRUMLET_TEST_CA_FILE");
    } else {
      use_anchors(step.anchors);
    }
    const auto outcome = send_and_wait(post(step.url));
    if (step.error) {
      ASSERT_FALSE(outcome.ok()) << what;
      EXPECT_EQ(outcome.error(), *step.error) << what;
    } else {
      ASSERT_TRUE(outcome.ok()) << what << ": " << outcome.error();
      EXPECT_EQ(outcome->status, 200) << what;
    }
  }
  // Refused handshakes send nothing.
  EXPECT_EQ(trusted.requests().size(), 3u);
  // Trusted was answered in the first, third and last steps, which makes three; self_signed only
  // in the fourth.
  EXPECT_EQ(self_signed.requests().size(), 1u);
}

// OpenSSL's own default places, which the environment can name, add
// nothing to the anchors, also once a store has been built.
TEST_F(Http, TrustsNoAnchorFromTheSystemsDefaultPlaces) {
  testing::TestCa ca;
  FakeService trusted(FakeService::Kind::Account, std::make_shared<testing::TokenLedger>(),
                      FakeService::Tls{ca.cert_file(), ca.key_file()});
  testing::TempTree tree;
  const std::string dir = tree.path("certs");
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(ca.ca_file(), dir + "/ca.pem");
  // OpenSSL finds certificates in a directory by file names made from a hash of the subject.
  // Without the rehash the directory would offer nothing even if it were consulted, and the test
  // would prove nothing.
  ASSERT_EQ(std::system(("openssl rehash " + dir + " 2>/dev/null").c_str()), 0);
  env_.set("SSL_CERT_FILE", ca.ca_file()).set("SSL_CERT_DIR", dir);
  // The first request uses an unrelated anchor, so a store already exists when the rounds below
  // run without one.
  env_.set("BRUMLET_TEST_CA_FILE", ca.self_signed_cert());
  ASSERT_FALSE(send_and_wait(post(trusted.base() + "/x")).ok());
  env_.unset("BRUMLET_TEST_CA_FILE");
  // The second round repeats the request once the first has been through with the same, now
  // unchanged, set of anchors.
  for (int round = 0; round < 2; ++round) {
    const auto outcome = send_and_wait(post(trusted.base() + "/x"));
    ASSERT_FALSE(outcome.ok()) << round;
    EXPECT_EQ(outcome.error(), "SSL certificate problem: unable to get local issuer certificate");
  }
  EXPECT_TRUE(trusted.requests().empty());
}

// An HTTPS proxy's own certificate is checked as libcurl checks it, against
// the system's anchors, whichever way the environment spells its address.
TEST_F(Http, ChecksAnHttpsProxyAgainstTheSystemsAnchorsHoweverItIsSpelt) {
  testing::TestCa ca;
  FakeService proxy(FakeService::Kind::Account, std::make_shared<testing::TokenLedger>(),
                    FakeService::Tls{ca.cert_file(), ca.key_file()});
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  const struct {
    const char* variable;
    std::string value;
  } cases[] = {
      {"https_proxy", "https://" + at}, {"HTTPS_PROXY", "HTTPS://" + at},
      {"https_proxy", "https:/" + at},  {"https_proxy", "HtTpS:/" + at},
      {"ALL_PROXY", "https:/" + at},    {"all_proxy", "https:///" + at},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("NO_PROXY", std::nullopt).set("no_proxy", std::nullopt);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env.unset(name);
    // The test CA signed the proxy's certificate, yet the proxy must still be refused: this anchor
    // holds for the target server and not for the proxy.
    env.set(c.variable, c.value).set("BRUMLET_TEST_CA_FILE", ca.ca_file());
    const auto outcome = send_and_wait(post("https://127.0.0.1:9/x"));
    ASSERT_FALSE(outcome.ok()) << c.variable << "=" << c.value;
    EXPECT_EQ(outcome.error(), "SSL certificate problem: unable to get local issuer certificate")
        << c.variable << "=" << c.value;
  }
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(Http, GoesThroughTheProxyTheEnvironmentNames) {
  testing::FakeProxy proxy;
  env_.set("NO_PROXY", std::nullopt)
      .set("no_proxy", std::nullopt)
      .set("https_proxy", proxy.address());
  const auto outcome = send_and_wait(post("https://127.0.0.1:9/x"));
  EXPECT_FALSE(outcome.ok());
  // For https the proxy is asked for a tunnel and sees host and port, but not the path "/x".
  EXPECT_THAT(proxy.request_lines(), ::testing::ElementsAre("CONNECT 127.0.0.1:9 HTTP/1.1"));
}

TEST_F(Http, HangingRequestsParkNoThreadAndCountAsWork) {
  FakeServices fakes;
  fakes.account.reply("/hang", Reply::hang());
  testing::FakeHost host;
  // Warm the engine and the task pool first.
  ASSERT_TRUE(send_and_wait(post(fakes.account.base() + "/warm")).ok());
  ASSERT_EQ(host.invoke("report_problem", R"({"area":"x","kind":"y"})").body,
            "unknown problem kind");
  // Counted once the warm-up's work is over, so its threads stand idle.
  Runtime::shared().wait_idle();
  const size_t before = engine_thread_count();
  // Callbacks run on other threads, hence the atomic. They hold a reference to it, so wait_idle
  // has to see them all finished before the test returns.
  std::atomic<int> done{0};
  for (int i = 0; i < 300; ++i) {
    auto r = post(fakes.account.base() + "/hang");
    // Long enough for the checks below to run while the requests still hang, short enough for the
    // final wait.
    r.limit = std::chrono::seconds(3);
    HttpClient::shared().send(std::move(r), [&done](const HttpOutcome&) { ++done; });
  }
  // Other commands still answer, from the task pool too.
  EXPECT_EQ(host.invoke("report_problem", R"({"area":"x","kind":"y"})").body,
            "unknown problem kind");
  // One thread for each request would add 300 here; the allowance of two leaves room for a pool
  // thread or so started meanwhile.
  EXPECT_LE(engine_thread_count(), before + 2);
  EXPECT_EQ(done.load(), 0);
  Runtime::shared().wait_idle();
  // wait_idle returned only after the 300 requests had run into their limit and called back, so
  // open requests count as work.
  EXPECT_EQ(done.load(), 300);
}

}  // namespace
}  // namespace brumlet
