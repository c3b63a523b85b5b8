#include "noun/serdes.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "noun/big_memory.h"

namespace hollin::noun::serdes {

using detail::BigArray;
using detail::Node;

const char* error_text(Error e) {
  switch (e) {
    case Error::AtomBuild: return "building an atom a bit at a time failed";
    case Error::CacheMiss: return "a key that was expected to be in the cache was missing from the cache";
    case Error::InvalidBackreference: return "encountered an invalid backreference";
    case Error::InvalidLength: return "encountered an invalid length";
    case Error::InvalidTag: return "encountered an invalid tag";
    case Error::NodeBudget: return "encountered more nouns than allowed";
  }
  return "encountered an invalid tag";
}

namespace {

inline uint64_t bit_length(uint64_t v) { return v == 0 ? 0 : 64 - static_cast<uint64_t>(__builtin_clzll(v)); }

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// ---- bit writer: fills bytes from their least significant bit up, 64 bits at a time ----

class BitWriter {
 public:
  ~BitWriter() {
    if (buf_) Atom::free_bytes(buf_, cap_);
  }

  uint64_t cursor() const { return pos_ * 8 + acc_bits_; }

  // The low n bits of v (n <= 64; the bits above n must be zero).
  inline void bits(uint64_t v, unsigned n) {
    if (n == 0) return;
    acc_ |= v << acc_bits_;
    if (acc_bits_ + n >= 64) {
      reserve(8);
      store64(buf_ + pos_, acc_);
      pos_ += 8;
      acc_ = acc_bits_ ? v >> (64 - acc_bits_) : 0;
      acc_bits_ = acc_bits_ + n - 64;
    } else {
      acc_bits_ += n;
    }
  }
  inline void bit(bool b) { bits(b ? 1 : 0, 1); }
  void zeros(uint64_t n) {
    while (n >= 64) {
      bits(0, 64);
      n -= 64;
    }
    bits(0, static_cast<unsigned>(n));
  }

  // The first n bits of an atom's bytes, bit 0 first.
  void atom_bits(const Atom& a, uint64_t n) {
    const uint8_t* p = a.bytes().data();
    size_t full = n / 64;
    reserve(full * 8 + 16);
    // Whole words with the writer's state in locals: stores through the byte buffer may alias the
    // members, which would otherwise be reloaded for every word. With no pending bits the words
    // go over as they are.
    uint8_t* out = buf_ + pos_;
    const unsigned sh = acc_bits_;
    if (sh == 0) {
      std::memcpy(out, p, full * 8);
    } else {
      uint64_t acc = acc_;
      for (size_t i = 0; i < full; ++i) {
        uint64_t v = load64(p + 8 * i);
        store64(out + 8 * i, acc | (v << sh));
        acc = v >> (64 - sh);
      }
      acc_ = acc;
    }
    pos_ += full * 8;
    unsigned rest = static_cast<unsigned>(n % 64);
    if (rest) {
      uint64_t w = 0;
      size_t base = full * 8, avail = a.size() - base;
      std::memcpy(&w, p + base, avail < 8 ? avail : 8);
      bits(w & ((uint64_t(1) << rest) - 1), rest);
    }
  }

  // Length-prefixed value of b bits: c zeros, a 1, the low c-1 bits of b, then the value bits.
  void length_prefix(uint64_t b) {
    if (b == 0) {
      bit(true);
      return;
    }
    unsigned c = static_cast<unsigned>(bit_length(b));
    zeros(c);
    bit(true);
    if (c > 1) bits(b & ((uint64_t(1) << (c - 1)) - 1), c - 1);
  }
  void mat(const Atom& a) {
    length_prefix(a.bit_len());
    atom_bits(a, a.bit_len());
  }
  void mat_u64(uint64_t v) {
    uint64_t b = bit_length(v);
    length_prefix(b);
    bits(v, static_cast<unsigned>(b));
  }

  void reserve_bits(uint64_t n) { reserve(static_cast<size_t>(n / 8 + 16)); }

  Atom finish() {
    reserve(8);
    store64(buf_ + pos_, acc_);
    size_t n = pos_ + (acc_bits_ + 7) / 8;
    uint8_t* b = buf_;
    buf_ = nullptr;
    return Atom::adopt_buffer(b, cap_, n);
  }

 private:
  void reserve(size_t more) {
    if (pos_ + more + 8 > cap_) [[unlikely]] grow(more);
  }
  [[gnu::noinline]] void grow(size_t more) {
    size_t cap = cap_ ? cap_ * 2 : 256;
    // Past 64 KiB straight to a large buffer: the steps between would each take fresh 4 KiB pages.
    if (cap > (size_t(64) << 10) && cap < Atom::kLargeBytes) cap = Atom::kLargeBytes;
    if (cap < pos_ + more + 8) cap = pos_ + more + 8;
    uint8_t* nb = Atom::allocate_bytes(cap);
    if (pos_) std::memcpy(nb, buf_, pos_);
    if (buf_) Atom::free_bytes(buf_, cap_);
    buf_ = nb;
    cap_ = cap;
  }

  uint8_t* buf_ = nullptr;
  size_t cap_ = 0;
  size_t pos_ = 0;  // whole bytes stored
  uint64_t acc_ = 0;
  unsigned acc_bits_ = 0;
};

// ---- the jam cache: noun (by structure) to the offset of its first encoding ----

// Open addressing over 8-byte slots, each holding the top bits of a noun's hash beside the index of
// its entry, so that probing stays within a compact table and touches neither the entries nor the
// nodes unless the hash bits agree. Entries (node, offset, hash) are appended in order. The table
// is sized from the number of nodes hashed for this call, cleared over that size only, and kept
// per thread from call to call (fresh memory costs a page fault per page).
class JamCache {
 public:
  struct Found {
    uint64_t* slot;  // the slot of the equal noun, or the free slot where n belongs
    bool found;
    uint64_t offset;
  };

  // `expected`: the number of nodes hashed for this call. A noun whose hashes were already known
  // (one jammed before) gives no count; the size its table reached last time serves instead.
  JamCache(size_t expected, const Node* root) : store_(storage()), root_(root) {
    if (root->cell && root == store_.last_root && root->pair.head.node() == store_.last_head &&
        expected < store_.last_count)
      expected = store_.last_count;
    size_t want = 1024;
    while (want < expected + expected / 2) want *= 2;
    use(want);
    if (store_.entries.size() < expected + 1) store_.entries.reserve(expected + 1);
  }
  ~JamCache() {
    store_.last_root = root_;
    store_.last_head = root_->cell ? root_->pair.head.node() : nullptr;
    store_.last_count = count_;
    // Very large tables are not kept.
    if (store_.slots.size() > (size_t(1) << 24)) store_.slots.reset(0);
    if (store_.entries.size() > (size_t(1) << 22)) store_.entries.reset(0);
  }

  size_t index(uint64_t h) const { return static_cast<size_t>(h ^ (h >> 29)) & mask_; }
  void prefetch(const Node* n) const { __builtin_prefetch(&store_.slots[index(n->hash)]); }

  Found find(Node* n) {
    uint64_t h = n->hash;
    uint64_t tag = h >> kIndexBits;
    size_t i = index(h);
    uint64_t* slots = store_.slots.data();
    for (;;) {
      uint64_t v = slots[i];
      if (v == 0) return {&slots[i], false, 0};
      if ((v >> kIndexBits) == tag) {
        const Entry& e = store_.entries[(v & kIndexMask) - 1];
        if (e.node == n || (e.hash == h && e.node->cell == n->cell && equal(e.node, n)))
          return {&slots[i], true, e.offset};
      }
      i = (i + 1) & mask_;
    }
  }
  void insert(uint64_t* slot, Node* n, uint64_t offset) {
    if (count_ == store_.entries.size()) store_.entries.reserve(count_ + 1, count_);
    store_.entries[count_++] = Entry{n, offset, n->hash};
    *slot = (n->hash >> kIndexBits) << kIndexBits | count_;
    if (count_ * 3 > mask_ * 2) grow();
  }

 private:
  static constexpr unsigned kIndexBits = 40;
  static constexpr uint64_t kIndexMask = (uint64_t(1) << kIndexBits) - 1;
  struct Entry {
    Node* node;
    uint64_t offset;
    uint64_t hash;
  };
  struct Storage {
    BigArray<uint64_t> slots;
    BigArray<Entry> entries;
    const Node* last_root = nullptr;  // compared only, never followed
    const Node* last_head = nullptr;
    size_t last_count = 0;
  };
  static Storage& storage() {
    thread_local Storage s;
    return s;
  }
  static bool equal(Node* a, Node* b) {
    Noun x = Noun::adopt(a), y = Noun::adopt(b);
    bool eq = x == y;
    x.release_node();
    y.release_node();
    return eq;
  }
  // The first n slots, cleared.
  void use(size_t n) {
    if (store_.slots.size() < n) store_.slots.reset(n);
    store_.slots.zero(n);
    mask_ = n - 1;
  }
  void grow() {
    use((mask_ + 1) * 2);
    uint64_t* slots = store_.slots.data();
    for (size_t k = 0; k < count_; ++k) {
      uint64_t h = store_.entries[k].hash;
      size_t i = index(h);
      while (slots[i]) i = (i + 1) & mask_;
      slots[i] = (h >> kIndexBits) << kIndexBits | (k + 1);
    }
  }
  Storage& store_;
  const Node* root_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

constexpr uint64_t kNoOffset = ~uint64_t(0);

uint64_t next_jam_generation() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Atom jam(const Noun& root_noun) {
  Node* root = root_noun.node();
  // Hashes for the cache. The root itself never meets an equal noun (nothing inside a tree equals
  // the whole tree), so it is neither hashed nor cached: a lone large atom is only copied.
  size_t nodes = 0;
  if (root->cell) {
    detail::hash_node(root->pair.head.node(), &nodes);
    detail::hash_node(root->pair.tail.node(), &nodes);
  }
  BitWriter w;
  if (!root->cell) w.reserve_bits(2 + 2 * 64 + root->atom.bit_len());
  JamCache cache(nodes, root);
  const uint64_t gen = next_jam_generation();
  std::vector<Node*> stack;
  stack.reserve(64);
  stack.push_back(root);
  bool first = true;
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    uint64_t at = w.cursor();
    if (!first) {
      // o: the offset of the table entry for n's structure, or kNoOffset when there is none. A node
      // met again by reference reuses what the table said the first time (entries never change).
      uint64_t o;
      bool first_encoding = false;
      if (n->refs > 1 && n->jam_gen == gen) {
        o = n->jam_offset;
      } else {
        JamCache::Found s = cache.find(n);
        if (s.found) {
          o = s.offset;
        } else if (n->cell || n->atom.bit_len() > bit_length(at)) {
          // An atom no longer than the offset's own bit length would always be written again, here
          // and at every later place, so caching it changes nothing.
          cache.insert(s.slot, n, at);
          o = at;
          first_encoding = true;
        } else {
          o = kNoOffset;
        }
        if (n->refs > 1) {
          n->jam_gen = gen;
          n->jam_offset = o;
        }
      }
      if (!first_encoding && o != kNoOffset && (n->cell || n->atom.bit_len() > bit_length(o))) {
        w.bits(3, 2);
        w.mat_u64(o);
        continue;
      }
    }
    first = false;
    if (n->cell) {
      w.bits(1, 2);  // 1 then 0
      Node* h = n->pair.head.node();
      Node* t = n->pair.tail.node();
      // Nodes and table slots are touched at random: fetch the slots of the children and of the
      // tail's children, and the nodes of the head's children, early.
      cache.prefetch(t);
      cache.prefetch(h);
      if (h->cell) {
        __builtin_prefetch(h->pair.head.node());
        __builtin_prefetch(h->pair.tail.node());
      }
      if (t->cell) {
        cache.prefetch(t->pair.head.node());
        cache.prefetch(t->pair.tail.node());
      }
      stack.push_back(t);
      stack.push_back(h);
    } else {
      w.bit(false);
      w.mat(n->atom);
    }
  }
  return w.finish();
}

namespace {

// ---- bit reader over an atom's significant bits ----

class BitReader {
 public:
  explicit BitReader(const Atom& a) : p_(a.bytes().data()), size_(a.size()), len_(a.bit_len()) {}

  uint64_t cursor() const { return pos_; }
  uint64_t left() const { return len_ - pos_; }

  // 64 bits from bit position `at`; bits past the bytes read as 0.
  inline uint64_t peek_at(uint64_t at) const {
    size_t byte = static_cast<size_t>(at >> 3);
    unsigned sh = static_cast<unsigned>(at & 7);
    if (byte + 9 <= size_) {
      uint64_t w = load64(p_ + byte) >> sh;
      if (sh) w |= uint64_t(p_[byte + 8]) << (64 - sh);
      return w;
    }
    uint64_t w = 0;
    for (size_t i = 0; i < 9 && byte + i < size_; ++i) {
      uint64_t b = p_[byte + i];
      int shift = static_cast<int>(8 * i) - static_cast<int>(sh);
      if (shift >= 0) {
        if (shift < 64) w |= b << shift;
      } else {
        w |= b >> -shift;
      }
    }
    return w;
  }
  // n <= 64 bits; the caller has checked that they are there.
  inline uint64_t take(unsigned n) {
    uint64_t w = peek_at(pos_);
    pos_ += n;
    return n == 64 ? w : w & ((uint64_t(1) << n) - 1);
  }
  inline bool take_bit() { return take(1) != 0; }

  // Length of a length-prefixed atom, or an error.
  inline bool length(uint64_t* b, Error* err) {
    if (left() == 0) {
      *err = Error::InvalidLength;
      return false;
    }
    // Zeros up to the first 1 bit; more than 64 is a length beyond 64 bits.
    uint64_t w = peek_at(pos_);
    uint64_t lim = left();
    unsigned z;
    if (w == 0) {
      if (lim <= 64) {
        *err = Error::InvalidLength;
        return false;
      }
      uint64_t w2 = peek_at(pos_ + 64);
      if (w2 & 1) {
        z = 64;
      } else {
        *err = Error::InvalidLength;
        return false;
      }
    } else {
      z = static_cast<unsigned>(__builtin_ctzll(w));
    }
    if (z >= lim) {  // the 1 bit lies past the end
      *err = Error::InvalidLength;
      return false;
    }
    pos_ += z + 1;
    if (z == 0) {
      *b = 0;
      return true;
    }
    if (left() < z - 1) {
      *err = Error::InvalidLength;
      return false;
    }
    uint64_t low = take(z - 1);
    *b = (uint64_t(1) << (z - 1)) | low;
    return true;
  }

  // b value bits into a new atom (bytes as read, not trimmed).
  Atom value(uint64_t b) {
    size_t nbytes = static_cast<size_t>((b + 7) / 8);
    if (b <= 64) {
      uint64_t v = take(static_cast<unsigned>(b));
      uint8_t tmp[8];
      store64(tmp, v);
      return Atom::from_bytes_untrimmed(std::span<const uint8_t>(tmp, nbytes));
    }
    uint8_t* out;
    Atom a = Atom::with_size(nbytes, &out);
    size_t full = static_cast<size_t>(b / 64);
    unsigned sh = static_cast<unsigned>(pos_ & 7);
    const uint8_t* src = p_ + (pos_ >> 3);
    // Fast path while a whole word and one more byte lie inside the input.
    size_t i = 0;
    size_t safe = size_ >= (pos_ >> 3) + 9 ? (size_ - (pos_ >> 3) - 9) / 8 + 1 : 0;
    size_t fast = full < safe ? full : safe;
    if (sh == 0) {
      std::memcpy(out, src, fast * 8);
      i = fast;
    } else {
      for (; i < fast; ++i) {
        uint64_t w = (load64(src + 8 * i) >> sh) | (uint64_t(src[8 * i + 8]) << (64 - sh));
        store64(out + 8 * i, w);
      }
    }
    for (; i < full; ++i) store64(out + 8 * i, peek_at(pos_ + 64 * i));
    unsigned rest = static_cast<unsigned>(b % 64);
    if (rest) {
      uint64_t w = peek_at(pos_ + 64 * full) & ((uint64_t(1) << rest) - 1);
      uint8_t tmp[8];
      store64(tmp, w);
      std::memcpy(out + 8 * full, tmp, nbytes - 8 * full);
    }
    pos_ += b;
    return a;
  }

 private:
  const uint8_t* p_;
  size_t size_;
  uint64_t len_;
  uint64_t pos_ = 0;
};

// Bits set in v (no popcnt instruction is assumed of the target).
inline unsigned popcount64(uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ull);
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<unsigned>((v * 0x0101010101010101ull) >> 56);
}

// A cell under way: its cache slot and, once decoded, its head (owned).
struct CueFrame {
  size_t slot;
  Node* head;
};

// The nouns decoded so far, by the offset at which each began. Offsets arrive in increasing order
// (a cell's entry is taken when its tag is read and filled once both halves are done), so the
// entries sit in a plain array and an offset's index is its rank among the marked offsets of a
// bitmap over the input. The bitmap comes in 64-byte lines of 384 input bits, each carrying the
// count of entries before it and before each of its words, so that a lookup touches one line of
// the bitmap and one entry. Sized once from the input length; a thread's buffers are reused from
// call to call.
class CueCache {
 public:
  static constexpr unsigned kWords = 6;
  static constexpr uint64_t kLineBits = 64 * kWords;
  struct alignas(64) Line {
    uint64_t base;         // entries before this line
    uint8_t before[8];     // entries in this line before word k (at most 32 per word)
    uint64_t words[kWords];
  };
  static_assert(sizeof(Line) == 64);

  // `one_atom`: the input is a single atom, which needs a single entry. `outside`: the input came
  // from outside (it has a budget); the tables it grew past a little are not kept for the next call.
  CueCache(uint64_t input_bits, uint64_t node_budget, bool one_atom, bool outside)
      : store_(storage()),
        total_(static_cast<size_t>(input_bits / kLineBits + 1)),
        kept_lines_(size_t(1) << (outside ? 14 : 20)),
        kept_nodes_(size_t(1) << (outside ? 17 : 23)),
        kept_frames_(size_t(1) << (outside ? 15 : 21)) {
    grow(std::min<size_t>(total_, 64) - 1);
    // An entry takes at least 2 input bits; start with room for one per 16, but no more than is
    // kept: a guess must not cost what only a real need may.
    uint64_t guess = one_atom ? 1
                              : std::min<uint64_t>({input_bits / 16 + 64, uint64_t(1) << 20, node_budget,
                                                    uint64_t(kept_nodes_)});
    store_.nodes.reserve(static_cast<size_t>(guess), 0, jump(kept_nodes_, sizeof(Node*)));
  }
  ~CueCache() {
    // A thread keeps its tables for its next call, up to some size; after outside input only a
    // little (a hostile input could otherwise pin tens of MiB to the thread). Tables grow straight
    // to that size once past 64 KiB, so what stays within it is kept whole, and only a table that
    // input grew past it goes back.
    if (store_.lines.size() > kept_lines_) store_.lines.reset(0);
    if (store_.nodes.size() > kept_nodes_) store_.nodes.reset(0);
    if (store_.frames.size() > kept_frames_) store_.frames.reset(0);
  }
  // The thread's stack of cells under way, reused from call to call.
  detail::ReusedStack<CueFrame> frames() {
    return detail::ReusedStack<CueFrame>(store_.frames, jump(kept_frames_, sizeof(CueFrame)));
  }

  size_t add(uint64_t offset, Node* n) {
    size_t index = count_;
    uint64_t word = offset / 64;
    if (word / kWords >= ready_) grow(static_cast<size_t>(word / kWords));
    Line* lines = store_.lines.data();
    while (filled_ < word) {  // the running counts of every word up to this one
      ++filled_;
      Line& l = lines[filled_ / kWords];
      unsigned k = static_cast<unsigned>(filled_ % kWords);
      if (k == 0) l.base = index;
      else l.before[k] = static_cast<uint8_t>(index - l.base);
    }
    lines[word / kWords].words[word % kWords] |= uint64_t(1) << (offset % 64);
    if (index == store_.nodes.size()) store_.nodes.reserve(index + 1, index, jump(kept_nodes_, sizeof(Node*)));
    store_.nodes[index] = n;
    ++count_;
    return index;
  }
  void set(size_t i, Node* n) { store_.nodes[i] = n; }

  static constexpr size_t kNone = ~size_t(0);

  // Lookups come in three steps so that a batch of them can overlap their memory fetches: the
  // bitmap line of an offset, the index of the entry that began there (kNone when none did), and
  // the entry itself (nullptr while its cell is not finished).
  void prefetch_line(uint64_t offset) const {
    if (offset < ready_bits_) __builtin_prefetch(&store_.lines[offset / kLineBits]);
  }
  size_t rank(uint64_t offset) const {
    if (offset >= ready_bits_) return kNone;  // no entry began there
    uint64_t word = offset / 64;
    const Line& l = store_.lines[word / kWords];
    unsigned k = static_cast<unsigned>(word % kWords);
    uint64_t w = l.words[k];
    uint64_t bit = uint64_t(1) << (offset % 64);
    if (!(w & bit)) return kNone;
    return l.base + l.before[k] + popcount64(w & (bit - 1));
  }
  void prefetch_entry(size_t rank) const { __builtin_prefetch(&store_.nodes[rank]); }
  Node* entry(size_t rank) const { return store_.nodes[rank]; }

 private:
  struct Storage {
    BigArray<Line> lines;
    BigArray<Node*> nodes;
    BigArray<CueFrame> frames;
  };
  static Storage& storage() {
    thread_local Storage s;
    return s;
  }
  // Lines up to `line` ready, cleared. They grow with the offsets reached, not with the input:
  // a large atom needs one line, however long it is.
  void grow(size_t line) {
    size_t want = std::min(std::max(line + 1, ready_ * 2), total_);
    store_.lines.reserve(want, ready_, jump(kept_lines_, sizeof(Line)));
    store_.lines.zero(ready_, want);
    ready_ = want;
    ready_bits_ = uint64_t(want) * kLineBits;
  }
  // Where a table past 64 KiB grows to at once: a huge page, or what is kept when that is less.
  static size_t jump(size_t kept, size_t element) { return std::min(detail::kHugePage, kept * element); }
  Storage& store_;
  size_t total_;  // lines that the whole input would need
  // Entries of each table that the thread keeps for its next call.
  const size_t kept_lines_, kept_nodes_, kept_frames_;
  size_t ready_ = 0;
  uint64_t ready_bits_ = 0;
  uint64_t filled_ = 0;  // words whose running counts are set
  size_t count_ = 0;
};

}  // namespace

namespace {

// A backreference read but not yet looked up. Until then its place in the tree holds a marker (an
// odd pointer carrying the batch index); the lookups of a batch are made together so that their
// cache misses overlap.
struct Backref {
  uint64_t at;      // where the backreference itself began
  uint64_t offset;  // the offset it names
  size_t rank;
  Node* target;
  Noun* field;      // the cell field holding the marker, or nullptr when a frame's head holds it
  size_t frame;
};

inline Node* marker(size_t i) { return reinterpret_cast<Node*>((uintptr_t(i) << 1) | 1); }
inline bool is_marker(const Node* n) { return reinterpret_cast<uintptr_t>(n) & 1; }
inline size_t marker_index(const Node* n) { return reinterpret_cast<uintptr_t>(n) >> 1; }

// Every noun takes at least two bits of the input, so no input holds more than half its bits.
uint64_t most_nodes(const Atom& input) { return input.bit_len() / 2 + 1; }

std::atomic<DrawSeam> g_draw_seam{nullptr};

}  // namespace

// What a thread keeps ready of one budget: credits that the budget counts (in its used_), within
// the thread's allowance of it, and in the node store as many nodes at most. The thread changes
// them while it holds what it keeps (detail::HoldKept); the budget forgets them when it ends and
// takes them back while the thread does not hold them. The registry lists every thread's, so that
// a budget can sum them, forget them and take them back.
struct ThreadCredits {
  std::atomic<NodeBudget*> budget{nullptr};
  std::atomic<uint64_t> credits{0};
  std::atomic<uint64_t> allowance{0};
  detail::KeptOutside* kept = nullptr;  // the thread's nodes
  ThreadCredits* prev = nullptr;
  ThreadCredits* next = nullptr;
  bool listed = false;
  bool gone = false;  // the thread is ending: nothing is kept after this
  // Lists this thread's in the registry, once, and has them given back when the thread ends.
  void list(ThreadCredits*& head);
  void end();
  uint64_t kept_for(const NodeBudget* b) const {
    return budget.load(std::memory_order_relaxed) == b ? credits.load(std::memory_order_relaxed) : 0;
  }
  // Up to `want` of what it keeps for `b`.
  uint64_t take(const NodeBudget* b, uint64_t want) {
    const uint64_t c = kept_for(b), got = std::min(c, want);
    if (got) credits.store(c - got, std::memory_order_relaxed);
    return got;
  }
  // Keeps no more nodes than the credits for `b` count, and no more credits than the nodes kept
  // and a first draw (credits without nodes would only stand idle) or than `b` lets a thread keep.
  static void settle(NodeBudget* b);
  // Gives back to `b` what it counts of them, credits and allowance, and forgets them.
  void give_all(NodeBudget* b) {
    b->used_.fetch_sub(credits.exchange(0, std::memory_order_relaxed));
    b->allowed_.fetch_sub(allowance.exchange(0, std::memory_order_relaxed));
  }
};

namespace {

struct CreditRegistry {
  std::mutex mu;  // held to list, switch or forget a thread's credits, and to sum them
  ThreadCredits* head = nullptr;
};
CreditRegistry& credit_registry() {
  static auto* r = new CreditRegistry;  // never destroyed: threads may end after exit begins
  return *r;
}
thread_local constinit ThreadCredits thread_credits;
struct CreditsEnd {
  ~CreditsEnd() { thread_credits.end(); }
};
thread_local CreditsEnd credits_end;

// What a decode draws from a shared budget at a time: a few nodes first, then as many as it has
// built, up to kDrawChunk, so that a small reply draws about what it builds and a large one draws
// rarely; and less as the budget runs low, so that what decodes side by side hold unbuilt stays
// small beside what is left.
constexpr uint64_t kFirstDraw = 64;
constexpr uint64_t kDrawChunk = 4096;
uint64_t draw_size(const NodeBudget& b, uint64_t built, uint64_t most) {
  uint64_t used = b.counted();
  uint64_t left = b.limit() - std::min(used, b.limit());
  uint64_t step = std::clamp(built, kFirstDraw, kDrawChunk);
  return std::min({std::max<uint64_t>(left / 16, 1), step, most});
}

// cue building at most `node_budget` nodes, or with `shared`, at most what it can draw from that
// budget into `hold` as it builds them. `outside`: the input came from outside, so the tables it
// grew are not kept. With a shared budget, what was drawn and not built is given back when it ends.
CueResult cue_counted(const Atom& input, uint64_t node_budget, bool outside, NodeBudget* shared, NodeHold* hold) {
  // Node memory that this call freed again (all of it, when the input fails) goes back above a
  // small bound once it ends.
  struct GiveBack {
    ~GiveBack() { release_spare_node_memory(); }
  } give_back;
  node_budget = std::min(node_budget, most_nodes(input));
  // The nodes of outside input come from the program's store of them, as many at a time as were
  // drawn; what was drawn and not built goes back to both when the call ends. What the thread
  // keeps ready of the budget is drawn first: only this thread changes it, so the call builds on
  // it as it is and moves what it built of it into `hold` when it ends, or before it draws from
  // the budget itself.
  detail::HoldKept held(shared != nullptr);  // no other thread takes back what it builds on
  struct Drawn {
    NodeHold* hold;
    NodeBudget* budget;
    uint64_t ready = 0;       // what the thread keeps ready
    uint64_t from_ready = 0;  // of it, drawn so far
    uint64_t moved = 0;       // of that, moved into `hold`
    uint64_t left = 0;        // of the last draw, not built yet
    bool last_ready = false;  // the last draw was of what the thread keeps ready
    uint64_t held() const { return hold->count() + from_ready - moved; }
    void move_built() {
      const uint64_t built = from_ready - (last_ready ? left : 0);
      if (built > moved) moved += hold->draw(*budget, built - moved);
    }
    ~Drawn() {
      if (!hold) return;
      move_built();
      if (!last_ready) hold->give_back(left);
      detail::end_outside_nodes();
      ThreadCredits::settle(budget);
    }
  } drawn{hold, shared};
  if (shared) drawn.ready = thread_credits.kept_for(shared);
  // Nodes it may build before it draws again, and what later draws may still take.
  uint64_t& budget_left = drawn.left;
  budget_left = shared ? 0 : node_budget;
  uint64_t to_draw = shared ? node_budget : 0;
  auto draw = [&]() -> bool {
    if (to_draw == 0) return false;
    // Everything drawn so far is built: a draw comes only once the last one is used up. What the
    // thread keeps ready is counted already, so it comes in one draw.
    uint64_t got;
    if (drawn.from_ready < drawn.ready) {
      got = std::min(to_draw, drawn.ready - drawn.from_ready);
      drawn.from_ready += got;
      drawn.last_ready = true;
    } else {
      budget_left = 0;
      drawn.move_built();
      got = hold->draw(*shared, draw_size(*shared, drawn.held(), to_draw));
      if (got == 0) return false;
      drawn.last_ready = false;
    }
    to_draw -= got;
    budget_left = got;
    detail::take_outside_nodes(static_cast<size_t>(got));
    if (DrawSeam seam = g_draw_seam.load(std::memory_order_relaxed)) seam(*shared, drawn.held());
    return true;
  };
  BitReader r(input);
  CueCache cache(input.bit_len(), shared ? std::min(node_budget, shared->limit()) : node_budget,
                 input.bit_len() > 0 && !input.bit(0), outside);
  using Frame = CueFrame;
  detail::ReusedStack<Frame> stack = cache.frames();
  constexpr size_t kBatch = 32;
  Backref pending[kBatch];
  size_t npending = 0;
  // The noun just built while nothing holds it yet (a marker or null when there is none).
  Node* loose = nullptr;
  // Looks up the pending backreferences, counts a reference to each target and puts it in place of
  // its marker. False when one of them names no noun that was finished when it was read (such a
  // place gets a fresh atom so that the tree can still be freed).
  auto resolve = [&]() -> bool {
    bool all_found = true;
    for (size_t i = 0; i < npending; ++i) cache.prefetch_line(pending[i].offset);
    for (size_t i = 0; i < npending; ++i) {
      pending[i].rank = cache.rank(pending[i].offset);
      if (pending[i].rank != CueCache::kNone) cache.prefetch_entry(pending[i].rank);
    }
    for (size_t i = 0; i < npending; ++i) {
      Node* t = pending[i].rank != CueCache::kNone ? cache.entry(pending[i].rank) : nullptr;
      if (t) __builtin_prefetch(t, 1);
      pending[i].target = t;
    }
    for (size_t i = 0; i < npending; ++i) {
      Backref& b = pending[i];
      Node* t = b.target;
      // A cell that ended after the backreference began was still being decoded when it was read.
      if (t && t->cell && t->jam_offset > b.at) t = nullptr;
      if (t) {
        detail::retain(t);
      } else {
        all_found = false;
        t = detail::new_atom_node(Atom());
      }
      if (b.field) {
        b.field->release_node();
        *b.field = Noun::adopt(t);
      } else {
        stack[b.frame].head = t;
      }
    }
    npending = 0;
    return all_found;
  };
  auto unwind = [&](Error err) -> CueResult {
    if (!resolve()) err = Error::CacheMiss;  // an earlier backreference failed first
    for (Frame& f : stack)
      if (f.head) detail::release(f.head);
    return err;
  };
  // Every node in the cache is owned by a frame's head or lies below one, so the cache itself
  // holds no counts.
  try {
    for (;;) {
      Node* result;
      uint64_t s = r.cursor();
      if (r.left() == 0) return unwind(Error::InvalidTag);
      if (!r.take_bit()) {
        uint64_t b;
        Error err;
        if (!r.length(&b, &err)) return unwind(err);
        if (b > r.left()) return unwind(Error::AtomBuild);
        if (budget_left == 0 && !draw()) return unwind(Error::NodeBudget);
        --budget_left;
        result = detail::new_atom_node(r.value(b));
        loose = result;
        cache.add(s, result);
      } else {
        if (r.left() == 0) return unwind(Error::InvalidTag);
        if (!r.take_bit()) {
          if (budget_left == 0 && !draw()) return unwind(Error::NodeBudget);
          --budget_left;
          stack.push_back(Frame{cache.add(s, nullptr), nullptr});
          continue;
        }
        uint64_t b;
        Error err;
        if (!r.length(&b, &err)) return unwind(err);
        if (b > r.left()) return unwind(Error::AtomBuild);
        if (b > 64) return unwind(Error::InvalidBackreference);
        uint64_t off = r.take(static_cast<unsigned>(b));
        // Nothing at or after this backreference has been decoded yet.
        if (off >= s) return unwind(Error::CacheMiss);
        pending[npending] = Backref{s, off, 0, nullptr, nullptr, 0};
        result = marker(npending++);
      }
      // Hand the finished noun to the cells waiting for it.
      for (;;) {
        loose = result;
        if (stack.empty()) {
          if (!resolve()) {
            detail::release(result);
            return Error::CacheMiss;
          }
          return Noun::adopt(result);
        }
        Frame& f = stack.back();
        if (!f.head) {
          f.head = result;
          loose = nullptr;
          if (is_marker(result)) pending[marker_index(result)].frame = stack.size() - 1;
          break;
        }
        Node* c = detail::new_cell_node(f.head, result);
        c->jam_offset = r.cursor();  // cue's own use: where the cell's encoding ended
        if (is_marker(f.head)) pending[marker_index(f.head)].field = &c->pair.head;
        if (is_marker(result)) pending[marker_index(result)].field = &c->pair.tail;
        cache.set(f.slot, c);
        stack.pop_back();
        result = c;
      }
      if (npending == kBatch && !resolve()) return unwind(Error::CacheMiss);
    }
  } catch (...) {
    // An allocation failed. Markers still in the tree are cleared first (release would follow
    // them), then everything built is freed.
    for (size_t i = 0; i < npending; ++i)
      if (pending[i].field && is_marker(pending[i].field->node())) pending[i].field->release_node();
    if (loose && !is_marker(loose)) detail::release(loose);
    for (Frame& f : stack)
      if (f.head && !is_marker(f.head)) detail::release(f.head);
    throw;
  }
}

}  // namespace

CueResult cue(const Atom& input, uint64_t node_budget) {
  return cue_counted(input, node_budget, node_budget != kNoNodeBudget, nullptr, nullptr);
}

void set_draw_seam_for_tests(DrawSeam seam) { g_draw_seam.store(seam); }

void ThreadCredits::list(ThreadCredits*& head) {
  if (listed) return;
  (void)&credits_end;  // made now, so that it ends with the thread
  kept = &detail::kept_outside;
  next = head;
  if (head) head->prev = this;
  head = this;
  listed = true;
}

void ThreadCredits::end() {
  CreditRegistry& r = credit_registry();
  std::lock_guard<std::mutex> g(r.mu);
  if (NodeBudget* b = budget.exchange(nullptr)) {
    give_all(b);
    b->count_threads(-1);
  }
  if (listed) {
    if (prev) prev->next = next;
    else r.head = next;
    if (next) next->prev = prev;
    listed = false;
  }
  gone = true;
}

void ThreadCredits::settle(NodeBudget* b) {
  ThreadCredits& t = thread_credits;
  if (NodeBudget* mine = t.budget.load(std::memory_order_relaxed); mine != b) {
    // What it keeps stands on the credits of another budget, or on none (one that has ended).
    if (!mine) detail::keep_outside_nodes(0);
    return;
  }
  const uint64_t c = t.credits.load(std::memory_order_relaxed), keep = b->kept_per_thread();
  detail::keep_outside_nodes(static_cast<size_t>(std::min(c, keep)));
  const uint64_t most = std::min<uint64_t>(detail::kept_outside.n + kFirstDraw, keep);
  if (c > most) {
    t.credits.store(most, std::memory_order_relaxed);
    b->used_.fetch_sub(c - most);
  }
  // More threads keep some now: this one's allowance shrinks to its new share.
  if (const uint64_t a = t.allowance.load(std::memory_order_relaxed); a > keep) {
    t.allowance.store(keep, std::memory_order_relaxed);
    b->allowed_.fetch_sub(a - keep);
  }
}

NodeBudget::NodeBudget(uint64_t limit) : limit_(limit), keep_(0) { count_threads(0); }

void NodeBudget::count_threads(int d) {
  threads_ += d;
  const uint64_t share = limit_ / std::max<uint64_t>(64, 4 * threads_);
  keep_.store(std::min<uint64_t>(detail::kKeptOutsideNodes + kFirstDraw, share), std::memory_order_relaxed);
}

NodeBudget::~NodeBudget() {
  CreditRegistry& r = credit_registry();
  std::lock_guard<std::mutex> g(r.mu);
  for (ThreadCredits* t = r.head; t; t = t->next) {
    if (t->budget.load(std::memory_order_relaxed) != this) continue;
    t->budget.store(nullptr, std::memory_order_relaxed);
    t->credits.store(0, std::memory_order_relaxed);
    t->allowance.store(0, std::memory_order_relaxed);
  }
}

uint64_t NodeBudget::in_use() const {
  CreditRegistry& r = credit_registry();
  std::lock_guard<std::mutex> g(r.mu);
  uint64_t kept = 0;
  for (const ThreadCredits* t = r.head; t; t = t->next) kept += t->kept_for(this);
  const uint64_t used = used_.load();
  return used - std::min(kept, used);
}

uint64_t NodeBudget::take(uint64_t want) {
  detail::HoldKept held;
  uint64_t got = thread_credits.take(this, want);
  for (bool took_back = false; got < want; took_back = true) {
    uint64_t used = used_.load();
    uint64_t more;
    do {
      more = std::min(want - got, limit_ - std::min(used, limit_));
    } while (more && !used_.compare_exchange_weak(used, used + more));
    if (more) {
      uint64_t now = used + more, peak = peak_.load();
      while (peak < now && !peak_.compare_exchange_weak(peak, now)) {
      }
    }
    got += more;
    if (got == want || took_back || !take_back(want - got)) break;
  }
  return got;
}

bool NodeBudget::take_back(uint64_t want) {
  detail::TakenBack nodes;  // go back to the store once the registry is let go
  CreditRegistry& r = credit_registry();
  std::lock_guard<std::mutex> g(r.mu);
  // Generously, so that the draws that follow do not come back for a node at a time.
  const uint64_t enough = want + kDrawChunk;
  uint64_t freed = 0;
  for (ThreadCredits* t = r.head; t && freed < enough; t = t->next) {
    if (t == &thread_credits || t->budget.load(std::memory_order_relaxed) != this) continue;
    if (!t->kept_for(this) && !t->allowance.load(std::memory_order_relaxed)) continue;
    detail::take_back_kept(*t->kept, nodes, [&] {
      freed += t->credits.load(std::memory_order_relaxed);
      t->give_all(this);
    });
  }
  return freed > 0;
}

uint64_t NodeBudget::allow(uint64_t n) {
  const uint64_t most = limit_ / 4;
  uint64_t a = allowed_.load(std::memory_order_relaxed), more;
  do {
    more = std::min(n, most - std::min(a, most));
  } while (more && !allowed_.compare_exchange_weak(a, a + more, std::memory_order_relaxed));
  return more;
}

// Credits that come back stay with the thread, up to kept_per_thread() and within the allowance it
// could get, for its next decode; the rest goes back to the budget. Within a decode, what it keeps
// is settled when the decode ends.
void NodeBudget::give(uint64_t n) {
  detail::HoldKept held;
  ThreadCredits& t = thread_credits;
  uint64_t kept = 0;
  if (t.budget.load(std::memory_order_relaxed) != this && limit_ >= 64 && !t.gone) [[unlikely]] {
    // The thread's credits change budget: those of the last one go back to it (the registry's
    // lock keeps it from ending meanwhile; an ended one has forgotten them).
    CreditRegistry& r = credit_registry();
    std::lock_guard<std::mutex> g(r.mu);
    if (NodeBudget* old = t.budget.load(std::memory_order_relaxed)) {
      t.give_all(old);
      old->count_threads(-1);
    }
    t.budget.store(this, std::memory_order_relaxed);
    count_threads(1);
    t.list(r.head);
  }
  if (t.budget.load(std::memory_order_relaxed) == this) {
    const uint64_t c = t.credits.load(std::memory_order_relaxed), keep = kept_per_thread();
    uint64_t a = t.allowance.load(std::memory_order_relaxed);
    if (c + n > a && a < keep) {
      a += allow(std::min(c + n, keep) - a);
      t.allowance.store(a, std::memory_order_relaxed);
    }
    kept = std::min(n, a - std::min(c, a));
    t.credits.store(c + kept, std::memory_order_relaxed);
  }
  if (n > kept) used_.fetch_sub(n - kept);
  if (!detail::kept_outside.decoding) ThreadCredits::settle(this);
}

CueResult cue(const Atom& input, NodeBudget& budget, NodeHold& hold) {
  hold.reset();
  NodeHold drawn;  // on failure, everything drawn goes back once what was built is freed
  CueResult r = cue_counted(input, kNoNodeBudget, true, &budget, &drawn);
  if (r.ok()) hold = std::move(drawn);
  return r;
}

}  // namespace hollin::noun::serdes
