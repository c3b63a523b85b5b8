#include "bridge/executor.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace hollin::bridge {

Status start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return ok();
  } catch (const std::system_error& e) {
    return Err(std::string("cannot start a thread: ") + e.what());
  }
}

struct Executor::Inner : std::enable_shared_from_this<Executor::Inner> {
  explicit Inner(ThreadStarter s) : start(std::move(s)) {}
  ThreadStarter start;
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<std::function<void()>> queue;
  std::map<std::string, std::deque<std::function<void()>>> lanes;
  size_t idle = 0;     // workers waiting for a job
  size_t pending = 0;  // jobs submitted and not yet finished
  bool stopping = false;

  // Called with mu held. On failure the job is taken back out: it must not run later.
  Status push_free(std::function<void()> job) {
    queue.push_back(std::move(job));
    // Each queued job needs a waiting worker of its own, or it would sit behind a running one.
    if (queue.size() > idle) {
      if (auto started = start([self = shared_from_this()] { self->work(); }); !started) {
        queue.pop_back();
        return started;
      }
    } else {
      work_cv.notify_one();
    }
    return ok();
  }

  void finished_one() {
    std::lock_guard<std::mutex> lock(mu);
    if (--pending == 0) done_cv.notify_all();
  }

  static void run_guarded(const std::function<void()>& job) {
    try {
      job();
    } catch (...) {
      // Jobs answer their own failures; nothing may end a worker.
    }
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (!queue.empty()) {
        auto job = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        run_guarded(job);
        job = nullptr;
        lock.lock();
        continue;
      }
      if (stopping) return;
      ++idle;
      bool woke = work_cv.wait_for(lock, std::chrono::seconds(30), [&] { return !queue.empty() || stopping; });
      --idle;
      if (!woke) return;  // idle long enough: let the thread go
    }
  }

  void drain_lane(const std::string& key) {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Moved out, not copied (a job can carry a large call); the emptied entry keeps the lane
        // marked busy until it is popped below.
        job = std::move(lanes[key].front());
      }
      run_guarded(job);
      job = nullptr;
      bool more;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = lanes.find(key);
        it->second.pop_front();
        more = !it->second.empty();
        if (!more) lanes.erase(it);
        if (--pending == 0) done_cv.notify_all();
      }
      if (!more) return;
    }
  }
};

Executor::Executor(ThreadStarter start) : inner_(std::make_shared<Inner>(std::move(start))) {}

Executor::~Executor() {
  std::lock_guard<std::mutex> lock(inner_->mu);
  inner_->stopping = true;
  inner_->work_cv.notify_all();
}

Status Executor::run_free(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(inner_->mu);
  HOLLIN_TRY(inner_->push_free([inner = inner_.get(), job = std::move(job)] {
    Inner::run_guarded(job);
    inner->finished_one();
  }));
  ++inner_->pending;
  return ok();
}

Status Executor::run_in_lane(const std::string& key, std::function<void()> job) {
  std::lock_guard<std::mutex> lock(inner_->mu);
  auto& lane = inner_->lanes[key];
  lane.push_back(std::move(job));
  if (lane.size() == 1) {
    // The lane was idle: give it a worker, which runs its jobs until the lane is empty.
    if (auto started = inner_->push_free([inner = inner_.get(), key] { inner->drain_lane(key); }); !started) {
      inner_->lanes.erase(key);
      return started;
    }
  }
  ++inner_->pending;
  return ok();
}

void Executor::wait_idle() {
  std::unique_lock<std::mutex> lock(inner_->mu);
  inner_->done_cv.wait(lock, [&] { return inner_->pending == 0; });
}

}  // namespace hollin::bridge
