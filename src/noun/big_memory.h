// Memory for the codec's large buffers and tables. A fresh page costs a fault on first touch, and
// on the machines this runs on that is far dearer than the work done on it: a 16 MiB buffer in
// 4 KiB pages takes thousands of faults, in 2 MiB huge pages eight. So large blocks are aligned
// to 2 MiB and advised to be backed by huge pages (where the system does not allow it, they are
// plain memory), and tables live per thread from call to call, so repeated calls touch no new
// pages at all. Internal to src/noun.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace hollin::noun::detail {

inline constexpr size_t kHugePage = size_t(2) << 20;

// Blocks of a huge page or more are mapped from the system on their own and unmapped when freed,
// so that their memory really leaves the process (the allocator would keep it, per thread). Such a
// block is aligned to a huge page and its whole huge pages advised to be huge (a short tail past
// the last one stays in small pages, so that it costs a small fault, not a huge one); the small
// page before it holds its own length. Smaller blocks come from malloc.
struct LargeHead {
  size_t mapped;  // from the head's page to the end of the block
  size_t usable;  // of the block itself
};
inline constexpr size_t kHeadPage = 4096;
inline LargeHead* head_of_large(const void* p) {
  return reinterpret_cast<LargeHead*>(reinterpret_cast<uintptr_t>(p) - kHeadPage);
}

// At least `bytes`; release with free_large(p, bytes). Throws std::bad_alloc.
inline void* alloc_large(size_t bytes) {
  if (bytes < kHugePage) {
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
  }
  const size_t usable = (bytes + kHeadPage - 1) / kHeadPage * kHeadPage;
  const size_t len = usable + kHugePage;  // room to align the block with a page before it
  void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(m);
  const uintptr_t block = (start + kHeadPage + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  const uintptr_t base = block - kHeadPage, end = block + usable;
  if (base > start) ::munmap(m, base - start);
  if (start + len > end) ::munmap(reinterpret_cast<void*>(end), start + len - end);
  ::madvise(reinterpret_cast<void*>(block), bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
  *reinterpret_cast<LargeHead*>(base) = LargeHead{end - base, usable};
  return reinterpret_cast<void*>(block);
}
// The usable size of a block that alloc_large gave for a huge page or more.
inline size_t large_usable(const void* p) { return head_of_large(p)->usable; }
// `bytes`: what alloc_large was asked for, or any size of the same kind (below a huge page or not).
inline void free_large(void* p, size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kHugePage) {
    std::free(p);
    return;
  }
  LargeHead* h = head_of_large(p);
  ::munmap(h, h->mapped);
}

// A growable array of trivially copyable elements on alloc_large memory. Contents are left as
// they are; callers clear what they need.
template <typename T>
class BigArray {
 public:
  BigArray() = default;
  BigArray(const BigArray&) = delete;
  BigArray& operator=(const BigArray&) = delete;
  ~BigArray() { free_large(p_, n_ * sizeof(T)); }

  // Room for at least n elements; the first `used` elements survive a move. Past 64 KiB it goes
  // straight to `jump` bytes, a huge page unless its owner keeps less from call to call (the steps
  // between would each take fresh 4 KiB pages, and a size past what is kept is given back).
  void reserve(size_t n, size_t used = 0, size_t jump = kHugePage) {
    if (n <= n_) return;
    size_t cap = n_ ? n_ : 64;
    while (cap < n) cap *= 2;
    if (cap * sizeof(T) > (size_t(64) << 10) && cap * sizeof(T) < jump) cap = jump / sizeof(T);
    T* p = static_cast<T*>(alloc_large(cap * sizeof(T)));
    if (used) std::memcpy(static_cast<void*>(p), p_, used * sizeof(T));
    free_large(p_, n_ * sizeof(T));
    p_ = p;
    n_ = cap;
  }
  // Exactly n elements (0 frees the memory).
  void reset(size_t n) {
    free_large(p_, n_ * sizeof(T));
    p_ = nullptr;
    n_ = 0;
    if (n) {
      p_ = static_cast<T*>(alloc_large(n * sizeof(T)));
      n_ = n;
    }
  }
  void zero(size_t from, size_t to) {
    std::memset(static_cast<void*>(p_ + from), 0, (to - from) * sizeof(T));
  }
  void zero(size_t n) { zero(0, n); }
  size_t size() const { return n_; }
  T* data() { return p_; }
  const T* data() const { return p_; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }

 private:
  T* p_ = nullptr;
  size_t n_ = 0;
};

// A stack on a BigArray that the caller keeps (per thread), so that its memory is reused. The
// stack keeps its own copy of where the storage is, so that the hot path reads only its own
// members (which stores through other pointers cannot alias).
template <typename T>
class ReusedStack {
 public:
  // `jump`: as for BigArray::reserve.
  explicit ReusedStack(BigArray<T>& store, size_t jump = kHugePage)
      : s_(store), data_(store.data()), cap_(store.size()), jump_(jump) {}
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  T& back() { return data_[n_ - 1]; }
  T& operator[](size_t i) { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + n_; }
  void push_back(const T& v) {
    if (n_ == cap_) [[unlikely]] grow();
    data_[n_++] = v;
  }
  void pop_back() { --n_; }

 private:
  void grow() {
    s_.reserve(n_ + 1, n_, jump_);
    data_ = s_.data();
    cap_ = s_.size();
  }
  BigArray<T>& s_;
  T* data_;
  size_t cap_;
  size_t jump_;
  size_t n_ = 0;
};

}  // namespace hollin::noun::detail
