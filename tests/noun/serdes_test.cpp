#include "noun/serdes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>

namespace hollin::noun {
namespace {

using serdes::cue;
using serdes::Error;
using serdes::jam;

std::vector<uint8_t> bytes_of(const Atom& a) { return {a.bytes().begin(), a.bytes().end()}; }
Atom raw(std::vector<uint8_t> b) { return Atom::from_bytes(std::span<const uint8_t>(b)); }
Noun A(uint64_t v) { return Noun::atom(v); }
Noun C(Noun h, Noun t) { return Noun::cell(std::move(h), std::move(t)); }

TEST(Atom, ShortestFormAndBitLength) {
  struct Case {
    std::vector<uint8_t> in;
    size_t size;
    uint64_t bit_len;
  } cases[] = {
      {{}, 0, 0}, {{0, 0, 0}, 0, 0}, {{0x05, 0, 0}, 1, 3}, {{0x80}, 1, 8}, {{0x00, 0x01}, 2, 9}, {{1}, 1, 1},
  };
  for (const auto& c : cases) {
    Atom a = raw(c.in);
    EXPECT_EQ(a.size(), c.size);
    EXPECT_EQ(a.bit_len(), c.bit_len);
  }
  EXPECT_EQ(Atom::from_text("fyrd").bit_len(), 31u);
  EXPECT_EQ(Atom::from_text("khan-eval").bit_len(), 71u);
  EXPECT_EQ(Atom::from_text("ted-eval").bit_len(), 63u);
  EXPECT_EQ(Atom::from_text("fyrd").bytes()[0], 'f');
  // Untrimmed bytes keep their length; they differ from the shortest form.
  std::vector<uint8_t> padded{1, 0};
  Atom u = Atom::from_bytes_untrimmed(padded);
  EXPECT_EQ(u.size(), 2u);
  EXPECT_EQ(u.bit_len(), 8u);
  EXPECT_FALSE(Noun(u) == A(1));
  EXPECT_EQ(Atom::from_u64(0x1234).to_u64(), 0x1234u);
  EXPECT_FALSE(raw(std::vector<uint8_t>(9, 1)).to_u64().has_value());
}

TEST(Noun, EqualityHashAndText) {
  Noun x = C(A(1), C(A(2), A(3)));
  Noun y = C(A(1), C(A(2), A(3)));
  EXPECT_TRUE(x == y);
  EXPECT_EQ(x.hash(), y.hash());
  EXPECT_FALSE(x == C(A(1), C(A(2), A(4))));
  EXPECT_FALSE(A(0) == C(A(0), A(0)));
  std::unordered_set<Noun> set{x, A(7)};
  EXPECT_EQ(set.count(y), 1u);
  EXPECT_EQ(C(A(1), A(256)).debug_text(),
            "Cell { head: Atom { bytes: [1], bit_len: 1 }, tail: Atom { bytes: [0, 1], bit_len: 9 } }");
  EXPECT_EQ(Noun::tuple({A(1), A(2), A(3)}), C(A(1), C(A(2), A(3))));
  Cell c{A(5), A(6)};
  EXPECT_EQ(Noun(c), C(A(5), A(6)));
}

// Two copies of a tree that shares its subtrees heavily (2^60 leaves unfolded) compare quickly.
TEST(Noun, EqualityOfSharedTreesIsNotExponential) {
  Noun a = A(9), b = A(9);
  for (int i = 0; i < 60; ++i) {
    a = C(a, a);
    b = C(b, b);
  }
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.hash(), 0u);
}

TEST(Serdes, KnownEncodings) {
  struct Case {
    const char* name;
    Noun noun;
    std::vector<uint8_t> bytes;
    uint64_t bit_len;
  } cases[] = {
      {"0", A(0), {0x02}, 2},
      {"1", A(1), {0x0C}, 4},
      {"2", A(2), {0x48}, 7},
      {"[0 0]", C(A(0), A(0)), {0x29}, 6},
      {"[1 1]", C(A(1), A(1)), {0x31, 0x03}, 10},
      {"[[1 2] [1 2]]", C(C(A(1), A(2)), C(A(1), A(2))), {0xC5, 0xC8, 0x49}, 23},
  };
  for (const auto& c : cases) {
    Atom j = jam(c.noun);
    EXPECT_EQ(bytes_of(j), c.bytes) << c.name;
    EXPECT_EQ(j.bit_len(), c.bit_len) << c.name;
    auto back = cue(j);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_TRUE(back.value() == c.noun) << c.name;
  }
  auto shared = cue(raw({0xC5, 0xC8, 0x49}));
  ASSERT_TRUE(shared.ok());
  EXPECT_TRUE(shared.value().head().same_node(shared.value().tail()));
}

TEST(Serdes, CueErrors) {
  struct Case {
    std::vector<uint8_t> in;
    Error error;
    const char* text;
  } cases[] = {
      {{}, Error::InvalidTag, "encountered an invalid tag"},
      {{0x01}, Error::InvalidTag, "encountered an invalid tag"},
      {{0x07}, Error::CacheMiss, "a key that was expected to be in the cache was missing from the cache"},
      {{0x04}, Error::AtomBuild, "building an atom a bit at a time failed"},
      {{0x08}, Error::InvalidLength, "encountered an invalid length"},
      // A cell whose tail is missing: 1 0, then the atom 0 (0 1) as head.
      {{0x09}, Error::InvalidTag, "encountered an invalid tag"},
      // A backreference to the cell still being decoded (offset 0): 1 0, 1 1, then 0 as 1 bit.
      {{0x1D}, Error::CacheMiss, "a key that was expected to be in the cache was missing from the cache"},
      // A length prefix of 65 zero bits, then a 1.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0x04}, Error::InvalidLength, "encountered an invalid length"},
      // 68 zero bits before the 1.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0x20}, Error::InvalidLength, "encountered an invalid length"},
      // Atom announcing 2^63 + x bits: refused without allocating.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0xff}, Error::AtomBuild,
       "building an atom a bit at a time failed"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto r = cue(raw(c.in));
    ASSERT_FALSE(r.ok()) << "case " << i;
    EXPECT_EQ(r.error(), c.error) << "case " << i;
    EXPECT_STREQ(serdes::error_text(r.error()), c.text) << "case " << i;
    ++i;
  }
  EXPECT_STREQ(serdes::error_text(Error::InvalidBackreference), "encountered an invalid backreference");
}

TEST(Serdes, CueNodeBudget) {
  Noun shared = C(A(1), A(2));
  Noun big = Noun(Atom::from_bytes(std::vector<uint8_t>(40, 0xAB)));
  struct Case {
    const char* name;
    Noun noun;
    uint64_t nodes;  // atoms and cells cue builds; backreferences build none
  } cases[] = {
      {"0", A(0), 1},
      {"[1 2]", C(A(1), A(2)), 3},
      {"[[1 2] [1 2]]", C(shared, shared), 4},
      {"[big big big]", C(big, C(big, big)), 3},
      {"[0 0 0 0]", C(A(0), C(A(0), C(A(0), A(0)))), 7},
  };
  for (const auto& c : cases) {
    Atom j = jam(c.noun);
    auto exact = cue(j, c.nodes);
    ASSERT_TRUE(exact.ok()) << c.name;
    EXPECT_EQ(exact.value(), c.noun) << c.name;
    for (uint64_t budget : {c.nodes - 1, uint64_t(0)}) {
      auto r = cue(j, budget);
      ASSERT_FALSE(r.ok()) << c.name << " with " << budget;
      EXPECT_EQ(r.error(), Error::NodeBudget) << c.name;
    }
  }
  EXPECT_STREQ(serdes::error_text(Error::NodeBudget), "encountered more nouns than allowed");
  // The first error met wins: a bad backreference builds nothing, so the budget is not reached.
  EXPECT_EQ(cue(raw({0x07}), 0).error(), Error::CacheMiss);
  // A deep, half-built noun is freed when the budget runs out (the sanitizer build sees leaks).
  Noun deep = A(0);
  for (int i = 0; i < 10000; ++i) deep = C(deep, A(i));
  EXPECT_EQ(cue(jam(deep), 15000).error(), Error::NodeBudget);
}

// A shared budget: a decode draws as it builds, keeps what it built while its hold lives, and gives
// the rest back when it ends, also when it fails.
TEST(Serdes, CueSharedNodeBudget) {
  Noun shared = C(A(1), A(2));
  const Noun list = C(A(0), C(A(0), C(A(0), A(0))));  // 7 nodes from a jam of 14 bits
  const Atom j = jam(list);
  ASSERT_EQ(j.bit_len() / 2 + 1, 8u);  // what the input could make
  struct Case {
    const char* name;
    uint64_t limit, taken_before;
    bool decodes;
  } cases[] = {
      {"room for what the input could make", 100, 0, true},
      {"just what it builds", 100, 93, true},
      {"one node short", 100, 94, false},
      {"nothing left", 100, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serdes::NodeBudget budget(c.limit);
    serdes::NodeHold others;
    ASSERT_EQ(others.draw(budget, c.taken_before), c.taken_before);
    serdes::NodeHold hold;
    auto r = cue(j, budget, hold);
    ASSERT_EQ(r.ok(), c.decodes);
    if (c.decodes) {
      EXPECT_EQ(r.value(), list);
      EXPECT_EQ(hold.count(), 7u);
    } else {
      EXPECT_EQ(r.error(), Error::NodeBudget);
      EXPECT_EQ(hold.count(), 0u);
    }
    EXPECT_EQ(budget.in_use(), c.taken_before + hold.count());
    EXPECT_LE(budget.peak(), c.limit);
    hold.reset();
    others.reset();
    EXPECT_EQ(budget.in_use(), 0u);
  }
  // Other errors give back all they drew; backreferences build nothing.
  serdes::NodeBudget budget(100);
  serdes::NodeHold hold;
  EXPECT_EQ(cue(raw({0x04}), budget, hold).error(), Error::AtomBuild);
  EXPECT_EQ(budget.in_use(), 0u);
  ASSERT_TRUE(cue(jam(C(shared, shared)), budget, hold).ok());
  EXPECT_EQ(hold.count(), 4u);
  serdes::NodeHold moved = std::move(hold);
  EXPECT_EQ(budget.in_use(), 4u);
  moved.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

// [1 2 ... k 0]: 2k + 1 nouns from about 30 bits each, far fewer than the input's bits could make.
Noun counting_list(uint64_t k) {
  Noun list = A(0);
  for (uint64_t i = k; i > 0; --i) list = C(A(i), std::move(list));
  return list;
}

// Holds the decode of one thread at the draw seam once its hold has `at` nodes, until let go.
struct Pause {
  std::mutex mu;
  std::condition_variable cv;
  std::thread::id who;
  uint64_t at = 0;
  bool paused = false, go = false;
};
Pause g_pause;
void pause_seam(const serdes::NodeBudget&, uint64_t held) {
  std::unique_lock<std::mutex> lock(g_pause.mu);
  if (std::this_thread::get_id() != g_pause.who || held < g_pause.at || g_pause.go) return;
  g_pause.paused = true;
  g_pause.cv.notify_all();
  g_pause.cv.wait(lock, [] { return g_pause.go; });
}

// Decodes side by side on one budget: one is held midway while another runs whole. Each counts
// only what it has built (and a small draw ahead), so the other fails only when what it builds
// passes what is left, and the held one, let go, fails only when the rest of it does.
TEST(Serdes, CueDrawsFromASharedBudgetAsItBuilds) {
  const Noun large = Noun(Atom::from_bytes(std::vector<uint8_t>(64 << 10, 0x5A)));  // 1 node
  struct Case {
    const char* name;
    uint64_t limit;
    Noun held, other;
    uint64_t pause_at;
    bool held_decodes, other_decodes;
  } cases[] = {
      {"a small reply beside a large atom", 100'000, large, C(A(1), A(2)), 1, true, true},
      {"two replies that together fit", 200'000, counting_list(45'000), counting_list(45'000), 45'000, true, true},
      {"the held one passes what the other left", 200'000, counting_list(45'000), counting_list(60'000), 45'000,
       false, true},
      {"the other passes what the held one took", 200'000, counting_list(45'000), counting_list(80'000), 45'000,
       true, false},
  };
  serdes::set_draw_seam_for_tests(pause_seam);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Atom held_jam = jam(c.held), other_jam = jam(c.other);
    ASSERT_GT(held_jam.bit_len() / 2 + 1, c.limit - c.pause_at);  // more than is left could make
    serdes::NodeBudget budget(c.limit);
    serdes::NodeHold held_hold, other_hold;
    std::optional<serdes::CueResult> held;
    {
      std::lock_guard<std::mutex> lock(g_pause.mu);
      g_pause.at = c.pause_at;
      g_pause.paused = g_pause.go = false;
    }
    std::thread t([&] {
      {
        std::lock_guard<std::mutex> lock(g_pause.mu);
        g_pause.who = std::this_thread::get_id();
      }
      held = cue(held_jam, budget, held_hold);
    });
    {
      std::unique_lock<std::mutex> lock(g_pause.mu);
      ASSERT_TRUE(g_pause.cv.wait_for(lock, std::chrono::seconds(60), [] { return g_pause.paused; }));
    }
    EXPECT_LE(budget.in_use(), c.pause_at + 4096);
    auto other = cue(other_jam, budget, other_hold);
    {
      std::lock_guard<std::mutex> lock(g_pause.mu);
      g_pause.go = true;
    }
    g_pause.cv.notify_all();
    t.join();
    ASSERT_TRUE(held.has_value());
    ASSERT_EQ(other.ok(), c.other_decodes);
    ASSERT_EQ(held->ok(), c.held_decodes);
    if (c.other_decodes) EXPECT_EQ(other.value(), c.other);
    else EXPECT_EQ(other.error(), Error::NodeBudget);
    if (c.held_decodes) EXPECT_EQ(held->value(), c.held);
    else EXPECT_EQ(held->error(), Error::NodeBudget);
    EXPECT_EQ(budget.in_use(), held_hold.count() + other_hold.count());
    EXPECT_LE(budget.peak(), c.limit);
    held.reset();
    other = Error::InvalidTag;
    held_hold.reset();
    other_hold.reset();
    EXPECT_EQ(budget.in_use(), 0u);
  }
  serdes::set_draw_seam_for_tests(nullptr);
}

// What a decode has drawn, at each of its draws.
std::vector<uint64_t> g_draws;
void record_seam(const serdes::NodeBudget&, uint64_t held) { g_draws.push_back(held); }

// A decode on a shared budget draws in steps that grow with what it has built: a few nodes first,
// then at most as many as it built, so that a small reply holds about what it builds, never what
// its input could make; what it built, and only that, stays counted.
TEST(Serdes, CueDrawsInStepsThatGrowWithWhatItBuilt) {
  Noun names = A(0);
  for (uint64_t i = 50; i > 0; --i) names = C(C(Noun::text("name" + std::to_string(i)), A(300 + i)), names);
  struct Case {
    const char* name;
    Noun noun;
    uint64_t nodes;
  } cases[] = {
      {"an access code", Noun::tuple({A(0), Noun::text("fyrd"), Noun::text("lidlut-tabwed-pillex-ridrup")}), 5},
      {"fifty named numbers", names, 201},
      {"a list of 20,000", counting_list(20'000), 40'001},
      {"one large atom", Noun(Atom::from_bytes(std::vector<uint8_t>(4096, 0xA5))), 1},
  };
  constexpr uint64_t kFirst = 64;
  serdes::set_draw_seam_for_tests(record_seam);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Atom j = jam(c.noun);
    serdes::NodeBudget budget(2'000'000);
    serdes::NodeHold hold;
    g_draws.clear();
    auto r = cue(j, budget, hold);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), c.noun);
    EXPECT_EQ(hold.count(), c.nodes);
    EXPECT_EQ(budget.in_use(), c.nodes);
    ASSERT_FALSE(g_draws.empty());
    uint64_t built = 0;  // a draw comes once all that was drawn before it is built
    for (uint64_t held : g_draws) {
      EXPECT_LE(held - built, std::max(kFirst, built)) << "after " << built;
      built = held;
    }
    EXPECT_LE(budget.peak(), 2 * c.nodes + kFirst);
  }
  serdes::set_draw_seam_for_tests(nullptr);
}

TEST(Serdes, BackreferenceLongerThan64Bits) {
  // [0 <backref with a 65-bit offset>]: 1 0 | 0 1 | 1 1 | mat(2^64 + 0).
  std::vector<bool> bits{true, false, false, true, true, true};
  // length prefix for b = 65: c = 7 zeros, 1, low 6 bits of 65 (000001), then 65 value bits.
  for (int k = 0; k < 7; ++k) bits.push_back(false);
  bits.push_back(true);
  for (int k = 0; k < 6; ++k) bits.push_back(((65 >> k) & 1) != 0);
  for (int k = 0; k < 64; ++k) bits.push_back(false);
  bits.push_back(true);
  std::vector<uint8_t> bytes((bits.size() + 7) / 8, 0);
  for (size_t k = 0; k < bits.size(); ++k)
    if (bits[k]) bytes[k / 8] |= uint8_t(1 << (k % 8));
  auto r = cue(raw(bytes));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::InvalidBackreference);
}

TEST(Serdes, TrailingBitsIgnored) {
  // jam of 1 (0x0C) followed by more bits.
  auto r = cue(raw({0x0C | 0xF0, 0xFF}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), A(1));
}

Noun random_noun(std::mt19937_64& rng, int budget, std::vector<Noun>& pool) {
  // Built bottom-up from a pool so that subtrees are shared and repeated.
  for (int i = 0; i < budget; ++i) {
    int kind = static_cast<int>(rng() % 10);
    if (pool.size() < 2 || kind < 3) {
      uint64_t width = rng() % 5;
      if (width == 4) {
        std::vector<uint8_t> b(1 + rng() % 40);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        pool.emplace_back(raw(b));
      } else {
        pool.push_back(A(rng() >> (rng() % 64)));
      }
    } else {
      const Noun& h = pool[rng() % pool.size()];
      const Noun& t = pool[rng() % pool.size()];
      pool.push_back(C(h, t));
    }
  }
  return pool.back();
}

// A copy with no node shared, or nothing when it would exceed `limit` nodes.
std::optional<Noun> unshared_copy(const Noun& root, size_t limit) {
  struct Item {
    const Noun* n;
    bool expanded;
  };
  std::vector<Item> todo{{&root, false}};
  std::vector<Noun> built;
  size_t count = 0;
  while (!todo.empty()) {
    Item it = todo.back();
    todo.pop_back();
    if (++count > limit) return std::nullopt;
    if (it.n->is_atom()) {
      built.emplace_back(it.n->as_atom());
    } else if (!it.expanded) {
      todo.push_back({it.n, true});
      todo.push_back({&it.n->tail(), false});
      todo.push_back({&it.n->head(), false});
    } else {
      Noun t = std::move(built.back());
      built.pop_back();
      Noun h = std::move(built.back());
      built.pop_back();
      built.push_back(C(std::move(h), std::move(t)));
    }
  }
  return built.back();
}

TEST(Serdes, RoundTripsRandomNouns) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 300; ++round) {
    std::vector<Noun> pool;
    Noun n = random_noun(rng, 1 + round % 60, pool);
    Atom j = jam(n);
    auto back = cue(j);
    ASSERT_TRUE(back.ok()) << round;
    EXPECT_TRUE(back.value() == n) << round;
    // Jam is a function of the structure only, however the nodes are shared.
    EXPECT_EQ(bytes_of(jam(back.value())), bytes_of(j)) << round;
    if (auto copy = unshared_copy(n, 200'000)) EXPECT_EQ(bytes_of(jam(*copy)), bytes_of(j)) << round;
    // Every cut of a valid jam is refused or decodes without reading past the end.
    auto all = j.bytes();
    for (size_t cut = 0; cut < all.size(); ++cut) (void)cue(Atom::from_bytes(all.first(cut)));
  }
}

TEST(Serdes, LargeAtomsAtByteAndWordBoundaries) {
  for (size_t n : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4099}) {
    for (uint8_t top : {uint8_t(1), uint8_t(0x80), uint8_t(0xff)}) {
      std::vector<uint8_t> b(n);
      for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
      b[n - 1] = top;
      Noun a(raw(b));
      // Inside a cell too, so the value starts at an odd bit.
      for (const Noun& x : {a, C(A(1), a), C(a, C(A(3), a))}) {
        auto back = cue(jam(x));
        ASSERT_TRUE(back.ok());
        EXPECT_TRUE(back.value() == x) << n;
      }
    }
  }
}

// Buffers of 2 MiB and more are allocated and freed another way than smaller ones; a jam whose
// buffer grew past that size can still end smaller.
TEST(Serdes, BuffersAroundTheLargeSize) {
  const size_t large = Atom::kLargeBytes;
  std::vector<Noun> nouns;
  for (size_t n : {large - 1, large, large + 1, 3 * large}) {
    std::vector<uint8_t> b(n, 0xA5);
    nouns.push_back(Noun(raw(b)));
    nouns.push_back(C(A(1), nouns.back()));
  }
  Noun list = A(0);  // jams to a little over 1 MiB through a buffer doubled to 2 MiB
  for (uint64_t i = 0; i < 200'000; ++i) list = C(A(i * 2654435761u % 4294967291u), std::move(list));
  nouns.push_back(list);
  for (const Noun& x : nouns) {
    Atom j = jam(x);
    auto back = cue(j);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back.value() == x) << j.size();
    Atom copy = j;  // copies and moves keep the way their bytes are freed
    Atom moved = std::move(copy);
    EXPECT_TRUE(moved == j);
  }
  EXPECT_LT(jam(list).size(), large);
  EXPECT_GT(jam(list).size(), large / 2);
  // Freed large buffers are kept for later atoms, a few and up to a total: more of them, freed in
  // any order and taken again, keep every atom's bytes its own.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<Atom, uint8_t>> atoms;
    for (size_t mib : {2, 3, 5, 8, 13, 21, 34}) {
      uint8_t fill = static_cast<uint8_t>(mib + round);
      atoms.emplace_back(raw(std::vector<uint8_t>(mib << 20, fill)), fill);
    }
    for (const auto& [a, fill] : atoms) {
      auto bytes = a.bytes();
      EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [&](uint8_t x) { return x == fill; })) << a.size();
    }
    if (round % 2) std::reverse(atoms.begin(), atoms.end());
  }
}

TEST(Serdes, MillionDeepListsNeitherRecurseNorOverflow) {
  const int kDepth = 1'000'000;
  Noun list = A(0);
  for (int i = kDepth; i > 0; --i) list = C(A(static_cast<uint64_t>(i)), std::move(list));
  Atom j = jam(list);
  auto back = cue(j);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back.value() == list);
  // Left-leaning too (deep heads).
  Noun left = A(0);
  for (int i = 0; i < kDepth; ++i) left = C(std::move(left), A(1));
  auto lb = cue(jam(left));
  ASSERT_TRUE(lb.ok());
  EXPECT_TRUE(lb.value() == left);
  EXPECT_EQ(left.hash(), lb.value().hash());
}

TEST(Serdes, HostileDeepInputFailsCleanly) {
  // A million cell tags and nothing else: invalid tag, and the half-built frames are freed.
  std::vector<uint8_t> b(250'000, 0x55);  // bits 1 0 1 0 ...
  auto r = cue(raw(b));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::InvalidTag);
  // A chain of heads ending in an atom, then backreferences to unfinished cells.
  std::vector<uint8_t> c(250'000, 0x55);
  c.push_back(0x02 | 0x1C);  // atom 0 as head, then 1 1 1 (backreference to offset 0)
  auto r2 = cue(raw(c));
  ASSERT_FALSE(r2.ok());
}

}  // namespace
}  // namespace hollin::noun
