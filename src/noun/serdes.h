// The jam bit format of nouns: jam turns a noun into one atom, cue turns such an atom back.
// Both are pure, run on the caller's thread and never recurse (any depth is fine). cue never reads
// past its input and refuses before allocating anything that the input cannot hold.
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
// The noun whose jam `a` begins with; bits after its end are ignored.
CueResult cue(const Atom& a);

}  // namespace hollin::noun::serdes
