// The HTTP engine in a process that may start no more threads. A binary of
// its own: the case forks, and a child of a process whose engine or run
// time already has threads would inherit their state without the threads.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "src/net/http.h"
#include "testing/fake_services.h"
#include "testing/scoped_env.h"
#include "testing/thread_limit.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

// The outcome as text; a request unanswered for 10 s counts as never.
std::string send_and_describe(const std::string& url, std::function<void()> meanwhile = {}) {
  HttpRequest request;
  request.url = url;
  request.limit = std::chrono::seconds(1);
  auto promise = std::make_shared<std::promise<HttpOutcome>>();
  auto future = promise->get_future();
  try {
    HttpClient::shared().send(std::move(request),
                              [promise](HttpOutcome outcome) { promise->set_value(outcome); });
  } catch (const std::exception& e) {
    return std::string("threw: ") + e.what();
  }
  if (meanwhile) meanwhile();
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer";
  const HttpOutcome outcome = future.get();
  if (!outcome.ok()) return "error: " + outcome.error();
  return std::to_string(outcome->status) + " " + outcome->body;
}

// The I/O thread failed to start with a throw out of send, and every later
// request waited for it for ever.
TEST(HttpUnderAProcessLimit, AnswersAnErrorAndALaterRequestTriesAgain) {
  testing::ScopedEnv env;
  env.set("NO_PROXY", "127.0.0.1,localhost");
  testing::FakeServices fakes;
  fakes.account.reply("/fn", {200, R"({"ok":true})"});
  const std::string url = fakes.account.base() + "/fn";
  const auto outcome = testing::run_unprivileged([&] {
    if (std::string why = testing::limit_threads(0); !why.empty()) return why;
    std::string text = send_and_describe(url);
    text += "\n" + send_and_describe(url);
    if (std::string why = testing::lift_thread_limit(); !why.empty()) return why;
    text += "\n" + send_and_describe(url);
    return text + "\n" + send_and_describe(url);
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const std::string refused = "error: no thread could be started to send the request";
  EXPECT_EQ(*outcome, refused + "\n" + refused + "\n200 {\"ok\":true}\n200 {\"ok\":true}");
  EXPECT_EQ(fakes.account.requests("/fn").size(), 2u);
}

// A request that ended while no task could start lost its callback.
TEST(HttpUnderAProcessLimit, ARequestThatEndsUnderTheLimitIsStillAnswered) {
  testing::ScopedEnv env;
  env.set("NO_PROXY", "127.0.0.1,localhost");
  testing::FakeServices fakes;
  fakes.account.reply("/hang", testing::Reply::hang());
  const std::string url = fakes.account.base() + "/hang";
  const auto outcome = testing::run_unprivileged([&] {
    std::string why;
    std::string text = send_and_describe(url, [&] { why = testing::limit_threads(0); });
    return why.empty() ? text : why;
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->rfind("error: ", 0), 0u) << *outcome;
  EXPECT_NE(outcome->find("timed out"), std::string::npos) << *outcome;
}

}  // namespace
}  // namespace brumlet
