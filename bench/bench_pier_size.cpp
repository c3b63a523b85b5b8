// The pier size walk against `du -sb` on the same generated tree, rounds taken in turn in the
// same run. Only the walk is timed (not the registry save and event of the command around it).
// Goal: the walk takes no more than 1.2 x the time of du.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_support.h"
#include "commands/maintenance/ship_stats.h"
#include "platform/fs.h"
#include "platform/process.h"

using namespace hollin;

namespace {

// 200,000 files: 20 folders of 20 folders of 500 files, sizes 0 to 4095 bytes.
void make_tree(const std::string& root) {
  std::string buf(4096, 'x');
  int n = 0;
  ::mkdir(root.c_str(), 0755);
  for (int a = 0; a < 20; ++a) {
    std::string da = root + "/d" + std::to_string(a);
    ::mkdir(da.c_str(), 0755);
    for (int b = 0; b < 20; ++b) {
      std::string db = da + "/e" + std::to_string(b);
      ::mkdir(db.c_str(), 0755);
      for (int c = 0; c < 500; ++c, ++n) {
        std::string f = db + "/f" + std::to_string(c);
        int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        size_t len = static_cast<size_t>((n * 7919) % 4096);
        if (len) (void)!::write(fd, buf.data(), len);
        ::close(fd);
      }
    }
  }
}

}  // namespace

int main() {
  auto dir = fs::make_private_temp_dir("hollin-bench-");
  if (!dir) {
    std::fprintf(stderr, "temp dir: %s\n", dir.error().c_str());
    return 1;
  }
  std::string pier = dir.value() + "/pier";
  std::printf("generating 200000 files under %s ...\n", pier.c_str());
  make_tree(pier);

  // Warm the caches for both.
  (void)run_capture({"du", "-sb", pier});
  uint64_t size = 0;
  (void)commands::accumulate_dir_size(pier, size);
  std::string du_out;
  auto walk = [&] {
    return bench::seconds_of([&] {
      size = 0;
      if (auto r = commands::accumulate_dir_size(pier, size); !r) std::printf("walk failed: %s\n", r.error().c_str());
    });
  };
  auto du = [&]() -> double {
    double t = bench::seconds_of([&] {
      auto r = run_capture({"du", "-sb", pier});
      du_out = r ? r->out : std::string();
    });
    return du_out.empty() ? -1 : t;
  };
  bench::Pairs p = bench::interleave(9, walk, du);
  std::printf("pier of 200000 files: walk %llu bytes in files, du -sb %s bytes\n", static_cast<unsigned long long>(size),
              du_out.substr(0, du_out.find('\t')).c_str());
  bench::print_pairs("size walk", "du -sb", p);
  if (!p.ref.empty()) {
    double ratio = bench::spread_of(p.ours).median / bench::spread_of(p.ref).median;
    std::printf("  goal: the walk at most 1.2 x the time of du: %.2f x, %s\n", ratio, ratio <= 1.2 ? "met" : "NOT met");
  }
  (void)fs::remove_all(dir.value());
  return 0;
}
