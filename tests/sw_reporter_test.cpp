// Reporter: which tracks the host hears about, and in which units.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ix.h"
#include "sw_matcher_fixture.h"
#include "sw_model.h"
#include "sw_reporter.h"
#include "sw_track.h"

namespace {

using namespace matcher_fixture;
using Events = std::vector<std::string>;

// Holds the arguments of the latest object callback plus a call count. The defaults matter:
// assigning a fresh ObjectSeen is how a test clears what an earlier one left behind.
struct ObjectSeen {
  int32_t id = 0;
  const ix_image *mask = nullptr;
  shardwatch_velocity velocity{0, 0};
  int32_t stationary = 0;
  void *user = nullptr;
  // Lets a test tell a signal that was refused from one that arrived again with the same values.
  int calls = 0;
};

// Global because the callback is a plain function. The user pointer could have carried this
// record, but the test needs it to check that the host's own pointer comes through unchanged.
ObjectSeen g_seen;

void capture_object(int32_t id, const ix_image *mask, const shardwatch_velocity *velocity,
                    int32_t stationary, void *user) {
  g_seen.id = id;
  g_seen.mask = mask;
  // Velocity is copied by value, so the later checks don't depend on how long the pointer stays
  // valid; the mask is kept as a pointer and compared for identity.
  g_seen.velocity = *velocity;
  g_seen.stationary = stationary;
  g_seen.user = user;
  ++g_seen.calls;
}

// (id, reported, on_hold) of a track.
struct Flags {
  int32_t id;
  uint8_t reported, on_hold;
};

// Owns each track that make() builds until TearDown, so tests delete just the reporter. A signal,
// even a delete signal, therefore has to leave the track itself alone.
class Reporter : public ::testing::Test {
protected:
  void TearDown() override {
    for (sw_track *t : tracks_) {
      sw_track_delete(t);
    }
  }

  // Mask and model are deleted as soon as the next object has been built from them, which leaves
  // the track as the one thing to free.
  sw_track *make(Flags f) {
    ix_image *m = make_mask(block(4, 4), 10, 10);
    sw_model *model = sw_model_create(m);
    ix_image_delete(m);
    sw_track *t = sw_track_create(model);
    sw_model_delete(model);
    // Set after creation so that the case alone decides these three values.
    t->id = f.id;
    t->reported = f.reported;
    t->on_hold = f.on_hold;
    tracks_.push_back(t);
    return t;
  }
  // Keeps the order of fs, which the expected merge and split texts rely on.
  std::vector<sw_track *> make_all(const std::vector<Flags> &fs) {
    std::vector<sw_track *> out;
    for (const Flags &f : fs) {
      out.push_back(make(f));
    }
    return out;
  }

  std::vector<sw_track *> tracks_;
  Events events_;
};

TEST_F(Reporter, ObjectEventInQ16AndMarksTheTrackReported) {
  g_seen = ObjectSeen{};
  sw_reporter *r = sw_reporter_create(capture_object, nullptr, nullptr, nullptr, &events_);
  sw_track *t = make({3, 0, 0});
  t->model->velocity = {100, -50}; // Q12 px/s
  // The stationary time is the distance from this stamp to the time given to the signal: 1500 ms,
  // so 1.5 x 65536 = 98304.
  t->time_stationary = kNow - 1500 * kMs;
  sw_reporter_signal_object(r, t, kNow);
  ASSERT_EQ(1, g_seen.calls);
  EXPECT_EQ(3, g_seen.id);
  EXPECT_EQ(sw_model_get_mask(t->model), g_seen.mask);
  // Going from Q12 to Q16 multiplies by 16: 100 becomes 1600 and -50 becomes -800, sign kept.
  EXPECT_EQ(1600, g_seen.velocity.x);
  EXPECT_EQ(-800, g_seen.velocity.y);
  EXPECT_EQ(98304, g_seen.stationary); // 1.5 s in Q16
  EXPECT_EQ(&events_, g_seen.user);
  EXPECT_EQ(1, t->reported);

  sw_track *unnamed = make({0, 0, 0}); // no id yet
  sw_reporter_signal_object(r, unnamed, kNow);
  EXPECT_EQ(1, g_seen.calls);
  EXPECT_EQ(0, unnamed->reported);

  sw_track *negative = make({-3, 0, 0}); // ids below one are never announced
  sw_reporter_signal_object(r, negative, kNow);
  EXPECT_EQ(1, g_seen.calls);
  EXPECT_EQ(0, negative->reported);
  sw_reporter_delete(r);
}

TEST_F(Reporter, WithoutObjectCallbackTheHostHearsNothing) {
  // No track is ever announced, so none may end, merge or split toward the
  // host, although those callbacks are set.
  sw_reporter *r = sw_reporter_create(nullptr, on_split, on_merge, on_delete, &events_);
  std::vector<sw_track *> ts = make_all({{3, 0, 0}, {4, 0, 0}, {5, 0, 0}});
  for (sw_track *t : ts) {
    sw_reporter_signal_object(r, t, kNow);
    EXPECT_EQ(0, t->reported);
  }
  sw_reporter_signal_merge(r, 6, ts.data(), 3);
  sw_reporter_signal_split(r, ts[0], ts.data(), 3);
  sw_reporter_signal_delete(r, ts[0]);
  EXPECT_TRUE(events_.empty());
  sw_reporter_delete(r);
  sw_reporter_delete(nullptr);
}

TEST_F(Reporter, DeleteOnlyForAnnouncedTracksWithAnId) {
  sw_reporter *r = sw_reporter_create(on_object, on_split, on_merge, on_delete, &events_);
  // Tracks 4 (not announced), 0 and -3 (no positive id) must stay silent.
  for (const Flags &f :
       {Flags{3, 1, 0}, Flags{4, 0, 0}, Flags{0, 1, 0}, Flags{5, 1, 1}, Flags{-3, 1, 0}}) {
    sw_reporter_signal_delete(r, make(f));
  }
  // A held track the host knows still ends for it.
  EXPECT_EQ((Events{"delete 3", "delete 5"}), events_);
  sw_reporter_delete(r);
}

TEST_F(Reporter, MergeNamesTheAnnouncedUnheldTracksAndNeedsTwo) {
  struct Case {
    const char *name;
    int32_t id;
    std::vector<Flags> tracks;
    Events events;
  };
  // In the filtered case 6 is held, 7 unannounced and 0 has no id, leaving 5 and 3 in array order,
  // not sorted.
  const Case cases[] = {
      {"two known", 9, {{3, 1, 0}, {4, 1, 0}}, {"merge 9 [3 4]"}},
      {"walking order, filtered",
       9,
       {{5, 1, 0}, {6, 1, 1}, {7, 0, 0}, {0, 1, 0}, {3, 1, 0}},
       {"merge 9 [5 3]"}},
      {"one known", 9, {{3, 1, 0}, {4, 0, 0}, {5, 1, 1}}, {}},
      {"merged id not positive", 0, {{3, 1, 0}, {4, 1, 0}}, {}},
      {"negative id left out", 9, {{3, 1, 0}, {-3, 1, 0}, {4, 1, 0}}, {"merge 9 [3 4]"}},
      {"negative id does not count", 9, {{3, 1, 0}, {-3, 1, 0}}, {}},
      {"merged id negative", -3, {{3, 1, 0}, {4, 1, 0}}, {}},
  };
  sw_reporter *r = sw_reporter_create(on_object, on_split, on_merge, on_delete, &events_);
  for (const Case &c : cases) {
    // The reporter was given the address of events_, so the same vector is emptied between cases.
    events_.clear();
    const std::vector<sw_track *> ts = make_all(c.tracks);
    sw_reporter_signal_merge(r, c.id, ts.data(), static_cast<int32_t>(ts.size()));
    EXPECT_EQ(c.events, events_) << c.name;
  }
  sw_reporter_delete(r);
}

TEST_F(Reporter, SplitNeedsAnAnnouncedParentAndTwoUnheldPieces) {
  struct Case {
    const char *name;
    Flags parent;
    std::vector<Flags> pieces;
    Events events;
  };
  const Case cases[] = {
      // Pieces are new to the host: they need not be announced.
      {"two pieces", {7, 1, 0}, {{7, 1, 0}, {8, 0, 0}}, {"split 7 [7 8]"}},
      {"held and unnamed pieces left out",
       {7, 1, 0},
       {{8, 0, 1}, {9, 0, 0}, {0, 0, 0}, {10, 0, 0}},
       {"split 7 [9 10]"}},
      {"one eligible piece", {7, 1, 0}, {{7, 1, 0}, {8, 0, 1}}, {}},
      {"parent never announced", {7, 0, 0}, {{8, 0, 0}, {9, 0, 0}}, {}},
      {"parent without id", {0, 1, 0}, {{8, 0, 0}, {9, 0, 0}}, {}},
      {"parent with negative id", {-3, 1, 0}, {{8, 0, 0}, {9, 0, 0}}, {}},
      {"negative piece left out", {7, 1, 0}, {{-3, 0, 0}, {8, 0, 0}, {9, 0, 0}}, {"split 7 [8 9]"}},
      {"negative piece does not count", {7, 1, 0}, {{-3, 0, 0}, {8, 0, 0}}, {}},
  };
  sw_reporter *r = sw_reporter_create(on_object, on_split, on_merge, on_delete, &events_);
  for (const Case &c : cases) {
    events_.clear();
    sw_track *parent = make(c.parent);
    // A piece with the parent's id, 7 in the first case, is a separate track object here; the
    // event names pieces by id.
    const std::vector<sw_track *> ts = make_all(c.pieces);
    sw_reporter_signal_split(r, parent, ts.data(), static_cast<int32_t>(ts.size()));
    EXPECT_EQ(c.events, events_) << c.name;
  }
  sw_reporter_delete(r);
}

} // namespace
