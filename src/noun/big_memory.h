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

// At least `bytes`, from the malloc family (release with std::free); blocks of a huge page or more
// are aligned to it and their whole huge pages advised to be huge (a short tail past the last one
// stays in small pages, so that it costs a small fault, not a huge one). Throws std::bad_alloc.
inline void* alloc_large(size_t bytes) {
  void* p = nullptr;
  if (bytes >= kHugePage) {
    size_t whole = bytes / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) / kHugePage * kHugePage);
    if (p) ::madvise(p, whole, MADV_HUGEPAGE);
  }
  if (!p) p = std::malloc(bytes ? bytes : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

// A growable array of trivially copyable elements on alloc_large memory. Contents are left as
// they are; callers clear what they need.
template <typename T>
class BigArray {
 public:
  BigArray() = default;
  BigArray(const BigArray&) = delete;
  BigArray& operator=(const BigArray&) = delete;
  ~BigArray() { std::free(p_); }

  // Room for at least n elements; the first `used` elements survive a move.
  void reserve(size_t n, size_t used = 0) {
    if (n <= n_) return;
    size_t cap = n_ ? n_ : 64;
    while (cap < n) cap *= 2;
    // Past 64 KiB straight to a huge page: the steps between would each take fresh 4 KiB pages.
    if (cap * sizeof(T) > (size_t(64) << 10) && cap * sizeof(T) < kHugePage) cap = kHugePage / sizeof(T);
    T* p = static_cast<T*>(alloc_large(cap * sizeof(T)));
    if (used) std::memcpy(static_cast<void*>(p), p_, used * sizeof(T));
    std::free(p_);
    p_ = p;
    n_ = cap;
  }
  // Exactly n elements (0 frees the memory).
  void reset(size_t n) {
    std::free(p_);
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
  explicit ReusedStack(BigArray<T>& store) : s_(store), data_(store.data()), cap_(store.size()) {}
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
    s_.reserve(n_ + 1, n_);
    data_ = s_.data();
    cap_ = s_.size();
  }
  BigArray<T>& s_;
  T* data_;
  size_t cap_;
  size_t n_ = 0;
};

}  // namespace hollin::noun::detail
