#include "src/runtime.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace brumlet {

// Work counted across both pools, so that a task which hands its job to the
// other pool keeps the run time busy without a gap.
struct Runtime::Shared {
  std::mutex mutex;
  std::condition_variable idle;
  size_t pending = 0;

  void add() {
    std::lock_guard lock(mutex);
    ++pending;
  }
  void done() {
    std::lock_guard lock(mutex);
    if (--pending == 0) idle.notify_all();
  }
};

class ElasticPool {
 public:
  ElasticPool(std::string name, std::shared_ptr<Runtime::Shared> counter)
      : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->counter = std::move(counter);
  }

  ~ElasticPool() {
    // Idle threads see the flag and end; busy ones finish their work first.
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->wake.notify_all();
  }

  void submit(Work work) {
    State& s = *state_;
    s.counter->add();
    std::unique_lock lock(s.mutex);
    s.queue.push_back(std::move(work));
    if (s.idle >= s.queue.size()) {
      s.wake.notify_one();
      return;
    }
    try {
      std::thread(&ElasticPool::worker, state_).detach();
      ++s.threads;
    } catch (...) {
      // With a thread still busy the work waits for it; with none it would
      // wait for ever, so the caller hears of it.
      if (s.threads == 0) {
        s.queue.pop_back();
        lock.unlock();
        s.counter->done();
        throw;
      }
    }
  }

 private:
  static constexpr auto kKeepAlive = std::chrono::seconds(10);

  struct State {
    std::string name;
    std::shared_ptr<Runtime::Shared> counter;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Work> queue;
    size_t idle = 0;
    size_t threads = 0;
    bool closing = false;
  };

  static void worker(std::shared_ptr<State> state) {  // NOLINT: the thread owns a handle
    State& s = *state;
    pthread_setname_np(pthread_self(), s.name.substr(0, 15).c_str());
    std::unique_lock lock(s.mutex);
    while (true) {
      if (s.queue.empty()) {
        ++s.idle;
        const bool woke =
            s.wake.wait_for(lock, kKeepAlive, [&] { return !s.queue.empty() || s.closing; });
        --s.idle;
        if (!woke || s.queue.empty()) break;
      }
      Work work = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      try {
        work();
      } catch (...) {
        // Work answers its own failures; a stray throw must not end the thread.
      }
      work = Work();  // release what it captured before counting it done
      s.counter->done();
      lock.lock();
    }
    --s.threads;
  }

  std::shared_ptr<State> state_;
};

Runtime& Runtime::shared() {
  static auto* runtime = new Runtime();  // never destroyed: detached threads use it
  return *runtime;
}

Runtime::Runtime()
    : shared_(std::make_shared<Shared>()),
      tasks_(std::make_unique<ElasticPool>("brumlet-task", shared_)),
      jobs_(std::make_unique<ElasticPool>("brumlet-job", shared_)) {}

Runtime::~Runtime() = default;

void Runtime::spawn_task(Work work) {
  tasks_->submit(std::move(work));
}
void Runtime::spawn_blocking(Work work) {
  jobs_->submit(std::move(work));
}

void Runtime::wait_idle() {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return shared_->pending == 0; });
}

void Runtime::begin_work() {
  shared_->add();
}
void Runtime::end_work() {
  shared_->done();
}

}  // namespace brumlet
