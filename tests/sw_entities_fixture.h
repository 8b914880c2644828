// The world of the fragment and track tests: tracks and fragments created
// from ASCII-art masks, linked by matches, and freed the way the frame cycle
// frees them, with a check that both match lists of every record agree.
#ifndef SW_ENTITIES_FIXTURE_H
#define SW_ENTITIES_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "ix.h"
#include "sw_fragment.h"
#include "sw_match.h"
#include "sw_model.h"
#include "sw_track.h"
#include "test_masks.h"

namespace sw_test {

constexpr uint64_t kSec = 1000000000ull;
constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kT0 = 1000 * kSec; // frame time of every mask unless told

// Owns the tracks and fragments of a test and frees them the way the frame
// cycle does: matches through the tracks' lists, then the fragments.
class Scene : public ::testing::Test {
protected:
  void TearDown() override {
    for (sw_track *t : tracks_) {
      sw_track_delete(t);
    }
    for (sw_fragment *f : fragments_) {
      sw_fragment_delete(f);
    }
  }

  void reset() {
    TearDown();
    tracks_.clear();
    fragments_.clear();
  }

  sw_track *track(const Rows &rows, int32_t x, int32_t y, uint64_t time = kT0) {
    ix_image *m = make_mask(rows, x, y, time);
    sw_model *model = sw_model_create(m);
    ix_image_delete(m);
    sw_track *t = sw_track_create(model);
    sw_model_delete(model);
    tracks_.push_back(t);
    return t;
  }
  // A track whose area rules read `area`; its mask is a small block.
  sw_track *track_of_area(int32_t area) {
    sw_track *t = track(solid(2, 2), 0, 0);
    t->model->area = area;
    return t;
  }

  sw_fragment *fragment(const Rows &rows, int32_t x, int32_t y, uint64_t time = kT0) {
    ix_image *m = make_mask(rows, x, y, time);
    sw_fragment *f = sw_fragment_create(m);
    ix_image_delete(m);
    fragments_.push_back(f);
    return f;
  }

  sw_match *link(sw_track *t, sw_fragment *f, int32_t score = 4096) {
    sw_match *m = sw_match_create(t, f, score, 0);
    EXPECT_EQ(1, sw_track_add_match(t, m));
    EXPECT_EQ(1, sw_fragment_add_match(f, m));
    return m;
  }
  // Links so that f lists the tracks in the given order (lists are
  // head-inserted).
  void claim(sw_fragment *f, const std::vector<sw_track *> &ts) {
    for (auto it = ts.rbegin(); it != ts.rend(); ++it) {
      link(*it, f);
    }
  }

  std::vector<sw_track *> tracks_of(const sw_fragment *f) const {
    std::vector<sw_track *> out;
    for (const sw_match *m = f->matches; m != nullptr; m = m->next_in_fragment) {
      out.push_back(m->track);
    }
    return out;
  }

  // Both match lists of every live record agree: counts equal lengths, no
  // partner twice in one list, every match in exactly one track list and one
  // fragment list, and only live records named.
  ::testing::AssertionResult consistent() const {
    const std::set<const sw_track *> live_t(tracks_.begin(), tracks_.end());
    const std::set<const sw_fragment *> live_f(fragments_.begin(), fragments_.end());
    std::map<const sw_match *, int> in_t;
    std::map<const sw_match *, int> in_f;
    for (const sw_track *t : tracks_) {
      int n = 0;
      std::set<const sw_fragment *> seen;
      for (const sw_match *m = t->matches; m != nullptr; m = m->next_in_track) {
        if (++n > 10000) {
          return ::testing::AssertionFailure() << "track list does not end";
        }
        if (m->track != t || live_f.count(m->fragment) == 0 || !seen.insert(m->fragment).second) {
          return ::testing::AssertionFailure() << "bad match in a track list";
        }
        ++in_t[m];
      }
      if (n != t->match_count) {
        return ::testing::AssertionFailure() << "track count " << t->match_count << " vs " << n;
      }
    }
    for (const sw_fragment *f : fragments_) {
      int n = 0;
      std::set<const sw_track *> seen;
      for (const sw_match *m = f->matches; m != nullptr; m = m->next_in_fragment) {
        if (++n > 10000) {
          return ::testing::AssertionFailure() << "fragment list does not end";
        }
        if (m->fragment != f || live_t.count(m->track) == 0 || !seen.insert(m->track).second) {
          return ::testing::AssertionFailure() << "bad match in a fragment list";
        }
        ++in_f[m];
      }
      if (n != f->match_count) {
        return ::testing::AssertionFailure() << "fragment count " << f->match_count << " vs " << n;
      }
    }
    for (const auto &e : in_t) {
      const auto other = in_f.find(e.first);
      if (e.second != 1 || other == in_f.end() || other->second != 1) {
        return ::testing::AssertionFailure() << "match not in one track and one fragment list";
      }
    }
    for (const auto &e : in_f) {
      if (e.second != 1 || in_t.count(e.first) == 0) {
        return ::testing::AssertionFailure() << "match only in a fragment list";
      }
    }
    return ::testing::AssertionSuccess();
  }

  std::vector<sw_track *> tracks_;
  std::vector<sw_fragment *> fragments_;
};

} // namespace sw_test

#endif
