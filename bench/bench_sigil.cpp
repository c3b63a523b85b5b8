// Sigil rendering speed: planet sigils (four symbols) per second with icon on and off, on one core,
// and the heap bytes each render allocates. Target: at least 700,000 planet sigils per second.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "sigil/sigil.h"
#include "sigil/symbols.h"

namespace {

std::atomic<size_t> g_alloc_bytes{0};
std::atomic<size_t> g_alloc_calls{0};

}  // namespace

void* operator new(std::size_t n) {
  g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
  g_alloc_calls.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using hollin::sigil::SigilOptions;
using hollin::sigil::sigil_with_options;

std::vector<std::string> random_planets(size_t count) {
  std::mt19937 rng(42);
  auto entries = hollin::sigil::symbol_entries();
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string p = "~";
    for (int k = 0; k < 4; ++k) {
      if (k == 2) p += '-';
      p += entries[rng() % entries.size()].phoneme;
    }
    out.push_back(p);
  }
  return out;
}

struct Figures {
  double per_second;
  double bytes_per_sigil;
  double allocations_per_sigil;
  double output_bytes;
};

Figures measure(const std::vector<std::string>& names, const SigilOptions& options) {
  size_t sink = 0;
  for (const std::string& n : names) sink += sigil_with_options(n, options).value().size();  // warm up

  const size_t bytes0 = g_alloc_bytes.load(), calls0 = g_alloc_calls.load();
  size_t renders = 0, output = 0;
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  while (now - start < std::chrono::seconds(1)) {
    for (const std::string& n : names) {
      auto r = sigil_with_options(n, options);
      output += r.value().size();
    }
    renders += names.size();
    now = std::chrono::steady_clock::now();
  }
  const double secs = std::chrono::duration<double>(now - start).count();
  const size_t bytes = g_alloc_bytes.load() - bytes0, calls = g_alloc_calls.load() - calls0;
  if (sink == 0) std::puts("");
  return {renders / secs, double(bytes) / renders, double(calls) / renders, double(output) / renders};
}

void report(const char* what, const Figures& f) {
  std::printf("%-34s %10.0f sigils/s  (%.2fx the 700,000 target)  %7.1f bytes allocated/sigil in %.2f "
              "allocations, %6.0f bytes of SVG\n",
              what, f.per_second, f.per_second / 700000.0, f.bytes_per_sigil, f.allocations_per_sigil,
              f.output_bytes);
}

}  // namespace

int main() {
  const std::vector<std::string> planets = random_planets(4096);
  const std::vector<std::string> sampel(4096, "~sampel-palnet");
  SigilOptions off;
  SigilOptions on;
  on.icon = true;
  on.size = 108;
  on.margin = false;

  std::printf("planet sigils on one core (reference: the published JavaScript renderer draws about 230,000/s\n"
              "for ~sampel-palnet and 110,000-180,000/s for random planets)\n");
  report("random planets, icon off", measure(planets, off));
  report("random planets, icon on", measure(planets, on));
  report("~sampel-palnet, icon off", measure(sampel, off));
  report("~sampel-palnet, icon on", measure(sampel, on));
  return 0;
}
