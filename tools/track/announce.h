/*
 * The host's output filter: which object events are reported. The tracker
 * reports every object it trusts; a host may wait before it announces one.
 * An id is announced once it has been seen in at least `frames` object
 * events and its mask has had at least `area` pixels in one of them; from
 * then on every object event of the id is reported, small or not. The held
 * back events are dropped, not reported later.
 */
#ifndef SHARDWATCH_TRACK_ANNOUNCE_H
#define SHARDWATCH_TRACK_ANNOUNCE_H

#include <cstdint>
#include <map>

namespace swtrack {

class AnnounceFilter {
public:
  // area: pixels (0: any); frames: object events (<= 1: the first).
  AnnounceFilter(int64_t area, int64_t frames) : area_(area), frames_(frames) {}

  // One object event of `id` whose mask has `mask_area` pixels: true when
  // it is reported.
  bool report(int32_t id, int64_t mask_area);

  // The id ended (its delete event): its state is dropped.
  void forget(int32_t id) { seen_.erase(id); }

  // Whether `id` has been announced.
  bool announced(int32_t id) const;

private:
  struct State {
    int64_t events = 0;
    bool big_enough = false;
    bool announced = false;
  };
  int64_t area_;
  int64_t frames_;
  std::map<int32_t, State> seen_;
};

} // namespace swtrack

#endif
