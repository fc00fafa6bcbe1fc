// The async run time: an elastic pool for command tasks and background
// reports, and an elastic pool for blocking engine jobs. Both grow a thread
// whenever work arrives and no thread is idle, so a task that awaits a job
// never starves another; idle threads end after a while. Threads are detached
// and the pools are never destroyed, so a thread may outlive main.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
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

class Runtime {
 public:
  // The process's run time.
  static Runtime& shared();

  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a task; any thread. Throws std::system_error when no thread can
  // be started and none is idle.
  void spawn_task(Work work);
  void spawn_blocking(Work work);

  // Runs `f` on the blocking pool; the future carries its result or throw.
  template <class F>
  auto blocking(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    std::packaged_task<R()> task(std::forward<F>(f));
    auto future = task.get_future();
    spawn_blocking([t = std::move(task)]() mutable { t(); });
    return future;
  }

  // Blocks until neither pool has work queued or running.
  void wait_idle();

  struct Shared;  // the work counter both pools share

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<ElasticPool> tasks_;
  std::unique_ptr<ElasticPool> jobs_;
};

}  // namespace brumlet
