// A FUSE file system mounted for one test, in the calling thread's own mount namespace (nothing of
// it is seen outside), and served by a thread of this process: a read-only folder holding the files
// given, each read from a real file. Programs in it can run. Unmounted when the object goes. `ok()`
// is false (with the reason in `error()`) where the test may not mount (FUSE needs /dev/fuse and
// the right to mount).
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "platform/fd.h"

namespace hollin::test {

class FuseMount {
 public:
  // `files`: name in the folder -> the real file it shows. Mounted as type "fuse.hollin-test".
  FuseMount(const std::string& point, std::map<std::string, std::string> files);
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void serve();

  std::string point_;
  std::map<std::string, std::string> files_;
  Fd fuse_;
  std::atomic<bool> stop_{false};
  std::thread server_;
  std::string error_;
};

}  // namespace hollin::test
