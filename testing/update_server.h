// For updater tests: a key pair made with minisign at test time, and a
// loopback https server (certificate from a TestCa) that serves scripted
// files, redirects, bodies cut short and requests held until released.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace brumlet::testing {

class TestCa;

class TestSigner {
 public:
  TestSigner();  // throws std::runtime_error when minisign fails
  ~TestSigner();
  const std::string& public_key_file() const { return pub_; }
  std::string public_key_base64() const;  // of the file's bytes
  // The .minisig text for `bytes` ("ED" unless legacy, then "Ed").
  std::string sign(const std::string& bytes, bool legacy = false,
                   const std::string& trusted_comment = "release") const;

 private:
  std::string dir_, pub_, key_;
};

class UpdateServer {
 public:
  explicit UpdateServer(const TestCa& ca);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string url(const std::string& path) const;  // https://127.0.0.1:PORT/path

  void serve(const std::string& path, std::string body);
  void redirect(const std::string& path, std::string location);
  // Announces the whole length but sends only `sent` bytes, then closes.
  void cut_short(const std::string& path, std::string body, size_t sent);
  // Requests to `path` wait until release().
  void hold(const std::string& path);
  void release();
  int hits(const std::string& path) const;

 private:
  struct Route {
    enum class Kind { Body, Redirect, Cut, Hold } kind = Kind::Body;
    std::string body;
    size_t sent = 0;
  };

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace brumlet::testing
