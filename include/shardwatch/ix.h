/* SPDX-License-Identifier: MIT */
/*
 * ix — the image-primitive library of shardwatch.
 *
 * Every pixel the tracker touches goes through this layer. It is plain C at
 * its interface and C++17 inside; no function allocates inside a pixel loop,
 * none uses floating point, none reads or writes outside its allocations.
 *
 * DATA MODEL
 *  - An image has a format (IX_FORMAT_MONO: 1 channel, IX_FORMAT_DUAL: 2,
 *    IX_FORMAT_TRIPLE: 3), one pixel type per channel (IX_TYPE_BINARY or
 *    IX_TYPE_UINT8), a width and height (either may be 0: such an image has no
 *    pixels and every operation on it is a no-op), a frame position (x, y),
 *    a pyramid level (lod, 0 = full resolution) and a uint64 timestamp (ns).
 *  - Channels are planar byte planes with a row stride. Binary pixels are one
 *    byte, 0 or 255; every operation that writes a binary channel writes only
 *    those two values, and every operation that reads one takes any nonzero
 *    byte as set.
 *  - Each plane may carry a border of padding (ix_image_pad). Operations work
 *    on the image proper; only ix_image_copy with a rectangle that reaches out
 *    of the image and ix_filter read the padding. Beyond the padding they read
 *    zeros. Padding is filled when ix_image_pad is called; later writes to the
 *    image do not refresh it.
 *  - Values handed in (thresholds, fill values, rates) are Q16 of full scale:
 *    65536 = 255 = set. A Q16 value v becomes the byte (v * 255 + 32768) >> 16,
 *    clamped to 0..255. Threshold tests are exact integer comparisons.
 *  - Sizes: width and height are at most IX_MAX_SIDE and width * height at most
 *    IX_MAX_PIXELS; a request beyond that gives null.
 *
 * FRAME POSITION AND PYRAMID LEVELS
 *  - Positions at level l are in level-l pixels. Level l + 1 is frame aligned:
 *    its pixel X covers the level-l pixels 2X and 2X + 1 of the frame, so an
 *    image at (x, y) of size w x h becomes, one level coarser, the image at
 *    (floor(x / 2), floor(y / 2)) of width floor((x + w - 1) / 2) - floor(x / 2)
 *    + 1 (likewise the height). For even positions that is ceil(w / 2).
 *    Frame alignment keeps crops of one frame on one pixel grid at every level,
 *    so a mask taken down and back up does not drift.
 *  - Grey levels average the finer pixels that lie inside the image (2 x 2,
 *    fewer at its edges), rounded half up. A binary coarse pixel is set when at
 *    least half of those finer pixels are set (2 of 4, 1 of 2, 1 of 1).
 *  - ix_image_upscale replicates every pixel 2 x 2, doubles the position and
 *    lowers the level by one, in place. The result covers the original extent
 *    and at most one extra pixel on each side.
 *  - Operations between two images use the positions as given and assume both
 *    images are at the same level; with different levels they do nothing (in
 *    place) or give null (new image).
 *
 * OPERATIONS BETWEEN TWO IMAGES
 *  - They work on the overlap of the two frame rectangles (any placement:
 *    disjoint, partly outside, nested). The source b counts as 0 outside its
 *    rectangle: AND in place clears the pixels of a outside b's rectangle; OR,
 *    ANDNOT and COPY leave them alone. A new-image variant returns the result
 *    on the overlap rectangle (placed there, a's timestamp and level), or null
 *    when the rectangles do not overlap.
 *
 * OWNERSHIP AND ERRORS
 *  - Every image returned is new and owned by the caller (ix_image_delete);
 *    arrays returned (ix_segment) are malloc'ed and freed with free().
 *  - Null images, unknown codes, out-of-range channels and mismatched formats
 *    are refused: the call does nothing and returns 0 or null. Nothing here
 *    logs; callers decide what a refusal means.
 *
 * THREADS
 *  - Images are not shared between threads without external locking. The
 *    watch registry is safe to use from several threads at once.
 *    ix_watch_debug is a process-wide setting to be set before trackers are
 *    created; the library only reads it.
 */
#ifndef IX_H
#define IX_H

#include <stddef.h>
#include <stdint.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

/* ---- codes ------------------------------------------------------------- */

enum {
  IX_FORMAT_MONO = 7,   /* one channel */
  IX_FORMAT_DUAL = 8,   /* two channels */
  IX_FORMAT_TRIPLE = 10 /* three channels */
};

enum {
  IX_TYPE_BINARY = 4, /* bytes 0 / 255 */
  IX_TYPE_UINT8 = 5   /* bytes 0..255 */
};

enum {
  IX_PAD_ZERO = 11,     /* border of zeros; also the only morphology border */
  IX_PAD_REPLICATE = 13 /* border repeats the nearest edge pixel */
};

enum {
  IX_LOGIC_CLEAR = 16,  /* single: every pixel 0 */
  IX_LOGIC_INVERT = 18, /* single: v -> 255 - v */
  IX_LOGIC_COPY = 19,   /* double: inside b's rectangle b replaces a */
  IX_LOGIC_AND = 20,    /* double: a & b */
  IX_LOGIC_OR = 21,     /* double: a | b */
  IX_LOGIC_ANDNOT = 26  /* double: a & ~b (clear a where b is set) */
};

enum { IX_SEGMENT_CONNECTED = 15 }; /* 8-connected pieces */
enum { IX_COND_SET = 30 };          /* set value where a mask is set */

enum {
  IX_PIXOP_NORMALIZE = 38, /* double: scale a difference by per-pixel thresholds */
  IX_PIXOP_ABSDIFF = 40,   /* double: |a - b| */
  IX_PIXOP_BLEND = 41,     /* double: a moves toward b by the Q16 rate *p */
  IX_PIXOP_FADE = 42       /* single: v moves toward p[0] by the Q16 rate p[1] */
};

enum { IX_THRESH_ABOVE = 45 }; /* binary: pixels strictly above a Q16 threshold */

enum {
  IX_STAT_ANY = 50, /* number of nonzero pixels (positive if any is set) */
  IX_STAT_MEAN = 51 /* mean value, Q16 of full scale, rounded to nearest */
};

enum { IX_FILTER_EDGE = 60 }; /* Sobel edge strength, see ix_filter */

enum {
  IX_SHAPE_RECT = 70, /* w x h rectangle */
  IX_SHAPE_DISC = 73  /* disc of odd diameter w (h ignored) */
};

enum {
  IX_RECT_INTERSECT = 76, /* intersection */
  IX_RECT_UNION = 77      /* bounding rectangle of both */
};

/* ix_image_copy levels: IX_LEVEL_RELATIVE + d is d levels coarser than the
 * image; a value below IX_LEVEL_RELATIVE is an absolute level. */
enum { IX_LEVEL_RELATIVE = 256, IX_LEVEL_MAX = 24 };

/* Morphology mode flag (last argument of open and close). */
enum {
  IX_MORPH_PLAIN = 0,  /* pixels outside the image count as 0 in every step */
  IX_MORPH_NEUTRAL = 1 /* outside counts as 0 for dilation, as set for
                          erosion: the border neither grows nor eats objects */
};

enum { IX_MAX_SIDE = 65535, IX_MAX_PIXELS = 1 << 28 };

/* ---- types ------------------------------------------------------------- */

typedef struct ix_image ix_image;
typedef struct ix_mapper ix_mapper;

/* Rectangle in frame pixels; empty when width or height is 0. */
typedef struct ix_rect {
  int32_t x;
  int32_t y;
  uint32_t width;
  uint32_t height;
} ix_rect;

typedef struct ix_point {
  int32_t x;
  int32_t y;
} ix_point;

/* ---- images ------------------------------------------------------------- */

/* New image at (0, 0), level 0, every pixel 0, with `padding` pixels of
 * zero border (0 for none). All channels get `type`. Null for an unknown
 * format or type, a negative padding, or a size over the limits. */
ix_image *ix_image_create(uint64_t time, int32_t format, int32_t type, uint32_t width,
                          uint32_t height, int32_t padding);

/* Accepts null. */
void ix_image_delete(ix_image *img);

/* New image holding `rect` of img (img's own pixel coordinates; null = the
 * whole image) at `level` (see IX_LEVEL_RELATIVE). The copy keeps img's
 * timestamp and types and lies at img's position plus the rectangle's offset.
 * Parts of the rectangle outside the image read the padding, then zeros.
 * A coarser level is derived as described above (from the levels built by
 * ix_image_pyramid when they are current, else on the fly); a finer level
 * than img's replicates pixels. An empty rectangle gives an image of that
 * (empty) size. Null for a null image or a level out of range. */
ix_image *ix_image_copy(const ix_image *img, int32_t level, const ix_rect *rect);

/* New copy of img in which channel ch has `type`: binary -> uint8 copies the
 * bytes (0 / 255); uint8 -> binary sets the nonzero pixels. */
ix_image *ix_convert_type(const ix_image *img, int32_t ch, int32_t type);

/* Copy a host buffer into a new mono or multi-channel image. `data` holds the
 * channels one after the other, each `height` rows of `stride` bytes
 * (stride >= width). Binary channels take any nonzero byte as set. */
ix_image *ix_image_import(uint64_t time, int32_t format, int32_t type, uint32_t width,
                          uint32_t height, const uint8_t *data, size_t stride);

/* ix_image_import into an image the caller keeps: its channels (each of
 * img's width and height, laid out in data as for ix_image_import) replace
 * img's pixels, the timestamp becomes `time`; place, level and padding stay
 * (the padding's bytes too: refill them with ix_image_pad where they
 * matter). No allocation. Returns 1, or 0 for a null argument or a stride
 * below the width. */
int32_t ix_image_import_into(ix_image *img, uint64_t time, const uint8_t *data, size_t stride);

/* Copy channel ch into a host buffer of `height` rows of `stride` bytes.
 * Returns 1, or 0 when refused. */
int32_t ix_image_export(const ix_image *img, int32_t ch, uint8_t *dst, size_t stride);

/* Properties. Null gives 0 (and an all-zero rectangle). */
int32_t ix_image_get_format(const ix_image *img);
int32_t ix_image_get_channels(const ix_image *img);
int32_t ix_image_get_type_c(const ix_image *img, int32_t ch); /* 0 for a bad channel */
uint32_t ix_image_get_width(const ix_image *img);
uint32_t ix_image_get_height(const ix_image *img);
int32_t ix_image_get_xpos(const ix_image *img);
int32_t ix_image_get_ypos(const ix_image *img);
ix_rect ix_image_get_rect(const ix_image *img);
int32_t ix_image_get_lod(const ix_image *img);
int32_t ix_image_get_padding(const ix_image *img);
uint64_t ix_image_get_time(const ix_image *img);
void ix_image_set_time(ix_image *img, uint64_t time);
/* Absolute move to (x, y). */
void ix_image_move(ix_image *img, int32_t x, int32_t y);

/* Give every plane at least n pixels of border and fill channel ch's border
 * with `mode` (IX_PAD_ZERO or IX_PAD_REPLICATE from the current edge pixels).
 * n is at most 64. Returns 1, or 0 when refused. */
int32_t ix_image_pad(ix_image *img, int32_t ch, int32_t mode, int32_t n);

/* Build and keep the coarser levels of img from its current pixels (down to
 * a 1 x 1 image or IX_LEVEL_MAX). Any later write to img drops them. Returns
 * the number of coarser levels now kept. */
int32_t ix_image_pyramid(ix_image *img);

/* One level finer in place (see above). Returns 1, or 0 (image unchanged) for
 * null, level 0, or when the finer image would exceed the size limits. */
int32_t ix_image_upscale(ix_image *img);

/* Raw pixels of channel ch (pixel (0, 0) of the image proper; rows `*stride`
 * bytes apart; the padding lies around it). Null when refused. Writing
 * drops the kept pyramid. */
uint8_t *ix_image_write_pixels_c(ix_image *img, int32_t ch, int32_t *stride);
const uint8_t *ix_image_read_pixels_c(const ix_image *img, int32_t ch, int32_t *stride);

/* ---- logic and pixel operations ----------------------------------------- */

void ix_logic_single(ix_image *img, int32_t ch, int32_t op);

/* Channel ch of a and b (both must have it). inplace 1: a is changed and
 * returned; inplace 0: a new overlap image, or null. Ops 19, 20, 21, 26. */
ix_image *ix_logic_double(ix_image *a, const ix_image *b, int32_t ch, int32_t inplace, int32_t op);

/* The set pixels of the image ix_logic_double(a, b, ch, 0, 20) (AND) would
 * return, counted without making it, for a binary channel ch of a; *width
 * and *height (either may be null) receive that image's size. Returns -1
 * where ix_logic_double would refuse or channel ch of a is not binary, and
 * 0 with a size of 0 x 0 when the rectangles do not meet. */
int64_t ix_logic_count_and(const ix_image *a, const ix_image *b, int32_t ch, uint32_t *width,
                           uint32_t *height);

/* Channel ch of a and b, on their overlap as for the logic operations.
 *  40 ABSDIFF   |a - b|; p unused (may be null).
 *  41 BLEND     a + step, step = (b - a) * p[0] / 65536 rounded half away
 *               from zero, and at least 1 toward b when a != b and p[0] > 0;
 *               p[0] is clamped to 0..65536 (65536 gives b).
 *  38 NORMALIZE a is a difference image, b the per-pixel threshold image of
 *               noise_compute_log_thresholds: a = min(255, (a * 64 + b / 2) / b)
 *               with b taken as at least 1. b = 64 leaves a unchanged; a larger
 *               b makes that pixel less sensitive, a smaller one more.
 * Returns a (inplace) or the new image; null when refused. */
ix_image *ix_pixop_double(ix_image *a, const ix_image *b, int32_t ch, int32_t inplace, int32_t op,
                          const int32_t *p);

/* In place, by frame position: channel ch of a moves toward channel ch of b
 * by the Q16 rate p[0] (IX_PIXOP_BLEND, the only op, computed exactly as
 * above) where channel 0 of mask is set. Works on the overlap of the three
 * rectangles; pixels of a outside it stay as they are. All three at one
 * level. One pass instead of gathering the masked pixels, blending and
 * scattering them back. Returns a; null when refused. */
ix_image *ix_pixop_masked(ix_image *a, const ix_image *b, const ix_image *mask, int32_t ch,
                          int32_t op, const int32_t *p);
/* ix_pixop_masked restricted to the frame rectangle `within` (null: no
 * restriction), for a mask known to be clear outside it. */
ix_image *ix_pixop_masked_within(ix_image *a, const ix_image *b, const ix_image *mask, int32_t ch,
                                 int32_t op, const int32_t *p, const ix_rect *within);
/* In place, by frame position: channel ch of a moves toward channel ch of b
 * by the Q16 rate p[0] (IX_PIXOP_BLEND, computed exactly as above) at every
 * pixel of the n frame rectangles rects[0..n-1], each clipped to the overlap
 * of a and b; pixels of a elsewhere stay as they are. The rectangles must
 * not overlap (a pixel in two would move twice). ix_pixop_masked with the
 * mask set exactly inside them, without a mask to read. Returns a; null when
 * refused (rects null with n > 0, n < 0, or as ix_pixop_double). */
ix_image *ix_pixop_blend_rects(ix_image *a, const ix_image *b, int32_t ch, const int32_t *p,
                               const ix_rect *rects, int32_t n);

/* 42 FADE: every pixel of channel ch moves toward the target p[0] (Q16) by the
 * rate p[1] (Q16) of its distance, rounded half away from zero and at least
 * one level, so repeated fading reaches the target in finite steps. */
void ix_pixop_single(ix_image *img, int32_t ch, int32_t op, const int32_t *p);

/* 45: new mono binary image, set where channel ch is strictly above *t
 * (Q16 of full scale: v * 65536 > t * 255). Same position, level, time. */
ix_image *ix_thresh(const ix_image *img, int32_t ch, int32_t op, const int32_t *t);

/* 30: set channel ch of img to *v (Q16) where mask (channel 0, by frame
 * position) is set. */
void ix_cond_single(ix_image *img, const ix_image *mask, int32_t ch, int32_t op, const int32_t *v);

/* 60: new mono uint8 image of the Sobel edge strength of channel ch,
 * min(255, (|gx| + |gy| + 2) / 4): a step of h grey levels gives h. The
 * 3 x 3 neighbourhood reaches one pixel into the padding (pad with
 * IX_PAD_REPLICATE first; without padding the outside reads as 0). */
ix_image *ix_filter(const ix_image *img, int32_t ch, int32_t op);

/* 50: number of nonzero pixels of channel ch; 51: their mean value in Q16 of
 * full scale, sum * 65536 / (255 * pixels) rounded to nearest (0 for an
 * empty image). */
int32_t ix_stat_single(const ix_image *img, int32_t ch, int32_t op);

/* ---- segmentation and morphology ---------------------------------------- */

/* 15: the 8-connected pieces of set pixels of channel 0. Each piece comes as
 * a new mono binary image cropped tight to the piece, holding only that
 * piece's pixels, at its frame position, with the mask's timestamp and level.
 * Pieces are ordered by their first pixel in raster order (top row first,
 * then left to right). Pieces with fewer than min_pixels pixels are left out
 * (0 keeps all). Returns the count; *list receives a malloc'ed array of that
 * many images (null when the count is 0). A mask placed so that a piece's
 * frame position would not fit in int32 is refused (0, null). */
int32_t ix_segment(const ix_image *mask, int32_t op, ix_image ***list, int32_t min_pixels);

/* A piece's rank for ix_segment_largest, larger first: from its pixel count
 * and the width and height of its box (pixels). Called once per piece, from
 * the calling thread, before any image is made; user is passed through. */
typedef int64_t (*ix_piece_rank)(int64_t pixels, uint32_t width, uint32_t height, void *user);

/* ix_segment bounded to the max_count best ranked pieces: while the mask has
 * at most max_count pieces (of at least min_pixels pixels) the result is
 * exactly ix_segment's. Beyond it only the max_count pieces of largest rank
 * are made (rank null: the pixel count; of equal ranks the earlier in raster
 * order stay), still in raster order; the others cost no image. max_count
 * <= 0 keeps none. *found (null: not wanted) receives the number of pieces
 * before the bound, so found > result tells that pieces were left out; it is
 * 0 whenever the result is refused (bad arguments, no memory). Returns the
 * count; *list as with ix_segment. */
int32_t ix_segment_largest(const ix_image *mask, int32_t op, ix_image ***list, int32_t min_pixels,
                           int32_t max_count, ix_piece_rank rank, void *user, int32_t *found);

/* Binary morphology of channel 0 into a new image of the same size, place,
 * level and time. shape IX_SHAPE_RECT: w x h, centred (for an even side the
 * extra row or column lies above / left of the centre); IX_SHAPE_DISC: the
 * pixels of a w x w square (w made odd by | 1) whose centre lies within w / 2
 * of the square's centre. border must be IX_PAD_ZERO. Dilation counts the
 * outside as 0; erosion counts it as 0 (mode IX_MORPH_PLAIN) or as set
 * (IX_MORPH_NEUTRAL). With IX_MORPH_NEUTRAL opening and closing are exact
 * morphological openings and closings of the window (anti-extensive resp.
 * extensive, idempotent, also at the border); a plain opening is one too. */
ix_image *ix_morph_dilate(const ix_image *img, int32_t shape, int32_t w, int32_t h, int32_t border);
ix_image *ix_morph_erode(const ix_image *img, int32_t shape, int32_t w, int32_t h, int32_t border,
                         int32_t mode);
ix_image *ix_morph_open(const ix_image *img, int32_t shape, int32_t w, int32_t h, int32_t border,
                        int32_t mode);
ix_image *ix_morph_close(const ix_image *img, int32_t shape, int32_t w, int32_t h, int32_t border,
                         int32_t mode);

/* ---- write-into-caller forms ----------------------------------------------
 * For a frame loop that must not allocate: the result goes into an image the
 * caller owns, and the kernels' working memory comes from a scratch the
 * caller keeps from call to call (it grows only when a call needs more than
 * any call before it). A scratch serves one call at a time (one thread). */
typedef struct ix_scratch ix_scratch;

/* New empty scratch, or null when out of memory. */
ix_scratch *ix_scratch_create(void);
/* Frees the scratch and its memory; accepts null. */
void ix_scratch_delete(ix_scratch *s);

/* ix_morph_open / ix_morph_close into out: a mono binary image of img's
 * width and height (any pad; out may be img itself). out's pixels are the
 * result, its place, level and time become img's. scratch null: working
 * memory from the heap. Returns 1; 0 for the refusals of the new-image forms
 * and a null, mismatched or non-binary out (out unchanged), or when memory
 * runs out (out's pixels then undefined). */
int32_t ix_morph_open_into(const ix_image *img, int32_t shape, int32_t w, int32_t h,
                           int32_t border, int32_t mode, ix_image *out, ix_scratch *scratch);
int32_t ix_morph_close_into(const ix_image *img, int32_t shape, int32_t w, int32_t h,
                            int32_t border, int32_t mode, ix_image *out, ix_scratch *scratch);

/* The 8-connected pieces of channel 0 of mask (IX_SEGMENT_CONNECTED) that
 * have at least min_pixels pixels, into out: a mono binary image of mask's
 * width and height (out may be mask itself); their pixels 255, all others 0;
 * out's place, level and time become mask's. The pieces kept are those
 * ix_segment returns for min_pixels. Returns the number kept; -1 (out
 * unchanged) for a null or mismatched argument, an unknown op or no memory. */
int32_t ix_segment_keep_into(const ix_image *mask, int32_t op, int32_t min_pixels,
                             ix_image *out, ix_scratch *scratch);

/* The 8-connected pieces of channel 0 of mask (IX_SEGMENT_CONNECTED) under
 * which touch (channel 0, read at mask's pixel coordinates; pixels beyond
 * touch's size count as clear) has a set pixel, into out as with
 * ix_segment_keep_into. A mask of fewer than min_pieces pieces is kept
 * whole. Returns the number of pieces kept; -1 (out unchanged) for a null or
 * mismatched argument, an unknown op or no memory. */
int32_t ix_segment_keep_touching_into(const ix_image *mask, int32_t op, const ix_image *touch,
                                      int32_t min_pieces, ix_image *out, ix_scratch *scratch);

/* Channel 0 of mask with its holes filled, into out (as with
 * ix_segment_keep_into): a hole is a clear pixel that no 4-connected path of
 * clear pixels joins to the image's edge. Set pixels and holes become 255,
 * the rest 0. Returns the number of holes (4-connected pieces of them)
 * filled; -1 (out unchanged) for a null or mismatched argument or no
 * memory. */
int32_t ix_segment_fill_holes_into(const ix_image *mask, ix_image *out, ix_scratch *scratch);

/* A pool of mono images for a frame loop's temporaries: an image taken is
 * reshaped in place from one given back earlier (the tightest that holds
 * it, else the largest, grown by half again), so after the first frames
 * taking costs no allocation. The pool owns every image it hands out;
 * ix_image_delete must not be called on them. One thread at a time. */
typedef struct ix_pool ix_pool;

/* New empty pool, or null when out of memory. */
ix_pool *ix_pool_create(void);
/* Frees the pool, every image it made (taken or given back) and its
 * buffers; accepts null. */
void ix_pool_delete(ix_pool *pool);
/* A mono image of `type` (IX_TYPE_BINARY or IX_TYPE_UINT8), width x height
 * with `padding` pixels of border, at (0, 0), level 0, time 0; its pixels
 * and border are undefined. Null for the refusals of ix_image_create, a
 * null pool, or when out of memory. */
ix_image *ix_pool_take(ix_pool *pool, int32_t type, uint32_t width, uint32_t height,
                       int32_t padding);
/* Gives a taken image back (null and images of other pools are ignored). */
void ix_pool_give(ix_pool *pool, ix_image *img);
/* The pool's scratch for the _into forms above (null for a null pool). */
ix_scratch *ix_pool_get_scratch(ix_pool *pool);
/* Buffer `slot` (0..2; 3 is the pool's own) of at least `bytes`, kept by the
 * pool: valid until the next call for that slot or the pool's deletion. Null
 * for a bad slot, a null pool or when out of memory. */
void *ix_pool_get_buffer(ix_pool *pool, int32_t slot, size_t bytes);
/* ix_image_copy(img, IX_LEVEL_RELATIVE + levels, rect) of a mono image
 * (levels >= 0) into a pool image, with the same pixels, place, level and
 * time. Null when refused or out of memory. */
ix_image *ix_pool_copy(ix_pool *pool, const ix_image *img, int32_t levels, const ix_rect *rect);

/* The pool in use on the calling thread (null: none); returns the one in
 * use before. While a pool is in use, the image records and planes up to
 * IX_POOL_BLOCK_MAX bytes that ix_image_delete frees, and the blocks given
 * to ix_pool_block_give, go to its free lists (one per power of two, each
 * holding at most ix_pool_block_keep blocks; the rest are freed), and new images
 * and ix_pool_block_reuse take from them: a frame loop that makes and
 * deletes the same kinds of things every frame stops allocating, and the
 * lists never hold more blocks of a size than were once in use together.
 * The pool frees its lists with itself; a pool being deleted stops being in
 * use. */
#define IX_POOL_BLOCK_MAX (1u << 20)
ix_pool *ix_pool_use(ix_pool *pool);
ix_pool *ix_pool_in_use(void);
/* Bytes to allocate (malloc family) for a block of `bytes` that may be given
 * to ix_pool_block_give later: the next power of two of at least 32 up to
 * IX_POOL_BLOCK_MAX, else bytes itself. */
size_t ix_pool_block_size(size_t bytes);
/* Blocks a list of blocks of `size` bytes (a power of two) keeps: 4 MiB of
 * them, at least 16 (131072 of 32 bytes, 16 of 1 MiB). */
int32_t ix_pool_block_keep(size_t size);
/* A kept block of at least `bytes` from the pool in use (contents
 * undefined), or null when there is none (or no pool in use). */
void *ix_pool_block_reuse(size_t bytes);
/* Keeps block p (null is ignored) of `capacity` allocated bytes (from the
 * malloc family or ix_pool_block_reuse) in the pool in use, or frees it. */
void ix_pool_block_give(void *p, size_t capacity);

/* img takes model's frame position, level and timestamp (its pixels stay).
 * Returns 1, or 0 for a null argument. */
int32_t ix_image_place_as(ix_image *img, const ix_image *model);

/* New mono image (owned by the caller) equal to a copy of img on which
 * ix_image_upscale was called `levels` times, in one allocation. Null for a
 * null or multi-channel img, a negative levels, or when out of memory. */
ix_image *ix_image_upscale_copy(const ix_image *img, int32_t levels);

/* ---- geometry ----------------------------------------------------------- */

/* Bounding box of the set pixels of channel 0 in the image's own
 * coordinates. Returns 1; returns 0 and leaves *out alone when none is set. */
int32_t ix_geom_box(const ix_image *img, ix_rect *out);

/* Centroid of the set pixels of channel 0 in Q16 pixels relative to the
 * image's top left pixel (pixel (i, j) counts as the point (i, j)), rounded
 * to nearest. Returns 1; returns 0 and leaves *out alone when none is set. */
int32_t ix_geom_centroid(const ix_image *img, ix_point *out);

/* *out = a op b (out may alias a or b). 76: intersection; when empty it has
 * width and height 0 at (max x, max y). 77: bounding rectangle; an empty
 * rectangle counts as absent (both empty: a). Results are clamped to the
 * int32 / uint32 ranges. Returns 1 when *out is not empty. */
int32_t ix_rect_clip(const ix_rect *a, const ix_rect *b, int32_t op, ix_rect *out);

/* Grow r by n pixels on every side (x - n, y - n, width + 2n, height + 2n);
 * a negative n shrinks it, never below width or height 0. */
void ix_rect_resize(ix_rect *r, int32_t n);

/* ---- mappers ------------------------------------------------------------ */

/* The set pixels of channel 0 of mask, in raster order, at frame positions. */
ix_mapper *ix_mapper_create(const ix_image *mask);
void ix_mapper_delete(ix_mapper *mapper);
int32_t ix_mapper_get_count(const ix_mapper *mapper);

/* New image (src's format, types and timestamp) holding the values of
 * channels 0..channels-1 of src at the mapper's pixels, in the mapper's order,
 * in rows of 4096: value k lies at (k % 4096, k / 4096), so the image is
 * min(count, 4096) wide and ceil(count / 4096) high, and two gathers of one
 * mapper line up pixel for pixel. frame_positions 1: the pixels are taken at
 * their frame positions in src; 0: relative to src's top left corner. Pixels
 * outside src read 0. Null for a mapper of no pixel. */
ix_image *ix_mapper_gather(const ix_mapper *mapper, const ix_image *src, int32_t channels,
                           int32_t frame_positions);

/* Write a gathered image back (laid out as ix_mapper_gather makes it): dst's
 * pixels at the mapper's frame positions take the values of channels
 * 0..channels-1; pixels outside dst are skipped. */
void ix_mapper_scatter(const ix_mapper *mapper, ix_image *dst, const ix_image *values,
                       int32_t channels);

/* ---- drawing ------------------------------------------------------------ */
/* Coordinates are the image's own pixel coordinates; values Q16; everything
 * is clipped to the image. */

void ix_image_set_pixel_c(ix_image *img, int32_t ch, int32_t x, int32_t y, int32_t value);
/* Byte value of a pixel, or -1 outside the image. */
int32_t ix_image_get_pixel_c(const ix_image *img, int32_t ch, int32_t x, int32_t y);
/* Bresenham line including both end points. */
void ix_image_set_line(ix_image *img, int32_t ch, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                       int32_t value);
/* Filled rectangle. */
void ix_image_set_rect(ix_image *img, int32_t ch, const ix_rect *r, int32_t value);

/* ---- debug watch -------------------------------------------------------- */

/* Process-wide: nonzero makes trackers keep and draw their debug images. */
extern uint8_t ix_watch_debug;

enum {
  IX_WATCH_Q16 = 16,   /* int32 fixed-point value */
  IX_WATCH_FLAG = 32,  /* uint8 flag */
  IX_WATCH_INT = 33,   /* integer (element size 1, 2 or 4) */
  IX_WATCH_FLOAT = 35, /* float32 */
  IX_WATCH_IMAGE = 36  /* the field is an image handle (ix_image *) */
};

typedef struct ix_watch_entry {
  void *address;
  int32_t kind;
  int32_t element_size;
  int32_t count;    /* number of elements; 0 or 1 for a single value */
  int32_t writable; /* 1: a debugger may change the value */
  int32_t line;
  char file[96]; /* copies, cut to fit */
  char name[96];
} ix_watch_entry;

/* Register a watched field. `reserved` is kept but has no meaning. Returns
 * 1, or 0 for a null address or name. The same address may be registered
 * once; a second registration replaces the first. */
int32_t ix_watch_register(void *address, int32_t kind, int32_t element_size, int32_t count,
                          int32_t reserved, int32_t writable, int32_t line, const char *file,
                          const char *name);
/* Returns 1 if the address was registered. */
int32_t ix_watch_unregister(void *address);
/* A copy of the most recent registration under `name`; 1 when found. */
int32_t ix_watch_find(const char *name, ix_watch_entry *out);
/* Number of registrations. */
int32_t ix_watch_count(void);

SHARDWATCH_API_END

#ifdef __cplusplus
}
#endif

#endif /* IX_H */
