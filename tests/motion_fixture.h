// Owning handles of the motion detector's tests: frames and detectors are
// deleted with their scope.
#ifndef SHARDWATCH_TESTS_MOTION_FIXTURE_H
#define SHARDWATCH_TESTS_MOTION_FIXTURE_H

#include <memory>

#include "ix_own.h"
#include "shardwatch/motion.h"

namespace motion_fixture {

using Image = ix::ImagePtr;
struct MotionDeleter {
  void operator()(shardwatch_motion *m) const { shardwatch_motion_delete(m); }
};
using Motion = std::unique_ptr<shardwatch_motion, MotionDeleter>;

} // namespace motion_fixture

#endif
