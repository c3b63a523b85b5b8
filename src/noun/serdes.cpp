#include "noun/serdes.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <cstring>
#include <memory>
#include <vector>

namespace hollin::noun::serdes {

using detail::Node;

const char* error_text(Error e) {
  switch (e) {
    case Error::AtomBuild: return "building an atom a bit at a time failed";
    case Error::CacheMiss: return "a key that was expected to be in the cache was missing from the cache";
    case Error::InvalidBackreference: return "encountered an invalid backreference";
    case Error::InvalidLength: return "encountered an invalid length";
    case Error::InvalidTag: return "encountered an invalid tag";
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
  ~BitWriter() { delete[] buf_; }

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
    for (size_t i = 0; i < full; ++i) bits(load64(p + 8 * i), 64);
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
    if (!b) return Atom();
    return Atom::adopt_buffer(b, n);
  }

 private:
  void reserve(size_t more) {
    if (pos_ + more + 8 <= cap_) return;
    size_t cap = cap_ ? cap_ * 2 : 256;
    if (cap < pos_ + more + 8) cap = pos_ + more + 8;
    uint8_t* nb = new uint8_t[cap];
    if (pos_) std::memcpy(nb, buf_, pos_);
    delete[] buf_;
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

// Open addressing over slots stamped with the generation of the jam that filled them, so that a
// thread's table is reused from call to call without being cleared (fresh memory costs a page
// fault per 4 KiB, and the tables of large nouns run to tens of megabytes). Slots keep the hash so
// that probing does not touch the nodes.
struct JamSlot {
  uint64_t hash;
  Node* key;
  uint64_t offset_gen;  // offset << 16 | generation
};

// A zeroed array in memory asked to be backed by huge pages: large tables are touched at random,
// and 4 KiB pages make every touch a TLB miss and every first touch a page fault.
class SlotArray {
 public:
  SlotArray() = default;
  SlotArray(const SlotArray&) = delete;
  SlotArray& operator=(const SlotArray&) = delete;
  ~SlotArray() { std::free(p_); }
  void reset(size_t n) {
    std::free(p_);
    p_ = nullptr;
    n_ = 0;
    if (n == 0) return;
    size_t bytes = n * sizeof(JamSlot);
    constexpr size_t kHuge = size_t(2) << 20;
    if (bytes >= kHuge) {
      bytes = (bytes + kHuge - 1) / kHuge * kHuge;
      p_ = static_cast<JamSlot*>(std::aligned_alloc(kHuge, bytes));
      if (p_) ::madvise(p_, bytes, MADV_HUGEPAGE);
    }
    if (!p_) p_ = static_cast<JamSlot*>(std::malloc(bytes));
    if (!p_) throw std::bad_alloc();
    n_ = n;
    clear();
  }
  void clear() { std::memset(static_cast<void*>(p_), 0, n_ * sizeof(JamSlot)); }
  void swap(SlotArray& o) {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
  }
  size_t size() const { return n_; }
  JamSlot* data() { return p_; }
  JamSlot& operator[](size_t i) { return p_[i]; }
  const JamSlot& operator[](size_t i) const { return p_[i]; }

 private:
  JamSlot* p_ = nullptr;
  size_t n_ = 0;
};

class JamCache {
 public:
  using Slot = JamSlot;
  static constexpr uint64_t kGenMask = 0xFFFF;

  explicit JamCache(size_t expected) : store_(storage()) {
    if (++store_.gen > kGenMask) {  // wrapped: forget every old stamp
      store_.slots.clear();
      store_.gen = 1;
    }
    gen_ = store_.gen;
    size_t want = 1024;
    while (want < expected * 2) want *= 2;
    if (store_.slots.size() < want) store_.slots.reset(want);
    mask_ = store_.slots.size() - 1;
  }
  ~JamCache() {
    // Very large tables are not kept.
    if (store_.slots.size() > (size_t(1) << 24)) store_.slots.reset(0);
  }

  size_t index(uint64_t h) const { return static_cast<size_t>(h ^ (h >> 29)) & mask_; }
  void prefetch(const Node* n) const { __builtin_prefetch(&store_.slots[index(n->hash)]); }

  // The slot holding a noun equal to n, or the free slot where it belongs.
  Slot* find(Node* n) {
    uint64_t h = n->hash;
    size_t i = index(h);
    Slot* slots = store_.slots.data();
    for (;;) {
      Slot& s = slots[i];
      if ((s.offset_gen & kGenMask) != gen_) return &s;
      if (s.key == n || (s.hash == h && s.key->cell == n->cell && equal(s.key, n))) return &s;
      i = (i + 1) & mask_;
    }
  }
  bool found(const Slot* s) const { return (s->offset_gen & kGenMask) == gen_; }
  static uint64_t offset(const Slot* s) { return s->offset_gen >> 16; }
  void insert(Slot* s, Node* n, uint64_t offset) {
    *s = Slot{n->hash, n, offset << 16 | gen_};
    if (++count_ * 2 > store_.slots.size()) grow();
  }

 private:
  struct Storage {
    SlotArray slots;
    uint64_t gen = 0;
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
  void grow() {
    SlotArray bigger;
    bigger.reset(store_.slots.size() * 2);
    size_t mask = bigger.size() - 1;
    for (size_t k = 0; k < store_.slots.size(); ++k) {
      const Slot& s = store_.slots[k];
      if ((s.offset_gen & kGenMask) != gen_) continue;
      size_t i = static_cast<size_t>(s.hash ^ (s.hash >> 29)) & mask;
      while ((bigger[i].offset_gen & kGenMask) == gen_) i = (i + 1) & mask;
      bigger[i] = s;
    }
    store_.slots.swap(bigger);
    mask_ = mask;
  }
  Storage& store_;
  uint64_t gen_;
  size_t mask_;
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
  JamCache cache(nodes);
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
        JamCache::Slot* s = cache.find(n);
        if (cache.found(s)) {
          o = JamCache::offset(s);
        } else if (n->cell || n->atom.bit_len() > bit_length(at)) {
          // An atom no longer than the offset's own bit length would always be written again, here
          // and at every later place, so caching it changes nothing.
          cache.insert(s, n, at);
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
      // The table is touched at random; fetch the slots of the next nodes, and of theirs, early.
      cache.prefetch(t);
      cache.prefetch(h);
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

// The nouns decoded so far, by the offset at which each began. Offsets arrive in increasing order
// (a cell's entry is taken when its tag is read and filled once both halves are done), so the
// entries sit in a plain array and an offset's index is its rank among the marked offsets of a
// bitmap over the input: one bit per input bit and a running count per 512 bits. Sized once from
// the input length; a thread's buffers are reused from call to call.
class CueCache {
 public:
  explicit CueCache(uint64_t input_bits) : store_(storage()), bits_(input_bits) {
    size_t words = static_cast<size_t>(input_bits / 64 + 1);
    size_t blocks = words / 8 + 1;
    store_.marks.assign(words, 0);
    store_.counts.assign(blocks, 0);
    store_.nodes.clear();
  }
  ~CueCache() {
    store_.nodes.clear();
    if (store_.marks.capacity() > (size_t(1) << 24)) {
      std::vector<uint64_t>().swap(store_.marks);
      std::vector<uint64_t>().swap(store_.counts);
      std::vector<Node*>().swap(store_.nodes);
    }
  }
  size_t add(uint64_t offset, Node* n) {
    size_t index = store_.nodes.size();
    size_t block = static_cast<size_t>(offset / 512);
    while (filled_ < block) store_.counts[++filled_] = index;
    store_.marks[offset / 64] |= uint64_t(1) << (offset % 64);
    store_.nodes.push_back(n);
    return index;
  }
  void set(size_t i, Node* n) { store_.nodes[i] = n; }

  // The node that began at `offset`, or nullptr (none began there, or its cell is not finished).
  Node* get(uint64_t offset) const {
    if (offset >= bits_) return nullptr;
    size_t word = static_cast<size_t>(offset / 64);
    uint64_t bit = uint64_t(1) << (offset % 64);
    if (!(store_.marks[word] & bit)) return nullptr;
    size_t block = word / 8;
    size_t rank = store_.counts[block];
    for (size_t w = block * 8; w < word; ++w) rank += static_cast<size_t>(__builtin_popcountll(store_.marks[w]));
    rank += static_cast<size_t>(__builtin_popcountll(store_.marks[word] & (bit - 1)));
    return store_.nodes[rank];
  }

 private:
  struct Storage {
    std::vector<uint64_t> marks;
    std::vector<uint64_t> counts;  // entries before each 512-bit block
    std::vector<Node*> nodes;
  };
  static Storage& storage() {
    thread_local Storage s;
    return s;
  }
  Storage& store_;
  uint64_t bits_;
  size_t filled_ = 0;
};

}  // namespace

CueResult cue(const Atom& input) {
  BitReader r(input);
  CueCache cache(input.bit_len());
  // A cell under way: its cache slot and, once decoded, its head (owned).
  struct Frame {
    size_t slot;
    Node* head;
  };
  std::vector<Frame> stack;
  constexpr size_t kBatch = 32;
  Node* pending[kBatch];
  size_t npending = 0;
  auto flush = [&] {
    for (size_t i = 0; i < npending; ++i) detail::retain(pending[i]);
    npending = 0;
  };
  auto unwind = [&] {
    flush();
    for (Frame& f : stack)
      if (f.head) detail::release(f.head);
  };
  // Every node in the cache is owned by a frame's head or lies below one, so the cache itself
  // holds no counts.
  for (;;) {
    Node* result;
    uint64_t s = r.cursor();
    if (r.left() == 0) {
      unwind();
      return Error::InvalidTag;
    }
    if (!r.take_bit()) {
      uint64_t b;
      Error err;
      if (!r.length(&b, &err)) {
        unwind();
        return err;
      }
      if (b > r.left()) {
        unwind();
        return Error::AtomBuild;
      }
      result = detail::new_atom_node(r.value(b));
      cache.add(s, result);
    } else {
      if (r.left() == 0) {
        unwind();
        return Error::InvalidTag;
      }
      if (!r.take_bit()) {
        stack.push_back(Frame{cache.add(s, nullptr), nullptr});
        continue;
      }
      uint64_t b;
      Error err;
      if (!r.length(&b, &err)) {
        unwind();
        return err;
      }
      if (b > r.left()) {
        unwind();
        return Error::AtomBuild;
      }
      if (b > 64) {
        unwind();
        return Error::InvalidBackreference;
      }
      uint64_t off = r.take(static_cast<unsigned>(b));
      result = cache.get(off);
      if (!result) {
        unwind();
        return Error::CacheMiss;
      }
      // Counting the reference touches a node far back in memory; these touches are gathered and
      // made in batches after a prefetch, so that they overlap instead of stalling one by one.
      __builtin_prefetch(result, 1);
      pending[npending++] = result;
      if (npending == kBatch) flush();
    }
    // Hand the finished noun to the cells waiting for it.
    for (;;) {
      if (stack.empty()) {
        flush();
        return Noun::adopt(result);
      }
      Frame& f = stack.back();
      if (!f.head) {
        f.head = result;
        break;
      }
      Node* c = detail::new_cell_node(f.head, result);
      cache.set(f.slot, c);
      stack.pop_back();
      result = c;
    }
  }
}

}  // namespace hollin::noun::serdes
