// The refiner: confirmation, id restoration across groups and group boxes
// (see include/shardwatch/refine.h). Every table is a grow-only vector
// searched linearly: a frame holds tens of objects, and nothing is allocated
// once the busiest frame so far was seen.
#include "refine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "fx.h"
#include "ix.h"
#include "logger.h"
#include "refine_geometry.h"

namespace {

using swrefine::Box;
using swrefine::RowLine;

constexpr int32_t kQ8 = 256;
constexpr int64_t kNsPerMs = 1000000;
// A split box's motion since its id's last box (at most this long ago, ms)
// updates the id's velocity with weight kVelocityWeight / 256.
constexpr int64_t kVelocityGapMs = 500;
constexpr int64_t kVelocityWeight = 77;
// A mask's pixels inside the motion mask are its shape when they are at
// least kShapeShare / 256 of it: a group's mask can be five times the pixels
// of its people; fewer are left of someone the motion mask absorbed.
constexpr int64_t kShapeShare = 32;
// A group's box is at most kTallQ8 / 256 of the learned height of one
// person at its bottom row tall: the tracker's mask of a group reaches from
// the highest head to the lowest foot of people at different depths.
constexpr int64_t kTallQ8 = 320;
// How long an id that lost its object waits for a new object to take it up
// where it went, ms (a few frames of a person the tracker lost and found
// again), before it ends.
constexpr int64_t kLostMs = 1000;
// The band across an object's border that its edge is looked for in, and
// the band of background beside it that the edge is compared with, is
// sqrt(area) / kBandDiv px (at least 1): the mask's border lies off the
// person's outline by up to half the pipeline's closing, a tenth of a
// person's width w, and a person's mask of about 2/3 * w * 2.5w pixels has
// sqrt(area) = 1.29 w, so w / 10 = sqrt(area) / 12.9.
constexpr int32_t kBandDiv = 13;
// Added to the squared distance of a slice to a candidate id that has no
// place yet: beyond any squared distance in a frame (Q8 px, sides < 2^15).
constexpr int64_t kUnplaced = INT64_C(1) << 60;

int32_t isqrt64(int64_t v) {
  return v <= 0 ? 0 : static_cast<int32_t>(fx_isqrt64(static_cast<uint64_t>(v)));
}

// Where an object (or a remembered member) was last: centroid Q8 px,
// velocity Q16 px / s, area px, time ns.
struct State {
  int64_t cx = 0, cy = 0;
  int32_t vx = 0, vy = 0;
  int32_t area = 0;
  uint64_t time = 0;
};

// A remembered member of the group that the tracker's object `holder` is.
struct Member {
  int32_t holder = 0;
  int32_t out = 0;
  bool confirmed = false;
  State last;
};

// The bottom centre of the last box reported under a refined id (Q8 px) and
// how it moves (Q16 px / s). Present from the id's first report to its end.
struct Foot {
  int32_t out = 0;
  int64_t fx = 0, fy = 0;
  int32_t vx = 0, vy = 0;
  uint64_t time = 0;
  bool reported_now = false;
  bool at_edge = false; // the box touched the frame's edge
};

// A refined id whose object ended, with where it was last reported.
struct Lost {
  Foot foot;
  int32_t tid = 0;
};

struct Obj {
  int32_t tid = 0;
  int32_t out = 0; // refined id, given at first sight; reported once confirmed
  bool confirmed = false;
  // It carries an id that was confirmed on another tracker object (a
  // group's member, a split group, a lost id): reported once seen in
  // inherit_frames frames of its own, so that a piece that lives a frame
  // does not take the id away from where it stays.
  bool inherited = false;
  int32_t frames = 0, motion_frames = 0, max_area = 0, max_side = 0;
  int64_t first_cx = 0, first_cy = 0;                           // Q8
  int32_t first_x = 0, first_y = 0, first_x1 = 0, first_y1 = 0; // box where first seen, px
  int32_t first_area = 0;
  uint64_t first_time = 0;
  bool moved = false;
  bool big = false;            // reached the confirmation area once
  bool outlined = false;       // its border stood out from the background beside it once
  int64_t supported_ms = 0;    // time with motion support, in all
  uint64_t last_supported = 0; // ns
  bool supported_now = false;
  State last;
  int32_t stationary = 0;
  int32_t split_before = 1;
  int32_t crop = -1; // this frame's crop, -1: not seen this frame
};

// This frame's copy of an object's mask (0 / 1 bytes in the pool) and stats.
struct Crop {
  int32_t tid = 0;
  int32_t x = 0, y = 0, w = 0, h = 0;
  size_t offset = 0;
  // The bytes its boxes are measured on: for a group, the mask pixels that
  // lie in this frame's motion mask (a group's mask covers the space
  // between its people), unless too few of them do; else the mask itself.
  size_t shape = 0;
  int32_t area = 0;
  int64_t cx = 0, cy = 0; // Q8
  int32_t motion = 0;     // supporting pixels: changed since the last frame, or in the mask
  // Border evidence (border_edges): border pixels against still background,
  // those of them whose inside changed since the previous frame, and those
  // of these that are an edge above that background's.
  int32_t border = 0, moving = 0, edges = 0;
  int32_t vx = 0, vy = 0, stationary = 0;
};

struct Pending {
  int32_t type = 0; // SHARDWATCH_REFINE_MERGED / SPLIT / ENDED (delete)
  int32_t tid = 0;
  size_t ids = 0; // into ids_in_
  int32_t count = 0;
};

} // namespace

struct shardwatch_refine {
  int32_t width = 0, height = 0;
  bool end_all = false; // shardwatch_refine_end_all was called in this frame
  shardwatch_refine_config cfg{};
  // One person's width, the square root of its mask area and its height,
  // by bottom row, learned from single upright objects.
  RowLine person{100};
  RowLine person_size{100};
  RowLine person_height{100};

  uint64_t time = 0;
  uint64_t previous_time = 0; // of the frame before
  const ix_image *motion = nullptr;
  const ix_image *frame = nullptr;
  int32_t change = 6;            // grey levels a pixel must change by to count
  std::vector<uint8_t> previous; // the last frame given, frame size
  bool have_previous = false;
  int32_t next_id = 1;

  std::vector<Obj> objs;
  std::vector<Member> members;
  std::vector<Foot> feet;
  std::vector<Lost> lost;

  std::vector<Crop> crops;
  std::vector<uint8_t> pool;
  std::vector<Pending> pending;
  std::vector<int32_t> ids_in_;

  std::vector<shardwatch_refine_object> records;
  std::vector<int32_t> record_crop;
  std::vector<shardwatch_refine_event> events;
  std::vector<int32_t> event_ids;
  std::vector<size_t> event_id_offset;

  // Scratch.
  std::vector<int32_t> columns;
  std::vector<Box> boxes;
  std::vector<Box> slices;
  std::vector<swrefine::Piece> parts;
  std::vector<swrefine::Pair> pairs;
  std::vector<int32_t> cand_out;
  std::vector<uint8_t> cand_confirmed;
  std::vector<int32_t> cand_member; // index into members, -1: the parent itself
  std::vector<State> cand_state;
  std::vector<int32_t> pieces;
  std::vector<uint8_t> used, given;
  std::vector<int32_t> slice_ids;
  std::vector<int64_t> expect_x, expect_y;
  std::vector<uint8_t> expect_known; // the candidate id has a place (it was reported)
  std::vector<int32_t> taken;
};

namespace {

// Frames an object that took up a confirmed id must be seen in before it is
// reported under it: a piece seen again is a person; one that lives only
// the frame it appears in does not carry the id away.
int32_t inherit_frames(const shardwatch_refine *r) {
  return std::min(r->cfg.confirm_frames, 2);
}

Obj *find_obj(shardwatch_refine *r, int32_t tid) {
  for (Obj &o : r->objs) {
    if (o.tid == tid) {
      return &o;
    }
  }
  return nullptr;
}

Foot *find_foot(shardwatch_refine *r, int32_t out) {
  for (Foot &f : r->feet) {
    if (f.out == out) {
      return &f;
    }
  }
  return nullptr;
}

const Crop *crop_of(const shardwatch_refine *r, const Obj &o) {
  return o.crop >= 0 ? &r->crops[static_cast<size_t>(o.crop)] : nullptr;
}

template <typename T> void erase_at(std::vector<T> &v, size_t i) {
  v[i] = v.back();
  v.pop_back();
}

void add_event(shardwatch_refine *r, int32_t type, int32_t out, int32_t tid, const int32_t *ids,
               int32_t count) {
  shardwatch_refine_event e{};
  e.type = type;
  e.id = out;
  e.tracker_id = tid;
  e.count = count;
  r->event_id_offset.push_back(r->event_ids.size());
  for (int32_t i = 0; i < count; ++i) {
    r->event_ids.push_back(ids[i]);
  }
  r->events.push_back(e);
}

// The refined id `out` lost its object: it ends at once when its last box
// touched the frame's edge (it left the view); else it is kept for kLostMs
// in case a new object takes it up where it went (take_lost), and ends
// after that.
void end_id(shardwatch_refine *r, int32_t out, int32_t tid) {
  if (out <= 0) {
    return;
  }
  for (size_t i = 0; i < r->feet.size(); ++i) {
    if (r->feet[i].out == out) {
      if (r->feet[i].at_edge) {
        add_event(r, SHARDWATCH_REFINE_ENDED, out, tid, nullptr, 0);
      } else {
        r->lost.push_back({r->feet[i], tid});
      }
      erase_at(r->feet, i);
      return;
    }
  }
}

// Lost ids that were not taken up within kLostMs end.
void expire_lost(shardwatch_refine *r) {
  for (size_t i = 0; i < r->lost.size();) {
    const Lost &l = r->lost[i];
    const int64_t ms = static_cast<int64_t>((r->time - l.foot.time) / kNsPerMs);
    if (ms > kLostMs) {
      add_event(r, SHARDWATCH_REFINE_ENDED, l.foot.out, l.tid, nullptr, 0);
      erase_at(r->lost, i);
    } else {
      ++i;
    }
  }
}

int64_t dist2(int64_t ax, int64_t ay, int64_t bx, int64_t by) {
  const int64_t dx = ax - bx, dy = ay - by;
  return dx * dx + dy * dy;
}

// Centroid predicted for time t: Q8 position plus Q16 velocity over the gap.
void predict(const State &s, uint64_t t, int64_t *x, int64_t *y) {
  const int64_t ms = t > s.time ? static_cast<int64_t>((t - s.time) / kNsPerMs) : 0;
  *x = s.cx + s.vx * ms / 256000;
  *y = s.cy + s.vy * ms / 256000;
}

// Where an id's foot is predicted to be at time t (Q8 px).
void predict_foot(const Foot &f, uint64_t t, int64_t *x, int64_t *y) {
  State s;
  s.cx = f.fx;
  s.cy = f.fy;
  s.vx = f.vx;
  s.vy = f.vy;
  s.time = f.time;
  predict(s, t, x, y);
}

State state_of(const Crop &c, uint64_t time) {
  State s;
  s.cx = c.cx;
  s.cy = c.cy;
  s.vx = c.vx;
  s.vy = c.vy;
  s.area = c.area;
  s.time = time;
  return s;
}

void do_merge(shardwatch_refine *r, const Pending &p) {
  Obj *carrier = find_obj(r, p.tid);
  if (carrier == nullptr) { // a group not reported yet: it holds the members
    r->objs.push_back(Obj{});
    carrier = &r->objs.back();
    carrier->tid = p.tid;
  }
  const int32_t *ids = &r->ids_in_[p.ids];
  size_t first_new = r->members.size();
  int32_t largest = -1;
  for (int32_t k = 0; k < p.count; ++k) {
    if (ids[k] == p.tid) {
      continue;
    }
    for (Member &m : r->members) {
      if (m.holder == ids[k]) {
        m.holder = p.tid;
      }
    }
    Obj *o = find_obj(r, ids[k]);
    if (o != nullptr && o->out > 0) {
      // An id it took over (a lost id, a group's) was confirmed where it
      // came from, also before this object was seen often enough to show it.
      r->members.push_back({p.tid, o->out, o->confirmed || o->inherited, o->last});
      o->out = 0; // the id lives on in the group
      o->confirmed = false;
    }
  }
  bool carrier_joins = false;
  for (int32_t k = 0; k < p.count; ++k) {
    carrier_joins = carrier_joins || ids[k] == p.tid;
  }
  // A new object for the group carries its largest member's id.
  if (!carrier_joins || carrier->out == 0) {
    int32_t best_area = -1;
    for (size_t i = 0; i < r->members.size(); ++i) {
      if (r->members[i].holder == p.tid && r->members[i].last.area > best_area) {
        best_area = r->members[i].last.area;
        largest = static_cast<int32_t>(i);
      }
    }
    if (largest >= 0) {
      end_id(r, carrier->out, p.tid);
      carrier->out = r->members[static_cast<size_t>(largest)].out;
      if (carrier->frames == 0) {
        // Not seen yet: where the id is, is where its member was (a split
        // in this same frame pairs the id by it).
        carrier->last = r->members[static_cast<size_t>(largest)].last;
      }
      carrier->inherited = r->members[static_cast<size_t>(largest)].confirmed;
      carrier->confirmed = carrier->inherited && carrier->frames >= inherit_frames(r);
      erase_at(r->members, static_cast<size_t>(largest));
    }
  }
  (void)first_new;
  // Reported only when a reported id joined: the tracker also merges
  // objects that were never confirmed into a group.
  if (carrier->out > 0 && (carrier->confirmed || carrier->inherited)) {
    const size_t base = r->slice_ids.size();
    for (const Member &m : r->members) {
      if (m.holder == p.tid && m.confirmed) {
        r->slice_ids.push_back(m.out);
      }
    }
    if (r->slice_ids.size() > base) {
      add_event(r, SHARDWATCH_REFINE_MERGED, carrier->out, p.tid, r->slice_ids.data() + base,
                static_cast<int32_t>(r->slice_ids.size() - base));
    }
    r->slice_ids.resize(base);
  }
}

void do_split(shardwatch_refine *r, const Pending &p) {
  const int32_t *ids = &r->ids_in_[p.ids];
  Obj *parent = find_obj(r, p.tid);
  const int32_t group_out = parent != nullptr ? parent->out : 0;
  bool parent_continues = false;
  for (int32_t k = 0; k < p.count; ++k) {
    parent_continues = parent_continues || ids[k] == p.tid;
  }
  r->cand_out.clear();
  r->cand_confirmed.clear();
  r->cand_member.clear();
  r->cand_state.clear();
  for (size_t i = 0; i < r->members.size(); ++i) {
    if (r->members[i].holder == p.tid) {
      r->cand_out.push_back(r->members[i].out);
      r->cand_confirmed.push_back(r->members[i].confirmed ? 1 : 0);
      r->cand_member.push_back(static_cast<int32_t>(i));
      r->cand_state.push_back(r->members[i].last);
    }
  }
  if (!parent_continues && parent != nullptr && parent->out > 0) {
    r->cand_out.push_back(parent->out);
    // An id it took over from a member was confirmed there.
    r->cand_confirmed.push_back(parent->confirmed || parent->inherited ? 1 : 0);
    r->cand_member.push_back(-1);
    r->cand_state.push_back(parent->last);
  }
  r->pieces.clear();
  for (int32_t k = 0; k < p.count; ++k) {
    Obj *o = ids[k] != p.tid ? find_obj(r, ids[k]) : nullptr;
    if (o != nullptr && o->crop >= 0) {
      r->pieces.push_back(ids[k]);
    }
  }
  const size_t nc = r->cand_out.size(), np = r->pieces.size();
  r->pairs.clear();
  for (size_t c = 0; c < nc; ++c) {
    int64_t px, py;
    predict(r->cand_state[c], r->time, &px, &py);
    for (size_t k = 0; k < np; ++k) {
      const Crop *cr = crop_of(r, *find_obj(r, r->pieces[k]));
      r->pairs.push_back(
          {dist2(cr->cx, cr->cy, px, py), static_cast<int32_t>(c), static_cast<int32_t>(k)});
    }
  }
  std::sort(r->pairs.begin(), r->pairs.end());
  r->used.assign(nc, 0);
  r->given.assign(np, 0);
  const int64_t gate = int64_t{r->cfg.restore_gate} * kQ8;
  const size_t base = r->slice_ids.size();
  for (const swrefine::Pair &pr : r->pairs) {
    const auto c = static_cast<size_t>(pr.a), k = static_cast<size_t>(pr.b);
    if (pr.d2 > gate * gate || r->used[c] != 0 || r->given[k] != 0) {
      continue;
    }
    Obj *piece = find_obj(r, r->pieces[k]);
    if (piece->out > 0) {
      end_id(r, piece->out, piece->tid);
    }
    piece->out = r->cand_out[c];
    piece->inherited = r->cand_confirmed[c] != 0;
    piece->confirmed = piece->inherited && piece->frames >= inherit_frames(r);
    r->used[c] = 1;
    r->given[k] = 1;
    if (piece->inherited) {
      r->slice_ids.push_back(piece->out);
    }
  }
  // Unclaimed members stay with the nearest piece or the continuing parent.
  r->taken.clear();
  for (size_t c = 0; c < nc; ++c) {
    if (r->used[c] != 0) {
      continue;
    }
    int32_t holder = 0;
    int64_t best = INT64_MAX;
    const State &s = r->cand_state[c];
    for (size_t k = 0; k <= np; ++k) {
      const int32_t tid = k < np ? r->pieces[k] : (parent_continues ? p.tid : 0);
      const Obj *o = tid != 0 ? find_obj(r, tid) : nullptr;
      const Crop *cr = o != nullptr ? crop_of(r, *o) : nullptr;
      if (cr == nullptr) {
        continue;
      }
      const int64_t d = dist2(cr->cx, cr->cy, s.cx, s.cy);
      if (d < best) {
        best = d;
        holder = tid;
      }
    }
    const int32_t mi = r->cand_member[c];
    if (mi < 0) {
      if (holder != 0) {
        r->members.push_back({holder, r->cand_out[c], r->cand_confirmed[c] != 0, s});
      } else {
        end_id(r, r->cand_out[c], p.tid);
      }
    } else if (holder != 0) {
      r->members[static_cast<size_t>(mi)].holder = holder;
    } else {
      end_id(r, r->cand_out[c], p.tid);
      r->taken.push_back(mi);
    }
  }
  // Claimed members leave the table (from the back, so that the indices
  // stay valid).
  for (size_t c = 0; c < nc; ++c) {
    if (r->used[c] != 0 && r->cand_member[c] >= 0) {
      r->taken.push_back(r->cand_member[c]);
    }
  }
  std::sort(r->taken.begin(), r->taken.end());
  for (size_t i = r->taken.size(); i-- > 0;) {
    erase_at(r->members, static_cast<size_t>(r->taken[i]));
  }
  if (parent != nullptr && !parent_continues) {
    parent->out = 0; // given away or kept as a member; its delete ends nothing
  }
  // The group's id, as it was reported, fell apart into the reported ids
  // the pieces took (none: the pieces are new objects, held as such).
  if (r->slice_ids.size() > base && group_out > 0 && find_foot(r, group_out) != nullptr) {
    add_event(r, SHARDWATCH_REFINE_SPLIT, group_out, p.tid, r->slice_ids.data() + base,
              static_cast<int32_t>(r->slice_ids.size() - base));
  }
  r->slice_ids.resize(base);
}

void do_delete(shardwatch_refine *r, int32_t tid) {
  for (size_t i = 0; i < r->members.size();) {
    if (r->members[i].holder == tid) {
      end_id(r, r->members[i].out, tid);
      erase_at(r->members, i);
    } else {
      ++i;
    }
  }
  for (size_t i = 0; i < r->objs.size(); ++i) {
    if (r->objs[i].tid == tid) {
      end_id(r, r->objs[i].out, tid);
      erase_at(r->objs, i);
      return;
    }
  }
}

// Least mask area for confirmation of an object whose mask ends at row
// `bottom`: the configured prior, raised to the learned typical area of one
// person there once it is learned (a person is seen whole at least once;
// the pieces of one, and things smaller than a person, never are).
int32_t confirm_area(const shardwatch_refine *r, int32_t bottom) {
  const int64_t size = r->person_size.at(bottom);
  return static_cast<int32_t>(
      std::min<int64_t>(INT32_MAX, std::max<int64_t>(r->cfg.confirm_area, size * size)));
}

// A new object takes up the lost id whose last box's bottom centre,
// predicted to now, is nearest its own within a person's width at its row
// (restore_gate / 4 until that is learned); or, nearer still, the id of a
// group's member that the group did not show in the last frame.
void take_lost(shardwatch_refine *r, Obj &o, const Crop &c) {
  if (int64_t{c.area} * 4 < confirm_area(r, c.y + c.h)) {
    return; // too small to be even a piece of a person
  }
  const int64_t fx = (int64_t{c.x} * 2 + c.w) * kQ8 / 2, fy = int64_t{c.y + c.h} * kQ8;
  const int32_t typical = r->person.at(c.y + c.h);
  const int64_t gate = int64_t{typical > 0 ? typical : r->cfg.restore_gate / 4} * kQ8;
  int64_t best = gate * gate;
  size_t taken = r->lost.size();
  for (size_t i = 0; i < r->lost.size(); ++i) {
    int64_t px, py;
    predict_foot(r->lost[i].foot, r->time, &px, &py);
    const int64_t d = dist2(fx, fy, px, py);
    if (d <= best) {
      best = d;
      taken = i;
    }
  }
  // A group's member that its group did not show in the last frame (the
  // group's mask follows someone else) and whose id, predicted on, is
  // nearer: the person walked out of the group without a split.
  size_t member = r->members.size();
  for (size_t i = 0; i < r->members.size(); ++i) {
    const Foot *f = find_foot(r, r->members[i].out);
    if (f == nullptr || f->time >= r->previous_time) {
      continue;
    }
    int64_t px, py;
    predict_foot(*f, r->time, &px, &py);
    const int64_t d = dist2(fx, fy, px, py);
    if (d < best) {
      best = d;
      member = i;
    }
  }
  if (member < r->members.size()) {
    o.out = r->members[member].out;
    o.inherited = r->members[member].confirmed;
    erase_at(r->members, member);
    return;
  }
  if (taken == r->lost.size()) {
    return;
  }
  o.out = r->lost[taken].foot.out;
  o.inherited = true;
  r->feet.push_back(r->lost[taken].foot);
  erase_at(r->lost, taken);
}

void confirm(shardwatch_refine *r, Obj &o, const Crop &c) {
  ++o.frames;
  if (o.frames == 1) {
    o.first_cx = c.cx;
    o.first_cy = c.cy;
    o.first_area = c.area;
    o.first_x = c.x;
    o.first_y = c.y;
    o.first_x1 = c.x + c.w;
    o.first_y1 = c.y + c.h;
    o.first_time = r->time;
  }
  o.supported_now = int64_t{c.motion} * 1000 >= int64_t{r->cfg.motion_permille} * c.area;
  if (o.supported_now) {
    ++o.motion_frames;
    if (o.frames > 1 && r->time > o.last.time) {
      o.supported_ms += static_cast<int64_t>((r->time - o.last.time) / kNsPerMs);
    }
    o.last_supported = r->time;
  }
  o.max_area = std::max(o.max_area, c.area);
  o.big = o.big || c.area >= confirm_area(r, c.y + c.h);
  o.max_side = std::max(o.max_side, std::max(c.w, c.h));
  // The object's size: sqrt(area), or half its longest side for long thin
  // things (a tape line's pieces jump along it as it flutters).
  const int64_t size = std::max<int64_t>(isqrt64(o.max_area), o.max_side / 2);
  const int64_t travel =
      std::max<int64_t>(int64_t{r->cfg.confirm_move} * kQ8, size * r->cfg.move_per_size);
  // Travel of the mask's box: both of its left and right (or top and
  // bottom) edges moved the same way by the distance. A thing that only
  // grows (a tape line showing more of itself) moves one edge.
  const int64_t dl = (int64_t{c.x} - o.first_x) * kQ8, dr = (int64_t{c.x} + c.w - o.first_x1) * kQ8;
  const int64_t dt = (int64_t{c.y} - o.first_y) * kQ8, db = (int64_t{c.y} + c.h - o.first_y1) * kQ8;
  const bool across = (dl >= travel && dr >= travel) || (dl <= -travel && dr <= -travel);
  const bool along = (dt >= travel && db >= travel) || (dt <= -travel && db <= -travel);
  // Or its centroid travelled that far, unless it grew much since it was
  // first seen inside the frame (growing shifts a centroid; entering
  // through the frame's edge is growing too, and allowed).
  const bool entered =
      o.first_x <= 0 || o.first_y <= 0 || o.first_x1 >= r->width || o.first_y1 >= r->height;
  const bool centroid = dist2(c.cx, c.cy, o.first_cx, o.first_cy) >= travel * travel &&
                        (entered || o.max_area <= 4 * o.first_area);
  if (across || along || centroid) {
    o.moved = true;
  }
  // More than half of its border against still background moved since the
  // previous frame, and more than half of that is an edge above that
  // background's (without frames there is no such evidence).
  if (r->frame == nullptr ||
      (2 * int64_t{c.moving} > c.border && 2 * int64_t{c.edges} > c.moving)) {
    o.outlined = true;
  }
  if (!o.confirmed &&
      ((o.inherited && o.frames >= inherit_frames(r)) ||
       (o.frames >= r->cfg.confirm_frames && o.motion_frames >= r->cfg.confirm_frames && o.big &&
        o.moved && o.outlined))) {
    o.confirmed = true;
  }
  if (o.out == 0 && o.frames == 1) {
    take_lost(r, o, c);
  }
  if (o.out == 0) {
    o.out = r->next_id++;
  }
}

bool at_edge(const shardwatch_refine *r, const Box &b) {
  return b.x <= 0 || b.y <= 0 || b.x + b.w >= r->width || b.y + b.h >= r->height;
}

void set_foot(shardwatch_refine *r, int32_t out, const Box &b, int32_t vx, int32_t vy, bool blend) {
  const int64_t fx = (int64_t{b.x} * 2 + b.w) * kQ8 / 2;
  const int64_t fy = int64_t{b.y + b.h} * kQ8;
  Foot *f = find_foot(r, out);
  if (f == nullptr) {
    r->feet.push_back({out, fx, fy, vx, vy, r->time, true, at_edge(r, b)});
    add_event(r, SHARDWATCH_REFINE_NEW, out, 0, nullptr, 0);
    return;
  }
  if (blend) {
    const int64_t ms = r->time > f->time ? static_cast<int64_t>((r->time - f->time) / kNsPerMs) : 0;
    if (ms > 0 && ms < kVelocityGapMs) {
      // Q8 px over ms -> Q16 px / s: * 256 * 1000 / ms.
      const int64_t mvx = (fx - f->fx) * 256000 / ms, mvy = (fy - f->fy) * 256000 / ms;
      f->vx = static_cast<int32_t>(((256 - kVelocityWeight) * f->vx + kVelocityWeight * mvx) / 256);
      f->vy = static_cast<int32_t>(((256 - kVelocityWeight) * f->vy + kVelocityWeight * mvy) / 256);
    }
  } else {
    f->vx = vx;
    f->vy = vy;
  }
  f->fx = fx;
  f->fy = fy;
  f->time = r->time;
  f->reported_now = true;
  f->at_edge = at_edge(r, b);
}

void push_record(shardwatch_refine *r, const Obj &o, const Crop &c, const Box &b, int32_t out,
                 int32_t flags) {
  // Area and centroid of the tracker's mask inside the box: the mask the
  // host gets with the record (shardwatch_refine_get_mask).
  const swrefine::View v{&r->pool[c.offset], c.x, c.y, c.w, c.h};
  int64_t sx = 0, sy = 0;
  const int32_t area = swrefine::box_sums(v, b, &sx, &sy);
  shardwatch_refine_object rec{};
  rec.id = out;
  rec.tracker_id = o.tid;
  rec.x = b.x;
  rec.y = b.y;
  rec.width = b.w;
  rec.height = b.h;
  rec.centroid_x = area > 0 ? static_cast<int32_t>(sx * 65536 / area) : 0;
  rec.centroid_y = area > 0 ? static_cast<int32_t>(sy * 65536 / area) : 0;
  rec.velocity_x = c.vx;
  rec.velocity_y = c.vy;
  rec.area = area;
  rec.stationary = c.stationary;
  rec.flags = flags;
  r->records.push_back(rec);
  r->record_crop.push_back(o.crop);
}

// One person's width where box b stands: the width learned at its row, or
// before that of a person 2/5 as wide as the box is tall.
int64_t typical_of(const shardwatch_refine *r, const Box &b) {
  const int32_t learned = r->person.at(b.y + b.h);
  return learned > 0 ? learned : int64_t{b.h} * 2 / 5;
}

// Whether box b is split_ratio typical widths wide.
bool wide(const shardwatch_refine *r, const Box &b) {
  return r->cfg.split_ratio > 0 && int64_t{b.w} * 256 >= typical_of(r, b) * r->cfg.split_ratio;
}

// Edge columns are trimmed off the tracker's mask (thin arms, the model's
// spill), not off its motion pixels.
int32_t trim_of(const shardwatch_refine *r, const Crop &c) {
  return c.shape == c.offset ? r->cfg.trim_permille : 0;
}

// The boxes of one confirmed object seen this frame.
void report(shardwatch_refine *r, Obj &o, const Crop &c, const Box &box) {
  bool has_members = false;
  for (const Member &m : r->members) {
    has_members = has_members || m.holder == o.tid;
  }
  // The mask's pieces side by side. Pieces lighter than a quarter of the
  // confirmation area at their row (a shadow's strip, a limb the motion
  // mask cut off) are left out unless none is heavier; a single object
  // keeps its heaviest piece only, a group is cut into its pieces, and a
  // piece split_ratio typical widths wide is cut into round(width /
  // typical) boxes.
  const swrefine::View v{&r->pool[c.shape], c.x, c.y, c.w, c.h};
  swrefine::column_pieces(v, trim_of(r, c), &r->columns, &r->parts);
  size_t heaviest = 0;
  for (size_t i = 0; i < r->parts.size(); ++i) {
    heaviest = r->parts[i].mass > r->parts[heaviest].mass ? i : heaviest;
  }
  r->slices.clear();
  int32_t total = 0;
  for (size_t i = 0; i < r->parts.size(); ++i) {
    const swrefine::Piece &pc = r->parts[i];
    const int32_t bottom = pc.box.y + pc.box.h;
    const bool light = int64_t{pc.mass} * 4 < confirm_area(r, bottom);
    if (i != heaviest && (light || (!has_members && c.shape == c.offset))) {
      continue;
    }
    const int32_t typical = r->person.at(bottom);
    int32_t k = r->cfg.split_ratio > 0
                    ? swrefine::split_count(pc.box.w, typical, r->cfg.split_ratio, o.split_before)
                    : 1;
    // An object (a group too) is cut for the first time only where its
    // columns show the people apart: one person's mask measured as wide as
    // two (arms, a shadow, a mask grown by the closing at a large view, a
    // group's one visible person) is not cut into two boxes whose ids then
    // alternate on it. Once cut it stays cut as split_count says.
    if (k >= 2 && o.split_before < 2 &&
        !swrefine::shows_apart(v, pc.box.x - c.x, pc.box.x - c.x + pc.box.w, k, &r->columns)) {
      k = 1;
    }
    if (k < 2) {
      r->slices.push_back(pc.box);
    } else {
      swrefine::split_range(v, pc.box.x - c.x, pc.box.x - c.x + pc.box.w, k, &r->columns,
                            &r->slices);
    }
    total += k;
  }
  // The motion pixels say which columns a person takes; the tracker's
  // mask says how far they reach up and down (the motion mask loses heads
  // and feet first, the more so the smaller the frame).
  if (c.shape != c.offset) {
    const swrefine::View whole{&r->pool[c.offset], c.x, c.y, c.w, c.h};
    for (Box &b : r->slices) {
      b = swrefine::rows_within(whole, b);
      const int32_t tall = r->person_height.at(b.y + b.h);
      if (tall > 0 && int64_t{b.h} * 256 > int64_t{tall} * kTallQ8) {
        const int32_t h = static_cast<int32_t>(int64_t{tall} * kTallQ8 / 256);
        b.y = b.y + b.h - h;
        b.h = h;
      }
    }
  }
  o.split_before = total;
  if (r->slices.size() < 2 && !has_members) {
    const Box b = r->slices.empty() ? box : r->slices[0];
    push_record(r, o, c, b, o.out, 0);
    set_foot(r, o.out, b, c.vx, c.vy, false);
    return;
  }
  if (r->slices.empty()) {
    r->slices.push_back(box);
  }
  // A group whose mask shows one person this frame (the other hidden
  // behind, or lost by the motion mask) gives its one box the id nearest
  // to it, as it does when it shows several: the group's own id would move
  // to whoever is visible and back.
  const int32_t slice_flags = r->slices.size() < 2
                                  ? SHARDWATCH_REFINE_GROUP
                                  : SHARDWATCH_REFINE_GROUP | SHARDWATCH_REFINE_SLICE;
  // Candidate ids: the object's own, then its members'.
  r->slice_ids.clear();
  r->slice_ids.push_back(o.out);
  for (const Member &m : r->members) {
    if (m.holder == o.tid) {
      r->slice_ids.push_back(m.out);
    }
  }
  r->expect_x.clear();
  r->expect_y.clear();
  r->expect_known.clear();
  const int64_t bfx = (int64_t{box.x} * 2 + box.w) * kQ8 / 2, bfy = int64_t{box.y + box.h} * kQ8;
  for (int32_t id : r->slice_ids) {
    const Foot *f = find_foot(r, id);
    if (f != nullptr) {
      int64_t x, y;
      predict_foot(*f, r->time, &x, &y);
      r->expect_x.push_back(x);
      r->expect_y.push_back(y);
      r->expect_known.push_back(1);
    } else {
      r->expect_x.push_back(bfx);
      r->expect_y.push_back(bfy);
      // A member never reported has no place to be near: it takes a box
      // only after every reported candidate had its chance. The group's own
      // id stands at the group.
      r->expect_known.push_back(id == o.out ? 1 : 0);
    }
  }
  r->pairs.clear();
  for (size_t s = 0; s < r->slices.size(); ++s) {
    const Box &b = r->slices[s];
    const int64_t fx = (int64_t{b.x} * 2 + b.w) * kQ8 / 2, fy = int64_t{b.y + b.h} * kQ8;
    for (size_t i = 0; i < r->slice_ids.size(); ++i) {
      const int64_t d = dist2(fx, fy, r->expect_x[i], r->expect_y[i]);
      r->pairs.push_back({r->expect_known[i] != 0 ? d : kUnplaced + d, static_cast<int32_t>(s),
                          static_cast<int32_t>(i)});
    }
  }
  std::sort(r->pairs.begin(), r->pairs.end());
  r->taken.assign(r->slices.size(), -1);
  r->used.assign(r->slice_ids.size(), 0);
  for (const swrefine::Pair &pr : r->pairs) {
    if (r->taken[static_cast<size_t>(pr.a)] >= 0 || r->used[static_cast<size_t>(pr.b)] != 0) {
      continue;
    }
    r->taken[static_cast<size_t>(pr.a)] = pr.b;
    r->used[static_cast<size_t>(pr.b)] = 1;
  }
  // Fewer boxes than ids with a place: a box as wide as a cut group stays
  // (split_ratio - 3/4 typical widths: learned, or the prior before that)
  // holds more than its id's person, and its centre lies between them. Such
  // a box does not move its id's place: the id is predicted on from its own
  // last box, as the hidden ones are. Two people who walk in as one object
  // pass that way long before a width is learned.
  int32_t placed = 0;
  for (uint8_t k : r->expect_known) {
    placed += k;
  }
  const bool fewer = static_cast<int32_t>(r->slices.size()) < placed;
  for (size_t s = 0; s < r->slices.size(); ++s) {
    const bool known = r->taken[s] >= 0;
    const int32_t id = known ? r->slice_ids[static_cast<size_t>(r->taken[s])] : r->next_id++;
    if (!known) {
      // A box beyond the ids the group holds is a member of its own from
      // now on: it competes for the group's boxes by where it is, follows
      // the group into merges and splits, and ends with it.
      State st = state_of(c, r->time);
      int64_t sx = 0, sy = 0;
      const int32_t n = swrefine::box_sums(v, r->slices[s], &sx, &sy);
      st.area = n;
      r->members.push_back({o.tid, id, true, st});
    }
    push_record(r, o, c, r->slices[s], id, slice_flags);
    const Box &sb = r->slices[s];
    const int64_t typical = typical_of(r, sb);
    Foot *held = known && fewer && typical > 0 ? find_foot(r, id) : nullptr;
    if (held != nullptr &&
        int64_t{sb.w} * kQ8 >= typical * (r->cfg.split_ratio - swrefine::kStayCutQ8)) {
      held->reported_now = true;
    } else {
      set_foot(r, id, sb, c.vx, c.vy, known);
    }
    // Where a member's box is, the member is remembered to be: at the
    // centroid of the pixels its box was measured on.
    int64_t sx = 0, sy = 0;
    const int32_t n = swrefine::box_sums(v, r->slices[s], &sx, &sy);
    for (Member &m : r->members) {
      if (m.out == id && n > 0) {
        m.last.cx = sx * kQ8 / n;
        m.last.cy = sy * kQ8 / n;
        m.last.time = r->time;
      }
    }
  }
}

// The 3 x 3 range (largest minus least grey level) of the frame around a
// pixel at least one pixel inside it.
int32_t range3(const uint8_t *p, int32_t stride) {
  int32_t lo = 255, hi = 0;
  for (int32_t dy = -1; dy <= 1; ++dy) {
    const uint8_t *row = p + static_cast<ptrdiff_t>(dy) * stride;
    for (int32_t dx = -1; dx <= 1; ++dx) {
      lo = std::min<int32_t>(lo, row[dx]);
      hi = std::max<int32_t>(hi, row[dx]);
    }
  }
  return hi - lo;
}

// Border evidence of crop c (the place someone left is the background:
// nothing there stands out from what lies beside it). At each border pixel
// p of the mask (set, with a 4-neighbour outside it in direction d) and
// band b = max(1, sqrt(area) / kBandDiv):
// - p counts (border) when the frame at p + d and at p + (b + 1) d did not
//   change since the previous frame (by more than r->change): the border
//   lies against still background, not against another moving thing or
//   what a walker just uncovered;
// - it moved (moving) when the frame at p, p - d, ..., p - b d changed:
//   an outline moves with its object, the floor's own lines stay put;
// - a moved p is an edge when the largest 3 x 3 range at p, ..., p - b d
//   (the outline, wherever the mask's border lies off it) exceeds the
//   largest at p + (b + 1) d, ..., p + (2b + 1) d (the background beside
//   it, as many pixels) by more than r->change.
// Where both bands are background, neither is the larger by design, so at
// most half of such a border is edge; and the inside of a place left
// changes only where noise passes the threshold or a walker just left it
// (refine.h, Ghosts).
void border_edges(const shardwatch_refine *r, Crop *c, const uint8_t *fpx, int32_t fstride) {
  static const int32_t kDx[4] = {-1, 1, 0, 0}, kDy[4] = {0, 0, -1, 1};
  const uint8_t *src = &r->pool[c->offset];
  const int32_t b = std::max(1, isqrt64(c->area) / kBandDiv);
  const auto inner = [r](int32_t x, int32_t y) {
    return x >= 1 && y >= 1 && x < r->width - 1 && y < r->height - 1;
  };
  const auto changed = [r, fpx, fstride](int32_t x, int32_t y) {
    const int32_t d = fpx[static_cast<ptrdiff_t>(y) * fstride + x] -
                      r->previous[static_cast<size_t>(y) * static_cast<size_t>(r->width) +
                                  static_cast<size_t>(x)];
    return d > r->change || -d > r->change;
  };
  const auto band = [fpx, fstride](int32_t x, int32_t y, int32_t dx, int32_t dy, int32_t n) {
    int32_t e = 0;
    for (int32_t j = 0; j < n; ++j) {
      e = std::max(
          e, range3(fpx + static_cast<ptrdiff_t>(y + j * dy) * fstride + x + j * dx, fstride));
    }
    return e;
  };
  for (int32_t y = 0; y < c->h; ++y) {
    const uint8_t *row = src + static_cast<ptrdiff_t>(y) * c->w;
    for (int32_t x = 0; x < c->w; ++x) {
      if (row[x] == 0) {
        continue;
      }
      int32_t k = 0;
      for (; k < 4; ++k) {
        const int32_t nx = x + kDx[k], ny = y + kDy[k];
        if (nx < 0 || ny < 0 || nx >= c->w || ny >= c->h ||
            src[static_cast<ptrdiff_t>(ny) * c->w + nx] == 0) {
          break;
        }
      }
      if (k == 4) {
        continue; // inside the mask
      }
      const int32_t dx = kDx[k], dy = kDy[k];
      const int32_t px = c->x + x, py = c->y + y;
      const int32_t ox = px + (b + 1) * dx, oy = py + (b + 1) * dy;
      if (!inner(px - b * dx, py - b * dy) ||
          !inner(px + (2 * b + 1) * dx, py + (2 * b + 1) * dy) || changed(px + dx, py + dy) ||
          changed(ox, oy)) {
        continue;
      }
      ++c->border;
      bool moved = false;
      for (int32_t j = 0; j <= b && !moved; ++j) {
        moved = changed(px - j * dx, py - j * dy);
      }
      if (!moved) {
        continue;
      }
      ++c->moving;
      if (band(px, py, -dx, -dy, b + 1) > band(ox, oy, dx, dy, b + 1) + r->change) {
        ++c->edges;
      }
    }
  }
}

// Motion support of this frame's crops: the mask pixels that changed since
// the previous frame, or (without frames) that lie in the motion mask; and
// the border evidence of those not yet outlined. The frame is then kept as
// the previous one.
void support(shardwatch_refine *r) {
  int32_t fstride = 0;
  const uint8_t *fpx =
      r->frame != nullptr ? ix_image_read_pixels_c(r->frame, 0, &fstride) : nullptr;
  const bool diff = fpx != nullptr && r->have_previous &&
                    static_cast<int32_t>(ix_image_get_width(r->frame)) == r->width &&
                    static_cast<int32_t>(ix_image_get_height(r->frame)) == r->height;
  const ix_rect mr = r->motion != nullptr ? ix_image_get_rect(r->motion) : ix_rect{0, 0, 0, 0};
  int32_t mstride = 0;
  const uint8_t *mpx =
      r->motion != nullptr ? ix_image_read_pixels_c(r->motion, 0, &mstride) : nullptr;
  const auto wz = static_cast<size_t>(r->width);
  for (Crop &c : r->crops) {
    c.motion = 0;
    if (diff) {
      const Obj *o = find_obj(r, c.tid);
      if (o != nullptr && !o->confirmed && !o->outlined) {
        border_edges(r, &c, fpx, fstride);
      }
    }
    if (!diff && mpx == nullptr) {
      c.motion = c.area;
      continue;
    }
    const uint8_t *src = &r->pool[c.offset];
    const int32_t x0 = std::max(0, -c.x), x1 = std::min(c.w, r->width - c.x);
    for (int32_t y = std::max(0, -c.y); y < std::min(c.h, r->height - c.y); ++y) {
      const uint8_t *row = src + static_cast<size_t>(y) * static_cast<size_t>(c.w);
      int32_t n = 0;
      if (diff) {
        const uint8_t *now = fpx + static_cast<ptrdiff_t>(c.y + y) * fstride + c.x;
        const uint8_t *before =
            &r->previous[static_cast<size_t>(c.y + y) * wz + static_cast<size_t>(c.x)];
        for (int32_t x = x0; x < x1; ++x) {
          const int32_t d = now[x] - before[x];
          n += row[x] & ((d > r->change || -d > r->change) ? 1 : 0);
        }
      } else {
        const int32_t fy = c.y + y - mr.y;
        if (fy < 0 || fy >= static_cast<int32_t>(mr.height)) {
          continue;
        }
        const uint8_t *mrow = mpx + static_cast<ptrdiff_t>(fy) * mstride;
        const int32_t mx0 = std::max(x0, mr.x - c.x);
        const int32_t mx1 = std::min(x1, mr.x + static_cast<int32_t>(mr.width) - c.x);
        for (int32_t x = mx0; x < mx1; ++x) {
          n += row[x] & (mrow[c.x + x - mr.x] != 0 ? 1 : 0);
        }
      }
      c.motion += n;
    }
  }
  if (fpx != nullptr && static_cast<int32_t>(ix_image_get_width(r->frame)) == r->width &&
      static_cast<int32_t>(ix_image_get_height(r->frame)) == r->height) {
    for (int32_t y = 0; y < r->height; ++y) {
      std::memcpy(&r->previous[static_cast<size_t>(y) * wz],
                  fpx + static_cast<ptrdiff_t>(y) * fstride, wz);
    }
    r->have_previous = true;
  }
}

// Whether a confirmed object is reported: it had motion support lately, or
// enough of it in all to be trusted when it stands still.
bool trusted(const shardwatch_refine *r, const Obj &o) {
  const int64_t trust_ms = int64_t{r->cfg.ghost_seconds} * 1000 / 65536;
  if (o.supported_ms >= trust_ms || o.supported_now) {
    return true;
  }
  const uint64_t since = r->time - o.last_supported;
  return static_cast<int64_t>(since / kNsPerMs) < trust_ms / 4;
}

// The part of crop c that lies in the frame's motion mask, kept as its
// shape when it holds at least kShapeShare / 256 of the mask (the pool
// grows: pointers into it taken before are stale).
void seen_shape(shardwatch_refine *r, Crop *c) {
  if (r->motion == nullptr) {
    return;
  }
  const ix_rect mr = ix_image_get_rect(r->motion);
  int32_t mstride = 0;
  const uint8_t *mpx = ix_image_read_pixels_c(r->motion, 0, &mstride);
  if (mpx == nullptr) {
    return;
  }
  const size_t at = r->pool.size(), n = static_cast<size_t>(c->w) * static_cast<size_t>(c->h);
  r->pool.resize(at + n, 0);
  const uint8_t *src = &r->pool[c->offset];
  uint8_t *dst = &r->pool[at];
  int32_t kept = 0;
  const int32_t x0 = std::max(0, mr.x - c->x);
  const int32_t x1 = std::min(c->w, mr.x + static_cast<int32_t>(mr.width) - c->x);
  for (int32_t y = 0; y < c->h; ++y) {
    const int32_t fy = c->y + y - mr.y;
    if (fy < 0 || fy >= static_cast<int32_t>(mr.height)) {
      continue;
    }
    const uint8_t *mrow = mpx + static_cast<ptrdiff_t>(fy) * mstride + (c->x - mr.x);
    const uint8_t *in = src + static_cast<size_t>(y) * static_cast<size_t>(c->w);
    uint8_t *out = dst + static_cast<size_t>(y) * static_cast<size_t>(c->w);
    for (int32_t x = x0; x < x1; ++x) {
      out[x] = static_cast<uint8_t>(in[x] & (mrow[x] != 0 ? 1 : 0));
      kept += out[x];
    }
  }
  if (int64_t{kept} * 256 >= int64_t{kShapeShare} * c->area) {
    c->shape = at;
  } else {
    r->pool.resize(at);
  }
}

} // namespace

extern "C" {

void shardwatch_refine_get_default_config(int32_t width, int32_t height,
                                          shardwatch_refine_config *out) {
  if (out == nullptr || width <= 0 || height <= 0) {
    return;
  }
  const int32_t diag = isqrt64(int64_t{width} * width + int64_t{height} * height);
  shardwatch_refine_config c{};
  c.confirm_frames = 3;
  c.confirm_area = static_cast<int32_t>(std::max<int64_t>(1, int64_t{width} * height / 1476));
  c.confirm_move = std::max(1, (diag + 128) / 256);
  c.move_per_size = 43;
  c.motion_permille = 50;
  c.ghost_seconds = 2 << 16;
  c.restore_gate = std::max(1, (diag + 4) / 8);
  c.split_ratio = 512;
  c.split_learn = 100;
  c.trim_permille = 200;
  *out = c;
}

shardwatch_refine *shardwatch_refine_create(int32_t width, int32_t height,
                                            const shardwatch_refine_config *config) {
  if (width <= 0 || height <= 0 || width > 32767 || height > 32767) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_refine_create", "Invalid frame size %dx%d.", width,
                height);
    return nullptr;
  }
  shardwatch_refine_config cfg{};
  shardwatch_refine_get_default_config(width, height, &cfg);
  if (config != nullptr) {
    const int32_t *in = &config->confirm_frames;
    int32_t *to = &cfg.confirm_frames;
    const size_t n = sizeof(shardwatch_refine_config) / sizeof(int32_t);
    for (size_t i = 0; i < n; ++i) {
      if (in[i] < 0) {
        LOGGER_EMIT(LOGGER_ERROR, "shardwatch_refine_create", "Negative configuration field %d.",
                    static_cast<int>(i));
        return nullptr;
      }
      // Zero keeps the default of the fields that are derived; the switches
      // (split_ratio, trim_permille) take it as "off".
      const bool zero_is_off = &to[i] == &cfg.split_ratio || &to[i] == &cfg.trim_permille;
      if (in[i] != 0 || zero_is_off) {
        to[i] = in[i];
      }
    }
  }
  if (cfg.trim_permille > 1000) {
    cfg.trim_permille = 1000;
  }
  shardwatch_refine *r = new (std::nothrow) shardwatch_refine;
  if (r == nullptr) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_refine_create", "Out of memory.");
    return nullptr;
  }
  r->width = width;
  r->height = height;
  r->cfg = cfg;
  r->person = RowLine(cfg.split_learn);
  r->person_size = RowLine(cfg.split_learn);
  r->person_height = RowLine(cfg.split_learn);
  try {
    r->columns.reserve(static_cast<size_t>(width) + 1);
    r->objs.reserve(64);
    r->crops.reserve(64);
    r->records.reserve(64);
    r->events.reserve(64);
    r->pool.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) / 4);
    r->previous.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  } catch (const std::bad_alloc &) {
    delete r;
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_refine_create", "Out of memory.");
    return nullptr;
  }
  return r;
}

void shardwatch_refine_delete(shardwatch_refine *r) {
  delete r;
}

void shardwatch_refine_end_all(shardwatch_refine *r) {
  if (r != nullptr) {
    r->end_all = true;
  }
}

void shardwatch_refine_reset(shardwatch_refine *r) {
  if (r == nullptr) {
    return;
  }
  r->objs.clear();
  r->members.clear();
  r->feet.clear();
  r->lost.clear();
  r->crops.clear();
  r->pending.clear();
  r->records.clear();
  r->record_crop.clear();
  r->events.clear();
  r->person = RowLine(r->cfg.split_learn);
  r->person_size = RowLine(r->cfg.split_learn);
  r->person_height = RowLine(r->cfg.split_learn);
  r->have_previous = false;
}

void shardwatch_refine_begin(shardwatch_refine *r, uint64_t time, const ix_image *frame,
                             const ix_image *motion, int32_t noise) {
  if (r == nullptr) {
    return;
  }
  r->previous_time = r->time;
  r->time = std::max(time, r->time);
  r->end_all = false;
  r->motion = motion;
  r->frame = frame;
  // 3 sigma (Q16 grey levels), at least 6 grey levels.
  r->change = std::max<int32_t>(6, static_cast<int32_t>((int64_t{std::max(0, noise)} * 3) >> 16));
  r->crops.clear();
  r->pool.clear();
  r->pending.clear();
  r->ids_in_.clear();
  r->records.clear();
  r->record_crop.clear();
  r->events.clear();
  r->event_ids.clear();
  r->event_id_offset.clear();
  for (Obj &o : r->objs) {
    o.crop = -1;
  }
  for (Foot &f : r->feet) {
    f.reported_now = false;
  }
}

void shardwatch_refine_on_object(int32_t id, const ix_image *mask,
                                 const shardwatch_velocity *velocity, int32_t stationary,
                                 void *user_data) {
  auto *r = static_cast<shardwatch_refine *>(user_data);
  if (r == nullptr || mask == nullptr || id <= 0) {
    return;
  }
  const ix_rect rect = ix_image_get_rect(mask);
  int32_t stride = 0;
  const uint8_t *px = ix_image_read_pixels_c(mask, 0, &stride);
  if (px == nullptr || rect.width == 0 || rect.height == 0) {
    return;
  }
  Crop c;
  c.tid = id;
  c.x = rect.x;
  c.y = rect.y;
  c.w = static_cast<int32_t>(rect.width);
  c.h = static_cast<int32_t>(rect.height);
  c.offset = r->pool.size();
  c.vx = velocity != nullptr ? velocity->x : 0;
  c.vy = velocity != nullptr ? velocity->y : 0;
  c.stationary = stationary;
  r->pool.resize(c.offset + static_cast<size_t>(c.w) * static_cast<size_t>(c.h));
  uint8_t *dst = &r->pool[c.offset];
  int64_t sx = 0, sy = 0;
  for (int32_t y = 0; y < c.h; ++y) {
    const uint8_t *row = px + static_cast<ptrdiff_t>(y) * stride;
    int32_t n = 0;
    int64_t rx = 0;
    for (int32_t x = 0; x < c.w; ++x) {
      const uint8_t set = row[x] != 0 ? 1 : 0;
      dst[x] = set;
      n += set;
      rx += set * x;
    }
    c.area += n;
    sx += rx;
    sy += int64_t{n} * y;
    dst += c.w;
  }
  if (c.area == 0) {
    r->pool.resize(c.offset);
    return;
  }
  c.cx = (int64_t{c.x} * c.area + sx) * kQ8 / c.area;
  c.cy = (int64_t{c.y} * c.area + sy) * kQ8 / c.area;
  c.shape = c.offset;
  Obj *o = find_obj(r, id);
  if (o == nullptr) {
    r->objs.push_back(Obj{});
    o = &r->objs.back();
    o->tid = id;
  }
  o->crop = static_cast<int32_t>(r->crops.size());
  r->crops.push_back(c);
}

static void queue(shardwatch_refine *r, int32_t type, int32_t id, const int32_t *ids,
                  int32_t count) {
  Pending p;
  p.type = type;
  p.tid = id;
  p.ids = r->ids_in_.size();
  p.count = ids != nullptr && count > 0 ? count : 0;
  for (int32_t i = 0; i < p.count; ++i) {
    r->ids_in_.push_back(ids[i]);
  }
  r->pending.push_back(p);
}

void shardwatch_refine_on_split(int32_t id, const int32_t *ids, int32_t count, void *user_data) {
  if (user_data != nullptr) {
    queue(static_cast<shardwatch_refine *>(user_data), SHARDWATCH_REFINE_SPLIT, id, ids, count);
  }
}

void shardwatch_refine_on_merge(int32_t id, const int32_t *ids, int32_t count, void *user_data) {
  if (user_data != nullptr) {
    queue(static_cast<shardwatch_refine *>(user_data), SHARDWATCH_REFINE_MERGED, id, ids, count);
  }
}

void shardwatch_refine_on_delete(int32_t id, void *user_data) {
  if (user_data != nullptr) {
    queue(static_cast<shardwatch_refine *>(user_data), SHARDWATCH_REFINE_ENDED, id, nullptr, 0);
  }
}

int32_t shardwatch_refine_end(shardwatch_refine *r, const shardwatch_refine_object **objects,
                              int32_t *object_count, const shardwatch_refine_event **events,
                              int32_t *event_count) {
  if (r == nullptr) {
    return 0;
  }
  support(r);
  // Groups first, with this frame's centroids.
  for (const Pending &p : r->pending) {
    if (p.type == SHARDWATCH_REFINE_MERGED) {
      do_merge(r, p);
    } else if (p.type == SHARDWATCH_REFINE_SPLIT) {
      do_split(r, p);
    }
  }
  // Confirmation, and where every object is now.
  for (Obj &o : r->objs) {
    const Crop *c = crop_of(r, o);
    if (c != nullptr) {
      confirm(r, o, *c);
      o.last = state_of(*c, r->time);
      o.stationary = c->stationary;
    }
  }
  // Trimmed boxes. Groups, and objects as wide as a group, are measured on
  // their motion pixels; a single object's mask is its shape (it fits the
  // person better than a motion mask that lags behind while the background
  // is still being learned).
  r->boxes.clear();
  for (Crop &c : r->crops) {
    const swrefine::View mask{&r->pool[c.offset], c.x, c.y, c.w, c.h};
    Box b = swrefine::trim_columns(mask, r->cfg.trim_permille, &r->columns);
    bool group = wide(r, b);
    for (const Member &m : r->members) {
      group = group || m.holder == c.tid;
    }
    if (group) {
      seen_shape(r, &c);
      if (c.shape != c.offset) {
        const swrefine::View v{&r->pool[c.shape], c.x, c.y, c.w, c.h};
        b = swrefine::trim_columns(v, 0, &r->columns);
      }
    }
    r->boxes.push_back(b);
  }
  for (size_t i = 0; i < r->crops.size(); ++i) {
    const Box &b = r->boxes[i];
    Obj *o = find_obj(r, r->crops[i].tid);
    if (b.w <= 0 || o == nullptr || !o->confirmed || r->cfg.split_ratio <= 0) {
      continue;
    }
    bool alone = b.h >= 2 * b.w && b.x > 0 && b.x + b.w < r->width;
    for (const Member &m : r->members) {
      alone = alone && m.holder != o->tid;
    }
    const Box around{b.x - b.w, b.y, 3 * b.w, b.h};
    for (size_t j = 0; j < r->boxes.size() && alone; ++j) {
      alone = j == i || !swrefine::overlaps(r->boxes[j], around);
    }
    if (alone) {
      r->person.learn(b.y + b.h, b.w);
      r->person_size.learn(b.y + b.h, isqrt64(r->crops[i].area));
      r->person_height.learn(b.y + b.h, b.h);
    }
  }
  for (size_t i = 0; i < r->crops.size(); ++i) {
    const Crop &c = r->crops[i];
    Obj *o = find_obj(r, c.tid);
    const Box &b = r->boxes[i];
    if (o == nullptr || b.w <= 0) {
      continue;
    }
    if (o->confirmed && o->out > 0 && trusted(r, *o)) {
      report(r, *o, c, b);
    } else {
      const bool ghost = o->confirmed && o->out > 0;
      push_record(r, *o, c, b, 0, SHARDWATCH_REFINE_HELD | (ghost ? SHARDWATCH_REFINE_GHOST : 0));
    }
  }
  for (const Pending &p : r->pending) {
    if (p.type == SHARDWATCH_REFINE_ENDED) {
      do_delete(r, p.tid);
    }
  }
  expire_lost(r);
  if (r->end_all) {
    // The host stops following: every id reported so far ends now, also
    // those still waiting for a take-up.
    for (const Lost &l : r->lost) {
      add_event(r, SHARDWATCH_REFINE_ENDED, l.foot.out, l.tid, nullptr, 0);
    }
    for (const Foot &f : r->feet) {
      const Obj *o = nullptr;
      for (const Obj &c : r->objs) {
        o = c.out == f.out ? &c : o;
      }
      add_event(r, SHARDWATCH_REFINE_ENDED, f.out, o != nullptr ? o->tid : 0, nullptr, 0);
    }
    r->lost.clear();
    r->feet.clear();
    r->end_all = false;
  }
  // Ids whose box was not reported this frame keep their last foot; the
  // event lists point into one pool now that it stopped growing.
  for (size_t i = 0; i < r->events.size(); ++i) {
    r->events[i].ids = r->events[i].count > 0 ? &r->event_ids[r->event_id_offset[i]] : nullptr;
  }
  if (objects != nullptr) {
    *objects = r->records.empty() ? nullptr : r->records.data();
  }
  if (object_count != nullptr) {
    *object_count = static_cast<int32_t>(r->records.size());
  }
  if (events != nullptr) {
    *events = r->events.empty() ? nullptr : r->events.data();
  }
  if (event_count != nullptr) {
    *event_count = static_cast<int32_t>(r->events.size());
  }
  return 1;
}

const uint8_t *shardwatch_refine_get_mask(const shardwatch_refine *r, int32_t index, int32_t *x,
                                          int32_t *y, int32_t *width, int32_t *height,
                                          int32_t *stride) {
  if (r == nullptr || index < 0 || static_cast<size_t>(index) >= r->record_crop.size()) {
    return nullptr;
  }
  const Crop &c = r->crops[static_cast<size_t>(r->record_crop[static_cast<size_t>(index)])];
  if (x != nullptr) {
    *x = c.x;
  }
  if (y != nullptr) {
    *y = c.y;
  }
  if (width != nullptr) {
    *width = c.w;
  }
  if (height != nullptr) {
    *height = c.h;
  }
  if (stride != nullptr) {
    *stride = c.w;
  }
  return &r->pool[c.offset];
}

int32_t shardwatch_refine_typical_width(const shardwatch_refine *r, int32_t row, int64_t *samples) {
  if (r == nullptr) {
    return 0;
  }
  if (samples != nullptr) {
    *samples = r->person.samples();
  }
  return r->person.at(row);
}

} // extern "C"
