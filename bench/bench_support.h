// What the benchmarks share: rounds of ours and a reference taken in turn (A B A B) in the same
// run, each figure as its median with the range of the rounds, every ratio as ours over the
// reference (below 1, ours is faster), and a reference program under node that stays up between
// rounds, so that it is measured warm and without its start-up.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"

namespace bench {

// "VmHWM" or "VmRSS" of this process, in KiB, or -1.
inline long status_kib(const char* key) {
  auto text = hollin::fs::read_file("/proc/self/status");
  if (!text) return -1;
  const std::string& s = text.value();
  size_t at = s.find(std::string(key) + ":");
  return at == std::string::npos ? -1 : std::strtol(s.c_str() + at + std::strlen(key) + 1, nullptr, 10);
}

inline double seconds_of(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The seconds that make() takes; what it gives back is destroyed after the clock has stopped.
template <typename Make>
double seconds_keeping(Make&& make) {
  double t;
  {
    auto t0 = std::chrono::steady_clock::now();
    [[maybe_unused]] auto result = make();
    t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return t;
}

// The path of this very program, for the child processes of a benchmark.
inline std::string own_program(const char* argv0) {
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return len > 0 ? std::string(self, static_cast<size_t>(len)) : argv0;
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

inline Spread spread_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

// Times of ours and of the reference, one of each per round.
struct Pairs {
  std::vector<double> ours, ref;
};

// Runs `rounds` rounds of ours then the reference; a failed reference round ends the reference's
// part (its figures are then missing, never made up).
inline Pairs interleave(int rounds, const std::function<double()>& ours, const std::function<double()>& ref) {
  Pairs p;
  bool ref_ok = static_cast<bool>(ref);
  for (int i = 0; i < rounds; ++i) {
    p.ours.push_back(ours());
    if (!ref_ok) continue;
    double r = ref();
    if (r < 0) {
      ref_ok = false;
      continue;
    }
    p.ref.push_back(r);
  }
  return p;
}

// "12.3 ms [12.1-13.0]": a time's median and range in the unit that suits it.
inline std::string time_text(const Spread& s) {
  double scale = s.median >= 1 ? 1 : s.median >= 1e-3 ? 1e3 : 1e6;
  const char* unit = s.median >= 1 ? "s" : s.median >= 1e-3 ? "ms" : "us";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.4g %s [%.4g-%.4g]", s.median * scale, unit, s.low * scale, s.high * scale);
  return buf;
}

// Ours over the reference, the one direction of every ratio (below 1, ours is faster): the ratio
// of the medians, and the range of the rounds' own ratios.
inline std::string ratio_text(const Pairs& p) {
  if (p.ref.empty() || p.ours.empty()) return "not measured";
  std::vector<double> per;
  for (size_t i = 0; i < p.ref.size() && i < p.ours.size(); ++i) per.push_back(p.ours[i] / p.ref[i]);
  Spread r = spread_of(per);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.3g [%.3g-%.3g]", spread_of(p.ours).median / spread_of(p.ref).median, r.low,
                r.high);
  return buf;
}

// One line: what was measured, ours, the reference, ours over the reference. `per_round` turns a
// time into the figure that the line shows beside it (MB/s, sigils/s), or is empty.
inline void print_pairs(const std::string& what, const std::string& ref_name, const Pairs& p,
                        const std::function<std::string(double)>& per_round = {}) {
  Spread o = spread_of(p.ours);
  std::string ours = time_text(o);
  if (per_round) ours += " = " + per_round(o.median);
  std::string ref = "-";
  if (!p.ref.empty()) {
    Spread r = spread_of(p.ref);
    ref = time_text(r);
    if (per_round) ref += " = " + per_round(r.median);
  }
  std::printf("  %-30s ours %-34s %s %-34s ours/%s %s\n", what.c_str(), ours.c_str(), ref_name.c_str(), ref.c_str(),
              ref_name.c_str(), ratio_text(p).c_str());
  std::fflush(stdout);
}

// A reference program under node: `node <bench/js>/<script> args...`, which answers each command
// line with one line, the seconds it measured itself, or "error <text>".
class NodeReference {
 public:
  NodeReference() = default;
  NodeReference(const NodeReference&) = delete;
  NodeReference& operator=(const NodeReference&) = delete;
  ~NodeReference() {
    in_.reset();
    if (child_.pid() > 0 && !child_.reaped()) {
      (void)child_.kill();
      (void)child_.wait();
    }
  }

  // False, with the reason printed, when node or the packages are missing.
  bool start(const std::string& script, const std::vector<std::string>& args) {
    std::string dir = HOLLIN_BENCH_JS_DIR;
    if (::access((dir + "/node_modules").c_str(), F_OK) != 0) {
      std::printf("  (reference not measured: %s/node_modules is missing; `make bench` installs it)\n", dir.c_str());
      return false;
    }
    // --expose-gc: a reference collects the last round's garbage before its clock starts.
    std::vector<std::string> argv{"node", "--expose-gc", dir + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    hollin::SpawnOptions o{hollin::Stdio::Pipe, hollin::Stdio::Pipe, hollin::Stdio::Inherit};
    o.env_set["NODE_ENV"] = "production";
    auto c = hollin::spawn(argv, o);
    if (!c.ok()) {
      std::printf("  (reference not measured: node: %s)\n", c.error().c_str());
      return false;
    }
    child_ = std::move(c.value());
    in_ = child_.take_stdin();
    out_ = child_.take_stdout();
    return true;
  }
  bool running() const { return in_.valid(); }

  // The reference's own time for one command, or -1 (the reason printed).
  double ask(const std::string& command) {
    if (!running()) return -1;
    if (!hollin::write_all(in_.get(), command + "\n").ok()) return fail("the reference ended");
    std::string line;
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        break;
      }
      char buf[4096];
      ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) return fail("the reference ended");
      buffer_.append(buf, static_cast<size_t>(n));
    }
    if (line.rfind("error ", 0) == 0) return fail(line.substr(6));
    return std::strtod(line.c_str(), nullptr);
  }

 private:
  double fail(const std::string& why) {
    std::printf("  (reference failed: %s)\n", why.c_str());
    in_.reset();
    return -1;
  }
  hollin::Child child_;
  hollin::Fd in_, out_;
  std::string buffer_;
};

}  // namespace bench
