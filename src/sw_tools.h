// sw_tools — numeric and image tools shared by every module.
//
// Scales: Q12 (4096 = 1.0) for durations (seconds), scores, distances
// (pixels) and centroids (frame pixels). Timestamps are uint64 ns.
// Nothing here uses floating point; no function allocates except the
// image tools that return or replace an image.
//
// Null handling: queries given a null pointer answer 0 and leave their
// outputs alone; functions that build an image give null.
//
// Range: results are exact for frames below 2^19 pixels and spans below
// 2^31 us; beyond that the products are formed in 64 bits and results
// saturate at the int32 range instead of wrapping.
//
// The header compiles as C99 and as C++.
#ifndef SW_TOOLS_H
#define SW_TOOLS_H

#include <stddef.h>
#include <stdint.h>

#include "export.h"
#include "ix.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

// ---- memory ----------------------------------------------------------------

// The library's allocation functions: malloc, calloc and realloc (freed with
// free()), which also count the calling thread's failed requests, so that
// the frame cycle learns that memory ran out somewhere below it.
//
// One rule for running out of memory: every request is checked; a function
// that gets none undoes its partial work and gives its failure value (null,
// 0, or the work left undone as its comment says) without logging, since the
// count above already holds the failure. The entry points the host calls log
// it, once per call: shardwatch_create ("Out of memory.", no tracker) and
// shardwatch_analyze (the frame's result is 0).
void *sw_tools_malloc(size_t bytes);
void *sw_tools_calloc(size_t count, size_t size);
void *sw_tools_realloc(void *p, size_t bytes);

// Records the frame cycle makes and deletes every frame (matches,
// fragments, models, update rectangles): zero-filled blocks of `bytes`,
// taken from the lists of the pool in use (ix_pool_use) when it holds one,
// else from calloc with the size the pool keeps (ix_pool_block_size); a
// request and a failure like those of sw_tools_calloc either way. sw_tools_record_free gives one
// back to the pool in use, or frees it; a record of this kind must come from sw_tools_record_calloc
// with the same bytes. Null is ignored.
void *sw_tools_record_calloc(size_t bytes);
void sw_tools_record_free(void *record, size_t bytes);

// Failed requests of the calling thread so far (wraps around).
uint32_t sw_tools_get_alloc_failures(void);

// Counts a failure seen through another allocator (a constructor that gave
// null for valid input).
void sw_tools_note_alloc_failure(void);

// Fault injection for tests: while a hook is set, every request first asks
// hook(bytes, user), and fails (null, counted) when it returns nonzero.
// Process-wide; set it while no tracker runs. Null removes it.
typedef int32_t (*sw_tools_alloc_hook)(size_t bytes, void *user);
void sw_tools_set_alloc_hook(sw_tools_alloc_hook hook, void *user);

// ---- numeric tools ------------------------------------------------------

// Q12 seconds from `from` to `to` (ns), the microseconds rounded half up:
// 40 ms -> 164, 1 s -> 4096, 1 h -> 14745600. 0 when to is before from;
// saturates at INT32_MAX (about 6.07 days), never negative.
int32_t sw_tools_duration(uint64_t from, uint64_t to);

// a + (b - a) * t / 4096 rounded half up, t a Q12 weight (0 gives a, 4096
// gives b). b - a is taken in 64 bits; the result saturates to int32.
int32_t sw_tools_lerp(int32_t a, int32_t b, int32_t t);

// Compare-exchange: afterwards *p <= *q; equal values stay in place.
void sw_tools_sort(int32_t *p, int32_t *q);

// Ascending sorting networks of 9 and 19 compare-exchanges. The median is
// in place (index 2 resp. 3) after the first 7 resp. 13 of them.
void sw_tools_sort5(int32_t *values);
void sw_tools_sort7(int32_t *values);

// How well value agrees with reference within the factor k, Q12 in
// [0, 4096]: 4096 strictly between reference / k and k * reference, falling
// linearly to 0 at 0 below and at 3k * reference above (k = 2: 0.5 at a
// quarter and at four times the reference). Products are formed in 64 bits.
// factor 0 gives 0 (no value agrees within a factor of 0); with a positive
// factor a reference of 0 gives 0 too.
int32_t sw_tools_get_score(int32_t value, int32_t reference, int32_t factor);

// Next id of the counter: 1, 2, 3, ...; after INT32_MAX (or from a
// counter <= -1) it restarts at 1. Stores and returns it; null gives 0.
int32_t sw_tools_get_next_id(int32_t *counter);

// Euclidean gap between the nearest edges of two rectangles, Q12 pixels:
// 0 when they overlap or touch, 4096 x the gap side by side, the diagonal
// rounded to 1/1024 pixel otherwise (gaps 3 and 4 give 20480). Exact for
// any int32 / uint32 rectangle; saturates at INT32_MAX (gaps of 2^19
// pixels). Null gives 0.
int32_t sw_tools_get_distance(const ix_rect *a, const ix_rect *b);

// A length at `levels` pyramid levels coarser, halved per level in Q12 with
// halves away from zero, then rounded to an integer with halves up:
// (30, 2) -> 8, (5, 1) -> 3, (4, 3) -> 1. levels <= 0 gives value.
int32_t sw_tools_downscale(int32_t value, int32_t levels);

// ---- image tools ----------------------------------------------------------

// Number of set pixels of a binary image, from its Q16 mean: the mean is
// rounded to Q12 first, so the count resolves about width * height / 8192
// pixels (one set pixel in more than 16384 counts 0). Every caller gets the
// same rounding, so counts compare consistently. Null gives 0.
int32_t sw_tools_get_pixel_area(const ix_image *image);

// The same count for a binary image of width x height holding `pixels` set
// pixels, without the image (0 for an empty box or pixels <= 0).
int32_t sw_tools_get_pixel_area_of(int64_t pixels, uint32_t width, uint32_t height);

// The Q16 mean ix_stat_single gives a binary image of `box` pixels holding
// `pixels` set pixels (to nearest, halves up); 0 for an empty box.
int32_t sw_tools_get_binary_mean_of(int64_t pixels, uint64_t box);

// Largest sw_tools_get_pixel_area of images[0 .. count - 1] (null entries
// count 0); 0 for count <= 0 or a null array.
int32_t sw_tools_get_pixel_area_max(ix_image *const *images, int32_t count);

// Centroid of the set pixels in Q12 frame pixels (the image's position plus
// the centroid within it). out is left alone when no pixel is set or an
// argument is null.
void sw_tools_get_centroid(const ix_image *image, ix_point *out);

// Replace *image by a copy cut to the box of its set pixels with equal
// margins on both sides in each direction, plus on one side a further
// margin of at most a quarter of the result's size. Nothing changes when
// no pixel is set or the image leaves under 3 pixels of slack in both
// directions. The old image is deleted; the caller owns the new one.
void sw_tools_tighten_around_object(ix_image **image);

// New mono image on the bounding rectangle of a and b holding the OR of
// both at their frame positions, with a's timestamp and channel type, at
// level 0 (the masks must be at level 0). Null unless a is mono and b has
// a's format. a and b are not changed; the caller owns the result.
ix_image *sw_tools_merge_images(const ix_image *a, const ix_image *b);

// Move r (x, y only) against target, each direction separately: a wider r
// by the least amount that makes it cover target, an r no wider than
// target by the least amount that puts it inside.
void sw_tools_align_rects(ix_rect *r, const ix_rect *target);

// Debugging composite: a new three-channel uint8 image at image's place,
// full scale in channel channel_a where image is set (nonzero for a grey
// image) and in channel channel_b where mask_b is set, 0 elsewhere. Null
// for a null image; the caller owns the result.
ix_image *sw_tools_get_hybrid(const ix_image *image, int32_t channel_a, const ix_image *mask_b,
                              int32_t channel_b);

SHARDWATCH_API_END

#ifdef __cplusplus
}

#include "ix_own.h"

// The core's scratch arrays (ix_own.h: zero-filled, at least one element,
// null when memory runs out, freed with free() or handed out by release()):
// from the lists of the pool in use (ix_pool_use) when they hold a block,
// else from the counting allocator, so that the frame reports what ran out;
// the array gives its block back to the pool in use when it goes.
template <typename T> ix::Array<T> sw_scratch(int64_t n) {
  static_assert(std::is_trivial<T>::value, "scratch arrays hold plain data");
  if (n < 0 || static_cast<uint64_t>(n) > SIZE_MAX / sizeof(T)) {
    return ix::Array<T>();
  }
  const size_t bytes = static_cast<size_t>(n > 0 ? n : 1) * sizeof(T);
  return ix::Array<T>(static_cast<T *>(sw_tools_record_calloc(bytes)),
                      ix::FreeDeleter{ix_pool_block_size(bytes)});
}

// A record's watched field (the arguments of ix_watch_register): each record
// lists its fields in one table, in registration order, and registers and
// unregisters them together.
struct sw_watched {
  void *address;
  int32_t kind;
  int32_t element_size;
  int32_t count;
  int32_t writable;
  int32_t line;
  const char *name;
};

// Registers every field of the table under the source file `file`.
template <typename Table> void sw_watch_all(const Table &fields, const char *file) {
  for (const sw_watched &f : fields) {
    ix_watch_register(f.address, f.kind, f.element_size, f.count, 0, f.writable, f.line, file,
                      f.name);
  }
}

template <typename Table> void sw_unwatch_all(const Table &fields) {
  for (const sw_watched &f : fields) {
    ix_watch_unregister(f.address);
  }
}
#endif

#endif // SW_TOOLS_H
