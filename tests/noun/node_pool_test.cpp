// The node pool gives memory back: what a cue built and dropped again, and what a thread held when
// it ends, go back to the system above a small bound, while repeated cues on one thread keep
// reusing the same blocks. Memory is counted in the pool's blocks.
#include <atomic>
#include <latch>
#include <thread>
#include <utility>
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

// Threads that make a few nouns each (a request, a small reply) draw them from shared blocks, not
// a block apiece, so that many such threads side by side take little memory.
TEST_F(NodePool, ThreadsThatMakeAFewNounsShareBlocks) {
  const size_t before = blocks();
  constexpr int kThreads = 16;
  std::latch made(kThreads), end(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Noun n = counting_list(20);
      made.count_down();
      end.wait();
    });
  }
  made.wait();
  EXPECT_LE(blocks(), before + 2);
  end.count_down();
  for (auto& t : threads) t.join();
}

// The nouns of outside input (cue against a shared budget) go back to the system once they are
// dropped, whichever thread built or dropped them, while those threads live on: threads that are
// done with a reply keep none of its nodes.
TEST_F(NodePool, OutsideNounsGoBackWhileTheirThreadsLiveOn) {
  const Atom input = wire(100'000);  // 200,001 nouns, about six blocks
  constexpr int kThreads = 6;
  serdes::NodeBudget budget(4 * kThreads * 200'001);  // room for all of them
  const size_t before = blocks();
  struct Reply {
    serdes::NodeHold hold;
    Noun noun;
  };
  std::vector<Reply> handed(kThreads);
  std::latch done(kThreads), end(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // One reply is handed to another thread, one dropped here; then the thread waits, alive.
      auto kept = cue(input, budget, handed[t].hold);
      EXPECT_TRUE(kept.ok());
      if (kept.ok()) handed[t].noun = std::move(kept).value();
      {
        serdes::NodeHold hold;
        auto dropped = cue(input, budget, hold);
        EXPECT_TRUE(dropped.ok());
      }
      done.count_down();
      end.wait();
    });
  }
  done.wait();
  EXPECT_EQ(budget.in_use(), uint64_t(kThreads) * 200'001);
  EXPECT_GE(node_memory().outside_blocks, size_t(kThreads) * 6);
  handed.clear();
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_LE(blocks(), before + kSmallBound);
  EXPECT_LE(node_memory().outside_blocks, 2u);
  end.count_down();
  for (auto& t : threads) t.join();
}

// A noun of exactly `n` nodes (n >= 1): a list, or for an even count a cell of one list twice,
// which cue builds once and backreferences.
Noun nodes(uint64_t n) {
  if (n % 2) return counting_list((n - 1) / 2);
  Noun half = counting_list((n - 2) / 2);
  return Noun::cell(half, half);
}

// Threads that cue replies one after another keep some of the store's nodes, and the budget's
// credits for them, for their next reply. The budget counts what they keep: the nodes they keep
// are within it, they keep less each as they are more (a quarter of the limit between them), and
// a reply that needs it takes it back from them, nodes and credits: the whole limit is there for
// it, and not one node more; once the threads end, all of it is there again.
TEST_F(NodePool, WhatThreadsKeepForTheirNextReplyIsCounted) {
  constexpr uint64_t kLimit = 200'000;
  struct Case {
    int threads;
    uint64_t reply_nodes;
  };
  for (const Case c : {Case{8, 201}, Case{32, 2'001}}) {
    SCOPED_TRACE(c.threads);
    serdes::NodeBudget budget(kLimit);
    const Atom reply = jam(nodes(c.reply_nodes));
    const size_t before = node_memory().outside_nodes;
    // Every thread cues once before any cues again, so that the last ones know how many they are.
    std::latch listed(c.threads), done(c.threads), end(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 3; ++i) {
          serdes::NodeHold hold;
          EXPECT_TRUE(cue(reply, budget, hold).ok());
          hold.reset();
          if (i == 0) listed.arrive_and_wait();
        }
        done.count_down();
        end.wait();
      });
    }
    done.wait();
    EXPECT_EQ(budget.in_use(), 0u);
    const uint64_t ready = budget.counted() - budget.in_use();
    const size_t kept = node_memory().outside_nodes - before;
    EXPECT_GT(kept, 0u);  // they do keep some
    EXPECT_LE(kept, ready);
    EXPECT_LE(ready, c.threads * budget.kept_per_thread());
    EXPECT_LE(ready, kLimit / 4);
    for (uint64_t n : {kLimit, kLimit + 1}) {
      serdes::NodeHold hold;
      auto r = cue(jam(nodes(n)), budget, hold);
      ASSERT_EQ(r.ok(), n == kLimit) << n;
      if (r.ok()) {
        EXPECT_EQ(hold.count(), n);
        EXPECT_LE(node_memory().outside_nodes, before + kLimit);  // the nodes they kept went back too
      } else {
        EXPECT_EQ(r.error(), Error::NodeBudget);
      }
    }
    end.count_down();
    for (auto& t : threads) t.join();
    EXPECT_EQ(budget.in_use(), 0u);
    serdes::NodeHold hold;
    auto whole = cue(jam(nodes(kLimit)), budget, hold);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(hold.count(), kLimit);
  }
}

// The most that threads kept ready of a budget at any draw of any decode.
std::atomic<uint64_t> g_most_kept{0};
void watch_kept(const serdes::NodeBudget& b, uint64_t) {
  const uint64_t kept = b.counted() - b.in_use();
  for (uint64_t m = g_most_kept.load(); m < kept && !g_most_kept.compare_exchange_weak(m, kept);) {
  }
}

// Threads that join a budget one after another, each decoding a reply and then staying idle (as
// workers do between jobs), keep within a quarter of its limit between them at every moment; so a
// reply of three quarters fits beside what they keep, and a reply of the whole limit takes it back.
TEST_F(NodePool, ThreadsThatJoinOneAfterAnotherKeepAQuarterAtMost) {
  constexpr uint64_t kLimit = 400'000;
  struct Case {
    int threads;
    uint64_t reply_nodes;
  };
  serdes::set_draw_seam_for_tests(watch_kept);
  for (const Case c : {Case{64, 6'001}, Case{256, 2'001}}) {
    SCOPED_TRACE(c.threads);
    serdes::NodeBudget budget(kLimit);
    const Atom reply = jam(nodes(c.reply_nodes));
    const size_t before = node_memory().outside_nodes;
    g_most_kept = 0;
    std::latch end(1);
    std::vector<std::thread> threads;
    struct Joined {
      std::latch& end;
      std::vector<std::thread>& threads;
      ~Joined() {
        end.count_down();
        for (auto& t : threads) t.join();
      }
    } joined{end, threads};
    for (int t = 0; t < c.threads; ++t) {
      std::latch done(1);
      threads.emplace_back([&] {
        {
          serdes::NodeHold hold;
          EXPECT_TRUE(cue(reply, budget, hold).ok());
        }
        done.count_down();
        end.wait();
      });
      done.wait();
      ASSERT_EQ(budget.in_use(), 0u);
      ASSERT_LE(budget.counted(), kLimit / 4) << "after " << t + 1;
    }
    const uint64_t ready = budget.counted();
    EXPECT_GT(ready, 0u);  // they do keep some
    {
      serdes::NodeHold hold;
      auto r = cue(jam(nodes(kLimit / 4 * 3)), budget, hold);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(budget.counted(), hold.count() + ready);  // beside what they keep, all of it
    }
    {
      serdes::NodeHold hold;
      auto r = cue(jam(nodes(kLimit)), budget, hold);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(hold.count(), kLimit);
      EXPECT_LE(node_memory().outside_nodes, before + kLimit);
    }
    EXPECT_LE(g_most_kept.load(), kLimit / 4);
  }
  serdes::set_draw_seam_for_tests(nullptr);
}

}  // namespace
}  // namespace hollin::noun
