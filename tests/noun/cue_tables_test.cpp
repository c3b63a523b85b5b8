// The tables of a cue on a budget live with the thread from call to call up to a bound, and only
// what input grows past it goes back: replies one after another that stay within it touch no
// fresh memory. Fresh memory shows as page faults of the thread.
#include <sys/resource.h>

#include <string>

#include <gtest/gtest.h>

#include "noun/serdes.h"

namespace hollin::noun {
namespace {

using serdes::cue;
using serdes::jam;

long thread_page_faults() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt + u.ru_majflt;
}

// `pairs` [name number] pairs, names of `letters` letters and numbers of two or three bytes: with
// eight letters, about 13 bytes a pair.
Noun named_numbers(int pairs, int letters = 8) {
  Noun list = Noun::atom(0);
  uint32_t x = 2463534242u;
  for (int i = pairs; i > 0; --i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    std::string name(static_cast<size_t>(letters), 'a');
    for (int k = 0; k < letters; ++k) name[k] = static_cast<char>('a' + (x >> (4 * (k % 8))) % 26 + k % 3);
    list = Noun::cell(Noun::cell(Noun::text(name), Noun::atom(300 + (x & 0xFFFF))), std::move(list));
  }
  return list;
}

TEST(CueTables, RepliesWithinTheBoundTouchNoFreshMemory) {
  // Nodes come from their pool here too, which keeps its blocks, so that only the tables count.
  ASSERT_TRUE(detail::use_node_pool());
  struct Case {
    const char* name;
    int pairs, letters;
  } cases[] = {
      {"just under 16 KiB", 1'150, 8},
      {"just over 16 KiB", 1'300, 8},
      {"83 KB", 6'400, 8},
      {"190 KB of longer names, whose table of nodes is sized from the input", 9'000, 16},
  };
  serdes::NodeBudget budget(2'000'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Atom input = jam(named_numbers(c.pairs, c.letters));
    for (int i = 0; i < 3; ++i) {  // the thread's tables and nodes are there now
      serdes::NodeHold hold;
      ASSERT_TRUE(cue(input, budget, hold).ok());
    }
    const long before = thread_page_faults();
    constexpr int kCues = 40;
    for (int i = 0; i < kCues; ++i) {
      serdes::NodeHold hold;
      ASSERT_TRUE(cue(input, budget, hold).ok());
    }
    // A table mapped afresh on each cue would take one fault a cue at the least.
    EXPECT_LT(thread_page_faults() - before, kCues / 4) << input.size() << " bytes";
  }
}

}  // namespace
}  // namespace hollin::noun
