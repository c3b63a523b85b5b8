// A private home for one run of a window benchmark: the program's data, cache and config folders,
// the fake runtime as bin/urbit, and whatever other folders the run asks for. It goes, with all it
// holds, when the run ends.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>

#include "platform/fs.h"

namespace bench {

class SandboxHome {
 public:
  SandboxHome(const SandboxHome&) = delete;
  SandboxHome& operator=(const SandboxHome&) = delete;
  SandboxHome(const char* prefix, std::initializer_list<const char*> folders) {
    auto d = hollin::fs::make_private_temp_dir(prefix);
    if (!d.ok()) {
      std::fprintf(stderr, "no temporary folder: %s\n", d.error().c_str());
      std::exit(1);
    }
    root_ = *d;
    for (const char* folder : {"data/hollin", "bin", "cache", "config"}) (void)hollin::fs::create_dir_all(sub(folder));
    for (const char* folder : folders) (void)hollin::fs::create_dir_all(sub(folder));
    (void)::symlink(HOLLIN_BENCH_FAKE_URBIT, runtime().c_str());
  }
  ~SandboxHome() { (void)hollin::fs::remove_all(root_); }

  std::string sub(const std::string& rel) const { return root_ + "/" + rel; }
  std::string runtime() const { return sub("bin/urbit"); }
  std::string data() const { return sub("data/hollin"); }
  // The program's own folders here, on `display`.
  std::map<std::string, std::string> env(const std::string& display) const {
    return {{"DISPLAY", display},
            {"XDG_DATA_HOME", sub("data")},
            {"XDG_CACHE_HOME", sub("cache")},
            {"XDG_CONFIG_HOME", sub("config")},
            {"MESA_SHADER_CACHE_DISABLE", "true"}};
  }

 private:
  std::string root_;
};

}  // namespace bench
