// cue when memory runs out part-way: every allocation in turn fails once, and each time everything
// cue built so far must be freed. This program counts live allocations through its own operator
// new, so a leak shows as a count that does not return to where it was.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "noun/serdes.h"
#include "support/allocation_hooks.h"

namespace {

std::atomic<long> g_live{0};
// Counts down on each allocation while positive; the allocation that brings it to 0 fails.
std::atomic<long> g_fail_in{0};

}  // namespace

// Every allocation of the program comes here, so that none bypasses the count.
void* hollin::test::hooked_allocate(std::size_t n, std::size_t align) {
  if (g_fail_in.load(std::memory_order_relaxed) > 0 && g_fail_in.fetch_sub(1) == 1) throw std::bad_alloc();
  void* p = system_allocate(n, align);
  g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void hollin::test::hooked_deallocate(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

namespace hollin::noun {
namespace {

using serdes::cue;
using serdes::jam;

Noun C(Noun h, Noun t) { return Noun::cell(std::move(h), std::move(t)); }

Noun heap_atom(int i) {
  std::vector<uint8_t> b(20, 0x33);
  b[0] = static_cast<uint8_t>(i);
  b[1] = static_cast<uint8_t>(i >> 8);
  return Noun(Atom::from_bytes(b));
}

TEST(CueOutOfMemory, FreesEverythingWhereverAnAllocationFails) {
  // Cells deep and wide, atoms with heap bytes, and backreferences to atoms and cells, some still
  // pending when an allocation fails.
  Noun big = Noun(Atom::from_bytes(std::vector<uint8_t>(100, 0x5A)));
  Noun shared = C(big, Noun::atom(7));
  Noun n = Noun::atom(0);
  for (int i = 0; i < 300; ++i) n = C(i % 3 ? shared : heap_atom(i), C(n, i % 5 ? heap_atom(i + 1000) : shared));
  const Atom input = jam(n);
  {
    auto warm = cue(input);  // the thread's reused tables now exist
    ASSERT_TRUE(warm.ok());
  }

  long failures = 0;
  for (long k = 1;; ++k) {
    const long before = g_live.load();
    bool threw = false, decoded = false;
    g_fail_in = k;
    try {
      auto r = cue(input);
      g_fail_in = 0;
      decoded = r.ok() && r.value() == n;
    } catch (const std::bad_alloc&) {
      g_fail_in = 0;
      threw = true;
    }
    ASSERT_EQ(g_live.load(), before) << "allocation " << k << " failed";
    if (!threw) {
      EXPECT_TRUE(decoded);
      break;
    }
    ++failures;
  }
  EXPECT_GT(failures, 300);  // every heap atom at least was a place to fail
}

}  // namespace
}  // namespace hollin::noun
