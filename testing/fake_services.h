// Loopback stand-ins for the online services: the account service, the
// identity service (secure-token refresh, custom-token sign-in) and the
// analytics collector. Each listens on 127.0.0.1 at a port of its own
// (plain, or TLS with a test CA), records every request, answers from a
// per-path script, and can hang or drop instead of answering. Unscripted,
// the identity fake renews refresh tokens and exchanges the custom tokens
// the ledger issued; the account service answers 200 {}. They also check
// what the real services would:
// an id token is used once only, and a Bearer header goes only where one
// belongs; breaches are collected as violations.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace brumlet::testing {

class ScopedEnv;

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;                                         // the raw text after "?", or empty
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct Reply {
  enum class Action { Answer, Hang, Drop };
  int status = 200;
  std::string body = "{}";
  Action action = Action::Answer;
  std::vector<std::pair<std::string, std::string>> headers = {};

  static Reply hang() { return {0, "", Action::Hang}; }
  static Reply drop() { return {200, "{}", Action::Drop}; }
};

// The tokens the identity fake has issued and those already used.
class TokenLedger {
 public:
  std::string issue_id_token();
  std::string issue_refresh_token();
  // A violation text, or none when the token is fine to use now.
  std::optional<std::string> use(const std::string& token);
  std::vector<std::string> issued_id_tokens() const;
  // Custom tokens for scripted account replies; the identity fake exchanges
  // each once and refuses any other.
  std::string issue_custom_token();
  bool exchange_custom_token(const std::string& token);

 private:
  mutable std::mutex mutex_;
  std::set<std::string> issued_;
  std::set<std::string> used_;
  std::set<std::string> custom_;
  int next_ = 0;
};

// Files of a TLS test CA made with openssl at test time: the CA, a server
// certificate it signs for 127.0.0.1 and localhost, and a self-signed one.
class TestCa {
 public:
  TestCa();  // throws std::runtime_error when openssl fails
  ~TestCa();
  const std::string& ca_file() const { return ca_; }
  const std::string& cert_file() const { return cert_; }
  const std::string& key_file() const { return key_; }
  const std::string& self_signed_cert() const { return self_cert_; }
  const std::string& self_signed_key() const { return self_key_; }

 private:
  std::string dir_, ca_, cert_, key_, self_cert_, self_key_;
};

class FakeService {
 public:
  enum class Kind { Account, Identity, Analytics };
  struct Tls {
    std::string cert_file;
    std::string key_file;
  };

  FakeService(Kind kind, std::shared_ptr<TokenLedger> ledger, std::optional<Tls> tls = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:PORT", or https with TLS.
  std::string base() const;
  int port() const { return port_; }

  // Every later request to `path` gets `reply`.
  void reply(const std::string& path, Reply reply);
  // The next request to `path` gets `reply`, then the standing script again.
  void reply_once(const std::string& path, Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path) const;
  std::vector<std::string> violations() const;
  // Releases every hanging request (also done when the fake goes).
  void release_hangs();

 private:
  Reply next_reply(const RecordedRequest& request);
  Reply default_reply(const RecordedRequest& request);
  void check(const RecordedRequest& request);

  Kind kind_;
  std::shared_ptr<TokenLedger> ledger_;
  bool tls_ = false;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool releasing_ = false;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> violations_;
  std::map<std::string, Reply> standing_;
  std::map<std::string, std::deque<Reply>> once_;
};

// The three fakes on one ledger, and the environment that points the
// program at them.
struct FakeServices {
  explicit FakeServices(std::optional<FakeService::Tls> tls = {});

  // BRUMLET_FUNCTIONS_BASE, the identity and analytics test bases, an API
  // key and analytics settings, and NO_PROXY for loopback.
  void point_at(ScopedEnv& env) const;
  std::vector<std::string> violations() const;

  std::shared_ptr<TokenLedger> ledger;
  FakeService account;
  FakeService identity;
  FakeService analytics;
};

// A proxy that records the first line of each request (CONNECT host:port
// for https) and refuses it with 403.
class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();
  std::string address() const;
  std::vector<std::string> request_lines() const;

 private:
  void serve();
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A bare HTTP/1.1 server on loopback. It answers the first request it
// reads with 200 and `first_reply` (when given) and keeps that connection
// open; every later request, on any connection, is read whole and its
// connection closed without an answer: a kept-alive connection that dies
// after the server has read a request. Without a first reply it drops
// every request so, which stands for a service that cannot be reached.
class DroppingServer {
 public:
  explicit DroppingServer(std::optional<std::string> first_reply = std::nullopt);
  ~DroppingServer();
  DroppingServer(const DroppingServer&) = delete;
  DroppingServer& operator=(const DroppingServer&) = delete;

  std::string base() const;  // "http://127.0.0.1:PORT"
  // "METHOD /path" of each request read, in order.
  std::vector<std::string> requests() const;
  size_t connections() const;

 private:
  void serve();
  std::optional<std::string> first_reply_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  size_t connections_ = 0;
};

// An address on loopback where nothing listens.
std::string refused_base();

}  // namespace brumlet::testing
