// The jam bit format of nouns: jam turns a noun into one atom, cue turns such an atom back.
// Both are pure, run on the caller's thread and never recurse (any depth is fine). cue never reads
// past its input and refuses before allocating anything that the input cannot hold. When an
// allocation fails (std::bad_alloc), cue frees what it has built and lets the exception pass.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <optional>

#include "noun/noun.h"

namespace hollin::noun::serdes {

enum class Error {
  AtomBuild = 0,
  CacheMiss = 1,
  InvalidBackreference = 2,
  InvalidLength = 3,
  InvalidTag = 4,
  // The input holds more nouns than the caller's budget allows.
  NodeBudget = 5,
};

// The display text of each error.
const char* error_text(Error e);

class CueResult {
 public:
  CueResult(Noun n) : noun_(std::move(n)) {}  // NOLINT
  CueResult(Error e) : error_(e) {}           // NOLINT
  bool ok() const { return noun_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Noun& value() const& { assert(ok()); return *noun_; }
  Noun&& value() && { assert(ok()); return std::move(*noun_); }
  Error error() const { assert(!ok()); return error_; }

 private:
  std::optional<Noun> noun_;
  Error error_ = Error::InvalidTag;
};

// Never fails.
Atom jam(const Noun& n);
inline constexpr uint64_t kNoNodeBudget = ~uint64_t(0);

// The noun whose jam `a` begins with; bits after its end are ignored. At most `node_budget` atoms
// and cells are built (a backreference builds none); an input that needs more fails with
// NodeBudget before they are. Input from outside passes a budget: a jam of n bits can otherwise
// make n / 2 nodes of 64 bytes each (no input holds more, so that is the most any budget means).
// When cue ends, the node memory it freed again goes back to the system above a small bound, and
// after input with a budget so does the memory of its tables; without a budget a thread keeps
// its tables for its next call.
CueResult cue(const Atom& a, uint64_t node_budget = kNoNodeBudget);

struct ThreadCredits;

// A budget of nodes that many callers share (every reply of one channel, whichever thread cues
// it), so that decodes side by side cost no more than one budget between them. Thread-safe; lives
// at least as long as its holds and decodes.
//
// A thread keeps the credits that its holds gave back ready for its next decode, with as many of
// the nodes that its replies freed (at most kept_per_thread(), and no more credits than the nodes
// it keeps and a first draw), so that replies one after another on a thread take nothing from
// other threads. The budget counts them: what it counts is what holds and decodes hold and what
// threads keep ready, so that the nodes of outside input, alive or kept, stay within it. What
// threads keep together stays within a quarter of the limit, and a draw that finds no room takes
// back what threads that are not decoding keep, nodes and credits: what idle threads keep never
// refuses a reply that fits beside what is in use.
// Its counts have a cache line of their own, so that other data written beside it does not make
// every decode wait for that line.
class alignas(64) NodeBudget {
 public:
  explicit NodeBudget(uint64_t limit);
  ~NodeBudget();
  NodeBudget(const NodeBudget&) = delete;
  NodeBudget& operator=(const NodeBudget&) = delete;
  uint64_t limit() const { return limit_; }
  // What holds and decodes under way hold.
  uint64_t in_use() const;
  // All that the budget counts: in_use() and what threads keep ready.
  uint64_t counted() const { return used_.load(std::memory_order_relaxed); }
  // The most that it counted at once.
  uint64_t peak() const { return peak_.load(); }
  // What one thread keeps ready at most: less as more threads keep some.
  uint64_t kept_per_thread() const { return keep_.load(std::memory_order_relaxed); }

 private:
  friend class NodeHold;
  friend struct ThreadCredits;
  // Up to `want`, as much as is left; what was taken.
  uint64_t take(uint64_t want);
  void give(uint64_t n);
  // Adds up to n to what threads may keep, within a quarter of the limit; what it added.
  uint64_t allow(uint64_t n);
  // Takes back what threads that are not decoding keep, until `want` more are free or none is
  // left; whether it took any.
  bool take_back(uint64_t want);

  const uint64_t limit_;
  std::atomic<uint64_t> keep_;
  uint64_t threads_ = 0;  // threads that keep credits of it, under the lock of their registry
  void count_threads(int d);
  std::atomic<uint64_t> used_{0};
  // What threads may keep together, each up to its own allowance; at most a quarter of the limit.
  std::atomic<uint64_t> allowed_{0};
  std::atomic<uint64_t> peak_{0};
};

// Nodes drawn from a NodeBudget, given back when the hold ends. Move-only.
class NodeHold {
 public:
  NodeHold() = default;
  NodeHold(NodeHold&& o) noexcept : budget_(o.budget_), n_(o.n_) { o.n_ = 0; }
  NodeHold& operator=(NodeHold&& o) noexcept {
    if (this != &o) {
      reset();
      budget_ = o.budget_;
      n_ = o.n_;
      o.n_ = 0;
    }
    return *this;
  }
  ~NodeHold() { reset(); }
  uint64_t count() const { return n_; }
  void reset() {
    if (n_) budget_->give(n_);
    n_ = 0;
  }
  // Draws up to `want` more from `b` (a hold draws from one budget only); gives how many it got.
  uint64_t draw(NodeBudget& b, uint64_t want) {
    assert(!budget_ || budget_ == &b);
    budget_ = &b;
    uint64_t got = b.take(want);
    n_ += got;
    return got;
  }
  // Gives `n` of what it holds back at once.
  void give_back(uint64_t n) {
    assert(n <= n_);
    if (n) budget_->give(n);
    n_ -= n;
  }

 private:
  NodeBudget* budget_ = nullptr;
  uint64_t n_ = 0;
};

// cue of outside input against a shared budget. It draws from `budget` as it builds, in steps
// that grow with what it has built, up to a few thousand nodes (fewer as the budget runs low), so
// that it never holds much more than twice what it built; it fails with NodeBudget when a node it
// is about to build finds nothing left, so decodes side by side fail only when what they build
// together, with the little each has drawn ahead and the nodes that threads keep ready, passes the
// budget. When cue ends it gives back what it drew and did not build; what it built stays in
// `hold`, which the caller keeps while it keeps the noun. On failure `hold` holds nothing.
CueResult cue(const Atom& a, NodeBudget& budget, NodeHold& hold);

// For tests: called on the decoding thread each time a cue against a shared budget has drawn more,
// with what its hold now has (built and not yet built). Blocking in it holds that decode there.
using DrawSeam = void (*)(const NodeBudget& budget, uint64_t held);
void set_draw_seam_for_tests(DrawSeam seam);

}  // namespace hollin::noun::serdes
