// The HTTPS client: one libcurl multi handle driven by its own I/O thread,
// so a request in flight never parks a worker. Completion callbacks run as
// tasks on the run time, and every request counts as work of the run time
// until its callback has been handed over, so Runtime::wait_idle() covers
// requests in flight.
//
// Rules for every request: HTTP/1.1 on a connection of its own (so that
// nothing resends it); https, or http to a loopback address
// only; certificate checks always on against the trust anchors compiled in
// (plus, in test builds, the one in BRUMLET_TEST_CA_FILE); no redirects
// unless the request asks for https-only ones; proxies from the
// environment; a time limit of the request's own or 30 s; a reply over
// 64 MiB fails (unless the request streams its body to a sink). Headers and
// bodies are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/result.h"

namespace brumlet {

class Runtime;

inline constexpr std::chrono::milliseconds kDefaultRequestLimit{30000};
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;

// One piece of a streamed reply body, on the I/O thread: keep it short.
struct BodyChunk {
  long status = 0;                         // of the final response
  std::optional<uint64_t> content_length;  // none when the server gave none
  std::string_view data;
};
// False ends the request as failed.
using BodySink = std::function<bool(const BodyChunk&)>;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::chrono::milliseconds> limit;  // none: kDefaultRequestLimit
  bool follow_https_redirects = false;
  // Set: the body goes here piece by piece instead of into the response,
  // with no size limit of the client's own.
  BodySink body_sink;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The error is the client's description of a failed exchange.
using HttpOutcome = Result<HttpResponse>;
using HttpCallback = std::function<void(HttpOutcome)>;

class HttpEngine;

// A handle on the process's engine; copies share it. A "new client" is a
// new handle: every handle has the same settings.
class HttpClient {
 public:
  // A handle on the process-wide engine (started at first use, never
  // stopped).
  static HttpClient shared();

  HttpClient() = default;

  // Hands the request to the I/O thread and returns at once; `done` later
  // runs once as a task on the run time, or on the thread at hand where no
  // task can be started. Where the I/O thread cannot be started, the request
  // is answered with an error and the next one tries to start it again.
  // Any thread.
  void send(HttpRequest request, HttpCallback done) const;

  explicit operator bool() const { return engine_ != nullptr; }

 private:
  explicit HttpClient(std::shared_ptr<HttpEngine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<HttpEngine> engine_;
};

// Whether plain http may go to this URL's host: 127.0.0.0/8, ::1 and
// "localhost" only.
bool is_loopback_url(std::string_view url);

// application/x-www-form-urlencoded value: everything but ALPHA, DIGIT and
// "-._~" percent-encoded.
std::string form_encode(std::string_view value);

}  // namespace brumlet
