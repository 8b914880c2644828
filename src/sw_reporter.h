// sw_reporter — the only path from the tracker to the host's callbacks.
//
// Filters: an object is announced only with a positive id; the end, merge
// or split of an object is reported only for objects the host was told
// about. Velocities and stationary times reach the host in Q16 (the
// tracker's Q12 values shifted left by 4).
#ifndef SW_REPORTER_H
#define SW_REPORTER_H

#include <stdint.h>

#include "export.h"
#include "shardwatch.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

struct sw_track;

typedef struct sw_reporter {
  shardwatch_object_callback object_callback; // any of the four may be null
  shardwatch_split_callback split_callback;
  shardwatch_merge_callback merge_callback;
  shardwatch_delete_callback delete_callback;
  void *user_data; // handed back unchanged
} sw_reporter;

sw_reporter *sw_reporter_create(shardwatch_object_callback object_callback,
                                shardwatch_split_callback split_callback,
                                shardwatch_merge_callback merge_callback,
                                shardwatch_delete_callback delete_callback, void *user_data);
void sw_reporter_delete(sw_reporter *reporter);

// Announces the track (sets its `reported`) when it has a positive id.
void sw_reporter_signal_object(sw_reporter *reporter, struct sw_track *track, uint64_t now);
// Names the announced, not-held tracks with positive ids; needs two.
void sw_reporter_signal_merge(sw_reporter *reporter, int32_t id, struct sw_track *const *tracks,
                              int32_t count);
// For an announced parent: names the not-held tracks with positive ids; needs two.
void sw_reporter_signal_split(sw_reporter *reporter, const struct sw_track *parent,
                              struct sw_track *const *tracks, int32_t count);
// For an announced track with a positive id.
void sw_reporter_signal_delete(sw_reporter *reporter, const struct sw_track *track);

SHARDWATCH_API_END

#ifdef __cplusplus
}
#endif

#endif
