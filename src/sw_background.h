// sw_background — the learned picture of the empty scene and the foreground
// of the current frame, computed lazily in blocks.
//
// The frame is cut into a grid of square blocks of block_size pixels; the
// last block column and row reach to the frame's right and bottom edges, so
// they are between block_size / 2 and 1.5 * block_size wide. A block's
// foreground is computed at most once per frame: the first request that
// reaches it computes it and marks it in `blocks`, later requests in the same
// frame skip it, and sw_background_clear_foreground (start of every frame)
// drops the marks.
//
// Units: thresholds, thresh_noise and update_rate are Q16 (65536 = full grey
// scale, or 1.0 for factors and rates); the noise level handed in is Q16 grey
// levels (65536 = a standard deviation of one grey level); sizes, positions
// and expand are frame pixels; timestamps are uint64 ns image times.
//
// Ownership: the record owns its nine images, `blocks`, `rows`, `edge_rows` and `spread`. Getters
// hand out borrowed images. Rectangle arrays handed in are borrowed; the array that
// sw_background_get_update_rects hands out is malloc'ed, as is every
// rectangle in it, and the caller frees them all with free().
//
// Null: every function accepts a null background and then does nothing (or
// answers 0 / null).
#ifndef SW_BACKGROUND_H
#define SW_BACKGROUND_H

#include <stdint.h>

#include "export.h"
#include "ix.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

typedef struct sw_background {
  ix_image *background;        // mono uint8, frame size; time 0 = nothing learned yet
  ix_image *foreground;        // mono binary, frame size; valid in the blocks marked
  ix_image *object_union;      // binary scratch of the finetuning: objects' masks ORed
  ix_image *surroundings;      // binary scratch of the finetuning: pixels it blends (0 between)
  ix_image *edges;             // debug: background edge strength, one level coarser
  ix_image *diff;              // debug: grey difference, frame size
  ix_image *diff_edges;        // debug: edge difference, one level coarser
  ix_image *foreground_edges;  // debug: dilated edge changes, binary, frame size
  ix_image *foreground_update; // debug: binary, one pixel per block, set when computed
  int32_t block_size;          // pixels: 8, or 4 for frames below 48 in either side
  uint8_t *blocks;             // blocks_rows x blocks_cols, row-major; 1 = computed; then
                               // the marks of one listing and int32 coverage counts
  int32_t blocks_rows;         // at least 1
  int32_t blocks_cols;         // at least 1
  int32_t thresh;              // Q16 of full scale: main difference threshold
  int32_t thresh_greedy;       // Q16: a difference above it needs no edge support
  int32_t thresh_noise;        // Q16 factor on the frame's noise level
  int32_t thresh_edges;        // Q16: edge-difference threshold
  uint8_t log_scaling;         // 1: per-pixel thresholds follow the local intensity
  int32_t log_offset;          // grey levels, handed to the noise-threshold routine
  uint8_t adjust_lut[256];     // the noise-threshold routine's working table
  int32_t update_rate;         // Q16 rate of learning: 6554 (0.1)
  int32_t pyramid_min_size;    // pixels: objects this large get edges at half resolution
  // Scratch created once with the record and reused by every frame:
  uint8_t *rows;          // finetuning: 7 rows of row_bytes (frame width + 4 and up to 7 bytes
                          // more, whole words), the last all 0,
                          // then per frame row the columns [lo, hi) of the masks over it
                          // (two int32), then per frame row their hull over the rows
                          // within two (two int32)
  int32_t row_bytes;      // bytes of one scratch row
  uint8_t *edge_rows;     // foreground: 14 rows of edge_row_bytes (frame width + 2, whole
                          // words) through which the edge support streams, then one byte
                          // per frame row (the OR of the row's foreground codes)
  int32_t edge_row_bytes; // bytes of one edge scratch row
  uint8_t *spread;        // update and finetuning: the rectangles' union, row band by band
                          // (grown when a frame has more rectangles; null until then)
  size_t spread_bytes;    // bytes at spread
  ix_rect *runs;          // foreground: this frame's update rectangles (grown when needed)
  int32_t runs_cap;       // rectangles at runs
} sw_background;

// New background model for frames of width x height pixels (negative sizes
// count as 0). Note the argument order of the thresholds: edges before noise.
// Registers its fourteen watched fields. Null when memory runs out.
sw_background *sw_background_create(int32_t width, int32_t height, uint8_t log_scaling,
                                    int32_t log_offset, int32_t thresh, int32_t thresh_greedy,
                                    int32_t thresh_edges, int32_t thresh_noise);
// Unregisters the watches and frees everything. Accepts null.
void sw_background_delete(sw_background *background);

uint8_t sw_background_get_log_scaling(const sw_background *background);
int32_t sw_background_get_blocks_rows(const sw_background *background);
int32_t sw_background_get_blocks_cols(const sw_background *background);
int32_t sw_background_get_block_size(const sw_background *background);
// Borrowed handles.
ix_image *sw_background_get_foreground(const sw_background *background);
ix_image *sw_background_get_background(const sw_background *background);

// Start of a frame: foreground all 0, every block to be computed again; with
// ix_watch_debug also the edge and difference debug views cleared.
void sw_background_clear_foreground(sw_background *background);
// Forget the learned scene (the next update copies the frame), then clear the
// foreground as above.
void sw_background_clear(sw_background *background);

// Rectangles (frame pixels) of the blocks that rects[0..n-1] overlap and
// whose foreground is not computed yet in this frame; those blocks are marked
// computed. Horizontal runs of blocks become one rectangle, and a run is
// joined to the rectangle right above it when both span the same columns.
// Returns the count; *out receives the malloc'ed array (each rectangle
// malloc'ed too, caller frees) and is left untouched when the count is 0.
// Block indices are clamped to the grid: a rectangle reaching out of the
// frame marks the blocks at the frame's edge it faces. A rectangle of zero
// width or height, or one that ends left of column 0 or above row 0, marks
// nothing. Null entries are skipped.
int32_t sw_background_get_update_rects(sw_background *background, ix_rect **rects, int32_t n,
                                       ix_rect ***out);

// Learn the frame `image` (mono uint8, frame size) everywhere except inside
// the silhouettes rects[0..n-1] (null / n <= 0: everywhere), at update_rate.
// The first frame after creation or sw_background_clear is copied instead.
void sw_background_update(sw_background *background, const ix_image *image, ix_rect **rects,
                          int32_t n);

// Learn the frame inside each mask's rectangle grown by expand pixels, but
// only where no pixel of any mask lies within two rows and two columns.
// masks[0..n-1] are borrowed binary crops at their frame positions.
void sw_background_finetune(sw_background *background, const ix_image *image, ix_image **masks,
                            int32_t n, int32_t expand);

// Bring the foreground up to date in the blocks that rects[0..n-1] reach and
// that were not computed yet in this frame. noise: the frame's noise level,
// Q16 grey levels. expand: pixels the rectangles were grown by (0 when they
// are not silhouettes); objects whose smaller side, less expand, reaches
// pyramid_min_size get their edges examined at half resolution.
void sw_background_update_foreground(sw_background *background, const ix_image *image,
                                     ix_rect **rects, int32_t n, int32_t noise, int32_t expand);

SHARDWATCH_API_END

#ifdef __cplusplus
}
#endif

#endif
