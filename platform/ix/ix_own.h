// Owning handles for code inside the library (the image layer, the core and
// the tests; not installed): an ix image that deletes itself, and scratch
// arrays from a malloc-family allocator that free() releases.
//
// The arrays stay plain malloc'ed memory, so an array the caller hands out
// (the module functions' `*out` arrays, freed by the receiver with free())
// is made the same way and given away with release().
//
// Allocation failures are the caller's to handle: make_array gives null, and
// the caller undoes its partial work and returns its failure value. Which
// allocator counts the failure is the caller's choice: the core passes
// sw_tools_calloc (the counting allocator the frame cycle reports from), the
// image layer std::calloc.
#ifndef IX_OWN_H
#define IX_OWN_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "ix.h"

namespace ix {

struct ImageDeleter {
  void operator()(ix_image *img) const { ix_image_delete(img); }
};
using ImagePtr = std::unique_ptr<ix_image, ImageDeleter>;

// capacity 0: free(); else the allocated bytes of a block that the pool in
// use may keep (ix_pool_block_give).
struct FreeDeleter {
  size_t capacity = 0;
  void operator()(void *p) const {
    if (capacity == 0) {
      std::free(p);
    } else {
      ix_pool_block_give(p, capacity);
    }
  }
};
template <typename T> using Array = std::unique_ptr<T[], FreeDeleter>;

// A calloc-shaped allocator: count elements of size bytes, zero-filled,
// null when they do not fit or memory runs out.
using Calloc = void *(*)(size_t count, size_t size);

// n zero-filled elements of a trivial type (pointers, integers, plain
// records) from alloc; at least one, so that a count of 0 still gives a
// pointer (null then means only that memory ran out). Null for a negative n.
template <typename T> Array<T> make_array(int64_t n, Calloc alloc) {
  static_assert(std::is_trivial<T>::value, "scratch arrays hold plain data");
  if (n < 0 || static_cast<uint64_t>(n) > SIZE_MAX / sizeof(T)) {
    return Array<T>();
  }
  const size_t count = n > 0 ? static_cast<size_t>(n) : 1u;
  return Array<T>(static_cast<T *>(alloc(count, sizeof(T))));
}

} // namespace ix

#endif
