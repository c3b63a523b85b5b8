// The node pool gives memory back: what a cue built and dropped again, and what a thread held when
// it ends, go back to the system above a small bound, while repeated cues on one thread keep
// reusing the same blocks. Memory is counted in the pool's blocks.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "noun/serdes.h"

namespace hollin::noun {
namespace {

using serdes::cue;
using serdes::Error;
using serdes::jam;

// [1 2 ... n 0]: 2n + 1 nouns.
Noun counting_list(size_t n) {
  Noun list = Noun::atom(0);
  for (size_t i = n; i > 0; --i) list = Noun::cell(Noun::atom(i), std::move(list));
  return list;
}

size_t blocks() { return node_memory().blocks; }
// The jam of a noun built here, whose own nodes are given back at once.
Atom wire(size_t n) {
  Atom a = jam(counting_list(n));
  release_spare_node_memory();
  return a;
}

// What a thread may keep free after a cue: a few blocks, whatever it took.
constexpr size_t kSmallBound = 8;

class NodePool : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(detail::use_node_pool()); }
};

TEST_F(NodePool, AFailedCueGivesItsNodesBack) {
  const Atom input = wire(400'000);
  const size_t before = blocks();
  // The budget runs out after 600,000 nouns: some 18 blocks built, then all of them freed.
  auto r = cue(input, 600'000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::NodeBudget);
  EXPECT_LE(blocks(), before + kSmallBound);
  // The same again takes no more.
  EXPECT_FALSE(cue(input, 600'000).ok());
  EXPECT_LE(blocks(), before + kSmallBound);
}

TEST_F(NodePool, RepeatedCuesReuseTheirBlocks) {
  const Atom input = wire(300'000);
  const size_t before = blocks();
  { auto first = cue(input); ASSERT_TRUE(first.ok()); }
  const size_t used = blocks();
  EXPECT_GT(used, before + kSmallBound);  // it took far more than it may keep
  for (int round = 0; round < 3; ++round) {
    auto again = cue(input);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(blocks(), used) << round;
  }
  // Once the caller is done with what it dropped, it may give it back.
  release_spare_node_memory();
  EXPECT_LE(blocks(), before + kSmallBound);
}

TEST_F(NodePool, ThreadsThatEndLeaveLittleBehind) {
  const Atom small = wire(200'000);
  const Atom large = wire(600'000);
  const size_t before = blocks();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2; ++i) {
        auto ok = cue(small);
        EXPECT_TRUE(ok.ok());
        EXPECT_FALSE(cue(large, 1'000'000).ok());
      }
      // The thread ends holding the nouns of its last good cue as free nodes.
      auto last = cue(small);
      EXPECT_TRUE(last.ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(blocks(), before + kSmallBound);
}

}  // namespace
}  // namespace hollin::noun
