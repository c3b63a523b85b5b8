// Pier size measurement against `du -sb` on the same generated tree, in the same run.
// Target: refresh_ship_size takes no more than 1.2 x the time of du.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "commands/maintenance/ship_stats.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "state/ship_state.h"

using namespace hollin;

namespace {

class QuietApp final : public App {
 public:
  explicit QuietApp(std::shared_ptr<ShipState> s) : state_(std::move(s)) {}
  void emit_text(std::string_view, std::string) override {}
  std::string resource_dir() const override { return ""; }
  std::string exe_path() const override { return ""; }
  ShipState& state() override { return *state_; }

 private:
  std::shared_ptr<ShipState> state_;
};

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

template <class F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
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

  auto state = std::make_shared<ShipState>(dir.value() + "/data");
  ShipInfo rec;
  rec.name = "bench";
  rec.pierPath = pier;
  state->ships.lock()->push_back(rec);
  AppHandle app = std::make_shared<QuietApp>(state);

  // Warm the caches for both.
  (void)run_capture({"du", "-sb", pier});
  uint64_t size = 0;
  double ours = best_of(5, [&] {
    auto r = commands::refresh_ship_size(app, *state, pier);
    size = r.value_or(0);
  });
  std::string du_out;
  double du = best_of(5, [&] {
    auto r = run_capture({"du", "-sb", pier});
    if (r) du_out = r->out;
  });
  std::printf("refresh_ship_size: %.4f s (%llu bytes in files)\n", ours, static_cast<unsigned long long>(size));
  std::printf("du -sb:            %.4f s (%s)\n", du, du_out.substr(0, du_out.find('\t')).c_str());
  double ratio = ours / du;
  std::printf("ratio: %.3f x du (target <= 1.2): %s\n", ratio, ratio <= 1.2 ? "met" : "NOT met");
  (void)fs::remove_all(dir.value());
  return 0;
}
