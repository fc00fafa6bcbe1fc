// What the sign-in and status tests share: a data folder, the loopback
// fakes, a clock the test sets and the commands' context on them.
#pragma once

#include <future>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/files.h"
#include "src/app/app_state.h"
#include "src/auth/sign_in.h"
#include "src/runtime.h"
#include "testing/fake_clock.h"
#include "testing/fake_services.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace brumlet::testing {

inline constexpr uint64_t kNow = 1'700'000'000;

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", tree_.root())
        .set("BRUMLET_TEST_SECRET_STORE", "none")
        .set("BRUMLET_SITE_URL", "https://site.test")
        .unset("HOSTNAME")
        .set("COMPUTERNAME", "pc");
    fakes_.point_at(env_);
    state_->http = HttpClient::shared();
  }
  void TearDown() override {
    Runtime::shared().wait_idle();
    EXPECT_THAT(fakes_.violations(), ::testing::IsEmpty());
  }

  AuthContext auth() { return {HttpClient::shared(), state_, &clock_, &store_}; }

  // Runs one asynchronous command and waits for its reply.
  template <class Start>
  static Result<ordered_json> await(Start&& start) {
    auto reply = std::make_shared<std::promise<Result<ordered_json>>>();
    start([reply](Result<ordered_json> r) { reply->set_value(std::move(r)); });
    return reply->get_future().get();
  }
  // The reply as compact JSON, or "error: " and the text.
  static std::string shown(const Result<ordered_json>& r) {
    return r ? r->dump() : "error: " + r.error();
  }

  std::string data(std::string_view name) const {
    return tree_.path("Brumlet/" + std::string(name));
  }
  std::string file(std::string_view name) const {
    return read_whole_file(data(name), 1 << 20).value_or("<missing>");
  }
  void write(std::string_view name, std::string text) {
    tree_.add({"Brumlet/" + std::string(name), Content{std::move(text)}});
  }

  TempTree tree_;
  FakeServices fakes_;
  ScopedEnv env_;
  FakeWallClock clock_{kNow};
  MemorySecretStore store_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
};

}  // namespace brumlet::testing
