// Where commands run: never on the GTK main thread. Free jobs start at once on a worker of an
// elastic pool (a slow job never delays another); jobs of one lane run one at a time in the order
// they were submitted, each lane on its own worker. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"

namespace hollin::bridge {

// Starts `body` on a new detached thread, or gives the reason it could not be started.
using ThreadStarter = std::function<Status(std::function<void()> body)>;
// std::thread, with its failure (a process or memory limit) as the error text.
Status start_detached_thread(std::function<void()> body);

class Executor {
 public:
  explicit Executor(ThreadStarter start = start_detached_thread);
  // Lets idle workers go; running jobs finish on their own threads.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // A job that needs a new worker that cannot be started is withdrawn (it never runs) and the
  // error is given: the caller answers for it, once.
  [[nodiscard]] Status run_free(std::function<void()> job);
  // Jobs with the same key run one after the other, in submission order.
  [[nodiscard]] Status run_in_lane(const std::string& key, std::function<void()> job);

  // Blocks until every submitted job has finished (for tests and orderly shutdown).
  void wait_idle();

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace hollin::bridge
