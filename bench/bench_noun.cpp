// Jam and cue speed, in MB/s of jammed bytes, for three shapes:
//   (a) the list [1 2 ... 1000000 0], 3,985,706 jammed bytes;
//   (b) a balanced tree of 2^20 leaves, leaf i = T[x_i & 1023] with T[k] = 2^40 + k * 1000003 (the
//       1,024 table atoms shared) and x_i the successive xorshift32 states (shifts 13, 17, 5) after
//       the seed 2463534242, neighbours joined level by level: 3,434,762 jammed bytes;
//   (c) one 16 MiB atom of xorshift64* bytes from the seed 42 (its top byte made non-zero),
//       16,777,224 jammed bytes.
// For each: the repeated figure at a quarter, a half and the whole size (time should grow in step
// with size); the repeated figure against the JavaScript codec (@urbit/nockjs under node), which
// builds the shape itself and whose jam must give the very bytes of ours; and the first call in a
// fresh process against the repeated call and against a memcpy of as many bytes into fresh pages
// placed the way the codec places its large buffers. Rounds are taken in turn (A B A B); figures
// are medians with the range of the rounds; every ratio is ours over the reference (below 1, ours is
// faster). No timed region includes the destruction of its result.
// Goal: the first call at most twice the time of the repeated one, for every shape.
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

constexpr int kRounds = 5;

Noun make_list(size_t n) {
  Noun list = Noun::atom(0);
  for (size_t i = n; i > 0; --i) list = Noun::cell(Noun::atom(i), std::move(list));
  return list;
}

uint32_t xorshift32(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// `leaves` is a power of two.
Noun make_tree(size_t leaves) {
  std::vector<Noun> table;
  for (uint64_t k = 0; k < 1024; ++k) table.push_back(Noun::atom((uint64_t(1) << 40) + k * 1000003));
  std::vector<Noun> level;
  level.reserve(leaves);
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < leaves; ++i) {
    x = xorshift32(x);
    level.push_back(table[x & 1023]);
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
  std::vector<uint8_t> b(bytes);
  uint64_t s = 42;
  for (size_t i = 0; i < bytes; i += 8) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    uint64_t word = s * 0x2545F4914F6CDD1Dull;
    for (size_t k = 0; k < 8 && i + k < bytes; ++k) b[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  b.back() |= 0x80;
  return Noun(Atom::from_bytes(b));
}

struct Shape {
  char key;
  const char* name;
  Noun (*make)(size_t);
  size_t full;
  size_t jammed_bytes;  // of the whole size
};

const Shape kShapes[] = {
    {'a', "(a) the list [1 2 ... 1000000 0]", make_list, 1'000'000, 3'985'706},
    {'b', "(b) balanced tree of 2^20 shared table atoms", make_tree, 1u << 20, 3'434'762},
    {'c', "(c) one 16 MiB atom", make_atom, 16u << 20, 16'777'224},
};

const Shape* shape_of(char key) {
  for (const Shape& s : kShapes)
    if (s.key == key) return &s;
  return nullptr;
}

std::string mbs(size_t bytes, double t) {
  char buf[32];
  double rate = bytes / t / 1e6;
  std::snprintf(buf, sizeof buf, rate >= 1000 ? "%.0f MB/s" : "%.4g MB/s", rate);
  return buf;
}

long page_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// A copy of `n` bytes into pages that no one has touched yet, placed as the codec places its large
// buffers (2 MiB aligned, the whole huge pages advised to be huge), their faults included: what
// writing that many bytes costs at the least.
double memcpy_into_fresh_pages(const uint8_t* src, size_t n) {
  constexpr size_t kHuge = size_t(2) << 20;
  const size_t mapped = n + kHuge;
  void* m = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return -1;
  auto* dst = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(m) + kHuge - 1) & ~(kHuge - 1));
  if (n >= kHuge) ::madvise(dst, n / kHuge * kHuge, MADV_HUGEPAGE);
  double t = bench::seconds_of([&] {
    std::memcpy(dst, src, n);
    asm volatile("" : : "r"(dst) : "memory");
  });
  ::munmap(m, mapped);
  return t;
}

// In a fresh process: one jam of the shape's noun, or one cue of the jammed bytes in `file`, timed
// alone; prints the seconds and the page faults taken during the call.
int first_call(const std::string& op, const Shape& shape, const std::string& file) {
  double t = -1;
  long faults = 0;
  if (op == "jam") {
    Noun n = shape.make(shape.full);
    faults = page_faults();
    t = bench::seconds_keeping([&] { return serdes::jam(n); });
  } else {
    auto bytes = hollin::fs::read_file(file);
    if (!bytes) return 1;
    Atom input = Atom::from_bytes(bytes.value());
    bytes.value().clear();
    bytes.value().shrink_to_fit();
    bool ok = false;
    faults = page_faults();
    t = bench::seconds_keeping([&] {
      auto r = serdes::cue(input);
      ok = r.ok();
      return r;
    });
    if (!ok) return 1;
  }
  std::printf("%.9f %ld\n", t, page_faults() - faults);
  return 0;
}

// The whole-size noun of a shape and its jam, checked against the size the shape must jam to and
// against a round trip through cue. False, with the reason printed, when either does not hold.
bool checked(const Shape& shape, size_t size, Noun& n, Atom& j) {
  n = shape.make(size);
  j = serdes::jam(n);
  bool ok = true;
  if (size == shape.full && j.size() != shape.jammed_bytes) {
    std::printf("  FAILED: the shape jams to %zu bytes, not %zu\n", j.size(), shape.jammed_bytes);
    ok = false;
  }
  auto back = serdes::cue(j);
  if (!back.ok() || !(back.value() == n)) {
    std::printf("  FAILED: cue of the jam does not give the noun back\n");
    ok = false;
  }
  return ok;
}

struct Settings {
  std::string exe;
  std::string dir;
};

// False when a check of the shape failed.
bool run_shape(const Shape& shape, const Settings& st) {
  std::printf("%s\n", shape.name);
  bool ok = true;
  // Growth with size, repeated calls only.
  Noun n;
  Atom j;
  for (size_t div : {4, 2, 1}) {
    ok = checked(shape, shape.full / div, n, j) && ok;
    std::vector<double> jt, ct;
    for (int i = 0; i < kRounds; ++i) {
      jt.push_back(bench::seconds_keeping([&] { return serdes::jam(n); }));
      ct.push_back(bench::seconds_keeping([&] { return serdes::cue(j); }));
    }
    bench::Spread js = bench::spread_of(jt), cs = bench::spread_of(ct);
    std::printf("  size %9zu: %10zu bytes jammed   jam %s = %s   cue %s = %s\n", shape.full / div, j.size(),
                bench::time_text(js).c_str(), mbs(j.size(), js.median).c_str(), bench::time_text(cs).c_str(),
                mbs(j.size(), cs.median).c_str());
  }
  const size_t bytes = j.size();
  auto per = [&](double t) { return mbs(bytes, t); };
  const std::string file = st.dir + "/" + shape.key + ".jam";
  const std::string_view ours_bytes(reinterpret_cast<const char*>(j.bytes().data()), j.size());
  (void)hollin::fs::write_file_atomic(file, ours_bytes);

  std::function<double()> jam_once = [&] { return bench::seconds_keeping([&] { return serdes::jam(n); }); };
  std::function<double()> cue_once = [&] { return bench::seconds_keeping([&] { return serdes::cue(j); }); };

  // Against the JavaScript codec, once its own jam of the same shape has given our bytes.
  bench::NodeReference js;
  std::function<double()> js_jam, js_cue;
  const std::string js_file = file + ".js";
  if (js.start("noun.mjs", {}) &&
      js.ask("make " + std::string(1, shape.key) + " " + std::to_string(shape.full) + " " + js_file) >= 0) {
    auto theirs = hollin::fs::read_file(js_file);
    if (theirs && theirs.value() == ours_bytes) {
      std::printf("  jammed bytes: %zu, the same as nockjs's\n", bytes);
      js_jam = [&] { return js.ask("jam"); };
      js_cue = [&] { return js.ask("cue"); };
    } else {
      std::printf("  FAILED: nockjs jams the shape to other bytes (%zu, ours %zu)\n",
                  theirs ? theirs.value().size() : size_t(0), bytes);
      ok = false;
    }
  }
  bench::print_pairs("jam, repeated", "nockjs", bench::interleave(kRounds, jam_once, js_jam), per);
  bench::print_pairs("cue, repeated", "nockjs", bench::interleave(kRounds, cue_once, js_cue), per);

  // The first call of a fresh process, against the repeated call and against a copy of as many
  // bytes into fresh pages, the three in turn.
  for (const char* op : {"jam", "cue"}) {
    std::vector<double> faults;
    bench::Pairs vs_repeated, vs_memcpy;
    for (int i = 0; i < kRounds; ++i) {
      auto r = hollin::run_capture({st.exe, "--first", op, std::string(1, shape.key), file});
      if (!r || !r->status.success()) {
        std::printf("  FAILED: the first-call process failed\n");
        return false;
      }
      char* rest = nullptr;
      double t = std::strtod(r->out.c_str(), &rest);
      faults.push_back(std::strtod(rest, nullptr));
      vs_repeated.ours.push_back(t);
      vs_memcpy.ours.push_back(t);
      vs_repeated.ref.push_back(std::string(op) == "jam" ? jam_once() : cue_once());
      double m = memcpy_into_fresh_pages(j.bytes().data(), bytes);
      if (m >= 0) vs_memcpy.ref.push_back(m);
    }
    bench::print_pairs(std::string(op) + ", first call", "repeated", vs_repeated, per);
    bench::print_pairs(std::string(op) + ", first call", "memcpy", vs_memcpy, per);
    bench::Spread f = bench::spread_of(faults);
    std::printf("  page faults during the first call: %.0f [%.0f-%.0f]\n", f.median, f.low, f.high);
    double over = bench::spread_of(vs_repeated.ours).median / bench::spread_of(vs_repeated.ref).median;
    std::printf("  goal: first %s at most 2 x the repeated one: %.2f x, %s\n", op, over,
                over <= 2 ? "met" : "NOT met");
  }
  std::fflush(stdout);
  return ok;
}

}  // namespace

// bench_noun [shapes]: the shapes to run (a letter each, default "abc").
// bench_noun --check: only builds the three shapes and checks their jams (sizes and round trip).
// bench_noun --first jam|cue <shape> <file> is the fresh process of a first call.
int main(int argc, char** argv) {
  hollin::ignore_sigpipe();
  if (argc == 5 && std::string(argv[1]) == "--first") {
    const Shape* s = shape_of(argv[3][0]);
    return s ? first_call(argv[2], *s, argv[4]) : 2;
  }
  if (argc == 2 && std::string(argv[1]) == "--check") {
    bool ok = true;
    for (const Shape& s : kShapes) {
      Noun n;
      Atom j;
      bool good = checked(s, s.full, n, j);
      std::printf("%s: %zu bytes jammed%s\n", s.name, j.size(), good ? "" : " FAILED");
      ok = ok && good;
    }
    return ok ? 0 : 1;
  }
  Settings st;
  st.exe = bench::own_program(argv[0]);
  std::string which = argc > 1 ? argv[1] : "abc";
  auto dir = hollin::fs::make_private_temp_dir("hollin-bench-");
  if (!dir) {
    std::fprintf(stderr, "temp dir: %s\n", dir.error().c_str());
    return 1;
  }
  st.dir = dir.value();
  bool ok = true;
  for (const Shape& s : kShapes)
    if (which.find(s.key) != std::string::npos) ok = run_shape(s, st) && ok;
  (void)hollin::fs::remove_all(st.dir);
  return ok ? 0 : 1;
}
