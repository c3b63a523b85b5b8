// The pier size walk against `du -sb` on the same generated tree. Each side is a whole process
// (start, walk, exit), timed from the outside the same way; both run on the one core that this
// benchmark pins itself to, and rounds are taken in turn in the same run.
// The two count different things: the walk adds the lengths of the regular files alone, du -sb the
// apparent sizes of every entry it meets, the folders' own sizes included; the benchmark shows both
// totals and checks that the folders make up the whole difference.
// Goal: the walk takes no more than 1.2 x the time of du.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "commands/maintenance/ship_stats.h"
#include "platform/fs.h"
#include "platform/process.h"

using namespace hollin;

namespace {

constexpr int kRounds = 9;

struct Tree {
  uint64_t files = 0, file_bytes = 0;
  uint64_t folders = 0, folder_bytes = 0;  // the folders' own apparent sizes, the root's included
};

void add_folder(const std::string& path, Tree& t) {
  ::mkdir(path.c_str(), 0755);
  ++t.folders;
}

// 200,000 files: 20 folders of 20 folders of 500 files, sizes 0 to 4095 bytes.
Tree make_tree(const std::string& root) {
  Tree t;
  std::string buf(4096, 'x');
  add_folder(root, t);
  for (int a = 0; a < 20; ++a) {
    std::string da = root + "/d" + std::to_string(a);
    add_folder(da, t);
    for (int b = 0; b < 20; ++b) {
      std::string db = da + "/e" + std::to_string(b);
      add_folder(db, t);
      for (int c = 0; c < 500; ++c) {
        std::string f = db + "/f" + std::to_string(c);
        int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        size_t len = static_cast<size_t>((t.files * 7919) % 4096);
        if (len) (void)!::write(fd, buf.data(), len);
        ::close(fd);
        ++t.files;
        t.file_bytes += len;
      }
    }
  }
  return t;
}

// The folders' sizes once the files are in (a folder grows with its entries).
void measure_folders(const std::string& root, Tree& t) {
  auto size_of = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  };
  t.folder_bytes = size_of(root);
  for (int a = 0; a < 20; ++a) {
    std::string da = root + "/d" + std::to_string(a);
    t.folder_bytes += size_of(da);
    for (int b = 0; b < 20; ++b) t.folder_bytes += size_of(da + "/e" + std::to_string(b));
  }
}

// The child side: prints the walk's total.
int walk(const std::string& path) {
  uint64_t size = 0;
  if (auto r = commands::accumulate_dir_size(path, size); !r) {
    std::fprintf(stderr, "walk failed: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(size));
  return 0;
}

// Runs argv to its end; the seconds from start to exit, its first field of output in *total, or -1.
double timed_run(const std::vector<std::string>& argv, std::string* total) {
  Result<Output> r = Output{};
  double t = bench::seconds_of([&] { r = run_capture(argv); });
  if (!r || !r->status.success()) {
    std::printf("  %s failed\n", argv[0].c_str());
    return -1;
  }
  *total = r->out.substr(0, r->out.find_first_of("\t\n"));
  return t;
}

}  // namespace

// bench_pier_size --walk <path> is the walk's own process.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--walk") return walk(argv[2]);

  // One core for this process and, inherited, for every child it starts.
  int cpu = ::sched_getcpu();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (cpu < 0 || ::sched_setaffinity(0, sizeof one, &one) != 0) {
    std::fprintf(stderr, "cannot pin to one core\n");
    return 1;
  }
  auto dir = fs::make_private_temp_dir("hollin-bench-");
  if (!dir) {
    std::fprintf(stderr, "temp dir: %s\n", dir.error().c_str());
    return 1;
  }
  const std::string pier = dir.value() + "/pier";
  std::printf("generating 200000 files under %s ...\n", pier.c_str());
  Tree tree = make_tree(pier);
  measure_folders(pier, tree);

  const std::vector<std::string> ours{bench::own_program(argv[0]), "--walk", pier};
  const std::vector<std::string> du{"du", "-sb", pier};
  std::string walk_total, du_total;
  // Warm the caches for both.
  (void)timed_run(ours, &walk_total);
  (void)timed_run(du, &du_total);
  bench::Pairs p = bench::interleave(kRounds, [&] { return timed_run(ours, &walk_total); },
                                     [&] { return timed_run(du, &du_total); });

  std::printf("pier of %llu files in %llu folders, both sides whole processes on core %d\n",
              static_cast<unsigned long long>(tree.files), static_cast<unsigned long long>(tree.folders), cpu);
  std::printf("  walk:   %s bytes, the lengths of the regular files alone (%llu bytes written)\n",
              walk_total.c_str(), static_cast<unsigned long long>(tree.file_bytes));
  std::printf("  du -sb: %s bytes, the apparent sizes of every entry, the %llu folders' own %llu bytes included\n",
              du_total.c_str(), static_cast<unsigned long long>(tree.folders),
              static_cast<unsigned long long>(tree.folder_bytes));
  const unsigned long long w = std::strtoull(walk_total.c_str(), nullptr, 10);
  const unsigned long long d = std::strtoull(du_total.c_str(), nullptr, 10);
  const bool accounted = w == tree.file_bytes && d == w + tree.folder_bytes;
  std::printf("  %s\n", accounted ? "du -sb = walk + the folders' own sizes"
                                  : "FAILED: the totals differ by more than the folders' own sizes");
  bench::print_pairs("size walk, whole process", "du -sb", p);
  if (!p.ref.empty()) {
    double ratio = bench::spread_of(p.ours).median / bench::spread_of(p.ref).median;
    std::printf("  goal: the walk at most 1.2 x the time of du: %.2f x, %s\n", ratio, ratio <= 1.2 ? "met" : "NOT met");
  }
  std::fflush(stdout);
  (void)fs::remove_all(dir.value());
  return accounted ? 0 : 1;
}
