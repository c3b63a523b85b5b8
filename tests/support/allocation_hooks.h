// Every form of the global operator new and delete, routed to two functions that the test program
// defines, so that it can count or fail allocations. Include it in exactly one source file of a
// test program (the replacements are definitions), and define there:
//
//   void* hollin::test::hooked_allocate(std::size_t n, std::size_t align);  // may throw bad_alloc
//   void hollin::test::hooked_deallocate(void* p) noexcept;                 // p may be null
//
// `align` is 0 for the plain forms.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace hollin::test {

void* hooked_allocate(std::size_t n, std::size_t align);
void hooked_deallocate(void* p) noexcept;

// What the hooks build on: malloc, or aligned_alloc where the form asks for more alignment.
inline void* system_allocate(std::size_t n, std::size_t align) {
  if (n == 0) n = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                              : std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

inline void* hooked_allocate_nothrow(std::size_t n, std::size_t align) noexcept {
  try {
    return hooked_allocate(n, align);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace hollin::test

void* operator new(std::size_t n) { return hollin::test::hooked_allocate(n, 0); }
void* operator new[](std::size_t n) { return hollin::test::hooked_allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return hollin::test::hooked_allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return hollin::test::hooked_allocate(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return hollin::test::hooked_allocate_nothrow(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return hollin::test::hooked_allocate_nothrow(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return hollin::test::hooked_allocate_nothrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return hollin::test::hooked_allocate_nothrow(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { hollin::test::hooked_deallocate(p); }
void operator delete[](void* p) noexcept { hollin::test::hooked_deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { hollin::test::hooked_deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { hollin::test::hooked_deallocate(p); }
void operator delete(void* p, std::align_val_t) noexcept { hollin::test::hooked_deallocate(p); }
void operator delete[](void* p, std::align_val_t) noexcept { hollin::test::hooked_deallocate(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { hollin::test::hooked_deallocate(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { hollin::test::hooked_deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { hollin::test::hooked_deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { hollin::test::hooked_deallocate(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { hollin::test::hooked_deallocate(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  hollin::test::hooked_deallocate(p);
}
