/*
 * Signs bytes with the minisign command in a temporary folder, and runs a loopback https server
 * whose answer for each path is set by the test. Test threads write the route table while server
 * threads read it, so one mutex guards the routes, the hit counts and the release flag. Setting a
 * path again replaces its route, and a path without one answers 404.
 */
#include "testing/update_server.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <httplib.h>

#include "testing/fake_services.h"

namespace brumlet::testing {
namespace {

// A program the shell cannot find gives a non-zero status too, so it throws just as a failing one
// does.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// -W makes a key without a password, so neither this call nor a later signing stops at a prompt.
TestSigner::TestSigner() {
  char pattern[] = "/tmp/brumlet-signer-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  pub_ = dir_ + "/key.pub";
  key_ = dir_ + "/key.sec";
  run("minisign -G -W -f -p " + pub_ + " -s " + key_);
}

TestSigner::~TestSigner() {
  // The overload with an error code reports failure without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TestSigner::public_key_base64() const {
  run("sh -c 'base64 -w0 " + pub_ + " > " + dir_ + "/key.b64'");
  return read_all(dir_ + "/key.b64");
}

// Each call overwrites the same payload and signature files, so calls on one signer must not
// overlap.
std::string TestSigner::sign(const std::string& bytes, bool legacy,
                             const std::string& trusted_comment) const {
  const std::string file = dir_ + "/payload";
  {
    // The inner block closes the stream, so the bytes are in the file before minisign reads it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + key_ + " -t '" + trusted_comment +
      "' -m " + file + " -x " + file + ".minisig");
  return read_all(file + ".minisig");
}

UpdateServer::UpdateServer(const TestCa& ca)
    : server_(std::make_unique<httplib::SSLServer>(ca.cert_file().c_str(), ca.key_file().c_str())) {
  server_->set_keep_alive_max_count(1);
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    // Counted before the lookup, so requests that end in 404 or are still held show up in hits()
    // too.
    ++hits_[req.path];
    const auto it = routes_.find(req.path);
    if (it == routes_.end()) {
      res.status = 404;
      return;
    }
    // A copy, because a held request gives up the mutex while it waits and a test may replace the
    // route meanwhile.
    const Route route = it->second;
    switch (route.kind) {
      case Route::Kind::Body:
        res.set_content(route.body, "application/octet-stream");
        return;
      case Route::Kind::Redirect:
        res.set_redirect(route.body);
        return;
      case Route::Kind::Hold:
        // Waiting frees the mutex, so other requests and release() get through. The flag stays set
        // once released, so later requests to a held path get their 503 at once.
        released_cv_.wait(lock, [&] { return released_; });
        res.status = 503;
        return;
      case Route::Kind::Cut:
        lock.unlock();
        // With a body of 1000 bytes and `sent` 400, the first call writes bytes 0 to 399 and the
        // next, at offset 400, returns false. `sent` may not exceed the body's size, as the write
        // reads up to it.
        res.set_content_provider(
            route.body.size(), "application/octet-stream",
            [body = route.body, sent = route.sent](size_t offset, size_t, httplib::DataSink& sink) {
              if (offset >= sent) return false;  // closes the connection mid-body
              sink.write(body.data() + offset, sent - offset);
              return true;
            });
        return;
    }
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the update server could not listen");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The constructor returns only once the server runs, so a test can connect right away.
  while (!server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

UpdateServer::~UpdateServer() {
  // Held handlers must wake first: the server thread cannot finish while one still waits, and
  // join() would hang.
  release();
  server_->stop();
  thread_.join();
}

std::string UpdateServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateServer::serve(const std::string& path, std::string body) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{Route::Kind::Body, std::move(body), 0};
}

void UpdateServer::redirect(const std::string& path, std::string location) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{Route::Kind::Redirect, std::move(location), 0};
}

void UpdateServer::cut_short(const std::string& path, std::string body, size_t sent) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{Route::Kind::Cut, std::move(body), sent};
}

void UpdateServer::hold(const std::string& path) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{Route::Kind::Hold, "", 0};
}

void UpdateServer::release() {
  {
    // Set under the mutex, so a handler between its check of the flag and its sleep cannot miss
    // the wake-up.
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

int UpdateServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

}  // namespace brumlet::testing
