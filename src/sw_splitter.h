// sw_splitter — cutting fragments and objects apart, and grouping pieces
// that lie close together back into objects.
//
// Functions that produce pieces return their count and hand back through
// `out` a malloc'ed array of that many new binary masks (caller owns array
// and images; null when the count is 0). Functions that take an array of
// pieces take over the array and its images. Separations are Q12 pixels.
#ifndef SW_SPLITTER_H
#define SW_SPLITTER_H

#include <stdint.h>

#include "export.h"
#include "ix.h"
#include "sw_background.h"
#include "sw_track.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

// The sizes of one opening split, in pixels.
typedef struct sw_splitter_open_sizes {
  int32_t side;             // s: the least of size and the mask's two sides
  int32_t open;             // r: s - 1 up to s = 10, beyond that 0.9 s truncated
  int32_t element;          // k: min(max_size, r), at the mask's level
  int32_t levels;           // pyramid levels coarser than the mask's; 0 below k = 10
  int32_t element_at_level; // k at that level: the structuring element's side
} sw_splitter_open_sizes;

// Fills *out (when not null) for a fragment mask of width x height claimed
// by tracks of least side `size`. Returns 1 when an opening is to run
// (k >= 3), else 0. Integer-only, yet for every int32 s r equals the
// smaller of 0.9 x s and s - 1 taken as doubles and truncated. Mask sides
// beyond INT32_MAX count as INT32_MAX.
int32_t sw_splitter_get_open_sizes(int32_t size, uint32_t width, uint32_t height, int32_t max_size,
                                   sw_splitter_open_sizes *out);

// Opening split of a fragment claimed by several tracks; size is the least
// effective side of those tracks, max_size a cap (half the frame's shorter
// side). The pieces come at mask's level; 0 and a null array when the
// element would be under 3 pixels or nothing survives the opening. A null
// out gives 0.
int32_t sw_splitter_morph_split(const ix_image *mask, int32_t size, int32_t max_size,
                                ix_image ***out);
// Foreground split of a fragment too big for its tracks; scale is the mean
// shorter side of those tracks; noise the frame's noise level (Q16 grey
// levels). Updates the background's foreground inside the fragment's
// rectangle clipped to the frame. The renderer may build mask's pyramid
// levels. Pieces of under 16 pixels, or under 2 pixels wide or high, are
// dropped; when the grown object is one piece the result is one copy of
// the whole mask. A mask that misses the frame gives 0 and leaves *out
// alone; 0 pieces otherwise give a null *out.
int32_t sw_splitter_foreground_split(ix_image *mask, sw_background *background,
                                     const ix_image *frame, int32_t noise, int32_t scale,
                                     ix_image ***out);

// dist: n x n, row-major. Entry (i, j), j > i, is the Q12 pixel gap between
// the rectangles of images i and j (0 when they overlap or touch); the rest
// of the first n - 1 rows is zeroed, the last row is not written.
void sw_splitter_get_distances(ix_image *const *images, int32_t n, int32_t *dist);
// One pass of label propagation toward the lowest index over the entries
// above the diagonal: a pair within separation (inclusive) shares the
// smaller label. Afterwards parents[i] <= i and parents[0] == 0. It is not
// a transitive closure: a piece that has handed its label on is not lowered
// later, so two linked pieces can end in different groups.
void sw_splitter_assign_parents(const int32_t *dist, int32_t *parents, int32_t n,
                                int32_t separation);
// Follows the links from i while they lead to lower indices and returns the
// index reached; -1 for i < 0. A negative link (a corrupt array) is
// returned as it is, never followed.
int32_t sw_splitter_seek_parent_root(const int32_t *parents, int32_t i);
// Merges every piece into the piece its root names (the root search over
// parents) and returns the pieces left, in index order, in a new array
// *out (null when 0). Takes over images (array and images). A root that is
// negative or above the piece's index is logged as corrupt and the piece
// left as it is. A null out frees everything and gives 0.
int32_t sw_splitter_merge_groups(ix_image **images, int32_t n, const int32_t *parents,
                                 ix_image ***out);
// Groups pieces within `separation` of each other into one mask each:
// distances, parents, then sw_splitter_merge_groups. Takes over images;
// n < 1 frees the array and gives 0 and a null *out.
int32_t sw_splitter_resolve(ix_image **images, int32_t n, int32_t separation, ix_image ***out);
// Candidate pieces of a track from its model and its matched motion: the
// segments of model mask OR matched masks (on the model's rectangle) that
// are at least min_side x min_side pixels and meet a matched mask's
// rectangle. One piece: the object is whole, time_split = now. Several:
// returned as they are once the track has looked split for its whole split
// window, else grouped with the track's shrinking split separation. A null
// track gives 0.
int32_t sw_splitter_split(sw_track *track, int32_t min_side, int32_t separation, uint64_t now,
                          ix_image ***out);

SHARDWATCH_API_END

#ifdef __cplusplus
}
#endif

#endif
