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
//
// (r) replies, as conn.c answers requests: a tiny one (an access code, 5 nouns), a small one (a list
// of 50 named numbers, 201 nouns in 656 bytes), two medium ones (1,500 and 6,400 named numbers,
// past 16 KiB jammed, whose cue's tables pass 64 KiB) and a large one (20,000 named numbers,
// 80,001 nouns in some 263 KB). Each is cued on the program's shared reply
// budget, as every reply is, against the plain cue of the same bytes, in the same run, rounds in
// turn; each cue's noun (and its hold) is dropped inside the loop, as a caller drops its reply, so
// what giving nodes back costs is in the figure. Times are per cue on one thread pinned to one
// core, and per cue of each thread with 8 and 32 threads side by side on four cores (but for as
// many as would pass the budget together: the large one runs at 1 and 8). Beside each,
// what the process's resident memory grew by in the round (each in a fresh process, threads still
// alive), ours against the plain cue's.
// Goal: within 1.2 x the plain cue for every size at 1, 8 and 32 threads, and within 2 MiB of its
// memory.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "commands/channels/conn.h"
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

// [0 %fyrd 'lidlut-tabwed-pillex-ridrup']: the shape of an access-code reply.
Noun tiny_reply() {
  return Noun::tuple({Noun::atom(0), Noun::text("fyrd"), Noun::text("lidlut-tabwed-pillex-ridrup")});
}

// A list of `pairs` [name number] pairs, eight-letter names and numbers of two or three bytes.
Noun named_numbers(int pairs) {
  Noun list = Noun::atom(0);
  uint32_t x = 2463534242u;
  for (int i = pairs; i > 0; --i) {
    x = xorshift32(x);
    std::string name(8, 'a');
    for (int k = 0; k < 8; ++k) name[k] = static_cast<char>('a' + (x >> (4 * k)) % 26);
    list = Noun::cell(Noun::cell(Noun::text(name), Noun::atom(300 + (x & 0xFFFF))), std::move(list));
  }
  return list;
}

struct Reply {
  const char* name;
  Noun noun;
  int per_thread;  // cues of one thread alone in a round
};

std::vector<Reply> replies() {
  std::vector<Reply> r;
  r.push_back({"tiny", tiny_reply(), 200'000});
  r.push_back({"small", named_numbers(50), 20'000});
  r.push_back({"medium", named_numbers(1'500), 1'000});
  r.push_back({"medium, 83 KB", named_numbers(6'400), 400});
  r.push_back({"large, 263 KB", named_numbers(20'000), 120});
  return r;
}

// Cues each thread makes in a round: fewer each when many share the cores, so that a round stays
// short.
int cues_per_thread(const Reply& r, int threads) {
  return threads == 1 ? r.per_thread : std::max(r.per_thread * 4 / threads, 100);
}

// The cores the threads of a reply run on: one for one thread, else up to four of the process's
// own, so that 8 and 32 threads share a few cores, as a busy desktop has them.
cpu_set_t cores_for(int threads) {
  cpu_set_t mine, use;
  CPU_ZERO(&use);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return use;
  const int want = threads == 1 ? 1 : 4;
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < want; ++c)
    if (CPU_ISSET(c, &mine)) {
      CPU_SET(c, &use);
      ++n;
    }
  return use;
}

// `threads` threads on the cores of cores_for, each cueing `j` `per_thread` times side by side, on
// the program's reply budget or plainly; each cue's noun (and its hold) is dropped inside the loop,
// as a caller drops its reply. The seconds per cue of each thread, or -1 when a cue failed. With
// `rss_kib`, what the process's resident memory grew by, measured once every thread is done and
// before any of them ends (a worker thread lives on after its reply).
double per_cue(const Atom& j, bool on_budget, int threads, int per_thread, long* rss_kib = nullptr) {
  const cpu_set_t cores = cores_for(threads);
  std::latch ready(threads + 1), go(1), done(threads + 1), end(1);
  std::vector<std::thread> ts;
  std::vector<char> ok(static_cast<size_t>(threads), 1);
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      (void)::pthread_setaffinity_np(pthread_self(), sizeof cores, &cores);
      ready.count_down();
      go.wait();
      for (int i = 0; i < per_thread; ++i) {
        if (on_budget) {
          serdes::NodeHold hold;
          auto r = serdes::cue(j, hollin::commands::conn_reply_budget(), hold);
          if (!r.ok()) ok[static_cast<size_t>(t)] = 0;
        } else {
          auto r = serdes::cue(j);
          if (!r.ok()) ok[static_cast<size_t>(t)] = 0;
        }
      }
      done.count_down();
      end.wait();
    });
  }
  ready.arrive_and_wait();
  const long before = rss_kib ? bench::status_kib("VmRSS") : 0;
  double t = bench::seconds_of([&] {
    go.count_down();
    done.arrive_and_wait();
  });
  if (rss_kib) *rss_kib = bench::status_kib("VmRSS") - before;
  end.count_down();
  for (auto& th : ts) th.join();
  bool all_ok = true;
  for (char c : ok) all_ok = all_ok && c;
  return all_ok ? t / per_thread : -1;
}

// In a fresh process: one round of a reply's cues on the budget or plainly; prints what the
// resident memory grew by, in KiB.
int reply_memory(bool on_budget, size_t reply, int threads) {
  const std::vector<Reply> all = replies();
  if (reply >= all.size()) return 2;
  const Atom j = serdes::jam(all[reply].noun);
  long grew = 0;
  if (per_cue(j, on_budget, threads, cues_per_thread(all[reply], threads), &grew) < 0) return 1;
  std::printf("%ld\n", grew);
  return 0;
}

// False when a cue failed.
bool run_replies(const Settings& st) {
  std::printf("(r) replies: the program's reply budget against the plain cue; 1 thread on one core, 8 and 32 "
              "threads on four\n");
  const std::vector<Reply> all = replies();
  bool ok = true;
  std::vector<std::string> goals;
  for (size_t ri = 0; ri < all.size(); ++ri) {
    const Reply& r = all[ri];
    const Atom j = serdes::jam(r.noun);
    auto back = serdes::cue(j);
    if (!back.ok() || !(back.value() == r.noun)) {
      std::printf("  FAILED: the %s reply does not cue back\n", r.name);
      return false;
    }
    uint64_t nouns = 0;  // what a cue on a budget counts
    {
      serdes::NodeBudget b(hollin::commands::kConnMaxReplyNodes);
      serdes::NodeHold h;
      if (serdes::cue(j, b, h).ok()) nouns = h.count();
    }
    std::printf("  %s reply: %zu bytes, %llu nouns\n", r.name, j.size(), static_cast<unsigned long long>(nouns));
    for (int threads : {1, 8, 32}) {
      if (threads * nouns > hollin::commands::kConnMaxReplyNodes) {
        // The budget rightly refuses what so many replies side by side build together.
        std::printf("  %s, %d threads: not run, %d side by side pass the budget of %llu nouns\n", r.name, threads,
                    threads, static_cast<unsigned long long>(hollin::commands::kConnMaxReplyNodes));
        continue;
      }
      const int n = cues_per_thread(r, threads);
      bench::Pairs p;
      for (int i = 0; i < kRounds; ++i) {
        double ours = per_cue(j, true, threads, n);
        double plain = per_cue(j, false, threads, n);
        if (ours < 0 || plain < 0) ok = false;
        p.ours.push_back(ours);
        p.ref.push_back(plain);
      }
      const std::string what =
          std::string(r.name) + ", " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
      bench::print_pairs(what, "plain", p);
      // What a round leaves resident, each in a fresh process, rounds in turn.
      std::vector<double> ours_mib, plain_mib, over;
      for (int i = 0; i < 3; ++i) {
        double m[2] = {-1, -1};
        for (int b = 0; b < 2; ++b) {
          auto run = hollin::run_capture({st.exe, "--reply-memory", b ? "plain" : "budget", std::to_string(ri),
                                          std::to_string(threads)});
          if (run && run->status.success()) m[b] = std::strtod(run->out.c_str(), nullptr) / 1024;
        }
        if (m[0] < 0 || m[1] < 0) {
          ok = false;
          continue;
        }
        ours_mib.push_back(m[0]);
        plain_mib.push_back(m[1]);
        over.push_back(m[0] - m[1]);
      }
      const bench::Spread om = bench::spread_of(ours_mib), pm = bench::spread_of(plain_mib), d = bench::spread_of(over);
      std::printf("  %-30s resident after the round: ours %.1f MiB, plain %.1f MiB, "
                  "ours - plain %+.1f MiB [%+.1f-%+.1f]\n",
                  what.c_str(), om.median, pm.median, d.median, d.low, d.high);
      const double ratio = bench::spread_of(p.ours).median / bench::spread_of(p.ref).median;
      const bool met = ratio <= 1.2 && d.median <= 2;
      if (!met) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s: %.2f x, %+.1f MiB", what.c_str(), ratio, d.median);
        goals.push_back(buf);
      }
    }
  }
  if (!ok) std::printf("  FAILED: a cue of a reply failed\n");
  if (goals.empty()) {
    std::printf("  goal: within 1.2 x the plain cue and 2 MiB of its memory, every size and thread count: met\n");
  } else {
    std::printf("  goal: within 1.2 x the plain cue and 2 MiB of its memory, every size and thread count: NOT met\n");
    for (const std::string& g : goals) std::printf("    %s\n", g.c_str());
  }
  std::fflush(stdout);
  return ok;
}

}  // namespace

// bench_noun [shapes]: the shapes to run (a letter each, default "abcr"; r: the small replies).
// bench_noun --check: only builds the three shapes and checks their jams (sizes and round trip).
// bench_noun --first jam|cue <shape> <file> is the fresh process of a first call.
// bench_noun --reply-memory budget|plain <reply> <threads> is the fresh process of a reply's memory.
int main(int argc, char** argv) {
  hollin::ignore_sigpipe();
  if (argc == 5 && std::string(argv[1]) == "--first") {
    const Shape* s = shape_of(argv[3][0]);
    return s ? first_call(argv[2], *s, argv[4]) : 2;
  }
  if (argc == 5 && std::string(argv[1]) == "--reply-memory")
    return reply_memory(std::string(argv[2]) == "budget", std::strtoul(argv[3], nullptr, 10), std::atoi(argv[4]));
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
  std::string which = argc > 1 ? argv[1] : "abcr";
  auto dir = hollin::fs::make_private_temp_dir("hollin-bench-");
  if (!dir) {
    std::fprintf(stderr, "temp dir: %s\n", dir.error().c_str());
    return 1;
  }
  st.dir = dir.value();
  bool ok = true;
  for (const Shape& s : kShapes)
    if (which.find(s.key) != std::string::npos) ok = run_shape(s, st) && ok;
  if (which.find('r') != std::string::npos) ok = run_replies(st) && ok;
  (void)hollin::fs::remove_all(st.dir);
  return ok ? 0 : 1;
}
