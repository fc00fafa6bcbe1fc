// The HTTP engine in a process that may start no more threads. A binary of
// its own: the case forks, and a child of a process whose engine or run
// time already has threads would inherit their state without the threads.
// For the same reason the fake service runs in a process of its own (and a
// child of a process with threads may start none under ThreadSanitizer).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The account fake, answering `path` with `reply`, in a child process.
class FakeInAChild {
 public:
  FakeInAChild(const std::string& path, testing::Reply reply) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(in[1]);
      ::close(out[0]);
      {
        testing::FakeServices fakes;
        fakes.account.reply(path, std::move(reply));
        write_all(out[1], fakes.account.base() + "\n");
        char c;
        while (::read(in[0], &c, 1) > 0) {
        }
        write_all(out[1], std::to_string(fakes.account.requests(path).size()));
      }
      ::_exit(0);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    for (char c; ::read(from_child_, &c, 1) == 1 && c != '\n';)
      base_ += c;
  }
  ~FakeInAChild() { stop(); }

  const std::string& base() const { return base_; }

  // Ends the fake; how many requests it had for the path.
  std::string stop() {
    if (pid_ <= 0) return {};
    ::close(to_child_);
    std::string count;
    for (char c; ::read(from_child_, &c, 1) == 1;)
      count += c;
    ::close(from_child_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return count;
  }

 private:
  static void write_all(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string base_;
};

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
  FakeInAChild fake("/fn", {200, R"({"ok":true})"});
  ASSERT_FALSE(fake.base().empty());
  const std::string url = fake.base() + "/fn";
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
  EXPECT_EQ(fake.stop(), "2");
}

// A request that ended while no task could start lost its callback.
TEST(HttpUnderAProcessLimit, ARequestThatEndsUnderTheLimitIsStillAnswered) {
  testing::ScopedEnv env;
  env.set("NO_PROXY", "127.0.0.1,localhost");
  FakeInAChild fake("/hang", testing::Reply::hang());
  ASSERT_FALSE(fake.base().empty());
  const std::string url = fake.base() + "/hang";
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
