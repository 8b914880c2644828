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
#include <cstdlib>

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
// one or beyond its slots, from malloc (*owned = true, free it). Null when
// out of memory.
void *scratch_take(size_t bytes, bool *owned);

// free() for what scratch_take gave with *owned.
struct ScratchDeleter {
  bool owned = true;
  void operator()(void *p) const {
    if (owned) {
      std::free(p);
    }
  }
};

} // namespace ix

#endif
