// Where commands run: never on the GTK main thread. Free jobs start at once on a worker of an
// elastic pool (a slow job never delays another); jobs of one lane run one at a time in the order
// they were submitted, each lane on its own worker. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace hollin::bridge {

class Executor {
 public:
  Executor();
  // Lets idle workers go; running jobs finish on their own threads.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void run_free(std::function<void()> job);
  // Jobs with the same key run one after the other, in submission order.
  void run_in_lane(const std::string& key, std::function<void()> job);

  // Blocks until every submitted job has finished (for tests and orderly shutdown).
  void wait_idle();

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace hollin::bridge
