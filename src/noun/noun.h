// Nouns: an atom (an unsigned integer of any size, kept as little-endian bytes) or a cell (a pair
// of nouns). Nouns are immutable and shared: a Noun is a counted reference to a node, and one node
// may sit in several places of a tree (cue relies on that for backreferences).
//
// Reference counts are not atomic: a noun and everything reachable from it belong to one thread at a
// time. Copying, comparing, hashing and destroying never recurse, so trees of any depth are safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hollin::noun {

// The atom's bytes, least significant first, and its count of significant bits.
class Atom {
 public:
  static constexpr size_t kInline = 16;
  static constexpr uint64_t kMaxBytes = 0xFFFFFFFFull;

  Atom() = default;  // the value 0: no bytes, bit_len 0
  Atom(const Atom& o);
  Atom(Atom&& o) noexcept;
  Atom& operator=(const Atom& o);
  Atom& operator=(Atom&& o) noexcept;
  ~Atom();

  // Outside bytes: trailing zero bytes are dropped, so the atom is in shortest form.
  static Atom from_bytes(std::span<const uint8_t> bytes);
  static Atom from_bytes(std::string_view bytes);
  // Bytes kept exactly as given (the shape cue reads); bit_len follows from them.
  static Atom from_bytes_untrimmed(std::span<const uint8_t> bytes);
  static Atom from_u64(uint64_t v);
  // A text atom (cord): the UTF-8 bytes in reading order.
  static Atom from_text(std::string_view text) { return from_bytes(text); }

  std::span<const uint8_t> bytes() const { return {data(), size_}; }
  size_t size() const { return size_; }
  uint64_t bit_len() const {
    if (size_ == 0) return 0;
    uint8_t last = data()[size_ - 1];
    return 8 * (uint64_t(size_) - 1) + (last ? 32 - static_cast<uint64_t>(__builtin_clz(last)) : 0);
  }
  // Bit i, counted from the least significant bit of byte 0.
  bool bit(uint64_t i) const { return i / 8 < size_ && ((data()[i / 8] >> (i % 8)) & 1); }
  // The value when the atom has at most 8 bytes.
  std::optional<uint64_t> to_u64() const;
  std::string_view text() const { return {reinterpret_cast<const char*>(data()), size_}; }

  bool operator==(const Atom& o) const;
  uint64_t hash() const;

  // Builds an atom of `size` bytes whose contents the caller writes through `out` at once.
  static Atom with_size(size_t size, uint8_t** out);
  // Byte buffers that atoms can take over. Buffers of kLargeBytes and more sit on huge pages
  // where the system allows, so that a large atom costs a few page faults, not thousands, and a
  // thread keeps a few freed ones for its next large atoms; the rest go back to the system when
  // freed. Thread-safe.
  static constexpr size_t kLargeBytes = size_t(2) << 20;
  static uint8_t* allocate_bytes(size_t capacity);
  static void free_bytes(uint8_t* buf, size_t capacity) noexcept;
  // Takes over a buffer from allocate_bytes(capacity) whose first `size` bytes are the atom.
  static Atom adopt_buffer(uint8_t* buf, size_t capacity, size_t size);

 private:
  const uint8_t* data() const { return size_ <= kInline ? small_ : heap_; }
  uint8_t* data() { return size_ <= kInline ? small_ : heap_; }
  void assign(const uint8_t* p, size_t n);
  void release();

  union {
    uint8_t small_[kInline];
    uint8_t* heap_;
  };
  // bit_len is not stored: it follows from the bytes, 8 * (size - 1) + bit length of the last byte.
  uint32_t size_ = 0;
};

class Noun;

namespace detail {
struct Node;
}

// A shared reference to an immutable noun.
class Noun {
 public:
  Noun();  // the atom 0
  Noun(Atom a);  // NOLINT: an atom is a noun
  Noun(const Noun& o);
  Noun(Noun&& o) noexcept : n_(o.n_) { o.n_ = nullptr; }
  Noun& operator=(const Noun& o);
  Noun& operator=(Noun&& o) noexcept;
  ~Noun();

  static Noun atom(uint64_t v) { return Noun(Atom::from_u64(v)); }
  static Noun text(std::string_view t) { return Noun(Atom::from_text(t)); }
  // The cell [head tail]; the two references become head and tail as they are.
  static Noun cell(Noun head, Noun tail);
  // [a b c ... z] built from the right: the last element is the innermost tail.
  static Noun tuple(std::initializer_list<Noun> items);

  bool is_atom() const;
  bool is_cell() const { return !is_atom(); }
  // Preconditions: is_atom() / is_cell().
  const Atom& as_atom() const;
  const Noun& head() const;
  const Noun& tail() const;

  // Structural equality; two references to one node are equal without looking further.
  bool operator==(const Noun& o) const;
  // Structural hash, consistent with ==, cached in the nodes.
  uint64_t hash() const;
  bool same_node(const Noun& o) const { return n_ == o.n_; }

  // Diagnostic text: Atom { bytes: [..], bit_len: n } / Cell { head: .., tail: .. }.
  std::string debug_text() const;

  // For the codec: adopt or hand over a node reference without counting.
  static Noun adopt(detail::Node* n) { Noun r(nullptr); r.n_ = n; return r; }
  detail::Node* node() const { return n_; }
  detail::Node* release_node() { detail::Node* n = n_; n_ = nullptr; return n; }

 private:
  explicit Noun(std::nullptr_t) : n_(nullptr) {}
  detail::Node* n_;
};

// The cell made from two nouns.
struct Cell {
  Noun head;
  Noun tail;
  operator Noun() const& { return Noun::cell(head, tail); }  // NOLINT
  operator Noun() && { return Noun::cell(std::move(head), std::move(tail)); }  // NOLINT
};

// Node memory. Nodes live in blocks of a few MiB that each thread draws on; a block goes back to
// the system once every node in it is free, but for a few kept per thread for the next nouns.
//
// Gives back what the calling thread holds free above that small bound. cue does it when it ends;
// a caller that has just dropped a large noun it did not build itself may do it too.
void release_spare_node_memory();
// Gives back the large byte buffers that the calling thread keeps for its next large atoms (after
// outside input, whose buffers are not worth keeping).
void release_spare_buffers();
struct NodeMemory {
  size_t blocks;          // blocks the process holds, in use or free
  size_t outside_blocks;  // of them, the blocks of nodes of outside input (cue against a shared budget)
  size_t block_bytes;     // the size of one
  // Nodes of those blocks handed out: in nouns of outside input, or kept by threads for their next.
  size_t outside_nodes;
};
NodeMemory node_memory();

namespace detail {

// In a sanitizer build nodes come one by one from the allocator, so that it can check each; this
// builds them from the pool there too (for tests of the pool). It must come before the first node:
// false when nodes were already made the other way.
bool use_node_pool();

// Until end_outside_nodes, the calling thread's nodes come from the program's store of outside
// nodes, which gives a block back to the system as soon as none of its nodes is in use, whichever
// thread freed them. They are taken from the store as they are built, a part at a time; n more
// is what the thread means to build, which sizes the parts. end_outside_nodes gives back what was
// taken and not used, in one step when it is the rest of one part.
//
// A thread keeps up to kKeptOutsideNodes of the store's nodes for its next cue: the rest of its
// last one and what it freed since, so that replies one after another on a thread take and give
// back nothing under the store's lock, and build on memory of their own thread. What it keeps is
// counted by the credits of the budget that the thread keeps ready, `keep` as the last
// keep_outside_nodes said: the rest of a cue only within them, a freed node while its reply's
// credits still count it (a reply's hold goes after its noun) and, once they come back, within
// the thread's. When one release frees more of the store's nodes than a thread keeps, it keeps
// none.
inline constexpr size_t kKeptOutsideNodes = 32768;
void take_outside_nodes(size_t n);
void end_outside_nodes();
// The store's nodes that the calling thread keeps (a chain of n from head to tail), how many its
// credits cover, whether it is between take_outside_nodes and end_outside_nodes, and how many of
// the store's nodes the release under way freed.
//
// A budget short of room takes back what idle threads keep (their credits and these nodes). A
// thread holds its own (hold_kept, nested as it likes) while it decodes, frees nodes of the store
// or changes its credits; another thread only tries to, and passes over one that holds it.
struct KeptOutside {
  size_t n = 0;
  size_t keep = 0;
  bool decoding = false;
  size_t dropped = 0;
  void* head = nullptr;
  void* tail = nullptr;
  std::atomic<bool> held{false};
  unsigned depth = 0;  // the thread's own holds under way
};
extern thread_local constinit KeptOutside kept_outside;
void trim_kept_outside();
void wait_for_kept();
inline void hold_kept() {
  if (kept_outside.depth++ == 0) {
    bool idle = false;
    if (!kept_outside.held.compare_exchange_strong(idle, true, std::memory_order_acquire)) [[unlikely]]
      wait_for_kept();
  }
}
inline void let_kept() {
  if (--kept_outside.depth == 0) kept_outside.held.store(false, std::memory_order_release);
}
struct HoldKept {
  explicit HoldKept(bool on = true) : on(on) {
    if (on) hold_kept();
  }
  ~HoldKept() {
    if (on) let_kept();
  }
  HoldKept(const HoldKept&) = delete;
  HoldKept& operator=(const HoldKept&) = delete;
  bool on;
};
// Nodes taken back from other threads; they go back to the store when this ends, once the
// caller's locks are let go.
struct TakenBack {
  void* head = nullptr;
  void* tail = nullptr;
  size_t n = 0;
  TakenBack() = default;
  TakenBack(const TakenBack&) = delete;
  TakenBack& operator=(const TakenBack&) = delete;
  ~TakenBack();
};
void move_kept(KeptOutside& other, TakenBack& into);
// Unless its thread holds them: takes the nodes that `other` keeps into `into` and runs
// `with_them` (which takes the thread's credits) while nothing else changes them; false when
// they are held.
template <class F>
bool take_back_kept(KeptOutside& other, TakenBack& into, F&& with_them) {
  bool idle = false;
  if (!other.held.compare_exchange_strong(idle, true, std::memory_order_acquire)) return false;
  with_them();
  move_kept(other, into);
  other.held.store(false, std::memory_order_release);
  return true;
}
// What the calling thread's credits cover from now on; it gives back what it keeps past that.
inline void keep_outside_nodes(size_t keep) {
  kept_outside.keep = keep < kKeptOutsideNodes ? keep : kKeptOutsideNodes;
  if (kept_outside.n > kept_outside.keep) [[unlikely]] trim_kept_outside();
}

struct Node {
  uint64_t refs;
  // Cached structural hash; 0 until computed. Reused as the free list link while a node dies.
  union {
    uint64_t hash;
    Node* next_dead;
  };
  // Scratch of jam for nodes referenced more than once: in jam number jam_gen this node's
  // structure was recorded at (or is always written again from) jam_offset.
  uint64_t jam_gen;
  uint64_t jam_offset;
  bool cell;
  union {
    Atom atom;
    Cell pair;
  };
  Node() : refs(1), hash(0), jam_gen(0), cell(false) {}
  ~Node() {}
};

Node* new_atom_node(Atom a);
// Takes over both references.
Node* new_cell_node(Node* head, Node* tail);
inline void retain(Node* n) { ++n->refs; }
void release(Node* n);
// Computes and caches the hashes of n and everything below it; adds to *computed the number of
// nodes whose hash was not cached yet.
uint64_t hash_node(Node* n, size_t* computed = nullptr);

}  // namespace detail

}  // namespace hollin::noun

template <>
struct std::hash<hollin::noun::Noun> {
  size_t operator()(const hollin::noun::Noun& n) const { return n.hash(); }
};
