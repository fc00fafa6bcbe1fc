#include "src/net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "kit/files.h"
#include "kit/paths.h"
#include "src/runtime.h"

namespace brumlet::embedded {
extern const unsigned char ca_bundle[];
extern const std::size_t ca_bundle_size;
}  // namespace brumlet::embedded

namespace brumlet {
namespace {

std::once_flag curl_ready;

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> parse_url(std::string_view url, unsigned flags = 0) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> parts;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), flags) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      parts = UrlParts{scheme, host};
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return parts;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string compiled_anchors() {
  return {reinterpret_cast<const char*>(embedded::ca_bundle), embedded::ca_bundle_size};
}

// An HTTPS proxy's handshake goes through the same context callback, and
// libcurl then loads the system's anchors for it into whatever store the
// context holds: where the environment may name one, a request hands its
// anchors to libcurl as text, to be decoded for that request alone. The
// scheme is read as libcurl reads a proxy's address ("https:/host" is an
// HTTPS proxy to it too).
bool https_proxy_named() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const auto parts = parse_url(value, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
    if (parts && ::strcasecmp(parts->scheme.c_str(), "https") == 0) return true;
  }
  return false;
}

// What this request trusts beside the compiled-in bundle: in test builds
// the file that the test variable names (read at every request), else
// nothing.
std::string extra_anchors() {
#if BRUMLET_TEST_HOOKS
  if (const char* extra = test_env("BRUMLET_TEST_CA_FILE"); extra != nullptr && *extra) {
    if (auto text = read_whole_file(extra, 1 << 20)) return "\n" + *text;
  }
#endif
  return {};
}

// Every certificate and revocation list of the PEM text, read as libcurl
// reads an anchor blob, with the checks' settings of `like`; none when the
// text holds none or one is refused.
X509_STORE* build_trust_store(const std::string& pem, const X509_STORE* like) {
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* infos =
      bio != nullptr ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  bool ok = store != nullptr && infos != nullptr &&
            X509_STORE_set1_param(store, X509_STORE_get0_param(like)) == 1;
  int added = 0;
  for (int i = 0; ok && i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) {
      ok = X509_STORE_add_cert(store, info->x509) == 1;
      ++added;
    }
    if (ok && info->crl != nullptr) {
      ok = X509_STORE_add_crl(store, info->crl) == 1;
      ++added;
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (ok && added > 0) return store;
  X509_STORE_free(store);
  return nullptr;
}

}  // namespace

class HttpEngine {
 public:
  explicit HttpEngine(Runtime& runtime) : runtime_(runtime) {
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
  }

  void submit(HttpRequest request, HttpCallback done) {
    runtime_.begin_work();
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        try {
          std::thread(&HttpEngine::loop, this).detach();
          started_ = true;
        } catch (const std::system_error&) {
          // Nothing would ever send it; the next request tries again.
        }
      }
      if (started_) incoming_.push_back(std::move(transfer));
    }
    if (transfer) {
      finish(std::move(transfer), fail("no thread could be started to send the request"));
      return;
    }
    curl_multi_wakeup(multi_);
  }

 private:
  struct Transfer {
    HttpRequest request;
    HttpCallback done;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string extra_anchors;
    std::string anchors;  // the whole set, where it goes to libcurl as text
    std::string reply;
    bool too_big = false;
    bool sink_refused = false;
    bool anchors_refused = false;
    char error[CURL_ERROR_SIZE] = {};

    ~Transfer() {
      if (easy != nullptr) curl_easy_cleanup(easy);
      curl_slist_free_all(headers);
    }
  };

  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->request.body_sink) {
      BodyChunk chunk;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &chunk.status);
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length >= 0) {
        chunk.content_length = static_cast<uint64_t>(length);
      }
      chunk.data = std::string_view(data, n);
      if (!t->request.body_sink(chunk)) {
        t->sink_refused = true;
        return 0;
      }
      return n;
    }
    if (t->reply.size() + n > kMaxReplyBytes) {
      t->too_big = true;
      return 0;
    }
    t->reply.append(data, n);
    return n;
  }

  // Decoding the compiled-in anchors takes over ten times the CPU of the
  // rest of a handshake, and every request has a connection of its own:
  // each set of anchors becomes one store, kept for the life of the process
  // and shared by every handshake that trusts it. Only the I/O thread is
  // here.
  static CURLcode on_tls_context(CURL* easy, void* ssl_ctx, void* user) {
    auto* engine = static_cast<HttpEngine*>(user);
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    auto* context = static_cast<SSL_CTX*>(ssl_ctx);
    auto [at, added] = engine->trust_stores_.try_emplace(t->extra_anchors, nullptr);
    if (added) {
      at->second =
          build_trust_store(compiled_anchors() + t->extra_anchors, SSL_CTX_get_cert_store(context));
    }
    if (at->second == nullptr || X509_STORE_up_ref(at->second) != 1) {
      t->anchors_refused = true;
      return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set_cert_store(context, at->second);
    return CURLE_OK;
  }

  // Checks the address and sets the handle up; an error ends the request
  // before anything is sent.
  Result<void> prepare(Transfer& t) {
    const auto parts = parse_url(t.request.url);
    if (!parts) return fail("the address is not a valid URL");
    if (parts->scheme != "https" && !(parts->scheme == "http" && is_loopback_host(parts->host))) {
      return fail("only https addresses are allowed");
    }
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return fail("out of memory");
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // libcurl silently sends a request again when a kept-alive connection
    // turns out dead, even after the server has read it, and offers no way
    // to stop that; on a connection of its own a request goes out once.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Only the compiled-in anchors: no system file or folder besides them.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    t.extra_anchors = extra_anchors();
    if (https_proxy_named()) {
      t.anchors = compiled_anchors() + t.extra_anchors;
      curl_blob blob{t.anchors.data(), t.anchors.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    } else {
      // libcurl sets a context's store up only after the callback: from its
      // cache it would put a store of its own over ours; without, it only
      // sets the checks' flags on ours.
      curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &HttpEngine::on_tls_context);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    }
    if (t.request.follow_https_redirects) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    } else {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    }
    const auto limit = t.request.limit.value_or(kDefaultRequestLimit);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    if (!t.request.body_sink) {
      curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
    }
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Brumlet/" BRUMLET_VERSION);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpEngine::on_data);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    for (const auto& [name, value] : t.request.headers) {
      t.headers = curl_slist_append(t.headers, (name + ": " + value).c_str());
    }
    // A body over 1 KiB would otherwise wait for "100 Continue" first.
    t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    if (t.request.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.request.body.size()));
    } else if (t.request.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.request.method.c_str());
      if (!t.request.body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(t.request.body.size()));
      }
    }
    return {};
  }

  // Hands the outcome to a task, then stops counting the request, so the
  // run time is never idle in between.
  void finish(std::unique_ptr<Transfer> t, HttpOutcome outcome) {
    // Shared with the task, since a task that cannot start is dropped with
    // what it holds.
    struct Handover {
      HttpCallback done;
      HttpOutcome outcome;
    };
    auto handover = std::make_shared<Handover>(Handover{std::move(t->done), std::move(outcome)});
    t.reset();
    try {
      runtime_.spawn_task([handover] { handover->done(std::move(handover->outcome)); });
    } catch (...) {
      // No thread could be started: the callback runs here rather than never.
      try {
        handover->done(std::move(handover->outcome));
      } catch (...) {
      }
    }
    runtime_.end_work();
  }

  void complete(CURL* easy, CURLcode code) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
    curl_multi_remove_handle(multi_, easy);
    std::unique_ptr<Transfer> t(raw);
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      HttpResponse response{status, std::move(t->reply)};
      finish(std::move(t), std::move(response));
      return;
    }
    std::string why;
    if (t->too_big || code == CURLE_FILESIZE_EXCEEDED) {
      why = "the reply is larger than 64 MiB";
    } else if (t->sink_refused) {
      why = "the reply's body was refused";
    } else if (t->anchors_refused) {
      why = "error importing CA certificate blob";
    } else if (t->error[0] != '\0') {
      why = t->error;
    } else {
      why = curl_easy_strerror(code);
    }
    finish(std::move(t), fail(std::move(why)));
  }

  void loop() {
    pthread_setname_np(pthread_self(), "brumlet-http");
    while (true) {
      std::deque<std::unique_ptr<Transfer>> taken;
      {
        std::lock_guard lock(mutex_);
        taken.swap(incoming_);
      }
      for (auto& t : taken) {
        if (auto ready = prepare(*t); !ready) {
          finish(std::move(t), fail(ready.error()));
          continue;
        }
        CURL* easy = t->easy;
        t.release();  // owned through CURLOPT_PRIVATE until complete()
        curl_multi_add_handle(multi_, easy);
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  Runtime& runtime_;
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  bool started_ = false;
  // By the anchors beside the compiled-in ones; none where they were refused.
  std::map<std::string, X509_STORE*> trust_stores_;
};

HttpClient HttpClient::shared() {
  // Never destroyed: the I/O thread runs for the life of the process.
  static auto* engine = new std::shared_ptr<HttpEngine>(new HttpEngine(Runtime::shared()));
  return HttpClient(*engine);
}

void HttpClient::send(HttpRequest request, HttpCallback done) const {
  engine_->submit(std::move(request), std::move(done));
}

bool is_loopback_url(std::string_view url) {
  const auto parts = parse_url(url);
  return parts && is_loopback_host(parts->host);
}

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace brumlet
