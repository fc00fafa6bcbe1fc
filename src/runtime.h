// The async run time: an elastic pool for command tasks and background
// reports, and an elastic pool for blocking engine jobs. Both grow a thread
// whenever work arrives and no thread is idle, so a task that awaits a job
// never starves another; idle threads end after a while. Threads are detached
// and the pools are never destroyed, so a thread may outlive main.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace brumlet {

// A move-only callable (std::function needs copies; a page call cannot be
// copied).
class Work {
 public:
  Work() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Work>>>
  Work(F&& f)  // NOLINT: implicit
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class ElasticPool;

// The outcome of one blocking job, awaited by one task.
template <class T>
class JobResult {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    bool failed = false;
    std::optional<T> value;
    std::string failure;

    void finish(std::optional<T> v, bool f, std::string why) {
      std::lock_guard lock(mutex);
      value = std::move(v);
      failed = f;
      failure = std::move(why);
      done = true;
      ready.notify_all();
    }
  };

  explicit JobResult(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Blocks until the job has ended; its value, or its failure thrown.
  T get() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->done; });
    if (state_->failed) throw std::runtime_error(state_->failure);
    return std::move(*state_->value);
  }

 private:
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  // The process's run time.
  static Runtime& shared();

  Runtime();
  virtual ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a task; any thread. Throws std::system_error when no thread can
  // be started and none is idle. Virtual so that a test can hold tasks back
  // as a loaded machine does.
  virtual void spawn_task(Work work);
  void spawn_blocking(Work work);

  // Runs `f` on the blocking pool. A throw in the job reaches the waiter as
  // a std::runtime_error with the same text, made on the waiter's thread, so
  // no exception object is shared between threads.
  template <class F>
  auto blocking(F&& f) -> JobResult<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto state = std::make_shared<typename JobResult<R>::State>();
    spawn_blocking([state, fn = std::forward<F>(f)]() mutable {
      std::optional<R> value;
      std::string failure;
      bool failed = false;
      try {
        value.emplace(fn());
      } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
      } catch (...) {
        failed = true;
      }
      state->finish(std::move(value), failed, std::move(failure));
    });
    return JobResult<R>(std::move(state));
  }

  // Blocks until neither pool has work queued or running and no outside
  // work is counted.
  void wait_idle();

  // Counts outside work (a request in flight on the HTTP thread) until the
  // matching end_work, so wait_idle waits for it too. Any thread.
  void begin_work();
  void end_work();

  struct Shared;  // the work counter both pools share

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<ElasticPool> tasks_;
  std::unique_ptr<ElasticPool> jobs_;
};

}  // namespace brumlet
