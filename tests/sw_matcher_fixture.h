// Small worlds for the matcher tests: masks drawn as ASCII art or blocks,
// tracks and fragments in real lists, a reporter whose callbacks write
// every event the host would receive into a vector of strings
// ("merge 5 [3 4]", "split 7 [7 8 9]", "delete 3", "object 3"), and a
// clean-up in the frame cycle's order (matches through the tracks, then
// fragments, then tracks).
#ifndef SW_MATCHER_FIXTURE_H
#define SW_MATCHER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ix.h"
#include "sw_fragment.h"
#include "sw_list.h"
#include "sw_match.h"
#include "sw_matcher.h"
#include "sw_model.h"
#include "sw_reporter.h"
#include "sw_track.h"
#include "test_masks.h"

namespace matcher_fixture {

constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kSec = 1000 * kMs;
constexpr uint64_t kNow = 1000 * kSec;     // the frame being analysed
constexpr int32_t kStationaryMax = 122880; // 30 s in Q12

using Rows = sw_test::Rows;

inline Rows block(int w, int h) {
  return sw_test::solid(w, h);
}

// A binary mask from ASCII art ('#' set), placed at (x, y) of the frame.
inline ix_image *make_mask(const Rows &rows, int32_t x, int32_t y, uint64_t time = kNow) {
  return sw_test::make_mask(rows, x, y, time);
}

inline std::string join_ids(const int32_t *ids, int32_t count) {
  std::string s = "[";
  for (int32_t i = 0; i < count; ++i) {
    s += (i > 0 ? " " : "") + std::to_string(ids[i]);
  }
  return s + "]";
}

// Callbacks that log into the std::vector<std::string> passed as user data.
inline void on_object(int32_t id, const ix_image *, const shardwatch_velocity *, int32_t,
                      void *user) {
  static_cast<std::vector<std::string> *>(user)->push_back("object " + std::to_string(id));
}
inline void on_split(int32_t id, const int32_t *ids, int32_t count, void *user) {
  static_cast<std::vector<std::string> *>(user)->push_back("split " + std::to_string(id) + " " +
                                                           join_ids(ids, count));
}
inline void on_merge(int32_t id, const int32_t *ids, int32_t count, void *user) {
  static_cast<std::vector<std::string> *>(user)->push_back("merge " + std::to_string(id) + " " +
                                                           join_ids(ids, count));
}
inline void on_delete(int32_t id, void *user) {
  static_cast<std::vector<std::string> *>(user)->push_back("delete " + std::to_string(id));
}

// One frame's world: the tracker's tracks, the frame's fragments, a matcher
// for a frame of width x height and the events the host received.
class World : public ::testing::Test {
protected:
  void SetUp() override { make_matcher(64, 64); }

  void TearDown() override {
    for (sw_track *t = tracks_.head; t != nullptr; t = t->next) {
      sw_track_delete_matches(t);
    }
    for (sw_fragment *f = fragments_.head; f != nullptr;) {
      sw_fragment *next = f->next;
      sw_fragment_delete(f);
      f = next;
    }
    for (sw_fragment *f : loose_) {
      sw_fragment_delete(f);
    }
    for (sw_track *t = tracks_.head; t != nullptr;) {
      sw_track *next = t->next;
      sw_track_delete(t);
      t = next;
    }
    sw_matcher_delete(matcher_);
    sw_reporter_delete(reporter_);
    matcher_ = nullptr;
    reporter_ = nullptr;
  }

  // A fresh world inside one test, for tables of cases.
  void restart() {
    TearDown();
    tracks_ = {nullptr, nullptr, 0};
    fragments_ = {nullptr, nullptr, 0};
    loose_.clear();
    events_.clear();
    id_counter_ = 0;
    SetUp();
  }

  void make_matcher(int32_t width, int32_t height) {
    sw_matcher_delete(matcher_);
    sw_reporter_delete(reporter_);
    reporter_ = sw_reporter_create(on_object, on_split, on_merge, on_delete, &events_);
    matcher_ = sw_matcher_create(width, height, 3, kStationaryMax, reporter_);
  }

  // A track appended to the list. Born 3 s ago (age confidence 0.5), moving
  // (time_stationary = now), seen whole and alone 100 ms ago.
  sw_track *track(const Rows &rows, int32_t x, int32_t y, int32_t id = 0, uint8_t reported = 0) {
    ix_image *m = make_mask(rows, x, y, kNow);
    sw_model *model = sw_model_create(m);
    ix_image_delete(m);
    sw_track *t = sw_track_create(model);
    sw_model_delete(model);
    t->id = id;
    t->reported = reported;
    t->time_created = kNow - 3 * kSec;
    t->time_stationary = kNow;
    t->time_split = kNow - 100 * kMs;
    t->time_merged = kNow - 100 * kMs;
    sw_track_list_append(&tracks_, t);
    return t;
  }

  sw_fragment *fragment(const Rows &rows, int32_t x, int32_t y) {
    sw_fragment *f = make_fragment(rows, x, y);
    sw_fragment_list_append(&fragments_, f);
    return f;
  }
  // A fragment of no list (a stand-in match partner); freed at tear-down.
  sw_fragment *loose_fragment(const Rows &rows, int32_t x, int32_t y) {
    sw_fragment *f = make_fragment(rows, x, y);
    loose_.push_back(f);
    return f;
  }

  static void link(sw_track *t, sw_fragment *f, int32_t score = 4096) {
    sw_match *m = sw_match_create(t, f, score, 0);
    ASSERT_EQ(1, sw_track_add_match(t, m));
    ASSERT_EQ(1, sw_fragment_add_match(f, m));
  }

  static std::vector<sw_track *> tracks_of(const sw_fragment *f) {
    std::vector<sw_track *> out;
    for (const sw_match *m = f->matches; m != nullptr; m = m->next_in_fragment) {
      out.push_back(m->track);
    }
    return out;
  }
  std::vector<sw_track *> track_list() const {
    std::vector<sw_track *> out;
    for (sw_track *t = tracks_.head; t != nullptr; t = t->next) {
      out.push_back(t);
    }
    return out;
  }
  std::vector<int32_t> track_ids() const {
    std::vector<int32_t> out;
    for (const sw_track *t : track_list()) {
      out.push_back(t->id);
    }
    return out;
  }
  std::vector<sw_fragment *> fragment_list() const {
    std::vector<sw_fragment *> out;
    for (sw_fragment *f = fragments_.head; f != nullptr; f = f->next) {
      out.push_back(f);
    }
    return out;
  }

  void resolve() { sw_matcher_resolve(matcher_, &tracks_, &fragments_, &id_counter_, kNow); }

  // Both list records agree with their links, and every match sits in the
  // list of its track and of its fragment exactly once, naming live records.
  ::testing::AssertionResult consistent() const {
    const std::vector<sw_track *> ts = track_list();
    const std::vector<sw_fragment *> fs = fragment_list();
    if (static_cast<int32_t>(ts.size()) != tracks_.count ||
        static_cast<int32_t>(fs.size()) != fragments_.count ||
        (ts.empty() ? tracks_.tail != nullptr : tracks_.tail != ts.back()) ||
        (fs.empty() ? fragments_.tail != nullptr : fragments_.tail != fs.back())) {
      return ::testing::AssertionFailure() << "list record disagrees with its links";
    }
    std::set<const sw_track *> live_t(ts.begin(), ts.end());
    std::set<const sw_fragment *> live_f(fs.begin(), fs.end());
    live_f.insert(loose_.begin(), loose_.end());
    std::map<const sw_match *, int> in_t;
    std::map<const sw_match *, int> in_f;
    for (const sw_track *t : ts) {
      int n = 0;
      for (const sw_match *m = t->matches; m != nullptr && n <= 1000; m = m->next_in_track, ++n) {
        if (m->track != t || live_f.count(m->fragment) == 0) {
          return ::testing::AssertionFailure() << "track lists a foreign or dead match";
        }
        ++in_t[m];
      }
      if (n != t->match_count) {
        return ::testing::AssertionFailure()
               << "track match_count " << t->match_count << " vs " << n;
      }
    }
    for (const sw_fragment *f : live_f) {
      int n = 0;
      for (const sw_match *m = f->matches; m != nullptr && n <= 1000;
           m = m->next_in_fragment, ++n) {
        if (m->fragment != f || live_t.count(m->track) == 0) {
          return ::testing::AssertionFailure() << "fragment lists a foreign or dead match";
        }
        ++in_f[m];
      }
      if (n != f->match_count) {
        return ::testing::AssertionFailure()
               << "fragment match_count " << f->match_count << " vs " << n;
      }
    }
    if (in_t != in_f) {
      return ::testing::AssertionFailure() << "a match is not in both of its lists once";
    }
    return ::testing::AssertionSuccess();
  }

  sw_reporter *reporter_ = nullptr;
  sw_matcher *matcher_ = nullptr;
  sw_track_list tracks_{nullptr, nullptr, 0};
  sw_fragment_list fragments_{nullptr, nullptr, 0};
  std::vector<sw_fragment *> loose_;
  int32_t id_counter_ = 0;
  std::vector<std::string> events_;

private:
  static sw_fragment *make_fragment(const Rows &rows, int32_t x, int32_t y) {
    ix_image *m = make_mask(rows, x, y, kNow);
    sw_fragment *f = sw_fragment_create(m);
    ix_image_delete(m);
    return f;
  }
};

} // namespace matcher_fixture

#endif
