#include <new>

#include "ix_scratch.h"

namespace ix {

ScratchUse &scratch_use() {
  thread_local ScratchUse use;
  return use;
}

void *scratch_take(size_t bytes, bool *owned) {
  bytes = bytes > 0 ? bytes : 1;
  ScratchUse &use = scratch_use();
  if (use.scratch == nullptr || use.next >= kScratchSlots) {
    *owned = true;
    void *p = ix_pool_block_reuse(bytes);
    return p != nullptr ? p : std::malloc(ix_pool_block_size(bytes));
  }
  ix_scratch *s = use.scratch;
  const int k = use.next++;
  *owned = false;
  if (s->bytes[k] < bytes) {
    // Grown by half again, so that a slowly busier scene does not regrow
    // it on every frame.
    const size_t want = bytes + bytes / 2;
    void *p = std::malloc(want);
    if (p == nullptr) {
      return nullptr;
    }
    std::free(s->slot[k]);
    s->slot[k] = p;
    s->bytes[k] = want;
  }
  return s->slot[k];
}

} // namespace ix

extern "C" {

ix_scratch *ix_scratch_create(void) {
  return new (std::nothrow) ix_scratch;
}

void ix_scratch_delete(ix_scratch *s) {
  if (s == nullptr) {
    return;
  }
  for (void *p : s->slot) {
    std::free(p);
  }
  delete s;
}

} // extern "C"
