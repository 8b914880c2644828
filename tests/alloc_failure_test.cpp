// Allocation failure: a scripted tracker life (creation, two objects that
// walk, cross and part, a reset, more frames, deletion) is run once to count
// the library's allocation requests, then again with each request failing in
// turn (every one, or an evenly spread sample of 1000 when there are more).
// Each run must not crash (AddressSanitizer watches the sanitizer build),
// must free everything (the heap in use returns to where it was, counted
// with glibc's caches off; LeakSanitizer in the sanitizer build), must report the failure (the
// call it hit returns null or 0, every other call 1), and must leave a
// tracker whose lists agree and whose events stay a sound sequence.
//
// The requests counted are those made through sw_tools_malloc / calloc /
// realloc, the library's counting allocator.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "e2e_scene.h"
#include "logger.h"
#include "shardwatch.h"
#include "shardwatch_tracker.h"
#include "sw_tools.h"
#include "sw_track.h"

namespace {

using namespace e2e;

struct Injector {
  int64_t calls = 0;    // requests seen while armed
  int64_t fail_at = -1; // the request to fail (-1: none)
  bool fired = false;
};

int32_t hook(size_t, void *user) {
  auto *in = static_cast<Injector *>(user);
  const bool fail = in->calls == in->fail_at;
  ++in->calls;
  if (fail)
    in->fired = true;
  return fail ? 1 : 0;
}

// The host's view: the ids it sees and the ids that ended.
struct Host {
  std::set<int32_t> seen, ended;
  std::vector<std::string> faults;
  void fault(const std::string &f) {
    if (faults.size() < 4)
      faults.push_back(f);
  }
};

void on_object(int32_t id, const ix_image *mask, const shardwatch_velocity *, int32_t, void *user) {
  auto *h = static_cast<Host *>(user);
  if (id <= 0 || mask == nullptr || h->ended.count(id) != 0)
    h->fault("object " + std::to_string(id) + " after its end or invalid");
  h->seen.insert(id);
}
void on_merge(int32_t id, const int32_t *ids, int32_t count, void *user) {
  auto *h = static_cast<Host *>(user);
  for (int32_t i = 0; i < count; ++i)
    if (h->seen.count(ids[i]) == 0)
      h->fault("merge into " + std::to_string(id) + " names unknown " + std::to_string(ids[i]));
}
void on_split(int32_t id, const int32_t *, int32_t, void *user) {
  auto *h = static_cast<Host *>(user);
  if (h->seen.count(id) == 0)
    h->fault("split of unknown " + std::to_string(id));
}
void on_delete(int32_t id, void *user) {
  auto *h = static_cast<Host *>(user);
  if (!h->ended.insert(id).second || h->seen.erase(id) != 1)
    h->fault("delete of " + std::to_string(id) + " twice or unknown");
}

// The tracker's list agrees with its count, and no match outlives a frame.
bool consistent(const shardwatch_tracker *t) {
  int32_t n = 0;
  const sw_track *last = nullptr;
  for (const sw_track *k = t->tracks.head; k != nullptr; k = k->next) {
    if (k->prev != last || k->matches != nullptr || k->model == nullptr)
      return false;
    last = k;
    ++n;
  }
  return n == t->tracks.count && t->tracks.tail == last;
}

constexpr int32_t kW = 96;
constexpr int32_t kH = 72;
constexpr int32_t kFrames = 30;
constexpr int32_t kResetAt = 18;

struct Life {
  int64_t requests = 0; // requests of the whole life
  bool created = false;
  int32_t refused = 0; // analyze calls that returned 0
  bool failure_reported = true;
  bool consistent = true;
  std::vector<std::string> faults;
};

// One life; the injector's fail_at picks the request that fails.
Life live(Injector &in) {
  Life life;
  Scene s(kW, kH, kOneGrey, 21);
  s.add_object(18, 14, {{1, 2, 20}, {kFrames, 76, 30}});
  s.add_object(18, 14, {{3, 76, 34}, {kFrames, 2, 24}});
  s.add_object(10, 10, {{5, 40, 2}, {kFrames, 40, 60}});
  Host host;
  SceneRun run(s); // draws the frames; its own tracker gives way to ours
  run.tracker.reset();
  in.calls = 0;
  in.fired = false;
  sw_tools_set_alloc_hook(hook, &in);
  run.tracker = Tracker(
      shardwatch_create(kW, kH, 32, on_object, on_split, on_merge, on_delete, &host, nullptr));
  life.created = run.tracker != nullptr;
  if (!life.created) {
    life.failure_reported = in.fired;
  } else {
    for (int32_t f = 0; f < kFrames; ++f) {
      if (f == kResetAt)
        shardwatch_reset(run.tracker.get(), run.time_of(f) - kFramePeriod / 2);
      const bool before = in.fired;
      const int32_t r = run.step();
      const bool hit = in.fired && !before;
      if (r == 0)
        ++life.refused;
      if (hit != (r == 0))
        life.failure_reported = false;
      if (!consistent(run.tracker.get()))
        life.consistent = false;
    }
    shardwatch_reset(run.tracker.get(), run.time_of(kFrames));
    if (!host.seen.empty())
      host.fault("a reset left objects the host sees");
    run.tracker.reset();
  }
  sw_tools_set_alloc_hook(nullptr, nullptr);
  life.requests = in.calls;
  life.faults = host.faults;
  return life;
}

size_t heap_in_use() {
  return mallinfo2().uordblks;
}

TEST(AllocationFailure, EveryFailedRequestIsReportedAndLeavesNoLeakOrBrokenTracker) {
  const int32_t saved = logger_level;
  logger_level = LOGGER_ERROR - 1; // the out-of-memory messages are expected
  Injector count;
  const Life clean = live(count);
  ASSERT_TRUE(clean.created);
  EXPECT_EQ(clean.refused, 0);
  EXPECT_TRUE(clean.faults.empty());
  // The heap count is exact only without glibc's per-thread caches (CTest
  // runs this test with them off); else the leak checker of the sanitizer
  // build alone watches for leaks.
  bool exact = true;
  for (int k = 0; k < 2; ++k) {
    Injector none;
    const size_t before = heap_in_use();
    live(none);
    exact = exact && heap_in_use() == before;
  }
  if (!exact)
    std::printf("heap count not exact here (GLIBC_TUNABLES unset?): leaks left to LSan\n");
  const int64_t n = clean.requests;
  ASSERT_GT(n, 100); // the life allocates fragments, tracks, matches, arrays
  const int64_t runs = n <= 1000 ? n : 1000;
  int64_t creations_failed = 0;
  int64_t frames_failed = 0;
  for (int64_t i = 0; i < runs; ++i) {
    Injector in;
    in.fail_at = runs == n ? i : i * n / runs;
    const size_t heap = heap_in_use();
    const Life life = live(in);
    const size_t after = heap_in_use();
    SCOPED_TRACE("request " + std::to_string(in.fail_at) + " of " + std::to_string(n));
    ASSERT_TRUE(in.fired);
    if (exact) {
      EXPECT_EQ(after, heap); // nothing leaked
    }
    EXPECT_TRUE(life.failure_reported);
    EXPECT_TRUE(life.consistent);
    EXPECT_TRUE(life.faults.empty()) << life.faults.front();
    if (life.created) {
      EXPECT_LE(life.refused, 1);
      frames_failed += life.refused;
    } else {
      ++creations_failed;
    }
  }
  logger_level = saved;
  EXPECT_GT(creations_failed, 0);
  EXPECT_GT(frames_failed, 0);
  std::printf("%lld requests per life, %lld runs: %lld failed creations, %lld failed frames\n",
              static_cast<long long>(n), static_cast<long long>(runs),
              static_cast<long long>(creations_failed), static_cast<long long>(frames_failed));
}

} // namespace
