#include "noun/noun.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "noun/big_memory.h"

namespace hollin::noun {

namespace {

// Per-process key of the structural hash; only consistency with equality matters.
uint64_t hash_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
  }();
  return seed;
}

inline uint64_t mix(uint64_t h) {
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

// ---- Atom ----

Atom::Atom(const Atom& o) { assign(o.data(), o.size_); }

Atom::Atom(Atom&& o) noexcept : size_(o.size_) {
  if (size_ <= kInline) std::memcpy(small_, o.small_, kInline);
  else heap_ = o.heap_;
  o.size_ = 0;
}

Atom& Atom::operator=(const Atom& o) {
  if (this != &o) {
    release();
    assign(o.data(), o.size_);
  }
  return *this;
}

Atom& Atom::operator=(Atom&& o) noexcept {
  if (this != &o) {
    release();
    size_ = o.size_;
    if (size_ <= kInline) std::memcpy(small_, o.small_, kInline);
    else heap_ = o.heap_;
    o.size_ = 0;
  }
  return *this;
}

Atom::~Atom() { release(); }

namespace {

// Large buffers this thread freed, kept for its next large atoms: fresh memory costs page faults
// and the kernel's clearing, so a repeated jam or cue of a large noun would otherwise pay for its
// output pages every time (and a jam's buffer grows through several sizes on the way). At most
// kSlots buffers and kMaxBytes in all are kept.
struct SpareBuffers {
  static constexpr size_t kSlots = 4;
  static constexpr size_t kMaxBytes = size_t(64) << 20;
  void* p[kSlots] = {};
  size_t bytes[kSlots] = {};
  bool gone = false;  // the thread is ending: buffers freed after this are not kept

  ~SpareBuffers() {
    clear();
    gone = true;
  }
  void clear() {
    for (size_t i = 0; i < kSlots; ++i) {
      detail::free_large(p[i], detail::kHugePage);
      p[i] = nullptr;
      bytes[i] = 0;
    }
  }
  // The smallest kept buffer that holds `capacity`, if it is not much larger (that would hold the
  // difference for nothing).
  void* take(size_t capacity) {
    size_t best = kSlots;
    for (size_t i = 0; i < kSlots; ++i)
      if (p[i] && bytes[i] >= capacity && bytes[i] <= 4 * capacity && (best == kSlots || bytes[i] < bytes[best]))
        best = i;
    if (best == kSlots) return nullptr;
    bytes[best] = 0;
    return std::exchange(p[best], nullptr);
  }
  // Keeps the buffer, in place of a smaller one when there is no room; false when it is not kept.
  bool keep(void* buf, size_t usable) {
    if (gone || usable > kMaxBytes) return false;
    size_t total = 0, slot = kSlots, smallest = kSlots;
    for (size_t i = 0; i < kSlots; ++i) {
      total += bytes[i];
      if (!p[i]) slot = i;
      else if (smallest == kSlots || bytes[i] < bytes[smallest]) smallest = i;
    }
    while (slot == kSlots || total + usable > kMaxBytes) {
      if (smallest == kSlots || bytes[smallest] >= usable) return false;
      total -= bytes[smallest];
      detail::free_large(std::exchange(p[smallest], nullptr), detail::kHugePage);
      bytes[smallest] = 0;
      slot = smallest;
      smallest = kSlots;
      for (size_t i = 0; i < kSlots; ++i)
        if (p[i] && (smallest == kSlots || bytes[i] < bytes[smallest])) smallest = i;
    }
    p[slot] = buf;
    bytes[slot] = usable;
    return true;
  }
};
thread_local SpareBuffers spares;

}  // namespace

uint8_t* Atom::allocate_bytes(size_t capacity) {
  if (capacity < kLargeBytes) return new uint8_t[capacity];
  if (!spares.gone)
    if (void* p = spares.take(capacity)) return static_cast<uint8_t*>(p);
  return static_cast<uint8_t*>(detail::alloc_large(capacity));
}

void Atom::free_bytes(uint8_t* buf, size_t capacity) noexcept {
  if (capacity < kLargeBytes) {
    delete[] buf;
    return;
  }
  if (!spares.keep(buf, detail::large_usable(buf))) detail::free_large(buf, capacity);
}

void release_spare_buffers() {
  if (!spares.gone) spares.clear();
}

void Atom::release() {
  if (size_ > kInline) free_bytes(heap_, size_);
  size_ = 0;
}

// The size is set only once the bytes are there: an allocation that throws leaves an empty atom.
void Atom::assign(const uint8_t* p, size_t n) {
  if (n <= kInline) {
    std::memset(small_, 0, kInline);
    if (n) std::memcpy(small_, p, n);
  } else {
    heap_ = allocate_bytes(n);
    std::memcpy(heap_, p, n);
  }
  size_ = static_cast<uint32_t>(n);
}

Atom Atom::with_size(size_t size, uint8_t** out) {
  Atom a;
  if (size <= kInline) {
    std::memset(a.small_, 0, kInline);
    *out = a.small_;
  } else {
    a.heap_ = allocate_bytes(size);
    *out = a.heap_;
  }
  a.size_ = static_cast<uint32_t>(size);
  return a;
}

Atom Atom::adopt_buffer(uint8_t* buf, size_t capacity, size_t size) {
  // Which way a buffer is freed follows from the atom's size, so a buffer of the other kind is
  // copied (a large capacity holding a small atom, less than kLargeBytes to copy).
  if (size > kInline && (size >= kLargeBytes) == (capacity >= kLargeBytes)) {
    Atom a;
    a.heap_ = buf;
    a.size_ = static_cast<uint32_t>(size);
    return a;
  }
  Atom a;
  try {
    a.assign(buf, size);
  } catch (...) {
    free_bytes(buf, capacity);
    throw;
  }
  free_bytes(buf, capacity);
  return a;
}

Atom Atom::from_bytes_untrimmed(std::span<const uint8_t> bytes) {
  Atom a;
  a.assign(bytes.data(), bytes.size());
  return a;
}

Atom Atom::from_bytes(std::span<const uint8_t> bytes) {
  size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0) --n;
  return from_bytes_untrimmed(bytes.first(n));
}

Atom Atom::from_bytes(std::string_view bytes) {
  return from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Atom Atom::from_u64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return from_bytes(std::span<const uint8_t>(b, 8));
}

std::optional<uint64_t> Atom::to_u64() const {
  if (size_ > 8) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < size_; ++i) v |= uint64_t(data()[i]) << (8 * i);
  return v;
}

bool Atom::operator==(const Atom& o) const {
  return size_ == o.size_ && std::memcmp(data(), o.data(), size_) == 0;
}

uint64_t Atom::hash() const {
  const uint8_t* p = data();
  uint64_t h = hash_seed() ^ (uint64_t(size_) * 0x9E3779B97F4A7C15ull);
  size_t i = 0;
  for (; i + 8 <= size_; i += 8) h = mix(h ^ load64(p + i)) + 0x632BE59BD9B4E019ull;
  uint64_t last = 0;
  for (size_t k = 0; i + k < size_; ++k) last |= uint64_t(p[i + k]) << (8 * k);
  return mix(h ^ last ^ 0x2545F4914F6CDD1Dull);
}

// ---- nodes ----

namespace detail {

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define HOLLIN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOLLIN_SANITIZED 1
#endif
#endif

// Nodes come from per-thread free lists carved out of large blocks, so building and dropping big
// nouns costs no allocator call per node and reuses memory that is already mapped. A thread that
// ends hands its free nodes to a shared list that other threads draw on. A block whose every node
// has become free goes back to the system when a cue ends and when a thread ends, but for a few
// kept for the next nouns.
//
// Under a sanitizer nodes come one by one from the allocator, so that it can check each, unless a
// test of the pool asks for it.
static_assert(sizeof(Node) == 64, "a node fills one cache line");
union Slot;
// The first slot of a run of given-back slots of the program's store of outside nodes (below): the
// chain goes on through `next` up to `tail`, whose `next` is null, `n` slots in all; `next_run`
// is the block's next run.
struct RunHead {
  Slot* next;
  Slot* tail;
  Slot* next_run;
  size_t n;
};
union Slot {
  Slot* next;
  RunHead run;
  alignas(Node) unsigned char bytes[sizeof(Node)];
};

// Blocks are one huge page, aligned to their size, so that a node never straddles two cache lines,
// a fresh block costs one page fault, and a slot's block is found from its address. The first
// slot of a block holds the block's own counts, used only while a list is trimmed, and whether
// it is the store's; the store keeps its counts of its blocks in their second slot, so that the
// first, which every free of a node reads, is not written while the block is in use.
constexpr size_t kBlockBytes = kHugePage;
constexpr size_t kSlotsPerBlock = kBlockBytes / sizeof(Slot);
constexpr uint32_t kNodesPerBlock = kSlotsPerBlock - 1;
struct BlockHeader {
  uint64_t round;  // the trim that the counts below belong to
  uint32_t seen;   // this block's slots met in the list being trimmed
  bool decided;
  bool release;
  bool outside;    // a block of the store of outside nodes (below)
};
struct StoreCounts {
  uint32_t live;   // slots handed out
  uint32_t fresh;  // the first slot never handed out
  Slot* runs;      // slots given back, as a stack of runs
  BlockHeader* prev;  // in the store's list of blocks with room
  BlockHeader* next;
};
static_assert(sizeof(BlockHeader) <= sizeof(Slot) && sizeof(StoreCounts) <= sizeof(Slot));
constexpr uint32_t kFirstStoreSlot = 2;
inline BlockHeader* header_of(const Slot* s) {
  return reinterpret_cast<BlockHeader*>(reinterpret_cast<uintptr_t>(s) & ~uintptr_t(kBlockBytes - 1));
}
inline StoreCounts& counts_of(BlockHeader* h) {
  return *reinterpret_cast<StoreCounts*>(reinterpret_cast<Slot*>(h) + 1);
}

// Blocks are mapped from the system and unmapped again, so that what goes back really leaves the
// process (freed heap memory would stay with the allocator).
void* map_block() {
  const size_t len = 2 * kBlockBytes;
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t block = (start + kBlockBytes - 1) & ~uintptr_t(kBlockBytes - 1);
  if (block > start) ::munmap(p, block - start);
  if (start + len > block + kBlockBytes) ::munmap(reinterpret_cast<void*>(block + kBlockBytes), start + len - block - kBlockBytes);
  ::madvise(reinterpret_cast<void*>(block), kBlockBytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(block);
}
void unmap_block(void* block) { ::munmap(block, kBlockBytes); }

// What a list may hold free after a cue: a trim starts past this many free nodes (8 MiB), and
// keeps at most kKeptBlocks wholly free blocks.
constexpr size_t kTrimAbove = 4 * size_t(kNodesPerBlock);
constexpr size_t kKeptBlocks = 2;

struct FreeList {
  Slot* head = nullptr;
  size_t count = 0;
  // Free nodes that the last trim could not give back (their blocks hold nodes in use). The next
  // trim waits until the list has grown well past them, so that walking it stays cheap overall.
  size_t left = 0;
};

struct SharedPool {
  std::mutex mu;  // held for the shared list, the block list and every trim
  FreeList free;
  std::vector<void*> blocks;  // every block held, sorted (they stay reachable)
  uint64_t round = 0;
};
SharedPool& shared_pool() {
  static auto* p = new SharedPool;
  return *p;
}

// Gives back the blocks whose every node is free in `list`, but for `keep` of them. Under sp.mu:
// block counts are touched by trims only, one at a time.
void trim_locked(SharedPool& sp, FreeList& list, size_t keep) {
  const uint64_t round = ++sp.round;
  size_t whole = 0;
  for (Slot* s = list.head; s; s = s->next) {
    BlockHeader* h = header_of(s);
    // `outside` is read by every free of a node, on any thread: only the trim's own counts change.
    if (h->round != round) {
      h->round = round;
      h->seen = 0;
      h->decided = h->release = false;
    }
    if (++h->seen == kNodesPerBlock) ++whole;
  }
  list.left = list.count;
  if (whole <= keep) return;
  std::vector<void*> gone;
  try {
    gone.reserve(whole - keep);
  } catch (const std::bad_alloc&) {
    return;  // nothing changed; a later trim tries again
  }
  size_t kept = 0, count = 0;
  Slot* head = nullptr;
  Slot** tail = &head;
  for (Slot* s = list.head; s;) {
    Slot* next = s->next;
    BlockHeader* h = header_of(s);
    if (h->seen == kNodesPerBlock && !h->decided) {
      h->decided = true;
      h->release = kept == keep;
      if (h->release) gone.push_back(h);
      else ++kept;
    }
    if (!(h->seen == kNodesPerBlock && h->release)) {
      *tail = s;
      tail = &s->next;
      ++count;
    }
    s = next;
  }
  *tail = nullptr;
  list.head = head;
  list.count = list.left = count;
  std::sort(gone.begin(), gone.end());
  std::erase_if(sp.blocks, [&](void* b) { return std::binary_search(gone.begin(), gone.end(), b); });
  for (void* b : gone) unmap_block(b);
}

// Whether the list has grown past what it may keep.
bool trim_due(FreeList& list) {
  if (list.left > list.count) list.left = list.count;
  return list.count > std::max(kTrimAbove, 2 * list.left);
}

void maybe_trim_locked(SharedPool& sp, FreeList& list, size_t keep) {
  if (trim_due(list)) trim_locked(sp, list, keep);
}

struct LocalPool {
  FreeList list;
  bool refilled = false;
  ~LocalPool() {
    if (!list.head) return;
    SharedPool& sp = shared_pool();
    std::lock_guard<std::mutex> g(sp.mu);
    trim_locked(sp, list, 0);
    if (list.head) {
      Slot* last = list.head;
      while (last->next) last = last->next;
      last->next = sp.free.head;
      sp.free.head = list.head;
      sp.free.count += list.count;
      list = FreeList{};
    }
    maybe_trim_locked(sp, sp.free, kKeptBlocks);
  }
};
thread_local LocalPool local_pool;

// A thread's first refill takes only this many from the shared list, so that a thread that makes
// a few nouns holds a few pages of nodes, not a block of its own; later refills take the whole
// list or a fresh block.
constexpr size_t kFirstRefill = 1024;

[[gnu::noinline]] void* refill() {
  SharedPool& sp = shared_pool();
  std::lock_guard<std::mutex> g(sp.mu);
  FreeList& list = local_pool.list;
  const bool first = !local_pool.refilled;
  local_pool.refilled = true;
  if (!sp.free.head) {
    Slot* block = static_cast<Slot*>(map_block());
    try {
      sp.blocks.insert(std::upper_bound(sp.blocks.begin(), sp.blocks.end(), static_cast<void*>(block)), block);
    } catch (...) {
      unmap_block(block);
      throw;
    }
    *reinterpret_cast<BlockHeader*>(block) = BlockHeader{};  // no trim has counted it
    for (size_t i = 1; i + 1 < kSlotsPerBlock; ++i) block[i].next = &block[i + 1];
    block[kSlotsPerBlock - 1].next = nullptr;
    sp.free.head = &block[1];
    sp.free.count = kNodesPerBlock;
    sp.free.left = 0;
  }
  if (!first) {
    list = sp.free;
    sp.free = FreeList{};
  } else {
    Slot* last = sp.free.head;
    size_t n = 1;
    for (; n < kFirstRefill && last->next; ++n) last = last->next;
    list = FreeList{sp.free.head, n, 0};
    sp.free.head = last->next;
    sp.free.count -= n;
    last->next = nullptr;
  }
  Slot* s = list.head;
  list.head = s->next;
  --list.count;
  return s;
}

// The nodes of outside input (cue against a shared budget) come from one store for the whole
// program instead of the threads' lists: a thread keeps only a few of them free (kKeptOutsideNodes,
// counted by the budget's credits that it keeps), every other node goes back to its own block
// whichever thread frees it, and a block goes back to the system as soon as none of its nodes is
// in use, but for kKeptEmpty kept for the next replies. So the memory of outside nouns follows what
// is alive of them, however many threads built or freed them.
constexpr size_t kKeptEmpty = 2;
struct OutsideStore {
  std::mutex mu;
  BlockHeader* room = nullptr;  // blocks with slots to hand out
  size_t blocks = 0;
  size_t empty = 0;  // blocks of `room` with no slot in use
  size_t live = 0;   // slots handed out
};
OutsideStore& outside_store() {
  static auto* s = new OutsideStore;
  return *s;
}

void unlink_room(OutsideStore& st, BlockHeader* h) {
  StoreCounts& c = counts_of(h);
  if (c.prev) counts_of(c.prev).next = c.next;
  else st.room = c.next;
  if (c.next) counts_of(c.next).prev = c.prev;
  c.prev = c.next = nullptr;
}
void link_room(OutsideStore& st, BlockHeader* h) {
  StoreCounts& c = counts_of(h);
  c.prev = nullptr;
  c.next = st.room;
  if (st.room) counts_of(st.room).prev = h;
  st.room = h;
}
bool has_room(BlockHeader* h) { return counts_of(h).runs || counts_of(h).fresh < kSlotsPerBlock; }

// A chain of `n` slots of `block`, from `head` to `tail`.
struct Run {
  BlockHeader* block = nullptr;
  Slot* head = nullptr;
  Slot* tail = nullptr;
  size_t n = 0;
};

// A given-back run longer than twice what a cue still wants by more than this is cut to what it
// wants, so that a small reply does not hold a large run while it runs.
constexpr size_t kCutAbove = 1024;

// While a cue of outside input runs, the thread's own list holds the slots it took from the store
// and its usual list waits in `saved`. It takes them as it builds, first what it kept, then one
// part at a time when its list runs out: `wanted` is what it may still build of what it drew
// beyond `unclaimed`, what is left of the kept slots it began with, and `last` the part its list
// is the rest of (of one block, or of the kept slots, whose block is null). Between cues the chain
// of kept_outside holds the slots it keeps for the next; the store's nodes it freed and gives back
// wait in `freed`.
struct OutsideLocal {
  size_t wanted = 0;
  size_t unclaimed = 0;
  FreeList saved;
  Run last;
  Slot* freed = nullptr;
  size_t nfreed = 0;
};
thread_local constinit OutsideLocal outside_local;
// Gives back what the thread kept or freed of the store when it ends; made once the thread has
// any (outside_local itself needs nothing made, so that the paths that use it check nothing).
struct OutsideEnd {
  ~OutsideEnd();
};
thread_local OutsideEnd outside_end;
inline void outside_ends_with_thread() { (void)&outside_end; }

void link_fresh(const Run& r) {
  for (Slot* s = r.head; s != r.tail; ++s) s->next = s + 1;
  r.tail->next = nullptr;
}

// A part of the store for a thread: a run of given-back slots, or a range of fresh ones not linked
// yet.
struct Part {
  Run run;
  bool fresh = false;
};

// Takes one part for a thread that wants `want` slots: a block's last given-back run whole (cut
// to what is wanted when it is much longer), else fresh slots, so that what is done under the lock
// does not grow with the slots taken. Under st.mu.
Part take_part_locked(OutsideStore& st, size_t want) {
  BlockHeader* h = st.room;
  if (!h) {
    h = static_cast<BlockHeader*>(map_block());
    *h = BlockHeader{};
    h->outside = true;
    counts_of(h) = StoreCounts{0, kFirstStoreSlot, nullptr, nullptr, nullptr};
    ++st.blocks;
    ++st.empty;
    link_room(st, h);
  }
  StoreCounts& c = counts_of(h);
  if (c.live == 0) --st.empty;
  Part p;
  if (Slot* r = c.runs) {
    p.run = Run{h, r, r->run.tail, r->run.n};
    c.runs = r->run.next_run;
    if (p.run.n > 2 * want + kCutAbove) {
      Slot* cut = r;
      for (size_t i = 1; i < want; ++i) cut = cut->next;
      Slot* rest = cut->next;
      rest->run = RunHead{rest->next, p.run.tail, c.runs, p.run.n - want};
      c.runs = rest;
      cut->next = nullptr;
      p.run.tail = cut;
      p.run.n = want;
    }
  } else {
    Slot* slots = reinterpret_cast<Slot*>(h);
    size_t m = std::min<size_t>(want, kSlotsPerBlock - c.fresh);
    p.run = Run{h, &slots[c.fresh], &slots[c.fresh + m - 1], m};
    p.fresh = true;
    c.fresh += static_cast<uint32_t>(m);
  }
  c.live += static_cast<uint32_t>(p.run.n);
  st.live += p.run.n;
  if (!has_room(h)) unlink_room(st, h);
  return p;
}

// A block none of whose slots is in use: kept empty for the next replies, its slots handed out
// from the start again, or given back to the system. Under st.mu.
void block_emptied(OutsideStore& st, BlockHeader* h) {
  if (st.empty < kKeptEmpty) {
    ++st.empty;
    counts_of(h).runs = nullptr;
    counts_of(h).fresh = kFirstStoreSlot;
  } else {
    unlink_room(st, h);
    --st.blocks;
    unmap_block(h);
  }
}

// Gives a chain of slots of one block back to it as one run. Under st.mu.
void give_run_locked(OutsideStore& st, const Run& r) {
  BlockHeader* h = r.block;
  if (!has_room(h)) link_room(st, h);
  StoreCounts& c = counts_of(h);
  r.tail->next = nullptr;
  r.head->run = RunHead{r.head->next, r.tail, c.runs, r.n};
  c.runs = r.head;
  c.live -= static_cast<uint32_t>(r.n);
  st.live -= r.n;
  if (c.live == 0) block_emptied(st, h);
}

// Gives back the chain of slots from `head` (null-ended) or, with `n`, its first n slots: sorted
// into a run per block before the lock is taken, for a few blocks, one by one for the rest.
void give_sorted(Slot* head, size_t n = SIZE_MAX) {
  constexpr size_t kGroups = 8;
  Run groups[kGroups];
  size_t ngroups = 0;
  Slot* others = nullptr;
  for (Slot* s = head; s && n > 0; --n) {
    Slot* next = s->next;
    BlockHeader* h = header_of(s);
    size_t g = 0;
    while (g < ngroups && groups[g].block != h) ++g;
    if (g < ngroups) {
      s->next = groups[g].head;
      groups[g].head = s;
      ++groups[g].n;
    } else if (ngroups < kGroups) {
      s->next = nullptr;
      groups[ngroups++] = Run{h, s, s, 1};
    } else {
      s->next = others;
      others = s;
    }
    s = next;
  }
  OutsideStore& st = outside_store();
  std::lock_guard<std::mutex> g(st.mu);
  for (size_t i = 0; i < ngroups; ++i) give_run_locked(st, groups[i]);
  while (others) {
    Slot* s = others;
    others = s->next;
    give_run_locked(st, Run{header_of(s), s, s, 1});
  }
}

void flush_outside_freed() {
  OutsideLocal& o = outside_local;
  Slot* freed = std::exchange(o.freed, nullptr);
  o.nfreed = 0;
  if (freed) give_sorted(freed);
}

// What the thread keeps becomes the chain `r`, and what it kept is handed over (its block null).
Run swap_kept(const Run& r) {
  KeptOutside& k = kept_outside;
  const Run was{nullptr, static_cast<Slot*>(k.head), static_cast<Slot*>(k.tail), k.n};
  k.head = r.head;
  k.tail = r.tail;
  k.n = r.n;
  return was;
}

// Gives back a chain: as one run when it is of one block, else sorted by block.
void give_chain(const Run& r) {
  if (!r.n) return;
  if (!r.block) {
    give_sorted(r.head, r.n);
    return;
  }
  OutsideStore& st = outside_store();
  std::lock_guard<std::mutex> g(st.mu);
  give_run_locked(st, r);
}

void give_kept() { give_chain(swap_kept(Run{})); }

OutsideEnd::~OutsideEnd() {
  HoldKept held;
  flush_outside_freed();
  give_kept();
  kept_outside.keep = 0;
}

// Store nodes freed by this thread go back in batches; a batch this large goes at once.
constexpr size_t kFreedBatch = 1024;

// A freed node of the store is kept for the thread's next cue while there is room; otherwise it
// goes back. Its reply's credits still count it (a reply's hold goes after its noun); once they
// come back, keep_outside_nodes keeps what the thread's credits cover.
inline void free_outside(Slot* s) {
  KeptOutside& k = kept_outside;
  if (k.dropped++ == 0) hold_kept();  // let go when the release ends
  if (!k.decoding && k.n < kKeptOutsideNodes) {
    s->next = static_cast<Slot*>(k.head);
    if (k.n++ == 0) [[unlikely]] {
      k.tail = s;
      outside_ends_with_thread();
    }
    k.head = s;
    return;
  }
  OutsideLocal& o = outside_local;
  if (!o.freed) outside_ends_with_thread();
  s->next = o.freed;
  o.freed = s;
  if (++o.nfreed == kFreedBatch) flush_outside_freed();
}

// After a release that freed nodes of the store: those not kept go back, and when they were more
// than a thread keeps, so does what was kept (a thread that drops a large reply keeps nothing).
[[gnu::noinline]] void end_release_outside() {
  flush_outside_freed();
  if (std::exchange(kept_outside.dropped, 0) > kKeptOutsideNodes) give_kept();
}

// The next slot of a cue of outside input whose list has run out: the start of a new part of the
// store, whose rest becomes the list.
[[gnu::noinline]] void* refill_outside() {
  OutsideLocal& o = outside_local;
  Part p;
  {
    OutsideStore& st = outside_store();
    std::lock_guard<std::mutex> g(st.mu);
    p = take_part_locked(st, std::max<size_t>(o.wanted, 1));
  }
  if (p.fresh) link_fresh(p.run);
  o.wanted -= std::min(o.wanted, p.run.n);
  o.last = p.run;
  FreeList& list = local_pool.list;
  list.head = p.run.head->next;
  list.count = p.run.n - 1;
  return p.run.head;
}

#if HOLLIN_SANITIZED
std::atomic<bool> g_pool_on{false};
std::atomic<bool> g_nodes_made{false};
inline bool pool_on() { return g_pool_on.load(std::memory_order_relaxed); }
#else
constexpr bool pool_on() { return true; }
#endif

inline void* alloc_node() {
  if (!pool_on()) {
#if HOLLIN_SANITIZED
    g_nodes_made.store(true, std::memory_order_relaxed);
#endif
    return ::operator new(sizeof(Node));
  }
  FreeList& list = local_pool.list;
  Slot* s = list.head;
  if (!s) [[unlikely]] return kept_outside.decoding ? refill_outside() : refill();
  list.head = s->next;
  --list.count;
  return s;
}
inline void free_node(Node* n) {
  n->~Node();
  if (!pool_on()) {
    ::operator delete(n);
    return;
  }
  Slot* s = reinterpret_cast<Slot*>(n);
  if (header_of(s)->outside) [[unlikely]] {
    free_outside(s);
    return;
  }
  FreeList& list = local_pool.list;
  s->next = list.head;
  list.head = s;
  ++list.count;
}

}  // namespace

Node* new_atom_node(Atom a) {
  Node* n = new (alloc_node()) Node();
  new (&n->atom) Atom(std::move(a));
  return n;
}

Node* new_cell_node(Node* head, Node* tail) {
  Node* n = new (alloc_node()) Node();
  n->cell = true;
  new (&n->pair) Cell{Noun::adopt(head), Noun::adopt(tail)};
  return n;
}

// Frees n and every node that only it kept alive, without recursion: dead nodes wait on a list
// threaded through their own hash field.
void release(Node* n) {
  if (--n->refs != 0) return;
  Node* dead = n;
  n->next_dead = nullptr;
  while (dead) {
    Node* d = dead;
    dead = d->next_dead;
    if (d->cell) {
      for (Node* c : {d->pair.head.release_node(), d->pair.tail.release_node()}) {
        if (c && --c->refs == 0) {
          c->next_dead = dead;
          dead = c;
        }
      }
      d->pair.~Cell();
    } else {
      d->atom.~Atom();
    }
    free_node(d);
  }
  if (KeptOutside& k = kept_outside; k.dropped) [[unlikely]] {
    if (k.dropped > kKeptOutsideNodes || outside_local.freed) end_release_outside();
    else k.dropped = 0;
    let_kept();
  }
}

uint64_t hash_node(Node* root, size_t* computed) {
  if (root->hash) return root->hash;
  size_t count = 0;
  // A long list keeps every cell on the stack until its tail is done: the stack's memory is the
  // thread's own from call to call, and only a very large one is given back.
  thread_local BigArray<Node*> store;
  struct Trim {
    BigArray<Node*>& s;
    ~Trim() {
      if (s.size() > (size_t(1) << 21)) s.reset(0);
    }
  } trim{store};
  ReusedStack<Node*> stack(store);
  stack.push_back(root);
  while (!stack.empty()) {
    Node* n = stack.back();
    if (n->hash) {
      stack.pop_back();
      continue;
    }
    if (!n->cell) {
      uint64_t h = n->atom.hash();
      n->hash = h ? h : 1;
      ++count;
      stack.pop_back();
      continue;
    }
    Node* h = n->pair.head.node();
    Node* t = n->pair.tail.node();
    if (!h->hash || !t->hash) {
      if (!t->hash) stack.push_back(t);
      if (!h->hash) stack.push_back(h);
      continue;
    }
    uint64_t v = mix(hash_seed() ^ 0xA0761D6478BD642Full ^ h->hash) ^ (t->hash * 0xE7037ED1A0B428DBull);
    v = mix(v + 1);
    n->hash = v ? v : 1;
    ++count;
    stack.pop_back();
  }
  if (computed) *computed += count;
  return root->hash;
}

void take_outside_nodes(size_t n) {
  if (!pool_on() || n == 0) return;
  KeptOutside& k = kept_outside;
  OutsideLocal& o = outside_local;
  if (!k.decoding) {
    outside_ends_with_thread();
    k.decoding = true;
    FreeList& list = local_pool.list;
    o.saved = list;
    // The kept slots come first, as the first part.
    o.last = Run{nullptr, static_cast<Slot*>(k.head), static_cast<Slot*>(k.tail), k.n};
    o.unclaimed = k.n;
    list = FreeList{o.last.head, k.n, 0};
    k.head = k.tail = nullptr;
    k.n = 0;
  }
  // The slots come as they are built (refill_outside).
  const size_t claimed = std::min(n, o.unclaimed);
  o.unclaimed -= claimed;
  o.wanted += n - claimed;
}

void end_outside_nodes() {
  KeptOutside& k = kept_outside;
  if (!k.decoding) return;
  k.decoding = false;
  OutsideLocal& o = outside_local;
  o.wanted = 0;
  o.unclaimed = 0;
  FreeList& list = local_pool.list;
  Slot* const head = list.head;
  const size_t count = list.count;
  // Nodes are taken from the front of the list and only nodes not of the store are put there (the
  // store's go to `freed`), so when it starts with one of the store's, it is the rest of the last
  // part: kept when there is room for it (nothing else is kept meanwhile), else given back.
  if (head && o.last.head && header_of(head)->outside && count <= o.last.n) {
    list = o.saved;
    if (count <= k.keep) {
      k.head = head;
      k.tail = o.last.tail;
      k.n = count;
    } else {
      give_chain(Run{o.last.block, head, o.last.tail, count});
    }
    return;
  }
  // Otherwise what is left is the store's but for nodes that were freed meanwhile.
  Slot* store_slots = nullptr;
  for (Slot* s = list.head; s;) {
    Slot* next = s->next;
    if (header_of(s)->outside) {
      s->next = store_slots;
      store_slots = s;
    } else {
      s->next = o.saved.head;
      o.saved.head = s;
      ++o.saved.count;
    }
    s = next;
  }
  list = std::exchange(o.saved, FreeList{});
  if (store_slots) give_sorted(store_slots);
}

thread_local constinit KeptOutside kept_outside;

// Keeps at most `keep` slots: the first ones of the kept chain stay.
void trim_kept_outside() {
  const size_t keep = kept_outside.keep;
  if (kept_outside.n <= keep) return;
  if (keep == 0) {
    give_kept();
    return;
  }
  KeptOutside& k = kept_outside;
  Slot* cut = static_cast<Slot*>(k.head);
  for (size_t i = 1; i < keep; ++i) cut = cut->next;
  const Run rest{nullptr, cut->next, static_cast<Slot*>(k.tail), k.n - keep};
  cut->next = nullptr;
  k.tail = cut;
  k.n = keep;
  give_chain(rest);
}

// Another thread takes back what this one keeps: it holds it for a few steps only.
void wait_for_kept() {
  for (bool idle = false; !kept_outside.held.compare_exchange_weak(idle, true, std::memory_order_acquire);
       idle = false)
    std::this_thread::yield();
}

void move_kept(KeptOutside& other, TakenBack& into) {
  other.keep = 0;
  if (!other.n) return;
  Slot* head = static_cast<Slot*>(std::exchange(other.head, nullptr));
  Slot* tail = static_cast<Slot*>(std::exchange(other.tail, nullptr));
  tail->next = static_cast<Slot*>(into.head);
  if (!into.head) into.tail = tail;
  into.head = head;
  into.n += std::exchange(other.n, 0);
}

TakenBack::~TakenBack() {
  if (n) give_sorted(static_cast<Slot*>(head), n);
}

bool use_node_pool() {
#if HOLLIN_SANITIZED
  if (g_nodes_made.load()) return g_pool_on.load();
  g_pool_on.store(true);
#endif
  return true;
}

}  // namespace detail

void release_spare_node_memory() {
  if (!detail::pool_on()) return;
  detail::FreeList& list = detail::local_pool.list;
  if (!detail::trim_due(list)) return;
  detail::SharedPool& sp = detail::shared_pool();
  std::lock_guard<std::mutex> g(sp.mu);
  detail::trim_locked(sp, list, detail::kKeptBlocks);
}

NodeMemory node_memory() {
  detail::SharedPool& sp = detail::shared_pool();
  std::lock_guard<std::mutex> g(sp.mu);
  size_t blocks = sp.blocks.size();
  detail::OutsideStore& st = detail::outside_store();
  std::lock_guard<std::mutex> g2(st.mu);
  return NodeMemory{blocks + st.blocks, st.blocks, detail::kBlockBytes, st.live};
}

// ---- Noun ----

Noun::Noun() : n_(detail::new_atom_node(Atom())) {}
Noun::Noun(Atom a) : n_(detail::new_atom_node(std::move(a))) {}
Noun::Noun(const Noun& o) : n_(o.n_) {
  if (n_) detail::retain(n_);
}
Noun& Noun::operator=(const Noun& o) {
  if (o.n_) detail::retain(o.n_);
  if (n_) detail::release(n_);
  n_ = o.n_;
  return *this;
}
Noun& Noun::operator=(Noun&& o) noexcept {
  if (this != &o) {
    if (n_) detail::release(n_);
    n_ = o.n_;
    o.n_ = nullptr;
  }
  return *this;
}
Noun::~Noun() {
  if (n_) detail::release(n_);
}

Noun Noun::cell(Noun head, Noun tail) {
  return adopt(detail::new_cell_node(head.release_node(), tail.release_node()));
}

Noun Noun::tuple(std::initializer_list<Noun> items) {
  auto it = items.end();
  Noun acc = *--it;
  while (it != items.begin()) {
    --it;
    acc = cell(*it, std::move(acc));
  }
  return acc;
}

bool Noun::is_atom() const { return !n_->cell; }
const Atom& Noun::as_atom() const { return n_->atom; }
const Noun& Noun::head() const { return n_->pair.head; }
const Noun& Noun::tail() const { return n_->pair.tail; }

uint64_t Noun::hash() const { return detail::hash_node(n_); }

namespace {

struct PairHash {
  size_t operator()(const std::pair<const detail::Node*, const detail::Node*>& p) const {
    return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
  }
};

}  // namespace

bool Noun::operator==(const Noun& other) const {
  using detail::Node;
  std::vector<std::pair<const Node*, const Node*>> stack;
  // Pairs already under comparison. Any mismatch ends the whole comparison, so a pair met again may
  // be taken as equal; this keeps trees that share subtrees from being compared exponentially often.
  // Only a shared node can be reached twice, and only long comparisons keep the set.
  std::unordered_set<std::pair<const Node*, const Node*>, PairHash> seen;
  size_t steps = 0;
  stack.emplace_back(n_, other.n_);
  while (!stack.empty()) {
    auto [a, b] = stack.back();
    stack.pop_back();
    if (a == b) continue;
    if (a->cell != b->cell) return false;
    if (a->hash && b->hash && a->hash != b->hash) return false;
    if (!a->cell) {
      if (!(a->atom == b->atom)) return false;
      continue;
    }
    if (++steps > 4096 && (a->refs > 1 || b->refs > 1) && !seen.emplace(a, b).second) continue;
    stack.emplace_back(a->pair.tail.node(), b->pair.tail.node());
    stack.emplace_back(a->pair.head.node(), b->pair.head.node());
  }
  return true;
}

std::string Noun::debug_text() const {
  // An explicit stack of pending pieces: a node to print or a literal text.
  struct Item {
    const detail::Node* node;
    const char* lit;
  };
  std::string out;
  std::vector<Item> stack;
  stack.push_back({n_, nullptr});
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.lit) {
      out += it.lit;
      continue;
    }
    const detail::Node* n = it.node;
    if (!n->cell) {
      out += "Atom { bytes: [";
      auto b = n->atom.bytes();
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(b[i]);
      }
      out += "], bit_len: " + std::to_string(n->atom.bit_len()) + " }";
      continue;
    }
    out += "Cell { head: ";
    stack.push_back({nullptr, " }"});
    stack.push_back({n->pair.tail.node(), nullptr});
    stack.push_back({nullptr, ", tail: "});
    stack.push_back({n->pair.head.node(), nullptr});
  }
  return out;
}

}  // namespace hollin::noun
