// Jam and cue throughput, in MB/s of jammed bytes, for three shapes:
//   (a) a list of 1,000,000 distinct atoms,
//   (b) a balanced tree of 2^20 leaves drawn from 65,536 distinct 48-bit atoms (each leaf node shared,
//       so nearly every leaf is jammed as a backreference),
//   (c) one 16 MiB atom,
// each also at a quarter and a half of its size, to show how time grows with size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "noun/serdes.h"

using hollin::noun::Atom;
using hollin::noun::Noun;
namespace serdes = hollin::noun::serdes;

namespace {

double seconds_best(int reps, const std::function<void()>& fn) {
  double best = 1e9;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best;
}

Noun make_list(size_t n) {
  Noun list = Noun::atom(0);
  for (size_t i = n; i > 0; --i) list = Noun::cell(Noun::atom(i * 2654435761u % 4294967291u + 1), std::move(list));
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

struct Figure {
  double jam_s, cue_s;
  size_t bytes;
};

Figure measure(const Noun& n, int reps) {
  Atom j = serdes::jam(n);
  Figure f{};
  f.bytes = j.size();
  f.jam_s = seconds_best(reps, [&] { Atom x = serdes::jam(n); });
  f.cue_s = seconds_best(reps, [&] {
    auto r = serdes::cue(j);
    if (!r.ok()) std::printf("cue failed\n");
  });
  auto back = serdes::cue(j);
  if (!back.ok() || !(back.value() == n)) std::printf("round trip FAILED\n");
  return f;
}

int g_reps = 5;

void shape(const char* name, const std::function<Noun(size_t)>& make, size_t full, double jam_target,
           double cue_target) {
  std::printf("%s\n", name);
  Figure last{};
  for (size_t div : {4, 2, 1}) {
    size_t size = full / div;
    Noun n = make(size);
    last = measure(n, g_reps);
    std::printf("  size %9zu: %8.2f MB jammed  jam %8.1f ms %9.1f MB/s   cue %8.1f ms %9.1f MB/s\n", size,
                last.bytes / 1e6, last.jam_s * 1e3, last.bytes / last.jam_s / 1e6, last.cue_s * 1e3,
                last.bytes / last.cue_s / 1e6);
  }
  std::printf("  target: jam >= %.0f MB/s (%s), cue >= %.0f MB/s (%s)\n", jam_target,
              last.bytes / last.jam_s / 1e6 >= jam_target ? "met" : "NOT met", cue_target,
              last.bytes / last.cue_s / 1e6 >= cue_target ? "met" : "NOT met");
}

}  // namespace

// Optional arguments: the shapes to run (a letter each, default "abc") and the repetitions per size.
int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "abc";
  if (argc > 2) g_reps = std::max(1, std::atoi(argv[2]));
  if (which.find('a') != std::string::npos) shape("(a) list of distinct atoms", make_list, 1'000'000, 40, 60);
  if (which.find('b') != std::string::npos) shape("(b) balanced tree, shared leaves", make_tree, 1u << 20, 40, 60);
  if (which.find('c') != std::string::npos) shape("(c) one large atom (bytes)", make_atom, 16u << 20, 2000, 2000);
  std::printf("time per size step should about double (linear growth)\n");
  return 0;
}
