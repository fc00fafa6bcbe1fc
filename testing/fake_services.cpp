/*
 * Runs loopback servers in place of the account, identity and analytics services, and adds a test
 * CA, a proxy that refuses and a server that drops connections. A FakeService checks the
 * Authorization header of a request, records the request, then picks a one-time reply, a standing
 * reply or a default, in that order. The three services share one TokenLedger, so an id token
 * issued by identity can be spent once at the account service. Broken token rules are collected as
 * violations for the test to read at its end, not thrown on the server's thread. Servers run on
 * their own threads from construction to destruction.
 */
#include "testing/fake_services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/scoped_env.h"

namespace brumlet::testing {
namespace {

bool pseudo_header(const std::string& name) {
  // httplib adds the peer's and its own address among the headers.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// The command's output is discarded, so the exception carries the command itself to show which
// step failed.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test CA: command failed: " + command);
  }
}

// Paths where an id token must come, and where none may.
const std::set<std::string, std::less<>> kBearerRequired = {
    "/reportStatus",     "/recordActivity", "/checkDevice",
    "/accountSummary",   "/revokeDevice",   "/updateMarketingPrefs",
    "/revokeAllDevices", "/exportData",     "/deleteAccount"};
// An account path in neither set may come with or without a token, but a token sent there is still
// checked and spent.
const std::set<std::string, std::less<>> kBearerRefused = {"/reportProblem", "/startDeviceAuth",
                                                           "/pollDeviceAuth", "/requestSignInEmail",
                                                           "/verifySignInCode"};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Header names ignore case. Comparing the sizes first stops a prefix from matching and keeps
    // strncasecmp inside both views, which need not end in a null. The first of repeated headers
    // wins.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

std::string TokenLedger::issue_id_token() {
  std::lock_guard lock(mutex_);
  // One counter serves all kinds of token, so no number comes twice: a refresh token rt+1/x= may
  // be followed by idt-2-fake.
  std::string token = "idt-" + std::to_string(++next_) + "-fake";
  issued_.insert(token);
  return token;
}
std::string TokenLedger::issue_refresh_token() {
  std::lock_guard lock(mutex_);
  // The characters +, / and = need percent-encoding in a form body; a bare + would be read there
  // as a space.
  return "rt+" + std::to_string(++next_) + "/x=";
}
// Returns what is wrong with the token, or nothing when this is its first use. The insert both
// tests and marks it under one lock, so of two simultaneous requests with the same token only one
// passes.
std::optional<std::string> TokenLedger::use(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (issued_.count(token) == 0) return "an id token the identity service never issued";
  if (!used_.insert(token).second) return "an id token used twice";
  return std::nullopt;
}
std::string TokenLedger::issue_custom_token() {
  std::lock_guard lock(mutex_);
  std::string token = "ct-" + std::to_string(++next_);
  custom_.insert(token);
  return token;
}
bool TokenLedger::exchange_custom_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  // Erasing is the test: it gives 1 only while the token is still there, so each custom token can
  // be exchanged once.
  return custom_.erase(token) == 1;
}
std::vector<std::string> TokenLedger::issued_id_tokens() const {
  std::lock_guard lock(mutex_);
  return {issued_.begin(), issued_.end()};
}

// Makes three certificates with the openssl program: the CA's, a server certificate signed by it,
// and a self-signed one that does not lead to the CA. A failing step throws.
TestCa::TestCa() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char templ[] = "/tmp/brumlet-ca-XXXXXX";
  if (::mkdtemp(templ) == nullptr) throw std::runtime_error("test CA: mkdtemp failed");
  dir_ = templ;
  ca_ = dir_ + "/ca.pem";
  cert_ = dir_ + "/server.pem";
  key_ = dir_ + "/server.key";
  self_cert_ = dir_ + "/self.pem";
  self_key_ = dir_ + "/self.key";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("cd " + dir_ + " && openssl req -x509 " + ec +
      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Brumlet test CA'");
  run("cd " + dir_ + " && openssl req " + ec +
      " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'");
  // The address is listed as an IP entry because clients match a numeric host against those
  // entries, not against DNS ones.
  run("cd " + dir_ +
      " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > "
      "ext.cnf && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile ext.cnf");
  // Carries the same subject and address as the server certificate, so a client that trusts only
  // the CA has the issuer, not the name, as its reason to refuse.
  run("cd " + dir_ + " && openssl req -x509 " + ec +
      " -keyout self.key -out self.pem -days 2 -subj '/CN=127.0.0.1' -addext "
      "subjectAltName=IP:127.0.0.1");
}

TestCa::~TestCa() {
  // With an error code remove_all reports failure without a filesystem exception, which must not
  // leave a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

FakeService::FakeService(Kind kind, std::shared_ptr<TokenLedger> ledger, std::optional<Tls> tls)
    : kind_(kind), ledger_(std::move(ledger)), tls_(tls.has_value()) {
  if (tls) {
    server_ = std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(), tls->key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // One request per connection, so stopping never waits on an idle one.
  server_->set_keep_alive_max_count(1);
  // Runs on the server's threads. The request is checked and recorded before a reply is chosen, so
  // once a client has its reply, the test finds both the request and any violation.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    // Cut from the raw target, so the query is recorded as it was sent, still percent-encoded.
    if (const auto q = req.target.find('?'); q != std::string::npos)
      r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      if (!pseudo_header(k)) r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    check(r);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
    }
    Reply reply = next_reply(r);
    if (reply.action == Reply::Action::Hang) {
      std::unique_lock lock(mutex_);
      // The flag is tested before waiting, so a release that came earlier is not missed. After
      // release_hangs, further Hang replies end at once with 503.
      released_.wait(lock, [&] { return releasing_; });
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers)
      res.set_header(k, v);
    if (reply.action == Reply::Action::Drop) {
      // Announces 16 bytes more than the body has, and the provider gives up at its first call.
      // For a 2-byte body the client is promised 18 bytes, gets none and sees the connection end.
      const size_t length = reply.body.size() + 16;
      res.set_content_provider(length, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(reply.body, "application/json");
  };
  server_->Post(".*", handle);
  server_->Get(".*", handle);
  // The handlers are in place and the port is known before the thread starts, so base() is usable
  // as soon as the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake service: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  // Must come first: a handler still waiting in a Hang would keep the server's thread from
  // finishing, and the join would never return.
  release_hangs();
  server_->stop();
  thread_.join();
}

std::string FakeService::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeService::reply(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  standing_[path] = std::move(reply);
}
void FakeService::reply_once(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  once_[path].push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::vector<RecordedRequest> FakeService::requests(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // requests() locks and returns a copy. Taking the lock here as well would deadlock, and moving
  // out of the copy leaves the stored requests intact.
  for (auto& r : requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}
std::vector<std::string> FakeService::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}
void FakeService::release_hangs() {
  std::lock_guard lock(mutex_);
  releasing_ = true;
  released_.notify_all();
}

// One-time replies go first, in the order they were added. With a single 500 from reply_once and a
// standing 200, three requests get 500, 200, 200.
Reply FakeService::next_reply(const RecordedRequest& request) {
  const std::string& path = request.path;
  {
    std::lock_guard lock(mutex_);
    if (auto it = once_.find(path); it != once_.end() && !it->second.empty()) {
      Reply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    if (auto it = standing_.find(path); it != standing_.end()) return it->second;
  }
  return default_reply(request);
}

Reply FakeService::default_reply(const RecordedRequest& request) {
  const std::string& path = request.path;
  if (kind_ == Kind::Identity && path == "/v1/token") {
    const std::string refresh = ledger_->issue_refresh_token();
    const std::string id = ledger_->issue_id_token();
    // The access token and the id token are the same string, so sending one and then the other
    // counts as using one token twice.
    return {200, R"({"access_token":")" + id + R"(","expires_in":"3600","token_type":"Bearer",)" +
                     R"("refresh_token":")" + refresh + R"(","id_token":")" + id +
                     R"(","user_id":"u1","project_id":"p1"})"};
  }
  if (kind_ == Kind::Identity && path == "/v1/accounts:signInWithCustomToken") {
    // Refused as the real service refuses: an error object, no refreshToken.
    std::string token;
    // A body that is not JSON, has no token or holds one that is not a string leaves token empty,
    // which leads to the refusal below.
    try {
      token = nlohmann::json::parse(request.body).at("token").get<std::string>();
    } catch (const std::exception&) {
    }
    if (token.empty() || !ledger_->exchange_custom_token(token)) {
      return {400, R"({"error":{"code":400,"message":"INVALID_CUSTOM_TOKEN"}})"};
    }
    const std::string refresh = ledger_->issue_refresh_token();
    const std::string id = ledger_->issue_id_token();
    return {200, R"({"kind":"identitytoolkit#VerifyCustomTokenResponse","idToken":")" + id +
                     R"(","refreshToken":")" + refresh +
                     R"(","expiresIn":"3600","localId":"uid-1","isNewUser":false})"};
  }
  if (kind_ == Kind::Analytics) return {204, ""};
  return {200, "{}"};
}

void FakeService::check(const RecordedRequest& r) {
  // Collected without the lock, since the ledger has its own, and added in one go at the end.
  std::vector<std::string> found;
  const auto auth = r.header("Authorization");
  // Only the account service takes tokens, so the header is a violation on every identity or
  // analytics path.
  if (auth && (kind_ != Kind::Account || kBearerRefused.count(r.path) != 0)) {
    found.push_back("an Authorization header on " + r.path);
  } else if (auth) {
    // Asks for the prefix at position 0; the 7 below is its length. The token is spent here
    // whatever reply follows, so a retry after an error reply needs a fresh one.
    if (auth->rfind("Bearer ", 0) != 0) {
      found.push_back("a malformed Authorization header on " + r.path);
    } else if (auto bad = ledger_->use(auth->substr(7))) {
      found.push_back(*bad + " on " + r.path);
    }
  } else if (kind_ == Kind::Account && kBearerRequired.count(r.path) != 0) {
    found.push_back("no Authorization header on " + r.path);
  }
  std::lock_guard lock(mutex_);
  violations_.insert(violations_.end(), found.begin(), found.end());
}

// Members are initialised in the order the class declares them, so ledger has to be declared
// before the services that copy it.
FakeServices::FakeServices(std::optional<FakeService::Tls> tls)
    : ledger(std::make_shared<TokenLedger>()),
      account(FakeService::Kind::Account, ledger, tls),
      identity(FakeService::Kind::Identity, ledger, tls),
      analytics(FakeService::Kind::Analytics, ledger, tls) {}

void FakeServices::point_at(ScopedEnv& env) const {
  // NO_PROXY names the loopback hosts, so a proxy configured on the machine does not get in
  // between client and fakes.
  env.set("BRUMLET_FUNCTIONS_BASE", account.base())
      .set("BRUMLET_TEST_IDENTITY_BASE", identity.base())
      .set("BRUMLET_TEST_ANALYTICS_BASE", analytics.base())
      .set("BRUMLET_FIREBASE_API_KEY", "test-api-key")
      .set("BRUMLET_GA_MEASUREMENT_ID", "G-TEST000001")
      .set("BRUMLET_GA_API_SECRET", "test-secret")
      .set("NO_PROXY", "127.0.0.1,localhost");
}

std::vector<std::string> FakeServices::violations() const {
  std::vector<std::string> all;
  for (const FakeService* f : {&account, &identity, &analytics}) {
    auto v = f->violations();
    all.insert(all.end(), v.begin(), v.end());
  }
  return all;
}

FakeProxy::FakeProxy() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which makes the system choose a free one; getsockname then writes the real
  // number into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake proxy: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// On Linux, shutting down a listening socket wakes the thread blocked in accept4, which ends
// serve. The descriptor is closed only after the join, so its number cannot be reused while the
// thread may still use it.
FakeProxy::~FakeProxy() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string FakeProxy::address() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> FakeProxy::request_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Handles one connection at a time until accept4 fails, which is how the destructor ends it.
void FakeProxy::serve() {
  while (true) {
    const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    std::string head;
    char buffer[1024];
    // Reads up to the blank line that ends the head, and stops early when the peer closes or 64
    // KiB have come in.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      // A peer that closes without sending anything leaves an empty line in the list, so the
      // attempt still shows.
      lines_.push_back(head.substr(0, head.find("\r\n")));
    }
    const std::string refuse = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    (void)::send(peer, refuse.data(), refuse.size(), MSG_NOSIGNAL);
    ::close(peer);
  }
}

namespace {

int loopback_listener(int* port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("loopback listener: cannot listen");
  }
  *port = ntohs(addr.sin_port);
  return s;
}

// The length of the first whole request in `in` (head and Content-Length
// body), or 0 while it is incomplete.
size_t whole_request(const std::string& in) {
  // Holds the position of the blank line, so the head takes head + 4 bytes with its separator.
  const size_t head = in.find("\r\n\r\n");
  if (head == std::string::npos) return 0;
  size_t body = 0;
  std::string lower = in.substr(0, head);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line, and 17 is the length of
  // the searched text. stoul skips the space before the number and stops at the line's end.
  if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    body = std::stoul(lower.substr(at + 17));
  }
  // With head at 40 and a body of 5, the request is whole at 49 bytes; bytes beyond that belong to
  // the next one.
  return in.size() >= head + 4 + body ? head + 4 + body : 0;
}

}  // namespace

// Answers one request with first_reply, when given, and closes the connection on every other
// request without a reply.
DroppingServer::DroppingServer(std::optional<std::string> first_reply)
    : first_reply_(std::move(first_reply)) {
  listener_ = loopback_listener(&port_);
  // poll has no timeout in serve, so the destructor writes to this pipe to wake it.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("dropping server: no pipe");
  thread_ = std::thread([this] { serve(); });
}

DroppingServer::~DroppingServer() {
  (void)::write(wake_[1], "x", 1);
  // The sockets and the pipe are closed after the join, because the thread polls them until it
  // ends.
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string DroppingServer::base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> DroppingServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t DroppingServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void DroppingServer::serve() {
  struct Peer {
    int fd;
    std::string in;
  };
  std::vector<Peer> peers;
  // Counts for the whole server, not for each connection: after the first reply, a request on a
  // new connection is dropped too.
  bool answered = false;
  while (true) {
    // Built anew each round: the wake pipe is entry 0, the listener entry 1, and peer i sits at
    // entry i + 2.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& p : peers)
      fds.push_back({p.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer >= 0) {
        // The new peer has no entry in fds yet. The loop below runs over fds, so it first reads
        // from this peer in the next round.
        peers.push_back({peer, {}});
        std::lock_guard lock(mutex_);
        ++connections_;
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Peer& p = peers[i - 2];
      char buffer[4096];
      const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
      // Zero means the peer closed and a negative result is an error; both end the connection.
      bool close_it = n <= 0;
      if (n > 0) p.in.append(buffer, static_cast<size_t>(n));
      // One read may bring several requests or only part of one, so whole ones are taken until the
      // rest is incomplete and waits for more bytes.
      while (!close_it) {
        const size_t length = whole_request(p.in);
        if (length == 0) break;
        const std::string line = p.in.substr(0, p.in.find("\r\n"));
        const size_t space = line.find(' ');
        // The target lies between the first and the last space, and the query is cut off below:
        // "POST /a?x=1 HTTP/1.1" is recorded as "POST /a".
        const std::string target = line.substr(space + 1, line.rfind(' ') - space - 1);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(line.substr(0, space) + " " + target.substr(0, target.find('?')));
        }
        p.in.erase(0, length);
        // The request is already recorded here, so the test can count those that got no reply.
        if (answered || !first_reply_) {
          close_it = true;
          break;
        }
        answered = true;
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(first_reply_->size()) + "\r\n\r\n" + *first_reply_;
        (void)::send(p.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      if (close_it) {
        ::close(p.fd);
        // Only marked here and removed after the loop, because erasing now would shift the peers
        // against their entries in fds.
        p.fd = -1;
      }
    }
    peers.erase(std::remove_if(peers.begin(), peers.end(), [](const Peer& p) { return p.fd < 0; }),
                peers.end());
  }
  for (const auto& p : peers)
    ::close(p.fd);
}

// The socket is bound but never listens, and its port must be read before the close. A connection
// to it is refused as long as no other program takes the port.
std::string refused_base() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);  // the port was free a moment ago and nobody listens on it now
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace brumlet::testing
