// The jam bit format of nouns: jam turns a noun into one atom, cue turns such an atom back.
// Both are pure, run on the caller's thread and never recurse (any depth is fine). cue never reads
// past its input and refuses before allocating anything that the input cannot hold. When an
// allocation fails (std::bad_alloc), cue frees what it has built and lets the exception pass.
#pragma once

#include <cassert>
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

}  // namespace hollin::noun::serdes
