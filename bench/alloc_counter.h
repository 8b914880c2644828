// Allocation counter of a benchmark executable: malloc, calloc and realloc
// of the whole process (operator new comes through malloc in libstdc++) are
// interposed and counted while g_counting is set; glibc's own entry points do
// the work. Include it in exactly one source file of an executable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_allocations{0};
std::atomic<int64_t> g_allocated_bytes{0};
inline void count_allocation(size_t bytes) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_allocated_bytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  }
}
} // namespace

extern "C" void *malloc(size_t n) {
  count_allocation(n);
  return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size) {
  count_allocation(n * size);
  return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n) {
  count_allocation(n);
  return __libc_realloc(p, n);
}
