/*
 * Turns tracker events into the host's callbacks, called directly before each signal function
 * returns. The signal functions share the track's `reported` flag: announcing an object sets it,
 * and merges, split parents and deletions are filtered by it, so the announcement has to come
 * first. Merge and split both gather their ids through one helper and differ only in the filter
 * they pass to it.
 */
#include "sw_reporter.h"
#include "sw_tools.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "sw_model.h"
#include "sw_track.h"

namespace {

// Q12 -> Q16, saturating (a velocity beyond 32768 px/s would wrap).
int32_t q12_to_q16(int32_t v) {
  // The product is formed in 64 bits so that the clamp sees the true value: 4096 (1.0) becomes
  // 65536, while 2^27 (32768.0) would give 2^31 and is held at INT32_MAX.
  return static_cast<int32_t>(
      std::clamp<int64_t>(static_cast<int64_t>(v) * 16, INT32_MIN, INT32_MAX));
}

// Collects the ids of the tracks that pass `keep` and hands them to
// `deliver` when at least two did. Up to kIdsOnStack ids need no heap; a
// longer list that finds no memory is lost, and counted as a failure.
constexpr int32_t kIdsOnStack = 32;

template <typename Keep, typename Deliver>
void collect_ids(sw_track *const *tracks, int32_t count, Keep keep, Deliver deliver) {
  if (tracks == nullptr || count < 2) {
    return;
  }
  int32_t local[kIdsOnStack];
  ix::Array<int32_t> heap;
  int32_t *ids = local;
  // The buffer is sized by count, not by how many tracks pass, so the loop below cannot write past
  // it. Either buffer lasts only until this function returns, so the ids are valid only during the
  // callback.
  if (count > kIdsOnStack) {
    heap = sw_scratch<int32_t>(count);
    ids = heap.get();
    if (ids == nullptr) {
      return;
    }
  }
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) {
    // The null test comes first because the filters dereference the track.
    if (tracks[i] != nullptr && keep(tracks[i])) {
      ids[n++] = tracks[i]->id;
    }
  }
  if (n >= 2) {
    deliver(ids, n);
  }
}

} // namespace

extern "C" {

sw_reporter *sw_reporter_create(shardwatch_object_callback object_callback,
                                shardwatch_split_callback split_callback,
                                shardwatch_merge_callback merge_callback,
                                shardwatch_delete_callback delete_callback, void *user_data) {
  auto *r = static_cast<sw_reporter *>(sw_tools_malloc(sizeof(sw_reporter)));
  if (r == nullptr) {
    return nullptr;
  }
  r->object_callback = object_callback;
  r->split_callback = split_callback;
  r->merge_callback = merge_callback;
  r->delete_callback = delete_callback;
  r->user_data = user_data;
  return r;
}

void sw_reporter_delete(sw_reporter *reporter) {
  std::free(reporter);
}

void sw_reporter_signal_object(sw_reporter *reporter, sw_track *track, uint64_t now) {
  // Without an object callback `reported` stays unset here, so a track not marked elsewhere also
  // causes no merge, split or delete callback.
  if (reporter == nullptr || track == nullptr || reporter->object_callback == nullptr ||
      track->id <= 0) {
    return;
  }
  track->reported = 1;
  ix_point v;
  sw_model_get_velocity(track->model, &v, 1);
  const shardwatch_velocity velocity = {q12_to_q16(v.x), q12_to_q16(v.y)};
  const int32_t stationary = q12_to_q16(sw_track_stationary_during(track, now));
  // The velocity is passed by address from this stack frame, so the host must copy it to keep it.
  reporter->object_callback(track->id, sw_model_get_mask(track->model), &velocity, stationary,
                            reporter->user_data);
}

void sw_reporter_signal_merge(sw_reporter *reporter, int32_t id, sw_track *const *tracks,
                              int32_t count) {
  if (reporter == nullptr || id <= 0 || reporter->merge_callback == nullptr) {
    return;
  }
  // Three merged tracks of which only one was announced yield a single id, and the host hears
  // nothing.
  collect_ids(
      tracks, count,
      [](const sw_track *t) { return t->reported != 0 && t->on_hold == 0 && t->id > 0; },
      [&](const int32_t *ids, int32_t n) {
        reporter->merge_callback(id, ids, n, reporter->user_data);
      });
}

void sw_reporter_signal_split(sw_reporter *reporter, const sw_track *parent,
                              sw_track *const *tracks, int32_t count) {
  if (reporter == nullptr || parent == nullptr || parent->id <= 0 || parent->reported == 0 ||
      reporter->split_callback == nullptr) {
    return;
  }
  // Pieces of a split are new to the host: `reported` is not required.
  collect_ids(
      tracks, count, [](const sw_track *t) { return t->on_hold == 0 && t->id > 0; },
      [&](const int32_t *ids, int32_t n) {
        reporter->split_callback(parent->id, ids, n, reporter->user_data);
      });
}

void sw_reporter_signal_delete(sw_reporter *reporter, const sw_track *track) {
  if (reporter == nullptr || track == nullptr) {
    return;
  }
  // `reported` is not cleared here, so a second call for the same track would notify the host
  // again.
  if (track->id > 0 && track->reported != 0 && reporter->delete_callback != nullptr) {
    reporter->delete_callback(track->id, reporter->user_data);
  }
}

} // extern "C"
