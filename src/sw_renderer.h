// sw_renderer — grows a solid object mask from a ragged motion mask by way
// of the foreground around it: the foreground crop is closed, its holes are
// filled, it is opened, and every piece that no motion touches is dropped.
// Large objects are processed at a coarser pyramid level so that the
// morphology cost stays bounded; the result comes back at the motion's level.
//
// A renderer holds only constants derived from the frame size. Callers make
// one per use and delete it afterwards; creation is integer-only, so it may
// run in the per-frame path.
//
// Units: sizes in pixels at the level they are used; factors Q12.
#ifndef SW_RENDERER_H
#define SW_RENDERER_H

#include <stdint.h>

#include "export.h"
#include "ix.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

typedef struct sw_renderer {
  int32_t close_factor; // Q12 share of the object size used for closing: 1229 (0.3)
  int32_t open_factor;  // Q12 share of the object size used for opening: 614 (0.15)
  int32_t size_max;     // pixels: largest closing size; the opening stays 2 below
  int32_t pyramid_base; // pixels: closing size one pyramid level may keep: 5
  int32_t pyramid_min;  // pixels: closing size from which a coarser level is used: 9
} sw_renderer;

// The sizes one call of sw_renderer_object_mask works with.
typedef struct sw_renderer_sizes {
  int32_t object; // object size, pixels at the motion's level
  int32_t close0; // closing size at the motion's level
  int32_t levels; // pyramid levels coarser than the motion's
  int32_t close;  // closing size at that level; below 2 means no closing
  int32_t open;   // opening size at that level; below 2 means no opening
} sw_renderer_sizes;

// New renderer for a frame of width x height pixels: size_max is
// min(width, height) * 0.15 truncated toward zero (72 for 640 x 480).
sw_renderer *sw_renderer_create(int32_t width, int32_t height);

// Accepts null.
void sw_renderer_delete(sw_renderer *renderer);

// The constants of sw_renderer_create written into a caller's record (for
// callers that keep it on their stack).
void sw_renderer_init(sw_renderer *renderer, int32_t width, int32_t height);

// The sizes used for a foreground crop of crop_width x crop_height pixels
// and an object size `scale` (pixels, 0 or less for none: the crop's
// shorter side; a larger scale is capped at that side). Returns 1, or 0
// and leaves *out alone when an argument is null.
int32_t sw_renderer_get_sizes(const sw_renderer *renderer, uint32_t crop_width,
                              uint32_t crop_height, int32_t scale, sw_renderer_sizes *out);

// Object mask of the motion m grown within the binary foreground crop f
// (f covers the same rectangle as m). *out receives a new binary image at
// m's pyramid level, owned by the caller. The result is the number of
// pieces kept in *out, or -1 when the object mask is empty or more than
// three times the motion's area (*out then holds the opened mask).
// m and f change only in the pyramid levels built for them. With a null
// renderer, m or f, *out is set to null and -1 is returned; a null out
// gives -1; so does a foreground at a finer level than the motion, and a
// call that runs out of memory (counted as an allocation failure).
// The temporaries come from the pool set with sw_renderer_use_pool, or
// without one from a pool made for the call.
int32_t sw_renderer_object_mask(const sw_renderer *renderer, ix_image *m, ix_image *f,
                                int32_t scale, ix_image **out);

// Sets this thread's pool for the temporaries of the renderer, the models
// and the splitter (null: none) and returns the one set before: the pool in
// use (ix_pool_use), which also recycles the blocks of images and records
// deleted meanwhile. The tracker sets its own pool for the length of each
// frame cycle.
ix_pool *sw_renderer_use_pool(ix_pool *pool);
// This thread's pool, or null.
ix_pool *sw_renderer_get_pool(void);

SHARDWATCH_API_END

#ifdef __cplusplus
}

namespace sw {

// The pool of the running frame cycle (sw_renderer_use_pool), or outside
// one a pool made for the holder's lifetime; get() is null only when that
// pool could not be made.
class CallPool {
public:
  CallPool()
      : own_(sw_renderer_get_pool() == nullptr ? ix_pool_create() : nullptr),
        pool_(own_ != nullptr ? own_ : sw_renderer_get_pool()) {}
  ~CallPool() { ix_pool_delete(own_); }
  CallPool(const CallPool &) = delete;
  CallPool &operator=(const CallPool &) = delete;
  ix_pool *get() const { return pool_; }

private:
  ix_pool *own_;
  ix_pool *pool_;
};

// A pool image (or null) given back to its pool when the holder goes.
class PoolImage {
public:
  PoolImage(ix_pool *pool, ix_image *img) : pool_(pool), img_(img) {}
  ~PoolImage() { ix_pool_give(pool_, img_); }
  PoolImage(const PoolImage &) = delete;
  PoolImage &operator=(const PoolImage &) = delete;
  ix_image *get() const { return img_; }

private:
  ix_pool *pool_;
  ix_image *img_;
};

} // namespace sw
#endif

#endif
