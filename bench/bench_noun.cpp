// Jam and cue speed, in MB/s of jammed bytes, for three shapes:
//   (a) the list [1 2 ... 1000000 0],
//   (b) a balanced tree of 2^20 leaves drawn from 65,536 distinct 48-bit atoms (each leaf node shared,
//       so nearly every leaf is jammed as a backreference),
//   (c) one 16 MiB atom.
// For each: the repeated figure at a quarter, a half and the whole size (time should grow in step
// with size); the repeated figure against the JavaScript codec (@urbit/nockjs under node) in the
// same run; and the first call in a fresh process against the repeated figure. Rounds are taken in
// turn (A B A B); figures are medians with the range of the rounds.
// Goals: the first call at least half the repeated figure for every shape, and at least 2,000 MB/s
// for the 16 MiB atom.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "noun/serdes.h"
#include "platform/fs.h"
#include "platform/process.h"

using hollin::noun::Atom;
using hollin::noun::Noun;
namespace serdes = hollin::noun::serdes;

namespace {

Noun make_list(size_t n) {
  Noun list = Noun::atom(0);
  for (size_t i = n; i > 0; --i) list = Noun::cell(Noun::atom(i), std::move(list));
  return list;
}

Noun make_tree(size_t leaves) {
  std::vector<Noun> pool;
  for (uint64_t i = 0; i < 65536; ++i) pool.push_back(Noun::atom((uint64_t(1) << 47) | (i * 0x9E3779B1u)));
  std::vector<Noun> level;
  level.reserve(leaves);
  for (size_t i = 0; i < leaves; ++i) {
    uint64_t z = (i + 1) * 0x9E3779B97F4A7C15ull;  // a scrambled, non-periodic choice of leaf
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    level.push_back(pool[z % pool.size()]);
  }
  while (level.size() > 1) {
    std::vector<Noun> next;
    next.reserve(level.size() / 2);
    for (size_t i = 0; i < level.size(); i += 2) next.push_back(Noun::cell(level[i], level[i + 1]));
    level.swap(next);
  }
  return level[0];
}

Noun make_atom(size_t bytes) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> b(bytes);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  b.back() |= 0x80;
  return Noun(Atom::from_bytes(b));
}

struct Shape {
  char key;
  const char* name;
  Noun (*make)(size_t);
  size_t full;
};

const Shape kShapes[] = {
    {'a', "(a) the list [1 2 ... 1000000 0]", make_list, 1'000'000},
    {'b', "(b) balanced tree, shared leaves", make_tree, 1u << 20},
    {'c', "(c) one 16 MiB atom", make_atom, 16u << 20},
};

const Shape* shape_of(char key) {
  for (const Shape& s : kShapes)
    if (s.key == key) return &s;
  return nullptr;
}

std::string mbs(size_t bytes, double t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g MB/s", bytes / t / 1e6);
  return buf;
}

long page_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// In a fresh process: one jam of the shape's noun, or one cue of the jammed bytes in `file`, timed
// alone; prints the seconds and the page faults taken during the call.
int first_call(const std::string& op, const Shape& shape, const std::string& file) {
  double t = -1;
  long faults = 0;
  if (op == "jam") {
    Noun n = shape.make(shape.full);
    faults = page_faults();
    t = bench::seconds_of([&] { Atom j = serdes::jam(n); });
  } else {
    auto bytes = hollin::fs::read_file(file);
    if (!bytes) return 1;
    Atom input = Atom::from_bytes(bytes.value());
    bytes.value().clear();
    bytes.value().shrink_to_fit();
    bool ok = false;
    faults = page_faults();
    t = bench::seconds_of([&] { ok = serdes::cue(input).ok(); });
    if (!ok) return 1;
  }
  std::printf("%.9f %ld\n", t, page_faults() - faults);
  return 0;
}

struct Settings {
  std::string exe;
  std::string dir;
  int rounds = 5;      // repeated and first-call rounds
  int js_rounds = 3;   // rounds against the JavaScript codec (it is slow)
};

void run_shape(const Shape& shape, const Settings& st) {
  std::printf("%s\n", shape.name);
  // Growth with size, repeated calls only.
  Noun n;
  Atom j;
  for (size_t div : {4, 2, 1}) {
    n = shape.make(shape.full / div);
    j = serdes::jam(n);
    auto back = serdes::cue(j);
    if (!back.ok() || !(back.value() == n)) std::printf("  round trip FAILED\n");
    std::vector<double> jt, ct;
    for (int i = 0; i < st.rounds; ++i) {
      jt.push_back(bench::seconds_of([&] { Atom x = serdes::jam(n); }));
      ct.push_back(bench::seconds_of([&] { auto r = serdes::cue(j); }));
    }
    bench::Spread js = bench::spread_of(jt), cs = bench::spread_of(ct);
    std::printf("  size %9zu: %8.2f MB jammed   jam %s = %s   cue %s = %s\n", shape.full / div, j.size() / 1e6,
                bench::time_text(js).c_str(), mbs(j.size(), js.median).c_str(), bench::time_text(cs).c_str(),
                mbs(j.size(), cs.median).c_str());
  }
  const size_t bytes = j.size();
  auto per = [&](double t) { return mbs(bytes, t); };
  std::string file = st.dir + "/" + shape.key + ".jam";
  (void)hollin::fs::write_file_atomic(file, std::string_view(reinterpret_cast<const char*>(j.bytes().data()), j.size()));

  std::function<double()> jam_once = [&] { return bench::seconds_of([&] { Atom x = serdes::jam(n); }); };
  std::function<double()> cue_once = [&] { return bench::seconds_of([&] { auto r = serdes::cue(j); }); };

  // Against the JavaScript codec.
  bench::NodeReference js;
  std::function<double()> js_jam, js_cue;
  if (st.js_rounds > 0 && js.start("noun.mjs", {}) && js.ask("load " + file) >= 0) {
    js_jam = [&] { return js.ask("jam"); };
    js_cue = [&] { return js.ask("cue"); };
  }
  if (st.js_rounds > 0) {
    bench::print_pairs("jam, repeated", "nockjs", bench::interleave(st.js_rounds, jam_once, js_jam), per);
    bench::print_pairs("cue, repeated", "nockjs", bench::interleave(st.js_rounds, cue_once, js_cue), per);
  }

  // The first call of a fresh process against the repeated call.
  for (const char* op : {"jam", "cue"}) {
    std::vector<double> faults;
    auto fresh = [&]() -> double {
      auto r = hollin::run_capture({st.exe, "--first", op, std::string(1, shape.key), file});
      if (!r || !r->status.success()) {
        std::printf("  the first-call process failed\n");
        std::exit(1);
      }
      char* rest = nullptr;
      double t = std::strtod(r->out.c_str(), &rest);
      faults.push_back(std::strtod(rest, nullptr));
      return t;
    };
    bench::Pairs p = bench::interleave(st.rounds, fresh, std::string(op) == "jam" ? jam_once : cue_once);
    bench::print_pairs(std::string(op) + ", first call", "repeated", p, per);
    std::printf("  page faults during the first call: %.0f [%.0f-%.0f]\n", bench::spread_of(faults).median,
                bench::spread_of(faults).low, bench::spread_of(faults).high);
    if (p.ref.empty() || p.ours.empty()) continue;
    double share = bench::spread_of(p.ref).median / bench::spread_of(p.ours).median;
    double rate = bytes / bench::spread_of(p.ours).median / 1e6;
    std::printf("  goal: first %s at least half the repeated figure: %.2f, %s", op, share, share >= 0.5 ? "met" : "NOT met");
    if (shape.key == 'c') std::printf("; at least 2000 MB/s: %.0f MB/s, %s", rate, rate >= 2000 ? "met" : "NOT met");
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

// bench_noun [shapes [rounds [javascript rounds]]]: the shapes to run (a letter each, default
// "abc"). bench_noun --first jam|cue <shape> <file> is the fresh process of a first call.
int main(int argc, char** argv) {
  hollin::ignore_sigpipe();
  if (argc == 5 && std::string(argv[1]) == "--first") {
    const Shape* s = shape_of(argv[3][0]);
    return s ? first_call(argv[2], *s, argv[4]) : 2;
  }
  Settings st;
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  st.exe = len > 0 ? std::string(self, static_cast<size_t>(len)) : argv[0];
  std::string which = argc > 1 ? argv[1] : "abc";
  if (argc > 2) st.rounds = std::max(1, std::atoi(argv[2]));
  if (argc > 3) st.js_rounds = std::max(0, std::atoi(argv[3]));
  auto dir = hollin::fs::make_private_temp_dir("hollin-bench-");
  if (!dir) {
    std::fprintf(stderr, "temp dir: %s\n", dir.error().c_str());
    return 1;
  }
  st.dir = dir.value();
  for (const Shape& s : kShapes)
    if (which.find(s.key) != std::string::npos) run_shape(s, st);
  (void)hollin::fs::remove_all(st.dir);
  return 0;
}
