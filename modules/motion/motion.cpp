// Sigma-Delta background subtraction in bytes (see motion.h for the model).
//
// Every per-pixel quantity is a byte, so a pixel update is a chain of byte
// selects, saturating adds and compares that the vectoriser turns into SSE2
// or NEON byte ops, 16 or 32 pixels at a time. The kernel runs on blocks of
// kBlock pixels (GCC's cheap cost model at -O2 vectorises loops of known trip
// count only); the last partial block of a row goes through stack copies.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "ix.h"
#include "ix_dispatch.h"
#include "ix_words.h"
#include "logger.h"
#include "mixture.h"
#include "shardwatch/motion.h"

namespace {

constexpr int kBlock = 32;
constexpr int32_t kMaskBorder = 2; // what shardwatch_analyze pads the mask to
constexpr int32_t kWarmUpMinFrames = 8;
// Frames kept over the warm-up, evenly spread over it (the first frame is the
// first of them); their per-pixel median becomes the background when the
// warm-up ends, so that nobody who merely walked through the warm-up stays
// behind as a ghost.
constexpr int32_t kSamples = 5;
// A warm-up pixel whose value has held over the frames of late (each within
// its threshold of the frame before) for at least a kHoldShare-th of the
// frames since the first is background, not motion: the rule of an adaptive
// mixture learning at the 1 / (2 n) rate with the 0.9 background ratio (a
// value seen over the last k of n frames weighs about 1 - sqrt((n - k) / n),
// which reaches the 10 % share of a background mode at k = 0.19 n). So the
// ground a person stood on in the first frame is background one frame after
// they leave it, not once the chasing background has caught up (5 - 8
// frames), and what stands still in a young scene soon stops firing; a
// walker's new ground (a value of one frame) stays motion.
constexpr int64_t kHoldShare = 5;
// The held count's bits (the rest of the byte): kReturned marks a pixel that
// came back during the warm-up to a level it had left (see warm_return).
constexpr uint8_t kReturned = 0x80;
// After the warm-up (young_hold) the same bit says the pixel was motion on
// the frame before.
constexpr uint8_t kWasMotion = 0x80;
constexpr uint8_t kHeldMax = 0x7F;
// During the warm-up every pixel moves a quarter of the way toward the frame
// (rows<.., true>): an object of the first frame that walks off leaves no
// ghost a few frames later.
// The spread rises one level on every frame where gain * d is above it and
// falls one level on every kFallPeriod-th frame where it is below: it
// settles where gain * d exceeds it on 1 / (kFallPeriod + 1) of the frames.
// For Gaussian noise that is 1.28 sigma * gain; a pixel that spends more
// than a fifth of its time elsewhere (a flapping tape, a waving branch)
// learns the jump, the job a second mode does in a mixture model.
constexpr int64_t kFallPeriod = 4;
constexpr int32_t kMaxCleanSize = 255;
// A young model absorbs sooner: the time a pixel must stay motion is a
// kAbsorbAgeShare-th of the scene's age (the warm-up at least), up to
// absorb_ms. A mixture learning at the usual 1 / n rate does the same: a new
// mode reaches the background ratio's 10 % after about n / 5 frames (MOG2
// with its 1 / (2 n) rate), so what stands still for a large share of the
// little the model has seen becomes background. Without it a person who
// stops in the first seconds stays motion for absorb_ms, and the tracker
// never sees the object as still (its stationary time needs the motion
// to go). Measured with divisors 2, 3, 4, 5 (see tools/track/README.md):
// the synthetic stop's MOTA 0.48, 0.68, 0.75, 0.76 (MOG2 0.76), PETS09-S2L1
// MOTA over 48 runs 51.8, 51.7, 51.7, 50.1 (53.2 without), IDF1 unchanged.
constexpr uint64_t kAbsorbAgeShare = 4;
// A pixel whose motion flag went back to clear on about a sixth of the last
// frames or more (average >= kBlinking of 255) is blinking: its spread climbs
// kBlinkRise levels a frame, so that a flicker or a swaying edge is learned
// within a second or two instead of tens of seconds.
constexpr uint8_t kBlinking = 32;
constexpr uint8_t kBlinkRise = 8;
// The second background mode (a swaying post, a fluttering tape: a second
// level the pixel keeps coming back to). Its weight rises by 2^-kSecondShift
// of what it lacks of 255 on a frame that matches it and not the first mode,
// and falls kSecondFall levels on every other frame: at a low weight a hit
// adds 7 and a miss takes 1, so it grows only where the level recurs on more
// than about an eighth of the frames (a sixth near kSecondBackground; the 10 %
// background ratio of the mixture methods). The rate is a mixture's slow one:
// the weight reaches kSecondBackground only after about 10 hits spread over
// a few seconds, so that one passer-by (a few frames at one level) or two in
// a row do not teach the pixel their level: with the rise at 1/8 and the fall
// at 4 three frames of a person did (and stayed strong for some 20 frames),
// and the next person at that level on the same ground (a path, a doorway),
// or the same one turning back, was background where it matched.
// Over the first frames of a scene it learns faster (rise 1/2 and 1/4, fall
// 16 and 8: the same share), as a mixture's 1 / n learning rate does, so
// that what sways from the first frame on is learned within a second or
// two; and again over the first frames after the warm-up, whose end gives a
// new background and new second modes (from the kept frames, see
// reseed_second): a mixture's rate restarts with its model.
// The mode explains the pixel only while its weight is at least
// kSecondBackground and the pixel keeps coming back to the first mode: its
// raw motion flag went back to clear within the flip average's memory (one
// return lifts the average to 30 of 255; it decays under kAlternating 11
// frames later). A person who arrives and stands still never clears the
// flag, so they stay motion until absorb_ms like any stopped object. A
// swaying post returns once a sway (about once a second): with the window
// at 8 frames (kAlternating 8) it fired at each end of its sway, where the
// pixel stays at the second level for most of a period.
// Measured (tools/track/README.md, round of 07:10): the swaying bars' MOTA
// 0.68 -> 0.99 and the enter-leave scene's IDF1 0.83 -> 0.99 (a walker who
// turns back over their trail), PETS09-S2L1 over 48 runs 52.6 / 53.8 / 49.4
// -> 53.4 / 55.0 / 46.4 (MOTA / IDF1 / ID switches). Each change alone
// lowered PETS IDF1 (24 runs, 54.2 before): the slow rate 52.2, the window
// of 11 frames 53.4 (and 1.9 MOTA).
constexpr int kSecondShift = 5;
constexpr uint8_t kSecondFall = 1;
constexpr int64_t kSecondFastFrames = 16; // rise 1/2 before, 1/4 until twice this
constexpr uint8_t kSecondBackground = 64;
constexpr uint8_t kAlternating = 2;
// A frame that matches neither mode starts a new second mode there, unless
// the one it has is established (weight at least kSecondKeep).
constexpr uint8_t kSecondKeep = 32;

// What one frame's kernel needs, all bytes so that the kernel stays in byte
// lanes. The warm-up and the shadow rule are template choices instead.
struct FrameRule {
  uint8_t freeze;   // 255: motion pixels keep their background (after warm-up)
  uint8_t tick;     // stillness counter increment of this frame (255 = absorb_ms)
  uint8_t vmin;     // least threshold
  uint8_t vmax;     // greatest threshold
  uint8_t double1;  // 255 when the gain is at least 2, else 0
  uint8_t double2;  // ... at least 4
  uint8_t double3;  // ... 8
  uint8_t fall;     // 1 on the frames where the spread may fall, else 0
  uint16_t shadow;  // 256 - ratio in Q8; 0: off
  uint8_t s_half;   // 255 while the second mode rises by 1/2 of what it lacks, else 0
  uint8_t s_fourth; // ... by 1/4 (both 0: by 1 / 2^kSecondShift)
  uint8_t s_dec;    // ... and its fall on a frame that does not match it
};

inline uint8_t u8(int v) {
  return static_cast<uint8_t>(v);
}

inline uint8_t inv(uint8_t a) {
  return static_cast<uint8_t>(a ^ 0xFFu);
}

inline uint8_t add_sat(uint8_t a, uint8_t b) {
  const uint8_t s = u8(a + b);
  return s < a ? 255 : s;
}

// One row of n pixels, n a multiple of kB. in: frame; bg, var, still:
// the state, updated; out: 255 where motion. kWarm: the warm-up's rule
// (every pixel moves a quarter of the way); else one level where not motion.
// kB 1: one pixel, the exceptions of the portable kernel below.
template <bool kShadow, bool kWarm, int kB = kBlock>
IX_DISPATCH void rows(const uint8_t *__restrict in, uint8_t *__restrict bg, uint8_t *__restrict var,
                      uint8_t *__restrict still, uint8_t *__restrict flips,
                      uint8_t *__restrict prior, uint8_t *__restrict bg2, uint8_t *__restrict w2,
                      uint8_t *__restrict out, int64_t n, const FrameRule &r) {
  const uint8_t freeze = r.freeze, tick = r.tick, vmin = r.vmin, vmax = r.vmax, double1 = r.double1,
                double2 = r.double2, double3 = r.double3, fall = r.fall;
  const uint16_t shadow = r.shadow;
  const uint8_t s_half = r.s_half, s_fourth = r.s_fourth, s_dec = r.s_dec;
  for (int64_t x = 0; x < n; x += kB) {
    const uint8_t *__restrict ib = in + x;
    uint8_t *__restrict bb = bg + x, *__restrict vb = var + x, *__restrict cb = still + x,
                        *__restrict eb = flips + x, *__restrict pb = prior + x,
                        *__restrict sb = bg2 + x, *__restrict wb = w2 + x, *__restrict ob = out + x;
    for (int k = 0; k < kB; ++k) {
      const uint8_t i = ib[k], m = bb[k], v = vb[k], c = cb[k], e = eb[k], p = pb[k], s = sb[k],
                    sw = wb[k];
      const bool up = i > m;
      const uint8_t hi = up ? i : m, lo = up ? m : i;
      const uint8_t d = u8(hi - lo);
      const uint8_t thr = v > vmin ? v : vmin;
      // The background from before the pixel's last absorption (upper 7
      // bits of p; its lowest bit says it is kept) is back: what was taken
      // in has left, and the pixel is background again at once instead of
      // a ghost of the object for another absorb_ms. After the warm-up only.
      const uint8_t pv = u8(p & 0xFE);
      const uint8_t dp = i > pv ? u8(i - pv) : u8(pv - i);
      const uint8_t kept = (p & 1) != 0 ? uint8_t{255} : uint8_t{0};
      const uint8_t fg0 = d > thr ? uint8_t{255} : uint8_t{0};
      const uint8_t near = dp <= thr ? uint8_t{255} : uint8_t{0};
      const uint8_t back = u8(freeze & kept & fg0 & near);
      const uint8_t fg1 = u8(fg0 & inv(back));
      // The second mode: matched, and explaining the pixel (after the
      // warm-up, established, and the pixel alternating between the modes).
      const uint8_t ds = i > s ? u8(i - s) : u8(s - i);
      const uint8_t hit2 = u8(fg1 & (ds <= thr ? uint8_t{255} : uint8_t{0}));
      const uint8_t alternating = u8(e & 0xFE) >= kAlternating ? uint8_t{255} : uint8_t{0};
      const uint8_t strong = sw >= kSecondBackground ? uint8_t{255} : uint8_t{0};
      const uint8_t second = u8(freeze & hit2 & strong & alternating);
      const uint8_t fg = u8(fg1 & inv(second));
      // Stillness: counts while the pixel is motion, saturating at 255.
      const uint8_t count = u8(fg & add_sat(c, tick));
      const uint8_t absorb = count == 255 ? uint8_t{255} : uint8_t{0};
      // Background: a step toward the frame, never past it.
      const uint8_t allow = u8(inv(u8(fg & freeze)));
      uint8_t step;
      if constexpr (kWarm) {
        step = u8(u8(d >> 2) + ((d & 3) != 0 ? uint8_t{1} : uint8_t{0}));
      } else {
        step = d != 0 ? uint8_t{1} : uint8_t{0};
      }
      const uint8_t st = u8(step & allow);
      const uint8_t moved = up ? u8(m + st) : u8(m - st);
      // Spread: one level toward gain * d, motion or not, so that a pixel
      // that flickers between two values learns to ignore the jump.
      uint8_t target = add_sat(d, u8(d & double1));
      target = add_sat(target, u8(target & double2));
      target = add_sat(target, u8(target & double3));
      // Blinking: how often the pixel's motion flag went back to clear
      // lately, an average over about 8 frames (a passing object does it
      // once, a flicker or a swaying edge every second or third frame; an
      // object that arrives and stays not at all, so that the second mode
      // never takes it for something swaying). A blinking pixel's spread
      // rises kBlinkRise levels a frame instead of one.
      // The flag compared is the model's own (shadows not cleared, before
      // the second mode's verdict), kept in the average's lowest bit: a
      // lasting shadow returns once, when it goes.
      const uint8_t now = u8(fg1 & inv(absorb));
      const uint8_t prev = (e & 1) != 0 ? uint8_t{255} : uint8_t{0};
      const uint8_t flipped = u8(prev & inv(now));
      // The average in the upper 7 bits (even values); it stays <= 248 (the
      // rise rounds down), so ev + 7 does not wrap.
      const uint8_t ev = u8(e & 0xFE);
      const uint8_t e_up = u8(ev + (u8(255 - ev) >> 3));
      const uint8_t e_down = u8(ev - u8(u8(ev + 7) >> 3));
      const uint8_t ne = u8((flipped != 0 ? e_up : e_down) & 0xFE);
      eb[k] = u8(ne | (now & 1));
      const uint8_t gap = u8(target - v);
      const uint8_t fast = ne >= kBlinking ? (gap < kBlinkRise ? gap : kBlinkRise) : uint8_t{1};
      // A frame the second mode matches does not teach the spread its jump.
      const uint8_t inc = u8((target > v ? fast : uint8_t{0}) & inv(hit2));
      const uint8_t dec = target < v ? fall : uint8_t{0};
      const uint8_t nv0 = u8(u8(v + inc) - dec);
      const uint8_t nv1 = nv0 < vmin ? vmin : nv0;
      vb[k] = nv1 > vmax ? vmax : nv1;
      bb[k] = absorb != 0 ? i : (back != 0 ? pv : moved);
      pb[k] = absorb != 0 ? u8(m | 1) : (back != 0 ? uint8_t{0} : p);
      cb[k] = u8(count & inv(absorb));
      // The second mode follows its level one step a hit; a frame that
      // matches neither mode starts a new one unless it is established.
      // Byte shifts by constants only: the vectoriser has no byte shift by a
      // variable count.
      const uint8_t lack = u8(255 - sw);
      const uint8_t rise = u8((lack >> 1 & s_half) | (lack >> 2 & s_fourth) |
                              (lack >> kSecondShift & inv(u8(s_half | s_fourth))));
      const uint8_t sw_up = u8(sw + rise);
      const uint8_t sw_down = u8(sw - (sw < s_dec ? sw : s_dec));
      const uint8_t miss2 = u8(fg1 & inv(hit2));
      const uint8_t renew = u8(miss2 & (sw < kSecondKeep ? uint8_t{255} : uint8_t{0}));
      const uint8_t s_one = ds != 0 ? uint8_t{1} : uint8_t{0};
      const uint8_t s_step = i > s ? u8(s + s_one) : u8(s - s_one);
      const uint8_t s_kept = hit2 != 0 ? s_step : s;
      const uint8_t w_kept = hit2 != 0 ? sw_up : sw_down;
      sb[k] = renew != 0 ? i : s_kept;
      wb[k] = renew != 0 ? uint8_t{0} : w_kept;
      uint8_t o = u8(fg & inv(absorb));
      if constexpr (kShadow) {
        // Darker by at most (1 - ratio) of the background: d * 256 <= shadow
        // * m, that is d <= (shadow * m) >> 8 for a whole d. The product
        // fits 16 bits (m <= 255, shadow <= 256), so the test stays in
        // 16-bit lanes and the comparison in bytes.
        const uint8_t limit = u8(static_cast<uint16_t>(shadow * m) >> 8);
        const uint8_t dark = up ? uint8_t{0} : uint8_t{255};
        o = u8(o & ~(dark & (d <= limit ? uint8_t{255} : uint8_t{0})));
      }
      ob[k] = o;
    }
  }
}

template <bool kShadow, bool kWarm>
void run_row(const uint8_t *in, uint8_t *bg, uint8_t *var, uint8_t *still, uint8_t *flips,
             uint8_t *prior, uint8_t *bg2, uint8_t *w2, uint8_t *out, int64_t w,
             const FrameRule &r) {
  const int64_t full = w / kBlock * kBlock;
  rows<kShadow, kWarm>(in, bg, var, still, flips, prior, bg2, w2, out, full, r);
  if (full == w) {
    return;
  }
  // The last partial block through stack copies.
  const size_t n = static_cast<size_t>(w - full);
  uint8_t ti[kBlock] = {}, tb[kBlock] = {}, tv[kBlock] = {}, tc[kBlock] = {}, te[kBlock] = {},
          tp[kBlock] = {}, ts[kBlock] = {}, tw[kBlock] = {}, to[kBlock] = {};
  std::memcpy(ti, in + full, n);
  std::memcpy(tb, bg + full, n);
  std::memcpy(tv, var + full, n);
  std::memcpy(tc, still + full, n);
  std::memcpy(te, flips + full, n);
  std::memcpy(tp, prior + full, n);
  std::memcpy(ts, bg2 + full, n);
  std::memcpy(tw, w2 + full, n);
  std::memcpy(to, out + full, n);
  rows<kShadow, kWarm>(ti, tb, tv, tc, te, tp, ts, tw, to, kBlock, r);
  std::memcpy(bg + full, tb, n);
  std::memcpy(var + full, tv, n);
  std::memcpy(still + full, tc, n);
  std::memcpy(flips + full, te, n);
  std::memcpy(prior + full, tp, n);
  std::memcpy(bg2 + full, ts, n);
  std::memcpy(w2 + full, tw, n);
  std::memcpy(out + full, to, n);
}

// The byte kernel above runs 16 or 32 pixels at a time where the target has
// byte vector lanes. Elsewhere (ARMv5-class cores: no NEON, no FPU) it would
// run one pixel at a time through all its selects, and the portable kernel
// below takes its place after the warm-up. Both give the same bytes.

// The settled kernel one pixel at a time, for targets without byte lanes.
// Most pixels are within their threshold of the background (fg0 clear),
// where the byte kernel's rule reduces to: the background one level toward
// the frame, the spread one step toward gain * d, the flip average's decay
// (its flag was set: one flip up), the second mode's weight falling, the
// stillness count cleared and no motion; the second mode's level and the
// kept background stay. Those pixels take that short path in 32-bit
// registers; the others go through the byte kernel (kB 1).
// One row of the detector's state, for the portable kernel.
struct Row {
  const uint8_t *in;
  uint8_t *bg, *var, *still, *flips, *prior, *bg2, *w2, *out;
};

// Pixel x of the row through the byte kernel. Out of line: inlined, its
// selects would take the registers the short path needs.
template <bool kShadow>
[[gnu::noinline]] void busy_pixel(const Row &p, int32_t x, const FrameRule &r) {
  rows<kShadow, false, 1>(p.in + x, p.bg + x, p.var + x, p.still + x, p.flips + x, p.prior + x,
                          p.bg2 + x, p.w2 + x, p.out + x, 1, r);
}

template <bool kShadow>
void quiet_rows(const Row &p, int32_t n, const FrameRule &r, int32_t shift) {
  const uint8_t *__restrict in = p.in;
  uint8_t *__restrict bg = p.bg, *__restrict var = p.var, *__restrict still = p.still,
                      *__restrict flips = p.flips, *__restrict w2 = p.w2, *__restrict out = p.out;
  const uint32_t vmin = r.vmin, vmax = r.vmax, fall = r.fall, s_dec = r.s_dec;
  // Pixel x; kClear: its flip average, second weight and stillness count are
  // known to be 0 (and stay 0 on the short path).
  const auto pixel = [&](int32_t x, auto clear) {
    constexpr bool kClear = decltype(clear)::value;
    const uint32_t i = in[x], m = bg[x], v = var[x];
    const uint32_t d = i > m ? i - m : m - i;
    const uint32_t thr = v > vmin ? v : vmin;
    if (d > thr) {
      busy_pixel<kShadow>(p, x, r);
      return;
    }
    bg[x] = static_cast<uint8_t>(i > m ? m + 1 : (i < m ? m - 1 : m));
    const uint32_t dd = d << shift;
    const uint32_t target = dd > 255 ? 255 : dd;
    uint32_t inc = target > v ? 1 : 0;
    if constexpr (!kClear) {
      const uint32_t e = flips[x];
      if (e != 0) {
        const uint32_t ev = e & 0xFE;
        const uint32_t ne =
            (e & 1) != 0 ? (ev + ((255 - ev) >> 3)) & 0xFE : (ev - ((ev + 7) >> 3)) & 0xFE;
        flips[x] = static_cast<uint8_t>(ne);
        if (inc != 0 && ne >= kBlinking) {
          const uint32_t gap = target - v;
          inc = gap < kBlinkRise ? gap : kBlinkRise;
        }
      }
    }
    const uint32_t nv0 = v + inc - (target < v ? fall : 0);
    const uint32_t nv1 = nv0 < vmin ? vmin : nv0;
    var[x] = static_cast<uint8_t>(nv1 > vmax ? vmax : nv1);
    if constexpr (!kClear) {
      const uint32_t sw = w2[x];
      if (sw != 0) {
        w2[x] = static_cast<uint8_t>(sw > s_dec ? sw - s_dec : 0);
      }
      if (still[x] != 0) {
        still[x] = 0;
      }
    }
    out[x] = 0;
  };
  int32_t x = 0;
  if constexpr (ix::kWordRows) {
    // Four pixels at a time where the three state planes (which share their
    // offset within a word) are all 0: most of a quiet scene.
    const auto head = static_cast<int32_t>(ix::head_of(still, n));
    for (; x < head; ++x) {
      pixel(x, std::false_type{});
    }
    for (; x + 4 <= n; x += 4) {
      if ((ix::load_word(still + x) | ix::load_word(flips + x) | ix::load_word(w2 + x)) == 0) {
        for (int32_t k = 0; k < 4; ++k) {
          pixel(x + k, std::true_type{});
        }
      } else {
        for (int32_t k = 0; k < 4; ++k) {
          pixel(x + k, std::false_type{});
        }
      }
    }
  }
  for (; x < n; ++x) {
    pixel(x, std::false_type{});
  }
}

using RowFn = void (*)(const uint8_t *, uint8_t *, uint8_t *, uint8_t *, uint8_t *, uint8_t *,
                       uint8_t *, uint8_t *, uint8_t *, int64_t, const FrameRule &);

int32_t log2_gain(int32_t gain) {
  switch (gain) {
  case 1:
    return 0;
  case 2:
    return 1;
  case 4:
    return 2;
  case 8:
    return 3;
  default:
    return -1;
  }
}

// Whether c is a usable configuration for w x h frames; logs what is not.
bool valid_config(const shardwatch_motion_config &c, int64_t pixels) {
  const char *bad = nullptr;
  if (c.absorb_ms < 1 || c.absorb_ms > 86400000) {
    bad = "absorb_ms";
  } else if (c.warm_up_ms < 0 || c.warm_up_ms > c.absorb_ms) {
    bad = "warm_up_ms";
  } else if (log2_gain(c.gain) < 0) {
    bad = "gain";
  } else if (c.min_threshold < 0 || c.min_threshold > 255) {
    bad = "min_threshold";
  } else if (c.max_threshold < 1 || c.max_threshold > 255 ||
             (c.min_threshold > 0 && c.min_threshold > c.max_threshold)) {
    bad = "max_threshold";
  } else if (!(c.shadow_ratio >= 0.0f && c.shadow_ratio < 1.0f)) {
    bad = "shadow_ratio";
  } else if (c.open_size < 1 || c.open_size > kMaxCleanSize) {
    bad = "open_size";
  } else if (c.close_size < 1 || c.close_size > kMaxCleanSize) {
    bad = "close_size";
  } else if (c.min_area < 0 || c.min_area > pixels) {
    bad = "min_area";
  } else if (c.method != 0 && c.method != 1) {
    bad = "method";
  }
  if (bad != nullptr) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_motion_create", "Setting %s is out of range.", bad);
    return false;
  }
  return true;
}

// Q8 of 1 - ratio (rounded), 0 when shadows are off. Creation only.
uint16_t shadow_q8(float ratio) {
  if (!(ratio > 0.0f)) {
    return 0;
  }
  const int32_t q = static_cast<int32_t>((1.0f - ratio) * 256.0f + 0.5f);
  return static_cast<uint16_t>(q < 1 ? 1 : (q > 256 ? 256 : q));
}

} // namespace

struct shardwatch_motion {
  int32_t width = 0, height = 0;
  shardwatch_motion_config config{};
  uint16_t shadow = 0;
  int32_t shift = 0;
  uint64_t absorb_ns = 0, warm_up_ns = 0;

  ix_image *background = nullptr; // M, mono uint8
  ix_image *raw = nullptr;        // the mask before clean-up, mono binary
  ix_image *mask = nullptr;       // what apply returns, mono binary, bordered
  uint8_t *var = nullptr;         // V, width * height
  uint8_t *still = nullptr;       // stillness counter, width * height
  uint8_t *flips = nullptr;       // how often the motion flag flipped lately, width * height
  uint8_t *prior = nullptr;       // the background before the last absorption, width * height
  uint8_t *bg2 = nullptr;         // the second background mode's level, width * height
  uint8_t *w2 = nullptr;          // its weight, width * height
  uint8_t *samples = nullptr;     // kSamples frames, width * height each
  uint8_t *last = nullptr;        // the frame before, during the warm-up
  uint8_t *last2 = nullptr;       // the frame before that, during the warm-up
  uint8_t *held = nullptr;        // frames its value held, and kReturned, during the warm-up
  ix_scratch *scratch = nullptr;  // the clean-up's working memory

  // Method 1's state (mixture.cpp); null for method 0, which uses the planes
  // above (method 1 uses background, raw, mask and scratch only).
  swmotion::Mixture *mixture = nullptr;

  // Scene state, cleared by reset.
  int64_t frames = 0;                // frames applied since the last reset
  uint64_t first_ns = 0;             // timestamp of the first of them
  uint64_t last_ns = 0;              // timestamp of the latest
  uint64_t tick_rest = 0;            // ns toward the next counter tick
  uint8_t vmin = 2;                  // least threshold, from the config or the first frame
  int32_t sampled = 0;               // warm-up frames kept in samples
  uint64_t sample_ns[kSamples] = {}; // their timestamps
  bool settled = false;              // the warm-up is over
  int64_t settled_at = 0;            // frames applied when it ended
};

namespace {

void release(shardwatch_motion *m) {
  ix_image_delete(m->background);
  ix_image_delete(m->raw);
  ix_image_delete(m->mask);
  std::free(m->var);
  std::free(m->still);
  std::free(m->flips);
  std::free(m->prior);
  std::free(m->bg2);
  std::free(m->w2);
  std::free(m->samples);
  std::free(m->last);
  std::free(m->last2);
  std::free(m->held);
  ix_scratch_delete(m->scratch);
  swmotion::mixture_delete(m->mixture);
  delete m;
}

// The first frame: background = frame, spread and threshold floor from its
// noise (or the configured floor).
void learn_first(shardwatch_motion *m, const ix_image *frame) {
  const int32_t sigma_q16 = shardwatch_noise_estimate(frame);
  int32_t vmin = m->config.min_threshold;
  if (vmin == 0) {
    // 2 sigma, rounded up, at least 2 (a threshold of 1 fires on the
    // rounding of the sensor's quantisation alone).
    vmin = static_cast<int32_t>((2 * static_cast<int64_t>(sigma_q16) + 65535) >> 16);
    vmin = vmin < 2 ? 2 : vmin;
  }
  vmin = vmin > m->config.max_threshold ? m->config.max_threshold : vmin;
  m->vmin = static_cast<uint8_t>(vmin);
  // The spread starts where it settles for Gaussian noise of the frame's
  // sigma: gain * 1.28 sigma (see kFallPeriod), rounded.
  const int64_t settled =
      (static_cast<int64_t>(sigma_q16) * m->config.gain * 128 / 100 + 32768) >> 16;
  int32_t v0 = settled < vmin ? vmin : static_cast<int32_t>(settled > 255 ? 255 : settled);
  v0 = v0 > m->config.max_threshold ? m->config.max_threshold : v0;
  const size_t n = static_cast<size_t>(m->width) * static_cast<size_t>(m->height);
  std::memset(m->var, v0, n);
  std::memset(m->still, 0, n);
  std::memset(m->flips, 0, n);
  std::memset(m->prior, 0, n);
  std::memset(m->bg2, 0, n);
  std::memset(m->w2, 0, n);
  std::memset(m->held, 0, n);
  ix_logic_single(m->raw, 0, IX_LOGIC_CLEAR); // the previous motion flags
  int32_t fs = 0, bs = 0;
  const uint8_t *f = ix_image_read_pixels_c(frame, 0, &fs);
  uint8_t *b = ix_image_write_pixels_c(m->background, 0, &bs);
  for (int32_t y = 0; y < m->height; ++y) {
    std::memcpy(b + static_cast<int64_t>(y) * bs, f + static_cast<int64_t>(y) * fs,
                static_cast<size_t>(m->width));
    std::memcpy(m->last + static_cast<int64_t>(y) * m->width, f + static_cast<int64_t>(y) * fs,
                static_cast<size_t>(m->width));
    std::memcpy(m->last2 + static_cast<int64_t>(y) * m->width, f + static_cast<int64_t>(y) * fs,
                static_cast<size_t>(m->width));
  }
}

// Keeps the frame as the next warm-up sample.
void keep_sample(shardwatch_motion *m, const ix_image *frame) {
  int32_t fs = 0;
  const uint8_t *f = ix_image_read_pixels_c(frame, 0, &fs);
  uint8_t *dst = m->samples + static_cast<size_t>(m->sampled) * static_cast<size_t>(m->width) *
                                  static_cast<size_t>(m->height);
  for (int32_t y = 0; y < m->height; ++y) {
    std::memcpy(dst + static_cast<int64_t>(y) * m->width, f + static_cast<int64_t>(y) * fs,
                static_cast<size_t>(m->width));
  }
  m->sample_ns[m->sampled] = ix_image_get_time(frame);
  ++m->sampled;
}

inline uint8_t min8(uint8_t a, uint8_t b) {
  return a < b ? a : b;
}
inline uint8_t max8(uint8_t a, uint8_t b) {
  return a > b ? a : b;
}

// Median of 5 bytes: med3(e, max(min(a, b), min(c, d)), min(max(a, b), max(c, d))).
void median5(const uint8_t *__restrict a, const uint8_t *__restrict b, const uint8_t *__restrict c,
             const uint8_t *__restrict d, const uint8_t *__restrict e, uint8_t *__restrict out,
             int64_t n) {
  for (int64_t k = 0; k < n; ++k) {
    const uint8_t f = max8(min8(a[k], b[k]), min8(c[k], d[k]));
    const uint8_t g = min8(max8(a[k], b[k]), max8(c[k], d[k]));
    out[k] = max8(min8(e[k], f), min8(max8(e[k], f), g));
  }
}
static_assert(kSamples == 5, "median5 takes the samples");

// The warm-up's mask, one row: a pixel is motion only where it also differs
// from every frame kept so far (by more than its threshold). The background
// chases the frames during the warm-up, so by itself it trails a walking
// person by the ground they covered over the last frames; the frames kept
// hold that ground uncovered. A person who stands in every kept frame is
// not motion until they move (no ghost is left where they stood: the
// chasing background has caught up by then). in, var, out: the row;
// samples: the row in the first kept frame, the others plane apart.
void warm_match(const uint8_t *__restrict in, const uint8_t *__restrict samples, int64_t plane,
                int32_t kept, const uint8_t *__restrict var, uint8_t vmin, uint8_t *__restrict out,
                int64_t n) {
  for (int32_t j = 0; j < kept; ++j) {
    const uint8_t *__restrict sj = samples + j * plane;
    for (int64_t x = 0; x < n; ++x) {
      const uint8_t i = in[x], v = sj[x], t = var[x] > vmin ? var[x] : vmin;
      const uint8_t d = i > v ? u8(i - v) : u8(v - i);
      out[x] = d > t ? out[x] : uint8_t{0};
    }
  }
}

// The held count of a pixel after this frame (the hold rules below): one
// more when the value i stayed within the pixel's threshold (its spread v, at
// least vmin) of the frame before, p, saturating at kHeldMax; 0 when it
// changed. e: the held byte before this frame (its top bit is not counted).
inline uint8_t held_count(uint8_t i, uint8_t p, uint8_t v, uint8_t vmin, uint8_t e) {
  const uint8_t t = v > vmin ? v : vmin;
  const uint8_t d = i > p ? u8(i - p) : u8(p - i);
  const uint8_t c = u8(e & kHeldMax);
  return d <= t ? (c < kHeldMax ? u8(c + 1) : c) : uint8_t{0};
}

// The warm-up's return rule, one reference row: a pixel that differs from
// the frame before (by more than its threshold) but matches ref, a frame it
// showed earlier (the frame before that, or a kept frame), has come back to
// a level it had left: something flutters or sways there (a tape, a swaying
// bar, whose two levels the chasing background sits between, so that both
// are motion). Such a pixel is marked kReturned in held and is not motion
// for the rest of the warm-up (warm_hold), as in a mixture model a level the
// pixel has shown before is a mode of its own from the first frames on. A
// walker does not come back to its own earlier level while it crosses a
// pixel; when it has passed, the pixel is at the background again, which it
// is not motion against anyway. in, last, ref, var, held: the row.
void warm_return(const uint8_t *__restrict in, const uint8_t *__restrict last,
                 const uint8_t *__restrict ref, const uint8_t *__restrict var, uint8_t vmin,
                 uint8_t *__restrict held, int64_t n) {
  for (int64_t x = 0; x < n; ++x) {
    const uint8_t i = in[x], p = last[x], r = ref[x], t = var[x] > vmin ? var[x] : vmin;
    const uint8_t dp = i > p ? u8(i - p) : u8(p - i);
    const uint8_t dr = i > r ? u8(i - r) : u8(r - i);
    held[x] = dp > t && dr <= t ? u8(held[x] | kReturned) : held[x];
  }
}

// The warm-up's hold rule, one row (kHoldShare), after warm_return: the
// count in held (its lower bits) is the number of frames the pixel's value
// has stayed within its threshold of the frame before (0 when it changed,
// saturating at kHeldMax); a pixel held for need frames or more, or marked
// kReturned, is not motion. last2 and last move on by this frame. in, last,
// last2, held, var, out: the row; need: 1 .. kHeldMax (a value of one frame
// is never held).
void warm_hold(const uint8_t *__restrict in, uint8_t *__restrict last, uint8_t *__restrict last2,
               uint8_t *__restrict held, const uint8_t *__restrict var, uint8_t vmin, uint8_t need,
               uint8_t *__restrict out, int64_t n) {
  for (int64_t x = 0; x < n; ++x) {
    const uint8_t i = in[x], p = last[x], e = held[x];
    const uint8_t h = held_count(i, p, var[x], vmin, e);
    const uint8_t back = u8(e & kReturned);
    held[x] = u8(h | back);
    last2[x] = p;
    last[x] = i;
    out[x] = h >= need || back != 0 ? uint8_t{0} : out[x];
  }
}

// The hold rule of the young scene, after the warm-up, one row, after the
// settled kernel: while the absorb time sits at its floor (the warm-up,
// until the scene is kAbsorbAgeShare warm-ups old), a pixel that is motion
// on this frame and was on the frame before, and whose value has held (each
// frame within its threshold of the frame before) for a kHoldShare-th of
// the frames since the first, is absorbed as the kernel absorbs: the
// background takes the frame, and the one it had is kept as prior (it is
// background at once when it comes back). The warm-up's rule (warm_hold)
// goes on because the mixture's 1 / (2 n) rate it stands for does: the
// ground a person of the first frames uncovers only as the warm-up ends (the
// kept frames' median shows the person there) is background a fifth of the
// scene's age after it was uncovered, not once the warm-up's whole absorb
// time has passed, a ghost joined with the walker beside it for as long.
// Likewise what arrives and stands still in these seconds: the tracker
// keeps still objects itself. A walker's own ground changes from frame to
// frame and stays motion. The frame before must have been motion in the
// settled model too (kWasMotion), so the first settled frame, whose
// background was just replaced by the median, absorbs nothing: its counts
// are the warm-up's, against a background that chased the frames. The flip
// average keeps the kernel's flag of the frame (clearing it, as the
// kernel's own absorption does, measured worse on PETS09-S2L1: IDF1 54.3
// against 55.6 over 24 runs). in, last, held, var, bg, prior, still, out:
// the row; need: 1 .. kHeldMax.
void young_hold(const uint8_t *__restrict in, uint8_t *__restrict last, uint8_t *__restrict held,
                const uint8_t *__restrict var, uint8_t vmin, uint8_t need, uint8_t *__restrict bg,
                uint8_t *__restrict prior, uint8_t *__restrict still, uint8_t *__restrict out,
                int64_t n) {
  // Byte selects only, so that the loop vectorises like warm_hold.
  for (int64_t x = 0; x < n; ++x) {
    const uint8_t i = in[x], p = last[x], e = held[x];
    const uint8_t h = held_count(i, p, var[x], vmin, e);
    const uint8_t fg = out[x];
    const uint8_t was = (e & kWasMotion) != 0 ? uint8_t{255} : uint8_t{0};
    const uint8_t take = u8(fg & was & (h >= need ? uint8_t{255} : uint8_t{0}));
    const uint8_t b = bg[x];
    held[x] = u8(h | (fg & inv(take) & kWasMotion));
    last[x] = i;
    prior[x] = u8((take & u8(b | 1)) | (inv(take) & prior[x]));
    bg[x] = u8((take & i) | (inv(take) & b));
    still[x] = u8(still[x] & inv(take));
    out[x] = u8(fg & inv(take));
  }
}

// A second mode within the threshold of the first is no second mode: the
// warm-up's background, pulled toward whatever was in front of the true
// background on the recent frames, has taught the second mode the true
// background itself where something sways or flutters from the first frame
// on. Such a mode is replaced by what the kept frames saw there: the kept
// frame farthest from the new background, where it is beyond the threshold,
// becomes the second mode with a weight of its share of the kept frames (the
// mixture's weight: the share of the frames a mode explains), 255 / kSamples
// for every kept frame within the threshold of it. A tape seen in one kept
// frame is then learned on its first return; a level seen in none starts
// afresh on the next frame that differs. A pixel the kept frames saw at both
// levels alternates: its flip average becomes that of one return just now
// (the warm-up's own flags compare with the chasing background, which sits
// between the levels, so they hardly flip there), so that the new mode
// explains it from its next return on. One row of n pixels; samples: the row
// in the first kept frame, the others plane apart.
void reseed_second(const uint8_t *__restrict bg, const uint8_t *__restrict var,
                   const uint8_t *__restrict samples, int64_t plane, uint8_t *__restrict bg2,
                   uint8_t *__restrict w2, uint8_t *__restrict flips, uint8_t vmin, int64_t n) {
  constexpr uint8_t kOneReturn = (255 >> 3) & 0xFE; // the flip average's rise from 0
  for (int64_t x = 0; x < n; ++x) {
    const uint8_t t = var[x] > vmin ? var[x] : vmin, b = bg[x];
    const uint8_t d = b > bg2[x] ? u8(b - bg2[x]) : u8(bg2[x] - b);
    if (d > t) {
      continue;
    }
    uint8_t far = b, gap = 0;
    for (int32_t j = 0; j < kSamples; ++j) {
      const uint8_t sj = samples[j * plane + x];
      const uint8_t dj = sj > b ? u8(sj - b) : u8(b - sj);
      if (dj > gap) {
        gap = dj;
        far = sj;
      }
    }
    int32_t share = 0;
    if (gap > t) {
      for (int32_t j = 0; j < kSamples; ++j) {
        const uint8_t sj = samples[j * plane + x];
        share += (sj > far ? sj - far : far - sj) <= t ? 1 : 0;
      }
    }
    bg2[x] = far;
    w2[x] = u8(share * (255 / kSamples));
    const uint8_t e = flips[x];
    flips[x] = share > 0 && (e & 0xFE) < kOneReturn ? u8(kOneReturn | (e & 1)) : e;
  }
}

// The end of the warm-up: the background becomes the samples' median, the
// second modes that repeat it are taken from the kept frames instead, and
// the stillness counts start afresh.
void settle(shardwatch_motion *m) {
  const int64_t n = static_cast<int64_t>(m->width) * m->height;
  const uint8_t *s = m->samples;
  int32_t bs = 0;
  uint8_t *b = ix_image_write_pixels_c(m->background, 0, &bs);
  for (int32_t y = 0; y < m->height; ++y) {
    const int64_t at = static_cast<int64_t>(y) * m->width;
    uint8_t *row = b + static_cast<int64_t>(y) * bs;
    median5(s + at, s + n + at, s + 2 * n + at, s + 3 * n + at, s + 4 * n + at, row, m->width);
    reseed_second(row, m->var + at, s + at, n, m->bg2 + at, m->w2 + at, m->flips + at, m->vmin,
                  m->width);
  }
  std::memset(m->still, 0, static_cast<size_t>(n));
  for (int64_t x = 0; x < n; ++x) {
    m->held[x] = u8(m->held[x] & kHeldMax); // the warm-up's return flags end here
  }
  m->settled = true;
  m->settled_at = m->frames;
}

// The time a pixel must stay motion to be absorbed, ns, in a scene age_ns
// old: age / kAbsorbAgeShare, at least the warm-up (and 1), at most absorb.
uint64_t absorb_time(uint64_t absorb_ns, uint64_t warm_up_ns, uint64_t age_ns) {
  uint64_t t = age_ns / kAbsorbAgeShare;
  t = t < warm_up_ns ? warm_up_ns : t;
  t = t < absorb_ns ? t : absorb_ns;
  return t > 0 ? t : 1;
}

// Clean-up of m->raw into m->mask, in the detector's own images and scratch
// (nothing is allocated once the scratch has grown to the busiest mask so
// far). Returns false when the image layer ran out of memory (the mask is
// then the raw mask).
bool clean(shardwatch_motion *m) {
  const shardwatch_motion_config &c = m->config;
  bool ok = true;
  const ix_image *cur = m->raw;
  if (c.open_size > 1) {
    ok = ix_morph_open_into(cur, IX_SHAPE_RECT, c.open_size, c.open_size, IX_PAD_ZERO,
                            IX_MORPH_NEUTRAL, m->mask, m->scratch) != 0;
    cur = m->mask;
  }
  if (ok && c.close_size > 1) {
    ok = ix_morph_close_into(cur, IX_SHAPE_RECT, c.close_size, c.close_size, IX_PAD_ZERO,
                             IX_MORPH_PLAIN, m->mask, m->scratch) != 0;
    cur = m->mask;
  }
  if (ok && c.min_area > 1) {
    ok = ix_segment_keep_into(cur, IX_SEGMENT_CONNECTED, c.min_area, m->mask, m->scratch) >= 0;
  } else if (ok && cur != m->mask) {
    ix_logic_double(m->mask, cur, 0, 1, IX_LOGIC_COPY);
  }
  if (!ok) {
    ix_logic_double(m->mask, m->raw, 0, 1, IX_LOGIC_COPY);
  }
  return ok;
}

// The end of every apply, either method: the raw mask cleaned into the
// returned mask, the images stamped with the frame's time.
ix_image *finish(shardwatch_motion *m, uint64_t now) {
  ix_image_set_time(m->background, now);
  ix_image_set_time(m->raw, now);
  // The caller may have moved the mask or grown its border since the last
  // frame; the image layer is asked for its pixels afresh.
  ix_image_move(m->mask, 0, 0);
  ix_image_set_time(m->mask, now);
  if (!clean(m)) {
    LOGGER_EMIT(LOGGER_WARNING, "shardwatch_motion_apply",
                "Out of memory in the mask clean-up; part of it was skipped.");
  }
  return m->mask;
}

} // namespace

extern "C" {

void shardwatch_motion_get_default_config(int32_t width, int32_t height,
                                          shardwatch_motion_config *out) {
  (void)width;
  (void)height;
  if (out == nullptr) {
    return;
  }
  shardwatch_motion_config c{};
  c.absorb_ms = 10000;
  c.warm_up_ms = 2000;
  c.gain = 4;
  c.min_threshold = 0;
  c.max_threshold = 255;
  c.shadow_ratio = 0.5f;
  c.open_size = 3;
  c.close_size = 1;
  c.min_area = 0;
  c.method = 0;
  *out = c;
}

shardwatch_motion *shardwatch_motion_create(int32_t width, int32_t height,
                                            const shardwatch_motion_config *config) {
  if (width < 1 || height < 1 || width > IX_MAX_SIDE || height > IX_MAX_SIDE ||
      static_cast<int64_t>(width) * height > IX_MAX_PIXELS) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_motion_create", "Invalid frame size %dx%d.", width,
                height);
    return nullptr;
  }
  shardwatch_motion_config c{};
  if (config != nullptr) {
    c = *config;
  } else {
    shardwatch_motion_get_default_config(width, height, &c);
  }
  const int64_t pixels = static_cast<int64_t>(width) * height;
  if (!valid_config(c, pixels)) {
    return nullptr;
  }
  shardwatch_motion *m = new (std::nothrow) shardwatch_motion;
  if (m == nullptr) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_motion_create", "Out of memory.");
    return nullptr;
  }
  m->width = width;
  m->height = height;
  m->config = c;
  m->shadow = shadow_q8(c.shadow_ratio);
  m->shift = log2_gain(c.gain);
  m->absorb_ns = static_cast<uint64_t>(c.absorb_ms) * 1000000u;
  m->warm_up_ns = static_cast<uint64_t>(c.warm_up_ms) * 1000000u;
  const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  m->background = ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, w, h, 0);
  m->raw = ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, w, h, 0);
  m->mask = ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, w, h, kMaskBorder);
  m->scratch = ix_scratch_create();
  bool ok =
      m->background != nullptr && m->raw != nullptr && m->mask != nullptr && m->scratch != nullptr;
  if (c.method == 1) {
    m->mixture = swmotion::mixture_create(width, height, c, m->shadow);
    ok = ok && m->mixture != nullptr;
  } else {
    const auto plane = [pixels]() {
      return static_cast<uint8_t *>(std::calloc(static_cast<size_t>(pixels), 1));
    };
    m->var = plane();
    m->still = plane();
    m->flips = plane();
    m->prior = plane();
    m->bg2 = plane();
    m->w2 = plane();
    m->samples = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(pixels) * kSamples));
    m->last = plane();
    m->last2 = plane();
    m->held = plane();
    ok = ok && m->var != nullptr && m->still != nullptr && m->flips != nullptr &&
         m->prior != nullptr && m->bg2 != nullptr && m->w2 != nullptr && m->samples != nullptr &&
         m->last != nullptr && m->last2 != nullptr && m->held != nullptr;
  }
  if (!ok) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_motion_create", "Out of memory for %dx%d frames.", width,
                height);
    release(m);
    return nullptr;
  }
  return m;
}

ix_image *shardwatch_motion_apply(shardwatch_motion *m, const ix_image *frame) {
  if (m == nullptr || frame == nullptr) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_motion_apply", "NULL %s.",
                m == nullptr ? "detector" : "frame");
    return nullptr;
  }
  if (ix_image_get_format(frame) != IX_FORMAT_MONO ||
      ix_image_get_type_c(frame, 0) != IX_TYPE_UINT8 || ix_image_get_lod(frame) != 0 ||
      ix_image_get_width(frame) != static_cast<uint32_t>(m->width) ||
      ix_image_get_height(frame) != static_cast<uint32_t>(m->height)) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_motion_apply",
                "The frame is not a mono uint8 %dx%d image at level 0 (got %ux%u, format %d, "
                "type %d, level %d).",
                m->width, m->height, ix_image_get_width(frame), ix_image_get_height(frame),
                ix_image_get_format(frame), ix_image_get_type_c(frame, 0), ix_image_get_lod(frame));
    return nullptr;
  }
  const uint64_t now = ix_image_get_time(frame);
  if (m->mixture != nullptr) {
    int32_t fs = 0, bs = 0, rs = 0;
    const uint8_t *f = ix_image_read_pixels_c(frame, 0, &fs);
    uint8_t *b = ix_image_write_pixels_c(m->background, 0, &bs);
    uint8_t *o = ix_image_write_pixels_c(m->raw, 0, &rs);
    swmotion::mixture_apply(m->mixture, f, fs, now, o, rs, b, bs);
    return finish(m, now);
  }
  FrameRule r{};
  r.vmax = static_cast<uint8_t>(m->config.max_threshold);
  r.double1 = m->shift >= 1 ? 255 : 0;
  r.double2 = m->shift >= 2 ? 255 : 0;
  r.double3 = m->shift >= 3 ? 255 : 0;
  r.shadow = m->shadow;
  bool warming = true;
  bool kept_now = false; // this frame was kept as a warm-up sample
  if (m->frames == 0) {
    learn_first(m, frame);
    m->first_ns = now;
    m->last_ns = now;
    m->tick_rest = 0;
    m->sampled = 0;
    m->settled = false;
    keep_sample(m, frame);
    // The frame is its own background: d = 0 everywhere.
  } else {
    const uint64_t dt = now > m->last_ns ? now - m->last_ns : 0;
    m->last_ns = now > m->last_ns ? now : m->last_ns;
    if (!m->settled) {
      const uint64_t due = static_cast<uint64_t>(m->sampled) * (m->warm_up_ns / (kSamples - 1));
      if (m->sampled < kSamples && m->last_ns - m->first_ns >= due) {
        keep_sample(m, frame);
        kept_now = true;
      }
      if (m->sampled == kSamples && m->frames >= kWarmUpMinFrames) {
        settle(m);
      }
    }
    warming = !m->settled;
    r.freeze = warming ? 0 : 255;
    // Whole ticks of the absorb time / 255 this frame; the remainder
    // carries. The absorb time grows with the scene's age (kAbsorbAgeShare).
    const uint64_t absorb = absorb_time(m->absorb_ns, m->warm_up_ns, m->last_ns - m->first_ns);
    const uint64_t tick_ns = absorb / 255u > 0 ? absorb / 255u : 1;
    const uint64_t total = m->tick_rest + (dt < absorb ? dt : absorb);
    const uint64_t ticks = total / tick_ns;
    r.tick = static_cast<uint8_t>(ticks > 255 ? 255 : ticks);
    m->tick_rest = ticks > 255 ? 0 : total - ticks * tick_ns;
  }
  r.vmin = m->vmin;
  r.fall = m->frames % kFallPeriod == 0 ? 1 : 0;
  const int64_t s_age = m->settled ? m->frames - m->settled_at : m->frames;
  const int32_t s_shift = s_age < kSecondFastFrames       ? 1
                          : s_age < 2 * kSecondFastFrames ? 2
                                                          : kSecondShift;
  r.s_half = s_shift == 1 ? 255 : 0;
  r.s_fourth = s_shift == 2 ? 255 : 0;
  r.s_dec = static_cast<uint8_t>(kSecondFall << (kSecondShift - s_shift));
  ++m->frames;

  int32_t fs = 0, bs = 0, rs = 0;
  const uint8_t *f = ix_image_read_pixels_c(frame, 0, &fs);
  uint8_t *b = ix_image_write_pixels_c(m->background, 0, &bs);
  uint8_t *o = ix_image_write_pixels_c(m->raw, 0, &rs);
  const int64_t w = m->width;
  // The kept frames at least a sample interval old: a person has walked off
  // the ground they covered in them (a newer frame would match the person).
  const uint64_t gap = m->warm_up_ns / (kSamples - 1);
  int32_t old = 0;
  while (warming && gap > 0 && old < m->sampled && now - m->sample_ns[old] >= gap) {
    ++old;
  }
  // Frames the value must have held to be background in this warm-up frame:
  // a kHoldShare-th of the frames since the first, at least one.
  const int64_t hold = (m->frames - 1 + kHoldShare - 1) / kHoldShare;
  const auto need = static_cast<uint8_t>(hold < 1 ? 1 : (hold > kHeldMax ? kHeldMax : hold));
  // After the warm-up, the hold rule goes on while the absorb time is at its
  // floor (young_hold).
  const bool young =
      !warming && m->warm_up_ns > 0 && m->last_ns - m->first_ns < kAbsorbAgeShare * m->warm_up_ns;
  // The frames a pixel may come back to: the kept ones before this frame.
  const int32_t earlier = kept_now ? m->sampled - 1 : m->sampled;
  const RowFn row = m->shadow != 0 ? (warming ? run_row<true, true> : run_row<true, false>)
                                   : (warming ? run_row<false, true> : run_row<false, false>);
  for (int64_t y = 0; y < m->height; ++y) {
    const int64_t at = y * w;
    if (!ix::kVectorUnits && !warming) {
      const Row p{f + y * fs,    b + y * bs,  m->var + at, m->still + at, m->flips + at,
                  m->prior + at, m->bg2 + at, m->w2 + at,  o + y * rs};
      (m->shadow != 0 ? quiet_rows<true> : quiet_rows<false>)(p, m->width, r, m->shift);
    } else {
      row(f + y * fs, b + y * bs, m->var + at, m->still + at, m->flips + at, m->prior + at,
          m->bg2 + at, m->w2 + at, o + y * rs, w, r);
    }
    if (young) {
      young_hold(f + y * fs, m->last + at, m->held + at, m->var + at, m->vmin, need, b + y * bs,
                 m->prior + at, m->still + at, o + y * rs, w);
    }
    if (warming) {
      if (old > 0) {
        warm_match(f + y * fs, m->samples + at, static_cast<int64_t>(m->width) * m->height, old,
                   m->var + at, m->vmin, o + y * rs, w);
      }
      if (m->frames > 1) {
        const int64_t plane = static_cast<int64_t>(m->width) * m->height;
        warm_return(f + y * fs, m->last + at, m->last2 + at, m->var + at, m->vmin, m->held + at, w);
        for (int32_t j = 0; j < earlier; ++j) {
          warm_return(f + y * fs, m->last + at, m->samples + j * plane + at, m->var + at, m->vmin,
                      m->held + at, w);
        }
        warm_hold(f + y * fs, m->last + at, m->last2 + at, m->held + at, m->var + at, m->vmin, need,
                  o + y * rs, w);
      }
    }
  }
  return finish(m, now);
}

const ix_image *shardwatch_motion_get_background(const shardwatch_motion *m) {
  return m != nullptr ? m->background : nullptr;
}

int32_t shardwatch_motion_is_warm(const shardwatch_motion *m) {
  if (m != nullptr && m->mixture != nullptr) {
    return swmotion::mixture_is_warm(m->mixture) ? 1 : 0;
  }
  return m != nullptr && m->settled ? 1 : 0;
}

void shardwatch_motion_reset(shardwatch_motion *m) {
  if (m == nullptr) {
    return;
  }
  m->frames = 0;
  m->first_ns = m->last_ns = m->tick_rest = 0;
  m->sampled = 0;
  m->settled = false;
  if (m->mixture != nullptr) {
    swmotion::mixture_reset(m->mixture);
  }
  ix_logic_single(m->mask, 0, IX_LOGIC_CLEAR);
}

void shardwatch_motion_delete(shardwatch_motion *m) {
  if (m == nullptr) {
    return;
  }
  release(m);
}

} // extern "C"
