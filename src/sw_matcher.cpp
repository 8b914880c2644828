#include "sw_matcher.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "logger.h"
#include "sw_fixed.h"
#include "sw_match.h"
#include "sw_model.h"
#include "sw_splitter.h"
#include "sw_tools.h"

namespace {

constexpr int32_t kPieceMinSide = 4;          // px
constexpr int32_t kSplitSeparation = 28672;   // Q12 px, 7.0
constexpr int32_t kObservationMinArea = 4;    // px
constexpr int32_t kPresenceMinCoverage = 614; // Q12, 0.15
constexpr int32_t kSplitMaxCoverage = 1024;   // Q12, 0.25
constexpr int32_t kMergeMinShare = 2662;      // Q12, 0.65
constexpr int32_t kScoreWhole = 4096;         // Q12 1.0: a new track's claim on its fragment
constexpr int32_t kScatterShare = 2703;       // Q12 0.66 of split_separation: 18921
constexpr int64_t kQ16 = 65536;
// Tracks below this share of the frame's area are held back (double: used at
// creation only).
constexpr double kAreaMinShare = 0.0025;
// The frame's bound on pieces and tracks: one per kPixelsPerObject pixels,
// within [kObjectLimitMin, kObjectLimitMax] (216 at 768 x 576).
constexpr int64_t kPixelsPerObject = 2048;
constexpr int64_t kObjectLimitMin = 64;
constexpr int64_t kObjectLimitMax = 512;

// Rectangle with its far edges, in 64 bits so that x + width never wraps.
struct Span {
  int64_t x0, y0, x1, y1;
};

Span span_of(const ix_rect &r) {
  return {r.x, r.y, static_cast<int64_t>(r.x) + r.width, static_cast<int64_t>(r.y) + r.height};
}

// Closed intervals: a shared edge counts as contact.
bool spans_touch(const Span &a, const Span &b) {
  return b.x0 <= a.x1 && a.x0 <= b.x1 && b.y0 <= a.y1 && a.y0 <= b.y1;
}

// Pixels set in a binary AND image, from the library's Q16 mean:
// ceil(mean * w * h / 65536). The product reaches 2^16 * 2^28 and is formed
// in 64 bits: in 32 bits it overflows for AND images of 2^15 pixels.
int32_t overlap_from_mean(int64_t mean, int64_t pixels) {
  if (mean <= 0 || pixels <= 0) {
    return 0;
  }
  return q_sat32((mean * pixels + kQ16 - 1) / kQ16);
}

// The overlap of the AND image of a and b (0 when there is none), counted
// without making the image where a is binary.
int32_t overlap_of(const ix_image *a, const ix_image *b) {
  uint32_t w = 0, h = 0;
  const int64_t set = ix_logic_count_and(a, b, 0, &w, &h);
  const int64_t pixels = static_cast<int64_t>(w) * h;
  if (set >= 0) {
    return overlap_from_mean(sw_tools_get_binary_mean_of(set, static_cast<uint64_t>(pixels)),
                             pixels);
  }
  const ix::ImagePtr both(ix_logic_double(const_cast<ix_image *>(a), b, 0, 0, IX_LOGIC_AND));
  if (both == nullptr) {
    return 0;
  }
  return overlap_from_mean(ix_stat_single(both.get(), 0, IX_STAT_MEAN),
                           static_cast<int64_t>(ix_image_get_width(both.get())) *
                               ix_image_get_height(both.get()));
}

// Links a new match into both lists; a match either list refuses is freed
// rather than left half-linked.
void link_match(sw_track *t, sw_fragment *f, int32_t score, uint8_t nearness) {
  sw_match *m = sw_match_create(t, f, score, nearness);
  if (m == nullptr) {
    return;
  }
  if (!sw_track_add_match(t, m)) {
    sw_match_delete(m);
    return;
  }
  if (!sw_fragment_add_match(f, m)) {
    sw_track_remove_match(t, f);
    sw_match_delete(m);
  }
}

// Ends a track in mid-frame. Its fragments outlive it, so its matches leave
// their lists first; sw_track_delete then frees them.
void drop_track(sw_track_list *tracks, sw_track *t) {
  for (sw_match *m = t->matches; m != nullptr; m = m->next_in_track) {
    sw_fragment_remove_match(m->fragment, t);
  }
  sw_track_list_unlink(tracks, t);
  sw_track_delete(t);
}

void end_track(sw_matcher *matcher, sw_track_list *tracks, sw_track *t) {
  sw_reporter_signal_delete(matcher->reporter, t);
  drop_track(tracks, t);
}

void stamp_whole(sw_track *t, uint64_t now) {
  t->time_stationary = now;
  t->time_merged = now;
  t->time_split = now;
}

// A fragment nobody claims becomes a new track, appended to the list,
// while the list is below the object limit.
void make_track(sw_matcher *matcher, sw_track_list *tracks, sw_fragment *f, uint64_t now) {
  if (tracks->count >= matcher->object_limit) {
    sw_matcher_note_limit(matcher, "new objects");
    return;
  }
  sw_track *t = sw_track_create(f->model);
  if (t == nullptr) {
    return;
  }
  t->time_stationary = now;
  t->time_split = now;
  t->time_merged = now;
  link_match(t, f, kScoreWhole, 0);
  sw_track_list_append(tracks, t);
}

// Pass 2 for a fragment claimed by n >= 2 tracks: merge the tracks that
// have grown together, cut a piece for every other moving track.
void resolve_shared(sw_matcher *matcher, sw_track_list *tracks, sw_fragment_list *fragments,
                    sw_fragment *f, int32_t n, int32_t *id_counter, uint64_t now) {
  sw_track **list = nullptr;
  const int32_t k = sw_fragment_get_tracks_to_merge(f, now, matcher->amplification,
                                                    matcher->merge_min_share, &list);
  const ix::Array<sw_track *> owned_list(list);
  if (k >= n) {
    sw_matcher_merge_tracks(matcher, tracks, f, id_counter, now);
    return;
  }
  sw_fragment **parts = nullptr;
  const int32_t p = sw_fragment_partition(f, &parts, list, k);
  const ix::Array<sw_fragment *> owned_parts(parts);
  for (int32_t i = 0; i < p; ++i) {
    sw_fragment_list_append(fragments, parts[i]);
  }
  if (k > 0) {
    sw_matcher_merge_tracks(matcher, tracks, f, id_counter, now);
  } else if (p == 1 || p == n) {
    // Its pieces replace it.
    sw_fragment_list_unlink(fragments, f);
    sw_fragment_delete_matches(f);
    sw_fragment_delete(f);
  }
  // Otherwise (no piece, or fewer pieces than tracks because some were
  // stationary) f stays without matches; it makes no track this frame.
}

// Pass 3, step 1: the model follows the motion matched to it, all of it
// merged into one temporary model when there are several fragments.
void update_from_motion(sw_track *t, int32_t c) {
  if (c == 0) {
    sw_model_update_using_motion(t->model, nullptr);
    return;
  }
  const sw_match *m = t->matches;
  if (c == 1) {
    sw_model_update_using_motion(t->model, m->fragment->model);
    return;
  }
  sw_model *motion = sw_model_copy(m->fragment->model);
  if (motion == nullptr) {
    return;
  }
  for (m = m->next_in_track; m != nullptr; m = m->next_in_track) {
    sw_model_merge(motion, m->fragment->model);
  }
  sw_model_update_using_motion(t->model, motion);
  sw_model_delete(motion);
}

// min(4096, A / max_area * age confidence of the parent), Q12. The area
// products are formed in 64 bits (they wrap in 32 bits from 2^19 pixels).
int32_t inherited_confidence(const sw_track *parent, int32_t area, int32_t max_area, uint64_t now) {
  if (parent->on_hold != 0 || max_area <= 0) {
    return 0;
  }
  const int32_t share =
      q12_div(static_cast<int64_t>(area) * 4096, static_cast<int64_t>(max_area) * 4096);
  const int32_t c = q12_mul(share, sw_track_get_confidence_age(parent, now));
  return c < 4096 ? c : 4096;
}

bool piece_too_small(const ix_image *piece, int32_t min_side) {
  return static_cast<int64_t>(ix_image_get_width(piece)) < min_side ||
         static_cast<int64_t>(ix_image_get_height(piece)) < min_side;
}

// ---- candidate search ------------------------------------------------------

// Grow-only array: keeps its storage across frames, so that the search
// allocates only while the scene grows. Null data when memory ran out.
template <typename T> bool reserve(T *&data, int32_t &capacity, int32_t n) {
  if (n <= capacity) {
    return true;
  }
  const int64_t want = std::max<int64_t>(n, static_cast<int64_t>(capacity) * 2);
  T *grown = static_cast<T *>(sw_tools_realloc(data, sizeof(T) * static_cast<size_t>(want)));
  if (grown == nullptr) {
    return false;
  }
  data = grown;
  capacity = static_cast<int32_t>(want);
  return true;
}

} // namespace

// A uniform grid over the frame; every track is listed in each cell its
// closed rectangle span reaches. Coordinates outside the frame fall into the
// border cells, which keeps the search exact: two spans that touch share a
// point, and that point's (clamped) cell lists both. Cells list the tracks
// in list order (their ordinal), so candidates come back in list order and
// association sees the tracks in the order a walk of the whole list would.
struct sw_matcher_index {
  int32_t cols, rows;
  int64_t cell_w, cell_h; // px
  int32_t *cell_start;    // cols * rows + 1 offsets into entries
  int32_t *entries;       // track ordinals
  int32_t entries_cap;
  sw_track **tracks; // ordinal -> track
  int32_t *cells;    // 4 per ordinal: first col, last col, first row, last row
  uint32_t *stamp;   // per ordinal: the query that took it last
  int32_t *found;    // this query's candidates
  int32_t tracks_cap;
  int32_t cells_cap;
  int32_t stamp_cap;
  int32_t found_cap;
  int32_t count; // tracks indexed
  uint32_t query;
  ix_image **masks; // a track's matched fragments' masks (borrowed) for its model update
  int32_t masks_cap;
};

namespace {

// At most 32 x 32 cells of at least 16 px: the grid costs a few KiB, and a
// track as large as the frame is listed 1024 times at most.
constexpr int64_t kGridCells = 32;
constexpr int64_t kCellMin = 16;

sw_matcher_index *index_create(int32_t width, int32_t height) {
  auto *x = static_cast<sw_matcher_index *>(sw_tools_calloc(1, sizeof(sw_matcher_index)));
  if (x == nullptr) {
    return nullptr;
  }
  const int64_t w = width > 0 ? width : 1;
  const int64_t h = height > 0 ? height : 1;
  x->cell_w = std::max(kCellMin, (w + kGridCells - 1) / kGridCells);
  x->cell_h = std::max(kCellMin, (h + kGridCells - 1) / kGridCells);
  x->cols = static_cast<int32_t>((w + x->cell_w - 1) / x->cell_w);
  x->rows = static_cast<int32_t>((h + x->cell_h - 1) / x->cell_h);
  x->cell_start = static_cast<int32_t *>(sw_tools_calloc(
      static_cast<size_t>(x->cols) * static_cast<size_t>(x->rows) + 1, sizeof(int32_t)));
  if (x->cell_start == nullptr) {
    std::free(x);
    return nullptr;
  }
  return x;
}

void index_delete(sw_matcher_index *x) {
  if (x == nullptr) {
    return;
  }
  std::free(x->cell_start);
  std::free(x->entries);
  std::free(x->tracks);
  std::free(x->cells);
  std::free(x->stamp);
  std::free(x->found);
  std::free(x->masks);
  std::free(x);
}

int32_t cell_of(int64_t v, int64_t size, int32_t n) {
  if (v < 0) {
    return 0;
  }
  const int64_t c = v / size;
  return c >= n ? n - 1 : static_cast<int32_t>(c);
}

// Lists every track of the list; false when memory ran out (the caller then
// searches all tracks).
bool index_build(sw_matcher_index *x, const sw_track_list *tracks) {
  int32_t n = 0;
  for (const sw_track *t = tracks->head; t != nullptr; t = t->next) {
    ++n;
  }
  if (!reserve(x->tracks, x->tracks_cap, n) || !reserve(x->cells, x->cells_cap, 4 * n) ||
      !reserve(x->found, x->found_cap, n)) {
    return false;
  }
  if (n > x->stamp_cap) {
    const int32_t old = x->stamp_cap;
    if (!reserve(x->stamp, x->stamp_cap, n)) {
      return false;
    }
    std::fill(x->stamp + old, x->stamp + x->stamp_cap, x->query);
  }
  const int32_t ncells = x->cols * x->rows;
  std::fill(x->cell_start, x->cell_start + ncells + 1, 0);
  int64_t total = 0;
  int32_t i = 0;
  for (sw_track *t = tracks->head; t != nullptr; t = t->next, ++i) {
    x->tracks[i] = t;
    int32_t *c = x->cells + 4 * i;
    ix_rect r;
    if (!sw_model_get_rect(t->model, &r)) {
      c[0] = 1; // no rectangle: no cell (the match functions give 0)
      c[1] = 0;
      c[2] = 0;
      c[3] = 0;
      continue;
    }
    const Span s = span_of(r);
    c[0] = cell_of(s.x0, x->cell_w, x->cols);
    c[1] = cell_of(s.x1, x->cell_w, x->cols);
    c[2] = cell_of(s.y0, x->cell_h, x->rows);
    c[3] = cell_of(s.y1, x->cell_h, x->rows);
    for (int32_t row = c[2]; row <= c[3]; ++row) {
      for (int32_t col = c[0]; col <= c[1]; ++col) {
        ++x->cell_start[row * x->cols + col + 1];
      }
    }
    total += static_cast<int64_t>(c[1] - c[0] + 1) * (c[3] - c[2] + 1);
  }
  if (total > INT32_MAX || !reserve(x->entries, x->entries_cap, static_cast<int32_t>(total))) {
    return false;
  }
  for (int32_t k = 0; k < ncells; ++k) {
    x->cell_start[k + 1] += x->cell_start[k];
  }
  // Fill in ordinal order; cell_start[k] runs ahead and ends at the next
  // cell's start, then is shifted back below.
  for (int32_t j = 0; j < n; ++j) {
    const int32_t *c = x->cells + 4 * j;
    for (int32_t row = c[2]; row <= c[3]; ++row) {
      for (int32_t col = c[0]; col <= c[1]; ++col) {
        x->entries[x->cell_start[row * x->cols + col]++] = j;
      }
    }
  }
  for (int32_t k = ncells; k > 0; --k) {
    x->cell_start[k] = x->cell_start[k - 1];
  }
  x->cell_start[0] = 0;
  x->count = n;
  return true;
}

// Ordinals of the tracks listed in the cells that the closed span reaches,
// ascending, each once, in x->found; returns their number.
int32_t index_query(sw_matcher_index *x, const Span &s) {
  if (++x->query == 0) { // wrapped: forget every old stamp
    std::fill(x->stamp, x->stamp + x->stamp_cap, 0u);
    x->query = 1;
  }
  const int32_t c0 = cell_of(s.x0, x->cell_w, x->cols);
  const int32_t c1 = cell_of(s.x1, x->cell_w, x->cols);
  const int32_t r0 = cell_of(s.y0, x->cell_h, x->rows);
  const int32_t r1 = cell_of(s.y1, x->cell_h, x->rows);
  int32_t n = 0;
  for (int32_t row = r0; row <= r1; ++row) {
    for (int32_t col = c0; col <= c1; ++col) {
      const int32_t k = row * x->cols + col;
      for (int32_t e = x->cell_start[k]; e < x->cell_start[k + 1]; ++e) {
        const int32_t j = x->entries[e];
        if (x->stamp[j] != x->query) {
          x->stamp[j] = x->query;
          x->found[n++] = j;
        }
      }
    }
  }
  std::sort(x->found, x->found + n);
  return n;
}

// The span within which a track can overlap the fragment (closed, shared
// edges count) or be found by nearness: the fragment's rectangle grown by
// the larger of the two nearness steps of sw_matcher_match_proximity.
Span search_span(const sw_fragment *f, bool nearness) {
  ix_rect rf;
  if (!sw_model_get_rect(f->model, &rf)) {
    return {0, 0, -1, -1};
  }
  Span s = span_of(rf);
  if (nearness) {
    const int64_t dx = (2 * static_cast<int64_t>(rf.width)) / 3; // >= width / 2
    const int64_t dy = std::max<int64_t>((2 * static_cast<int64_t>(rf.height)) / 3, rf.width / 2u);
    s = {s.x0 - dx, s.y0 - dy, s.x1 + dx, s.y1 + dy};
  }
  return s;
}

// Candidates for the fragment: all tracks without an index, else those the
// index lists near it. Calls visit(track) in list order.
template <typename Visit>
void for_candidates(sw_matcher_index *x, sw_track *head, const sw_fragment *f, bool nearness,
                    const Visit &visit) {
  if (x == nullptr) {
    for (sw_track *t = head; t != nullptr; t = t->next) {
      visit(t);
    }
    return;
  }
  const Span s = search_span(f, nearness);
  if (s.x1 < s.x0) {
    return; // no rectangle: every match function gives 0
  }
  const int32_t n = index_query(x, s);
  for (int32_t i = 0; i < n; ++i) {
    visit(x->tracks[x->found[i]]);
  }
}

void associate(sw_matcher_index *x, sw_track_list *tracks, sw_fragment_list *fragments,
               sw_fragment *first) {
  sw_fragment *f = first;
  if (f == nullptr && fragments != nullptr) {
    f = fragments->head;
  }
  sw_track *const head = tracks != nullptr ? tracks->head : nullptr;
  if (x != nullptr && (tracks == nullptr || !index_build(x, tracks))) {
    x = nullptr;
  }
  for (; f != nullptr; f = f->next) {
    if (sw_fragment_get_match_count(f) != 0) {
      continue;
    }
    for_candidates(x, head, f, false, [&](sw_track *t) {
      const int32_t overlap = sw_matcher_match(t, f);
      if (overlap > 0) {
        link_match(t, f, sw_match_compute_score(sw_model_get_area(t->model), overlap), 0);
      }
    });
    if (sw_fragment_get_match_count(f) != 0) {
      continue;
    }
    int32_t best = 0;
    sw_track *chosen = nullptr;
    for_candidates(x, head, f, true, [&](sw_track *t) {
      const int32_t p = sw_matcher_match_proximity(t, f);
      if (p > best) {
        best = p;
        chosen = t;
      }
    });
    if (chosen != nullptr) {
      link_match(chosen, f, sw_match_compute_score(sw_model_get_area(chosen->model), best), 1);
    }
  }
}

// ---- track splitting --------------------------------------------------------

// Index of the piece that continues the track (the dominant one by
// sw_model_get_index_of_dominant), or -1: none dominates, or no memory.
int32_t dominant_piece(ix_image *const *pieces, int32_t count, int32_t amplification) {
  if (count <= 0) {
    return -1;
  }
  const ix::Array<sw_model *> models = sw_scratch<sw_model *>(count);
  if (models == nullptr) {
    return -1;
  }
  for (int32_t i = 0; i < count; ++i) {
    models[i] = sw_model_create(pieces[i]);
  }
  const int32_t dom = sw_model_get_index_of_dominant(models.get(), count, amplification);
  for (int32_t i = 0; i < count; ++i) {
    sw_model_delete(models[i]);
  }
  return dom;
}

// Takes over the pieces (not the array): the dominant piece (index dom)
// becomes t's model, every other large enough piece a new track inserted
// after t, on hold or not. out receives t (when it continues) and the new
// tracks off hold, in piece order; returns their number.
int32_t place_pieces(sw_matcher *matcher, sw_track_list *tracks, sw_track *t, ix_image **pieces,
                     int32_t count, int32_t dom, uint64_t now, sw_track **out) {
  const int32_t max_area = sw_tools_get_pixel_area_max(pieces, count);
  int32_t no = 0;
  for (int32_t i = 0; i < count; ++i) {
    ix_image *piece = pieces[i];
    if (piece == nullptr || out == nullptr || piece_too_small(piece, matcher->piece_min_side)) {
      ix_image_delete(piece);
      continue;
    }
    sw_model *model = sw_model_create(piece);
    ix_image_delete(piece);
    if (model == nullptr) {
      continue;
    }
    if (i == dom) {
      sw_model_inherit_velocity(model, t->model);
      sw_model_delete(t->model);
      t->model = model;
      stamp_whole(t, now);
      out[no++] = t;
      continue;
    }
    // Pieces after the dominant one see t's new model and times.
    if (tracks->count >= matcher->object_limit) {
      sw_matcher_note_limit(matcher, "split pieces");
      sw_model_delete(model);
      continue;
    }
    sw_track *nt = sw_track_create(model);
    sw_model_delete(model);
    if (nt == nullptr) {
      continue;
    }
    sw_model_inherit_velocity(nt->model, t->model);
    nt->confidence_inherited = inherited_confidence(t, sw_model_get_area(nt->model), max_area, now);
    sw_track_update_on_hold_after_split(nt, t, matcher->area_min, matcher->image_area,
                                        matcher->stationary_max, now);
    const int32_t before = tracks->count;
    sw_track_list_insert_after(tracks, t, nt);
    if (tracks->count == before) {
      sw_track_delete(nt); // t is not in this list: nowhere to keep nt
      continue;
    }
    if (nt->on_hold == 0) {
      out[no++] = nt;
    }
  }
  return no;
}

} // namespace

extern "C" {

// ---- record -----------------------------------------------------------------

sw_matcher *sw_matcher_create(int32_t width, int32_t height, int32_t amplification,
                              int32_t stationary_max, sw_reporter *reporter) {
  sw_matcher *m = static_cast<sw_matcher *>(sw_tools_malloc(sizeof(sw_matcher)));
  if (m == nullptr) {
    return nullptr;
  }
  m->reporter = reporter;
  m->amplification = amplification;
  m->piece_min_side = kPieceMinSide;
  m->split_separation = kSplitSeparation;
  m->image_area = q_sat32(static_cast<int64_t>(width) * height);
  // Creation is the one place where floating point is allowed: the share
  // is applied in double and truncated (192 for 320 x 240).
  m->area_min = static_cast<int32_t>(static_cast<double>(m->image_area) * kAreaMinShare);
  m->observation_min_area = kObservationMinArea;
  m->presence_min_coverage = kPresenceMinCoverage;
  m->split_max_coverage = kSplitMaxCoverage;
  m->merge_min_share = kMergeMinShare;
  m->stationary_max = stationary_max;
  m->object_limit = sw_matcher_object_limit(width, height);
  m->limit_hit = 0;
  m->limit_logged = 0;
  m->index = index_create(width, height);
  if (m->index == nullptr) {
    std::free(m);
    return nullptr;
  }
  return m;
}

void sw_matcher_delete(sw_matcher *matcher) {
  if (matcher != nullptr) {
    index_delete(matcher->index);
  }
  std::free(matcher);
}

int32_t sw_matcher_object_limit(int32_t width, int32_t height) {
  const int64_t pixels = static_cast<int64_t>(width > 0 ? width : 0) * (height > 0 ? height : 0);
  return static_cast<int32_t>(std::min<int64_t>(
      kObjectLimitMax, std::max<int64_t>(kObjectLimitMin, pixels / kPixelsPerObject)));
}

void sw_matcher_note_limit(sw_matcher *matcher, const char *what) {
  if (matcher == nullptr) {
    return;
  }
  matcher->limit_hit = 1;
  if (matcher->limit_logged == 0) {
    matcher->limit_logged = 1;
    LOGGER_EMIT(LOGGER_WARNING, "sw_matcher",
                "More than %d objects in the frame: %s left out until the scene calms down.",
                static_cast<int>(matcher->object_limit), what != nullptr ? what : "pieces");
  }
}

// ---- candidate matching ------------------------------------------------------

int32_t sw_matcher_rects_touch(const ix_rect *a, const ix_rect *b) {
  if (a == nullptr || b == nullptr) {
    return 0;
  }
  return spans_touch(span_of(*a), span_of(*b)) ? 1 : 0;
}

int32_t sw_matcher_match(const sw_track *track, const sw_fragment *fragment) {
  if (track == nullptr || fragment == nullptr) {
    return 0;
  }
  ix_rect rt;
  ix_rect rf;
  if (!sw_model_get_rect(track->model, &rt) || !sw_model_get_rect(fragment->model, &rf) ||
      !sw_matcher_rects_touch(&rt, &rf)) {
    return 0;
  }
  return overlap_of(sw_model_get_mask(track->model), sw_model_get_mask(fragment->model));
}

int32_t sw_matcher_match_proximity(const sw_track *track, sw_fragment *fragment) {
  if (track == nullptr || fragment == nullptr) {
    return 0;
  }
  ix_image *fmask = sw_model_get_mask(fragment->model);
  const ix_image *tmask = sw_model_get_mask(track->model);
  ix_rect rt;
  ix_rect rf;
  if (fmask == nullptr || tmask == nullptr || !sw_model_get_rect(track->model, &rt) ||
      !sw_model_get_rect(fragment->model, &rf)) {
    return 0;
  }
  // About two thirds of the fragment's size for a track still unclaimed;
  // half its width both ways once the track holds a fragment, so that
  // neighbouring pieces of one object find it more surely than strangers.
  int64_t dx;
  int64_t dy;
  if (sw_track_get_match_count(track) == 0) {
    dx = (2 * static_cast<int64_t>(rf.width)) / 3;
    dy = (2 * static_cast<int64_t>(rf.height)) / 3;
  } else {
    dx = rf.width / 2u;
    dy = dx;
  }
  if (dx == 0 && dy == 0) {
    return 0;
  }
  const Span search = {rf.x - dx, rf.y - dy, static_cast<int64_t>(rf.x) + rf.width + dx,
                       static_cast<int64_t>(rf.y) + rf.height + dy};
  if (!spans_touch(span_of(rt), search)) {
    return 0;
  }
  // A zero step leaves that direction at the fragment's own coordinate.
  const int64_t xs[3] = {rf.x - dx, rf.x, rf.x + dx};
  const int64_t ys[3] = {rf.y - dy, rf.y, rf.y + dy};
  const int first_x = dx == 0 ? 1 : 0;
  const int last_x = dx == 0 ? 1 : 2;
  const int first_y = dy == 0 ? 1 : 0;
  const int last_y = dy == 0 ? 1 : 2;
  int32_t best = 0;
  for (int i = first_x; i <= last_x; ++i) {
    for (int j = first_y; j <= last_y; ++j) {
      if (i == 1 && j == 1) {
        continue;
      }
      ix_image_move(fmask, static_cast<int32_t>(xs[i]), static_cast<int32_t>(ys[j]));
      const int32_t overlap = overlap_of(fmask, tmask);
      best = overlap > best ? overlap : best;
    }
  }
  ix_image_move(fmask, rf.x, rf.y);
  return best;
}

void sw_matcher_associate(sw_track_list *tracks, sw_fragment_list *fragments, sw_fragment *first) {
  associate(nullptr, tracks, fragments, first); // every pair: the reference
}

void sw_matcher_associate_indexed(sw_matcher *matcher, sw_track_list *tracks,
                                  sw_fragment_list *fragments, sw_fragment *first) {
  associate(matcher != nullptr ? matcher->index : nullptr, tracks, fragments, first);
}

// ---- conflict resolution ------------------------------------------------------

void sw_matcher_resolve(sw_matcher *matcher, sw_track_list *tracks, sw_fragment_list *fragments,
                        int32_t *id_counter, uint64_t now) {
  if (matcher == nullptr || tracks == nullptr || fragments == nullptr) {
    return;
  }

  for (sw_track *t = tracks->head; t != nullptr; t = t->next) {
    sw_track_delete_conflicting_minor_matches(t);
  }

  // Fragments appended here (new pieces) carry one match each and need no
  // treatment, whether or not the walk reaches them.
  for (sw_fragment *f = fragments->head; f != nullptr;) {
    sw_fragment *next = f->next;
    const int32_t n = f->match_count;
    if (n == 0) {
      make_track(matcher, tracks, f, now);
    } else if (n >= 2) {
      resolve_shared(matcher, tracks, fragments, f, n, id_counter, now);
    }
    f = next;
  }

  // Tracks that a split inserts after t are left for the next frame.
  for (sw_track *t = tracks->head; t != nullptr;) {
    sw_track *next = t->next;
    const int32_t c = t->match_count;
    update_from_motion(t, c);
    const bool too_long = sw_track_stationary_too_long(t, now, matcher->stationary_max,
                                                       matcher->area_min, matcher->image_area) != 0;
    if (c == 0) {
      if (too_long && sw_track_stationary_during(t, now) > t->hold_duration) {
        end_track(matcher, tracks, t);
        t = next;
        continue;
      }
    } else if (sw_track_is_stationary(t) && too_long) {
      // A still object held too long is re-cut from its current motion;
      // pieces closer than half the split separation stay together.
      ix_image **crops = nullptr;
      const int32_t n = sw_track_get_match_crops(t, &crops, 1);
      ix_image **objects = nullptr;
      const int32_t k = sw_splitter_resolve(
          crops, n, q12_div(matcher->split_separation, SW_Q12_HALF_DIVISOR), &objects);
      if (!sw_matcher_split_track(matcher, tracks, t, objects, k, id_counter, now)) {
        t = next;
        continue;
      }
    }
    if (!sw_track_is_stationary(t)) {
      t->time_stationary = now;
    }
    if (c == 1 && t->matches != nullptr && t->matches->fragment->part == 0) {
      t->time_merged = now; // seen whole and alone
    }
    if (c <= 1) {
      t->time_split = now; // not in several pieces
    }
    t = next;
  }
}

void sw_matcher_merge_tracks(sw_matcher *matcher, sw_track_list *tracks, sw_fragment *fragment,
                             int32_t *id_counter, uint64_t now) {
  if (matcher == nullptr || tracks == nullptr || fragment == nullptr) {
    return;
  }
  fragment->merged = 1;
  const int32_t n = fragment->match_count;
  if (n < 2 || fragment->matches == nullptr) {
    return;
  }
  const ix::Array<sw_track *> known = sw_scratch<sw_track *>(n);
  const ix::Array<sw_track *> absorbed = sw_scratch<sw_track *>(n);
  if (known == nullptr || absorbed == nullptr) {
    return;
  }
  const int32_t id = sw_track_get_id_after_merge(fragment, matcher->amplification, id_counter, now);

  // The walk is taken whole before anything is folded: each fold unlinks
  // the absorbed track from this fragment (under the walk) and rewrites the
  // target's flags, while the host knows the tracks by their flags before
  // the merge.
  sw_track *target = fragment->matches->track;
  const uint8_t target_reported = target->reported;
  int32_t known_count = 0;
  int32_t absorbed_count = 0;
  int32_t walked = 0;
  for (const sw_match *m = fragment->matches; m != nullptr && walked < n;
       m = m->next_in_fragment, ++walked) {
    sw_track *t = m->track;
    if (t != target) {
      absorbed[absorbed_count++] = t;
    }
    if (t->reported != 0 && t->on_hold == 0) {
      known[known_count++] = t;
    }
  }
  for (int32_t i = 0; i < absorbed_count; ++i) {
    sw_track_merge(target, absorbed[i]);
  }

  if (known_count >= 2) {
    sw_reporter_signal_merge(matcher->reporter, id, known.get(), known_count);
  }
  if (target->id != id) {
    // The old id ends for the host only if the host was told of it: the
    // fold may have marked the target reported on an absorbed track's
    // behalf.
    if (target_reported != 0) {
      sw_reporter_signal_delete(matcher->reporter, target);
    }
    target->id = id;
  }
  if (!sw_track_is_stationary(target)) {
    target->time_stationary = now;
  }
  for (int32_t i = 0; i < absorbed_count; ++i) {
    sw_track *s = absorbed[i];
    if (s->id != target->id) {
      sw_reporter_signal_delete(matcher->reporter, s);
    }
    // sw_track_merge moved every fragment of s to the target: no fragment
    // lists s any more.
    sw_track_list_unlink(tracks, s);
    sw_track_delete(s);
  }
}

// ---- track splitting and model update -----------------------------------------

int32_t sw_matcher_split_track(sw_matcher *matcher, sw_track_list *tracks, sw_track *track,
                               ix_image **pieces, int32_t count, int32_t *id_counter,
                               uint64_t now) {
  if (pieces == nullptr) {
    count = 0;
  }
  if (matcher == nullptr || tracks == nullptr || track == nullptr) {
    for (int32_t i = 0; i < count; ++i) {
      ix_image_delete(pieces[i]);
    }
    std::free(pieces);
    return track != nullptr ? 1 : 0;
  }
  sw_track *const t = track;

  // The dominant piece continues t; every other piece becomes a track.
  const int32_t dom = dominant_piece(pieces, count, matcher->amplification);
  const ix::Array<sw_track *> out = sw_scratch<sw_track *>(count);
  const int32_t no = place_pieces(matcher, tracks, t, pieces, count, dom, now, out.get());
  std::free(pieces);

  if (no >= 2) {
    for (int32_t i = 0; i < no; ++i) {
      if (out[i] != t) {
        out[i]->id = sw_tools_get_next_id(id_counter);
      }
    }
    sw_reporter_signal_split(matcher->reporter, t, out.get(), no);
    if (dom < 0) {
      end_track(matcher, tracks, t);
      return 0;
    }
    return 1;
  }
  if (no == 1) {
    stamp_whole(t, now);
    if (dom < 0) {
      // The one piece off hold is a new track: t takes it over quietly.
      sw_track *only = out[0];
      sw_model *copy = sw_model_copy(only->model);
      if (copy != nullptr) {
        sw_model_delete(t->model);
        t->model = copy;
      }
      drop_track(tracks, only);
    }
    return 1;
  }
  end_track(matcher, tracks, t);
  return 0;
}

void sw_matcher_update_models(sw_matcher *matcher, sw_track_list *tracks, int32_t *id_counter,
                              uint64_t now, const ix_image *foreground) {
  if (matcher == nullptr || tracks == nullptr) {
    return;
  }
  // Tracks that a split inserts after t are left for the next frame.
  for (sw_track *t = tracks->head; t != nullptr;) {
    sw_track *next = t->next;

    // The fragments' own masks, read in place.
    sw_matcher_index *x = matcher->index;
    const int32_t c = sw_track_get_match_count(t);
    int32_t n = 0;
    if (c > 0 && reserve(x->masks, x->masks_cap, c)) {
      n = sw_track_get_match_masks(t, x->masks, c, 1);
    }
    sw_model_update_from_masks(t->model, x->masks, n, matcher->observation_min_area, foreground);

    // A mask fallen into pieces that cover at most a quarter of its
    // rectangle is several objects.
    if (sw_model_get_mask_segment_count(t->model) >= 2 &&
        sw_model_get_coverage(t->model) <= matcher->split_max_coverage) {
      ix_image **segs = nullptr;
      const int32_t m = ix_segment(sw_model_get_mask(t->model), IX_SEGMENT_CONNECTED, &segs, 0);
      ix_image **objects = nullptr;
      const int32_t k =
          sw_splitter_resolve(segs, m, q12_mul(matcher->split_separation, kScatterShare), &objects);
      sw_matcher_split_track(matcher, tracks, t, objects, k, id_counter, now);
      t = next;
      continue;
    }

    const int32_t hold = sw_track_keep_on_hold(t, matcher->area_min, matcher->image_area,
                                               matcher->stationary_max, now);
    t->on_hold = hold != 0 ? 1 : 0;
    if (hold == 0 && t->id <= 0) {
      // A fresh id is news to the host whatever the track's past (a merge
      // may have handed down the flag of an absorbed track): until its
      // first object event, no split, merge or delete may name it.
      t->id = sw_tools_get_next_id(id_counter);
      t->reported = 0;
    }
    if (sw_track_presence_too_low(t, matcher->observation_min_area,
                                  matcher->presence_min_coverage)) {
      end_track(matcher, tracks, t);
      t = next;
      continue;
    }
    if (sw_track_split_possible(t)) {
      ix_image **pieces = nullptr;
      const int32_t k =
          sw_splitter_split(t, matcher->piece_min_side, matcher->split_separation, now, &pieces);
      if (k >= 2) {
        sw_matcher_split_track(matcher, tracks, t, pieces, k, id_counter, now);
      } else {
        for (int32_t i = 0; i < k; ++i) {
          ix_image_delete(pieces[i]);
        }
        std::free(pieces);
      }
    }
    t = next;
  }
  // The frame is over: an episode of cuts ends with the first frame
  // without one.
  if (matcher->limit_hit == 0) {
    matcher->limit_logged = 0;
  }
  matcher->limit_hit = 0;
}

} // extern "C"
