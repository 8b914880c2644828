/*
 * Keeps one state per id, where count and size are met independently; once announced is set,
 * report stops counting.
 */
#include "announce.h"

namespace swtrack {

bool AnnounceFilter::report(int32_t id, int64_t mask_area) {
  State &s = seen_[id];
  if (s.announced)
    return true;
  ++s.events;
  if (mask_area >= area_)
    s.big_enough = true;
  s.announced = s.big_enough && s.events >= frames_;
  return s.announced;
}

bool AnnounceFilter::announced(int32_t id) const {
  const auto it = seen_.find(id);
  return it != seen_.end() && it->second.announced;
}

} // namespace swtrack
