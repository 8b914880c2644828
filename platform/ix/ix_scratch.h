// Scratch memory that the write-into-caller forms of morphology and
// segmentation (ix_*_into, ix.h) reuse from call to call.
//
// A call names its scratch for its duration (ScratchScope); the kernels'
// allocations then come from the scratch's slots, in the order they are
// asked for, each slot growing only when a call needs more than it held
// before. Without a scope they come from the heap as before.
#ifndef IX_SCRATCH_H
#define IX_SCRATCH_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "ix.h"

namespace ix {

constexpr int kScratchSlots = 8;

} // namespace ix

struct ix_scratch {
  void *slot[ix::kScratchSlots] = {};
  size_t bytes[ix::kScratchSlots] = {};
};

namespace ix {

// The scratch of this thread's current _into call (null: none) and the next
// slot it hands out.
struct ScratchUse {
  ix_scratch *scratch = nullptr;
  int next = 0;
};
ScratchUse &scratch_use();

class ScratchScope {
public:
  explicit ScratchScope(ix_scratch *s) : saved_(scratch_use()) { scratch_use() = ScratchUse{s, 0}; }
  ~ScratchScope() { scratch_use() = saved_; }
  ScratchScope(const ScratchScope &) = delete;
  ScratchScope &operator=(const ScratchScope &) = delete;

private:
  ScratchUse saved_;
};

// bytes of memory: from the current scratch (*owned = false) or, without
// one or beyond its slots, from the lists of the pool in use or malloc
// (*owned = true, give it back with ScratchDeleter). Null when out of
// memory.
void *scratch_take(size_t bytes, bool *owned);

// Gives back what scratch_take gave with *owned (bytes: the size asked for):
// to the pool in use, or free().
struct ScratchDeleter {
  bool owned = true;
  size_t bytes = 0;
  void operator()(void *p) const {
    if (owned) {
      ix_pool_block_give(p, ix_pool_block_size(bytes));
    }
  }
};

// The image layer's working arrays: n elements of a trivial type (at least
// one), not zero-filled, from scratch_take. Null when memory runs out or n is
// negative or too large. (Arrays that outlive the call or that the core
// counts are ix::make_array's, ix_own.h.)
template <typename T> using ScratchArray = std::unique_ptr<T[], ScratchDeleter>;

template <typename T> ScratchArray<T> scratch_array(int64_t n) {
  static_assert(std::is_trivial<T>::value, "scratch arrays hold plain data");
  if (n < 0 || static_cast<uint64_t>(n) > SIZE_MAX / sizeof(T)) {
    return ScratchArray<T>();
  }
  bool owned = true;
  const size_t bytes = static_cast<size_t>(n > 0 ? n : 1) * sizeof(T);
  void *p = scratch_take(bytes, &owned);
  return ScratchArray<T>(static_cast<T *>(p), ScratchDeleter{owned, bytes});
}

} // namespace ix

#endif
