/*
 * Keeps the record for one connected patch of motion and works out what its matched tracks should
 * become: one merged object, separate pieces, or neither. The answers come from walking the match
 * list and comparing the models of the tracks on it. A match sits in two lists, the fragment's and
 * its track's; adding or removing here changes the fragment's side, so callers pair it with the
 * sw_track counterpart. Splitting copies a crop for each track, cuts pieces for the moving tracks
 * from the unchanged mask, then drops the old matches. Collecting tracks to merge leaves the lists
 * as they are.
 */
#include "sw_fragment.h"

#include <cstdlib>

#include "sw_fixed.h"
#include "sw_renderer.h"
#include "sw_tools.h"
#include "sw_track.h"

namespace {

// px: the other tracks' rectangles are cut out grown by kCropMargin, a
// track's piece is taken from its own rectangle grown by kPieceMargin.
constexpr int32_t kCropMargin = 8;
constexpr int32_t kPieceMargin = 6;

// Saturates instead of wrapping, so a coordinate or sum formed in 64 bits ends at the int32 limit
// rather than changing sign.
int32_t clamp32(int64_t v) {
  return q_sat32(v);
}

// Negative values become 0 and values past 32 bits become UINT32_MAX: -5 gives 0, 2^32 + 10 gives
// 2^32 - 1.
uint32_t clamp_u32(int64_t v) {
  if (v < 0) {
    return 0;
  }
  return v > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(v);
}

// The model's rectangle, all zeros when there is none (null model).
ix_rect model_rect(const sw_model *model) {
  ix_rect r = {0, 0, 0, 0};
  sw_model_get_rect(model, &r);
  return r;
}

// w x h x 4096, the rectangle's pixel count in Q12, in 64 bits. Rectangles
// beyond 2^40 pixels are clamped there: no int32 area fills a measurable
// share of them anyway.
int64_t rect_area_q12(const ix_rect &r) {
  // 2^40 pixels times 4096 is 2^52, which fits int64. Without the limit two 32-bit sides could
  // give a product near 2^64, and the scaling to Q12 would overflow.
  const uint64_t limit = static_cast<uint64_t>(1) << 40;
  uint64_t pixels = static_cast<uint64_t>(r.width) * r.height;
  if (pixels > limit) {
    pixels = limit;
  }
  return static_cast<int64_t>(pixels) * 4096;
}

// Grows r by width / divisor on the left and right and by height / divisor
// at the top and bottom (unsigned divisions, truncating).
void grow_rect(ix_rect *r, uint32_t divisor) {
  // Both margins are taken from the size before it changes. With divisor 8 a width of 80 gives dx
  // = 10, so x moves left by 10 and the width becomes 100; a width below 8 gives 0 and does not
  // grow.
  const uint32_t dx = r->width / divisor;
  const uint32_t dy = r->height / divisor;
  r->x = clamp32(static_cast<int64_t>(r->x) - dx);
  r->y = clamp32(static_cast<int64_t>(r->y) - dy);
  r->width = clamp_u32(static_cast<int64_t>(r->width) + 2 * static_cast<int64_t>(dx));
  r->height = clamp_u32(static_cast<int64_t>(r->height) + 2 * static_cast<int64_t>(dy));
}

// r clipped to the frame rectangle of mask and made relative to the mask's
// top left corner, ready for ix_image_copy.
ix_rect rect_within(ix_rect r, const ix_image *mask) {
  // Clipping comes first because both rectangles are still in frame coordinates. With the mask at
  // x = 100, a rectangle at x = 90 and 30 wide is clipped to x = 100, width 20, and then becomes x
  // = 0 relative to the mask.
  const ix_rect m = ix_image_get_rect(mask);
  ix_rect_clip(&r, &m, IX_RECT_INTERSECT, &r);
  r.x = clamp32(static_cast<int64_t>(r.x) - m.x);
  r.y = clamp32(static_cast<int64_t>(r.y) - m.y);
  return r;
}

// A missing track counts as area 0, so the comparisons below need no null test of their own.
int32_t track_area(const sw_track *t) {
  return t != nullptr ? sw_model_get_area(t->model) : 0;
}

} // namespace

extern "C" {

// ---- list ------------------------------------------------------------------

void sw_fragment_list_append(sw_fragment_list *list, sw_fragment *fragment) {
  sw_list_detail::append(list, fragment);
}

void sw_fragment_list_unlink(sw_fragment_list *list, sw_fragment *fragment) {
  sw_list_detail::unlink(list, fragment);
}

// ---- record and match list -------------------------------------------------

sw_fragment *sw_fragment_create(const ix_image *mask) {
  if (mask == nullptr) {
    return nullptr;
  }
  auto *f = static_cast<sw_fragment *>(sw_tools_record_calloc(sizeof(sw_fragment)));
  if (f == nullptr) {
    return nullptr;
  }
  f->model = sw_model_create(mask);
  if (f->model == nullptr) {
    sw_tools_record_free(f, sizeof(sw_fragment));
    return nullptr;
  }
  return f;
}

// The mask is consumed whatever the outcome, so the caller must not use or delete it after the
// call.
sw_fragment *sw_fragment_create_adopting(ix_image *mask) {
  if (mask == nullptr) {
    return nullptr;
  }
  auto *f = static_cast<sw_fragment *>(sw_tools_record_calloc(sizeof(sw_fragment)));
  if (f == nullptr) {
    // No model has taken the mask yet, so it has to be deleted here; after the adopting call
    // below, the failure path frees just the record.
    ix_image_delete(mask);
    return nullptr;
  }
  f->model = sw_model_create_adopting(mask);
  if (f->model == nullptr) {
    sw_tools_record_free(f, sizeof(sw_fragment));
    return nullptr;
  }
  return f;
}

// Matches left in the tracks' lists still hold a pointer to this record, which must not be
// followed afterwards. Where the tracks live on, sw_fragment_delete_matches has to run first.
void sw_fragment_delete(sw_fragment *fragment) {
  if (fragment == nullptr) {
    return;
  }
  // The matches belong to the tracks' lists from here on.
  sw_model_delete(fragment->model);
  sw_tools_record_free(fragment, sizeof(sw_fragment));
}

int32_t sw_fragment_get_match_count(const sw_fragment *fragment) {
  return fragment != nullptr ? fragment->match_count : 0;
}

int32_t sw_fragment_contains_match(const sw_fragment *fragment, const sw_track *track) {
  if (fragment == nullptr) {
    return 0;
  }
  return sw::match_list_holds<&sw_match::next_in_fragment>(fragment, fragment, track) ? 1 : 0;
}

int32_t sw_fragment_add_match(sw_fragment *fragment, sw_match *match) {
  // Refusing a second match to the same track keeps at most one match per track in the list.
  // sw_fragment_remove_match relies on this, since it finds its match by track alone.
  if (fragment == nullptr || match == nullptr || match->fragment != fragment ||
      match->track == nullptr || sw_fragment_contains_match(fragment, match->track)) {
    return 0;
  }
  sw::match_list_push<&sw_match::next_in_fragment>(fragment, match);
  return 1;
}

// Changes the fragment's list alone. Before the match is freed, sw_track_remove_match must take it
// out of the track's list too.
void sw_fragment_remove_match(sw_fragment *fragment, const sw_track *track) {
  if (fragment == nullptr || track == nullptr) {
    return;
  }
  sw::match_list_unlink<&sw_match::next_in_fragment>(
      fragment, [track](const sw_match *m) { return m->track == track; });
}

void sw_fragment_delete_matches(sw_fragment *fragment) {
  if (fragment == nullptr) {
    return;
  }
  sw_match *m = fragment->matches;
  while (m != nullptr) {
    // The link and the track are read before unlinking and freeing, because m is gone by the end
    // of the pass.
    sw_match *next = m->next_in_fragment;
    sw_track *track = m->track;
    sw_fragment_remove_match(fragment, track);
    sw_track_remove_match(track, fragment);
    sw_match_delete(m);
    m = next;
  }
}

// ---- queries across the fragment's tracks ------------------------------------

int32_t sw_fragment_get_tracks_size_min(const sw_fragment *fragment) {
  if (fragment == nullptr || fragment->match_count == 0) {
    return 0;
  }
  bool found = false;
  int32_t best = 0;
  for (const sw_match *m = fragment->matches; m != nullptr; m = m->next_in_fragment) {
    const sw_model *model = m->track != nullptr ? m->track->model : nullptr;
    const ix_rect r = model_rect(model);
    // Besides leaving out tracks without a model rectangle, this keeps a zero area out of the
    // division below.
    if (r.width == 0 || r.height == 0) {
      continue;
    }
    // Share of the rectangle the area fills (Q12), then each side shrunk by
    // it: the side of a rectangle as full as the object, rounded.
    const int32_t fill =
        q12_div(static_cast<int64_t>(sw_model_get_area(model)) * 4096, rect_area_q12(r));
    // Example: a 20 x 10 rectangle with area 100 is half full, so fill is 2048. The sides become 5
    // and 10, and the track counts with 5.
    const int32_t side_h = q12_round64(q12_mul64(static_cast<int64_t>(r.height) * 4096, fill));
    const int32_t side_w = q12_round64(q12_mul64(static_cast<int64_t>(r.width) * 4096, fill));
    const int32_t side = side_h < side_w ? side_h : side_w;
    // The found flag is needed because 0 is a possible side after rounding and cannot also mean
    // that nothing was measured yet.
    if (!found || side < best) {
      best = side;
      found = true;
    }
  }
  return best;
}

int32_t sw_fragment_get_tracks_scale(const sw_fragment *fragment) {
  if (fragment == nullptr || fragment->match_count <= 0) {
    return 0;
  }
  int64_t sum = 0;
  for (const sw_match *m = fragment->matches; m != nullptr; m = m->next_in_fragment) {
    const ix_rect r = model_rect(m->track != nullptr ? m->track->model : nullptr);
    // A track without a model adds 0 but still counts in the divisor. Rectangles of 10 x 20 and 15
    // x 7 add 10 and 7, and 17 / 2 is truncated to 8.
    sum += r.width < r.height ? r.width : r.height;
  }
  return clamp32(sum / fragment->match_count);
}

sw_track *sw_fragment_get_track_dominant(const sw_fragment *fragment, int32_t factor) {
  if (fragment == nullptr) {
    return nullptr;
  }
  for (const sw_match *m = fragment->matches; m != nullptr; m = m->next_in_fragment) {
    const int64_t a = track_area(m->track);
    bool dominant = true;
    for (const sw_match *o = fragment->matches; o != nullptr; o = o->next_in_fragment) {
      // The comparison is strict and formed in 64 bits. With factor 3, an area of 100 dominates
      // areas of 30 and 20 (100 > 90), while 90 against 30 does not. A lone match meets no rival
      // and wins even with area 0.
      if (o != m && !(a > static_cast<int64_t>(factor) * track_area(o->track))) {
        dominant = false;
        break;
      }
    }
    if (dominant) {
      return m->track;
    }
  }
  return nullptr;
}

sw_track *sw_fragment_get_track_oldest(const sw_fragment *fragment, uint8_t skip_held,
                                       uint64_t now) {
  if (fragment == nullptr) {
    return nullptr;
  }
  sw_track *best = nullptr;
  for (const sw_match *m = fragment->matches; m != nullptr; m = m->next_in_fragment) {
    sw_track *t = m->track;
    if (t == nullptr || (skip_held != 0 && t->on_hold != 0)) {
      continue;
    }
    if (best == nullptr) {
      best = t;
      continue;
    }
    const int32_t age_best = sw_track_get_age(best, now);
    const int32_t age_t = sw_track_get_age(t, now);
    // A full tie keeps the earlier candidate. As new matches go to the head of the list, that is
    // the one added most recently.
    if (age_best < age_t || (age_best == age_t && track_area(best) < track_area(t))) {
      best = t;
    }
  }
  return best;
}

sw_track *sw_fragment_get_track_dominant_conf(const sw_fragment *fragment, uint64_t now) {
  sw_track *c = sw_fragment_get_track_oldest(fragment, 1, now);
  // No candidate means that every track is on hold (or there is none). The oldest of all is then
  // returned without the confidence test below.
  if (c == nullptr) {
    return sw_fragment_get_track_oldest(fragment, 0, now);
  }
  // Tracks on hold were passed over as candidates, but they still count as rivals here.
  for (const sw_match *m = fragment->matches; m != nullptr; m = m->next_in_fragment) {
    if (m->track != c && sw_track_get_confidence_age(m->track, now) > 0) {
      return nullptr; // a second trusted object: none dominates
    }
  }
  return c;
}

int32_t sw_fragment_get_tracks_to_merge(const sw_fragment *fragment, uint64_t now,
                                        int32_t dominance, int32_t min_share, sw_track ***out) {
  if (out == nullptr) {
    return 0;
  }
  *out = nullptr;
  if (fragment == nullptr || fragment->match_count <= 0) {
    return 0;
  }
  const int32_t n = fragment->match_count;
  ix::Array<sw_track *> list = sw_scratch<sw_track *>(n);
  if (list == nullptr) {
    return 0;
  }
  int32_t k = 0;
  // Entered once per id; the ids of the fragment's tracks are at most n.
  auto append = [&](sw_track *t) {
    // The id test matters because a partner can be entered before its own match comes up in the
    // walk. The bound on k keeps writes inside the n entries allocated.
    if (k < n && !sw_track_contains(list.get(), k, t)) {
      list[k++] = t;
    }
  };

  // Only whether a dominant track exists is used below, not which one. Area is tried first, and
  // age with confidence decides when no area stands out.
  const sw_track *dom = sw_fragment_get_track_dominant(fragment, dominance);
  if (dom == nullptr) {
    dom = sw_fragment_get_track_dominant_conf(fragment, now);
  }
  for (const sw_match *m = fragment->matches; m != nullptr; m = m->next_in_fragment) {
    sw_track *t = m->track;
    if (t == nullptr) {
      continue;
    }
    // The pair test comes before the stationary test, so a settled still track is entered after
    // all when it has a partner to merge with.
    sw_track *o = sw_track_get_first_track_to_merge(t, fragment, min_share);
    if (o != nullptr) {
      append(t);
      append(o);
      continue;
    }
    if (sw_track_is_stationary(t) && sw_track_get_confidence_age(t, now) > 0) {
      continue; // a settled still object keeps to itself
    }
    // A dominant track stands in for the waiting time: with one present, a track is taken even if
    // it has not been merged long enough.
    if (!sw_track_merge_long_enough(t, now) && dom == nullptr) {
      continue;
    }
    append(t);
  }
  // A single track has nothing to merge with, so *out stays null and the result is 0.
  if (k < 2) {
    return 0;
  }
  *out = list.release();
  return k;
}

int32_t sw_fragment_get_crops(const sw_fragment *fragment, ix_image ***crops, int32_t **ids,
                              uint8_t grow) {
  if (crops != nullptr) {
    *crops = nullptr;
  }
  if (ids != nullptr) {
    *ids = nullptr;
  }
  if (fragment == nullptr || crops == nullptr || ids == nullptr || fragment->match_count <= 0) {
    return 0;
  }
  const int32_t n = fragment->match_count;
  ix::Array<ix_image *> c = sw_scratch<ix_image *>(n);
  ix::Array<int32_t> d = sw_scratch<int32_t>(n);
  if (c == nullptr || d == nullptr) {
    return 0;
  }
  const ix_image *mask = sw_model_get_mask(fragment->model);
  int32_t i = 0;
  for (const sw_match *m = fragment->matches; m != nullptr && i < n; m = m->next_in_fragment) {
    ix_rect r = model_rect(m->track != nullptr ? m->track->model : nullptr);
    if (grow != 0) {
      grow_rect(&r, kCropMargin);
    }
    r = rect_within(r, mask);
    // The crop holds the fragment's own pixels inside the track's rectangle, not the track's mask.
    // Entry i of both arrays belongs to the same match, which lets the partition step skip a
    // track's own crop by id.
    c[i] = ix_image_copy(mask, IX_LEVEL_RELATIVE, &r);
    d[i] = m->track != nullptr ? m->track->id : 0;
    ++i;
  }
  *crops = c.release();
  *ids = d.release();
  return n;
}

ix_image *sw_fragment_partition_track(const ix_image *fragment_mask, const sw_track *track,
                                      ix_image *const *crops, const int32_t *ids, int32_t count) {
  if (fragment_mask == nullptr || track == nullptr) {
    return nullptr;
  }
  const ix_image *own = sw_model_get_mask(track->model);
  // The working images come from the pool; only the result is new.
  const sw::CallPool pool;
  // Work happens on a copy, so fragment_mask stays whole for the next track. The pool is declared
  // before the images taken from it, and C++ destroys them in reverse order, images first.
  const sw::PoolImage work(pool.get(), ix_pool_copy(pool.get(), fragment_mask, 0, nullptr));
  if (work.get() == nullptr) {
    return nullptr;
  }
  // Drop what lies in the other objects' rectangles ...
  if (crops != nullptr && ids != nullptr) {
    for (int32_t i = 0; i < count; ++i) {
      if (ids[i] != track->id && crops[i] != nullptr) {
        ix_logic_double(work.get(), crops[i], 0, 1, IX_LOGIC_ANDNOT);
      }
    }
  }
  // ... but keep whatever the track's own mask covers (the fragment mask
  // itself stays as it is).
  if (own != nullptr && ix_image_get_lod(own) == ix_image_get_lod(fragment_mask)) {
    const sw::PoolImage common(pool.get(), ix_pool_copy(pool.get(), fragment_mask, 0, nullptr));
    if (common.get() != nullptr) {
      // This has to follow the removal above. A pixel under both the track's own mask and another
      // track's crop was just cleared, and the OR brings it back; the AND first limits that to
      // pixels the fragment really has.
      ix_logic_double(common.get(), own, 0, 1, IX_LOGIC_AND);
      ix_logic_double(work.get(), common.get(), 0, 1, IX_LOGIC_OR);
    }
  }
  ix_rect r = ix_image_get_rect(own);
  grow_rect(&r, kPieceMargin);
  r = rect_within(r, fragment_mask);
  const sw::PoolImage piece(pool.get(), ix_pool_copy(pool.get(), work.get(), 0, &r));
  if (piece.get() == nullptr) {
    return nullptr;
  }
  ix_rect box = {0, 0, 0, 0};
  if (!ix_geom_box(piece.get(), &box) || box.width == 0 || box.height == 0) {
    return nullptr;
  }
  // Made with ix_image_copy rather than from the pool, since the result has to outlive this call.
  return ix_image_copy(piece.get(), IX_LEVEL_RELATIVE, &box);
}

int32_t sw_fragment_partition(sw_fragment *fragment, sw_fragment ***out, sw_track *const *keep,
                              int32_t keep_count) {
  if (out == nullptr) {
    return 0;
  }
  *out = nullptr;
  if (fragment == nullptr) {
    return 0;
  }
  const int32_t n = fragment->match_count;
  // Compares counts, not ids: 3 matches with 2 to keep go on, 2 with 2 stop here and leave every
  // match in place. The subtraction is done in 64 bits so it cannot overflow.
  if (static_cast<int64_t>(n) - keep_count < 1) {
    return 0;
  }
  ix::Array<sw_fragment *> pieces = sw_scratch<sw_fragment *>(n);
  if (pieces == nullptr) {
    return 0;
  }
  ix_image **crops = nullptr;
  int32_t *ids = nullptr;
  // Taken while the match list is still complete, so kept and stationary tracks also have crops
  // and their areas are cut out of the others' pieces.
  const int32_t crop_count = sw_fragment_get_crops(fragment, &crops, &ids, 1);
  const ix_image *mask = sw_model_get_mask(fragment->model);
  int32_t k = 0;

  sw_match *m = fragment->matches;
  while (m != nullptr) {
    sw_match *next = m->next_in_fragment;
    sw_track *t = m->track;
    if (sw_track_contains(keep, keep_count, t)) {
      m = next;
      continue;
    }
    if (!sw_track_is_stationary(t) && k < n) {
      ix_image *piece = sw_fragment_partition_track(mask, t, crops, ids, crop_count);
      if (piece != nullptr) {
        // Scored before the piece is handed over, because sw_fragment_create_adopting may delete
        // it. A track of 200 pixels with a piece of 150 gets 150 / 200, or 3072 in Q12.
        const int32_t score =
            sw_match_compute_score(sw_model_get_area(t->model), sw_tools_get_pixel_area(piece));
        sw_fragment *nf = sw_fragment_create_adopting(piece);
        if (nf != nullptr) {
          nf->part = 1;
          sw_match *nm = sw_match_create(t, nf, score, 0);
          if (nm != nullptr) {
            sw_fragment_add_match(nf, nm);
            sw_track_add_match(t, nm);
          }
          pieces[k++] = nf;
        }
      }
    }
    // The claim on the whole fragment goes, piece or not: a stationary track
    // simply gives it up.
    sw_fragment_remove_match(fragment, t);
    sw_track_remove_match(t, fragment);
    sw_match_delete(m);
    m = next;
  }

  for (int32_t i = 0; i < crop_count; ++i) {
    ix_image_delete(crops[i]);
  }
  std::free(crops);
  std::free(ids);
  // Unlike the early returns, a 0 from here comes after the matches outside keep have been
  // removed.
  if (k == 0) {
    return 0;
  }
  *out = pieces.release();
  return k;
}

int32_t sw_fragment_too_big_vs_tracks(const sw_fragment *fragment) {
  if (fragment == nullptr) {
    return 0;
  }
  const int32_t n = fragment->match_count;
  if (n >= 2) {
    return 1;
  }
  if (n <= 0) {
    return 0;
  }
  const int64_t a = sw_model_get_area(fragment->model);
  int64_t s = 0;
  int64_t g = 0;
  for (const sw_match *m = fragment->matches; m != nullptr; m = m->next_in_fragment) {
    const sw_model *model = m->track != nullptr ? m->track->model : nullptr;
    s += sw_model_get_area(model);
    // Counts of 0 or less add nothing, so they cannot select the lower limit below.
    const int32_t segments = sw_model_get_mask_segment_count(model);
    if (segments > 0) {
      g += segments;
    }
  }
  // A track already known to fall apart is split at a lower excess.
  if (g >= 2) {
    // For a track of 100 pixels in two segments, a fragment of 151 is too big (300 < 302) and one
    // of 150 is not. With the limit below, 176 is too big (700 < 704) and 175 is not.
    return 3 * s < 2 * a ? 1 : 0;
  }
  return 7 * s < 4 * a ? 1 : 0;
}

} // extern "C"
