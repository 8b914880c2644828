// The adaptive Gaussian mixture of shardwatch_motion (method 1; motion.h
// states the model, its rules and Q formats).
//
// Each pixel holds kModes modes (weight, mean, variance: uint16 each), kept
// sorted by weight, the heaviest first. A frame's update is a chain of
// compares, selects, 16 x 16-bit products (their high halves) and shifts in
// uint16 lanes, with no table look-up and one multi-way branch per 16-pixel
// block (a block whose pixels all match their heaviest mode takes a quiet
// form of the rule, shorter where its last modes are empty or its heaviest
// weights large; a scalar build chooses per pixel), so that the vectoriser
// runs it 8 (SSE2, NEON) or 16 (AVX2 through IX_DISPATCH) pixels at a time;
// the division of the published rules (alpha / weight) is a normalised
// Newton reciprocal.
//
// Rounding: at the settled rate (alpha about 1 / 660 at 7 fps) a mean, a
// variance or a small weight moves by less than one unit of its Q format on
// most frames, and plain rounding would stall it (a mean that rounds to zero
// for differences under 1.3 grey levels) or bias it (a weight that always
// rounds down drifts the weights' sum). Every such product is rounded with a
// per-frame offset from a low-discrepancy sequence (the same for every pixel
// of a frame, so it costs one broadcast): over a run of frames the rounding
// is unbiased, deterministic, and the same on every target.
#include "mixture.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ix_dispatch.h"

namespace swmotion {
namespace {

// Modes per pixel: 4, OpenCV MOG2's figures with 4 modes are within a
// few tenths of its default 5 on PETS09-S2L1, 3 modes lose 2 IDF1 points;
// this kernel measured at 3, 4 and 5 (see tools/track/README.md).
constexpr int kModes = 4;
// Pixels per kernel block: the state is stored block by block (each of the
// 3 kModes fields for kBlock pixels in turn, in two arrays: Hot and Cold),
// rows padded to whole blocks.
constexpr int kBlock = 16;
constexpr int kFields = 3 * kModes;
constexpr int32_t kWarmUpMinFrames = 8;
// Without a vector unit (armel) the kernel runs pixel by pixel: the form of
// the rule is chosen per pixel (most pixels match their heaviest mode and
// take its short form) and the reciprocal normalises with clz.
#if defined(__SSE2__) || defined(__ARM_NEON) || defined(__ALTIVEC__) || defined(__VSX__)
constexpr bool kPerPixel = false;
#else
constexpr bool kPerPixel = true;
#endif

// The published defaults (OpenCV's MOG2, from Zivkovic's papers), in the
// state's Q formats: weights Q0.16 (65535 ~ 1), means Q8.8 grey levels,
// variances Q10.6 grey levels^2, squared distances Q12.4.
// Match: a mode explains a value within 3 sigma (Tg = 9).
// Background: within 4 sigma (Tb = 16) of a mode in the background set, the
// heaviest modes whose (decayed) weights before them sum to under TB.
constexpr uint16_t kTB = 58982; // 0.9 in Q16
// Complexity-reduction prior: every mode loses alpha * CT a frame (CT =
// 1 / kCTDiv = 0.05), so a mode that explains too little dies out.
constexpr int64_t kCTDiv = 20;
// Variances, Q10.6: a new mode's (15), the least (4) and the greatest (75).
constexpr uint16_t kVarInit = 15 * 64;
constexpr uint16_t kVarMin = 4 * 64;
constexpr uint16_t kVarMax = 75 * 64;
// tau, the settled rate's time constant, per ms of absorb_ms, in us: a mode
// matched on every frame reaches 1 - TB = 10 % of the weight (and becomes
// background) after ln(1 / TB) tau = absorb_ms. 1000 / ln(1 / 0.9).
constexpr uint64_t kTauUsPerMs1000 = 9491222; // tau in us = absorb_ms * this / 1000

// What one frame's kernel needs (all per-frame integers).
struct MixRule {
  uint16_t a;       // alpha in Q16, this frame's rounding of it (< 2^15)
  uint16_t c;       // the prior's loss alpha * CT in Q16
  uint16_t r;       // rounding offset of the products, 0 .. 65535
  uint16_t rh, rh2; // the top bits of r and of the variance's offset, 0 or 1
  uint16_t shadow;  // (1 - shadow_ratio) in Q8 << 8; 0: off
  // A heaviest mode of at least this weight keeps at least 2^15 through the
  // frame's decay: w - (w a / 2^16 + 1) - c + a >= w - 1 - c.
  uint16_t heavy;
};

// A block's state in two arrays: what every frame reads and writes (the
// weights, the heaviest mode's mean and variance) and what only the whole
// rule touches (the other modes' means and variances), so that the quiet
// forms of most blocks stream (kModes + 2) of the 3 kModes fields (192 of
// the 384 bytes at 4 modes) through the caches.
struct Hot {
  uint16_t w[kModes][kBlock];
  uint16_t m[kBlock];
  uint16_t v[kBlock];
};
struct Cold {
  uint16_t m[kModes - 1][kBlock];
  uint16_t v[kModes - 1][kBlock];
};
static_assert(sizeof(Hot) + sizeof(Cold) == kFields * kBlock * sizeof(uint16_t), "dense blocks");
inline uint16_t &mean_of(Hot &h, Cold &c, int j, int k) {
  return j == 0 ? h.m[k] : c.m[j - 1][k];
}
inline uint16_t &var_of(Hot &h, Cold &c, int j, int k) {
  return j == 0 ? h.v[k] : c.v[j - 1][k];
}

// The kernel is all uint16 lanes (16 pixels a 256-bit vector): conditions
// are 0 / 0xFFFF masks, products are the high halves of 16 x 16 bits
// (pmulhuw, vmull), and nothing mixes widths, which stops the vectoriser.
using u16 = uint16_t;

inline u16 mask(bool b) {
  return static_cast<u16>(-static_cast<int32_t>(b));
}
inline u16 sel(u16 m, u16 a, u16 b) {
  return static_cast<u16>((a & m) | (b & ~m));
}
inline u16 min16(u16 a, u16 b) {
  return a < b ? a : b;
}
inline u16 max16(u16 a, u16 b) {
  return a > b ? a : b;
}
// The saturating forms through min (pminuw, umin), which GCC 12 vectorises
// to two or three instructions; the compare-and-select forms cost it five.
// (Scalar code saturates the 32-bit result: no 16-bit wrap to undo.)
inline u16 subs(u16 a, u16 b) { // a - b, at least 0
  if constexpr (kPerPixel) {
    return a > b ? static_cast<u16>(a - b) : u16{0};
  }
  return static_cast<u16>(a - min16(a, b));
}
inline u16 adds(u16 a, u16 b) { // a + b, at most 65535
  if constexpr (kPerPixel) {
    const uint32_t t = static_cast<uint32_t>(a) + b;
    return static_cast<u16>(t < 65535u ? t : 65535u);
  }
  return static_cast<u16>(a + min16(b, static_cast<u16>(~a)));
}
// a < b for uint16 through the signed compare every vector unit has (AVX2
// has no unsigned one): both sides offset by 2^15.
// (Scalar code compares the values as they are.)
inline u16 mask_lt(u16 a, u16 b) {
  if constexpr (kPerPixel) {
    return mask(a < b);
  }
  return mask(static_cast<int16_t>(a ^ 0x8000) < static_cast<int16_t>(b ^ 0x8000));
}
inline u16 mulhi(u16 a, u16 b) { // floor(a b / 2^16)
  return static_cast<u16>((static_cast<uint32_t>(a) * b) >> 16);
}
// a b mod 2^16. In unsigned 32 bits: u16 operands promote to int, whose
// product overflows (undefined) above 2^31.
inline u16 mullo(u16 a, u16 b) {
  return static_cast<u16>(static_cast<uint32_t>(a) * b);
}
// floor((a b + r) / 2^16): the high half plus the carry of the low half and
// the rounding offset. With r spread evenly over frames this is a b / 2^16
// on average, where mulhi alone would stall every update under one unit.
// The carry: lo + r >= 2^16, that is lo > ~r.
// (Scalar code forms the 32-bit sum itself: a b + r < 2^32.)
inline u16 mulhr(u16 a, u16 b, u16 r) {
  if constexpr (kPerPixel) {
    return static_cast<u16>((static_cast<uint32_t>(a) * b + r) >> 16);
  }
  const u16 lo = mullo(a, b);
  return static_cast<u16>(mulhi(a, b) - mask_lt(static_cast<u16>(~r), lo));
}

// Modes i and j of one pixel swapped where j is the heavier.
inline void cswap(u16 *w, u16 *m, u16 *v, int i, int j) {
  const u16 swap = mask(w[j] > w[i]);
  const u16 wi = w[i], mi = m[i], vi = v[i];
  w[i] = sel(swap, w[j], wi);
  m[i] = sel(swap, m[j], mi);
  v[i] = sel(swap, v[j], vi);
  w[j] = sel(swap, wi, w[j]);
  m[j] = sel(swap, mi, m[j]);
  v[j] = sel(swap, vi, v[j]);
}

// Brings the first kN modes of one pixel back into weight order, heaviest
// first. They were in order before the frame and every update keeps the
// order of the modes it decays (the decay, the drop under alpha CT and the
// renormalisation are non-decreasing in the weight); only the matched mode
// rose, or the lightest was replaced by a new one: one pass from the last
// pair up moves that mode to its place (MOG2 moves it the same way). So the
// weights are always sorted, and the modes a pixel uses are its first ones.
template <int kN> inline void bubble_up(u16 *w, u16 *m, u16 *v) {
#pragma GCC unroll 8
  for (int i = kN - 2; i >= 0; --i) {
    cswap(w, m, v, i, i + 1);
  }
}

// alpha / w in Q16 for alpha <= w (both Q16, w >= 1): w is shifted left into
// [32768, 65535] (alpha along with it), 1 / w starts at 48/17 - 32/17 w
// (5.9 % off at worst), and two Newton steps in Q14 make it good to about
// 3e-4. Saturates at 65535 (k = 1). kHeavy: w >= 32768 is known (no shift).
template <bool kHeavy = false> inline u16 ratio_q16(u16 alpha, u16 w) {
  u16 u = w, s = alpha;
  if constexpr (kHeavy) {
  } else if constexpr (kPerPixel) {
    // The shift of the selects below: 16-bit u's leading zeros.
    const int n =
        __builtin_clz(static_cast<unsigned>(u)) - (8 * static_cast<int>(sizeof(unsigned)) - 16);
    u = static_cast<u16>(u << n);
    s = static_cast<u16>(s << n);
  } else {
    const u16 b8 = mask((u >> 8) == 0);
    u = sel(b8, static_cast<u16>(u << 8), u);
    s = sel(b8, static_cast<u16>(s << 8), s);
    const u16 b4 = mask((u >> 12) == 0);
    u = sel(b4, static_cast<u16>(u << 4), u);
    s = sel(b4, static_cast<u16>(s << 4), s);
    const u16 b2 = mask((u >> 14) == 0);
    u = sel(b2, static_cast<u16>(u << 2), u);
    s = sel(b2, static_cast<u16>(s << 2), s);
    const u16 b1 = mask(static_cast<int16_t>(u) >= 0);
    u = sel(b1, static_cast<u16>(u << 1), u);
    s = sel(b1, static_cast<u16>(s << 1), s);
  }
  // y ~ 65536 / u in Q14 (1 .. 2).
  u16 y = static_cast<u16>(46261 - mulhi(30840, u));
  y = static_cast<u16>(mulhi(y, static_cast<u16>(32768 - mulhi(u, y))) << 2);
  y = static_cast<u16>(mulhi(y, static_cast<u16>(32768 - mulhi(u, y))) << 2);
  // s y / 2^14 from the two halves of the product.
  const u16 hi = mulhi(s, y), lo = mullo(s, y);
  return sel(mask((hi >> 14) != 0), 65535, static_cast<u16>((hi << 2) | (lo >> 14)));
}

// |x - m| in Q6.4, capped at 45 levels (every threshold is under 35),
// squared into Q12.4: under 2^15, so that the compares are the signed ones
// every vector unit has.
inline int16_t dist2(u16 x, u16 m) {
  const u16 d = static_cast<u16>(max16(x, m) - min16(x, m));
  const u16 dd = static_cast<u16>(min16(static_cast<u16>(d >> 4), 720) << 6);
  return static_cast<int16_t>(mulhi(dd, dd));
}
// 9 v in Q.4 from v in Q.6 (v <= 75 * 64): the match threshold.
inline int16_t match_of(u16 v) {
  return static_cast<int16_t>((v << 1) + (v >> 2));
}

// Pixels k0 .. k0 + kB - 1 of one block: ib, the frame in Q8.8; s, their
// state; ob, 255 where motion; gb, the heaviest mode's mean in grey levels.
// kQuiet 0: the whole rule. kQuiet n >= 1: every pixel of the range is known
// to match its heaviest mode (the settled background, most blocks of most
// frames) and to have no mode from n on (weight 0 in every pixel); the rule
// is then the same with its other branches folded away by the compiler: no
// new mode, no change of order (the matched heaviest mode only gains), no
// motion and no shadow, and the empty modes are not touched (a weight 0
// stays 0, its mean and variance unused: the same state as the whole rule's).
// kHeavy (quiet forms): the heaviest mode's updated weight is at least 2^15
// in every pixel (rule.heavy), so the reciprocal needs no normalising shift.
template <bool kShadow, int kQuiet, bool kHeavy, int kB = kBlock, int kSpan = kModes>
[[gnu::always_inline]] inline void mix_block(const uint16_t *__restrict ib, Hot &s, Cold &cs,
                                             uint16_t *__restrict ob, uint16_t *__restrict gb,
                                             MixRule rule, int k0 = 0) {
  static_assert(kQuiet >= 0 && kQuiet <= kModes, "quiet forms for 1 .. kModes modes");
  static_assert(kSpan >= 2 && kSpan <= kModes, "whole rules over 2 .. kModes modes");
  constexpr bool kFull = kQuiet == 0;
  constexpr int kUsed = kFull ? kSpan : kQuiet; // the modes the range may use
  const u16 a = rule.a, c = rule.c, r = rule.r, shadow = rule.shadow;
  const u16 r2 = static_cast<u16>(r ^ 0x9E37); // the variance's offset, another sequence
  for (int k = k0; k < k0 + kB; ++k) {
    const u16 x = ib[k];
    u16 w[kModes], m[kModes], v[kModes], fit[kModes];
    u16 found = 0, back = 0, cum = 0, none = 0xFFFF, sum = 0;
    u16 fw = 0, fm = x, fv = kVarInit, fd2 = 0;
#pragma GCC unroll 8
    for (int j = 0; j < kUsed; ++j) {
      w[j] = s.w[j][k];
      if (kFull || j == 0) {
        m[j] = mean_of(s, cs, j, k);
        v[j] = var_of(s, cs, j, k);
      }
      // A mode of weight 0 is unused: it stays at 0 below (its decay is 0
      // and it cannot match).
      if constexpr (kFull) {
        const u16 used = mask(w[j] != 0);
        const int16_t d2 = dist2(x, m[j]);
        const auto tb = static_cast<int16_t>(v[j] << 2); // 16 v in Q.4
        const u16 open = static_cast<u16>(used & ~found);
        fit[j] = static_cast<u16>(open & mask(d2 < match_of(v[j])));
        back |= static_cast<u16>(open & mask_lt(cum, kTB) & mask(d2 < tb));
        found |= fit[j];
        none &= static_cast<u16>(~used);
        fd2 = sel(fit[j], static_cast<u16>(d2), fd2);
      } else {
        fit[j] = j == 0 ? u16{0xFFFF} : u16{0};
        found = 0xFFFF;
        if (j == 0) {
          fd2 = static_cast<u16>(dist2(x, m[0]));
        }
      }
      // The weight decayed, (1 - alpha) w - c (the background test sums
      // these, as the published rule does), plus alpha for the matched
      // mode; under c the mode is dropped (never the matched one: alpha
      // >= c).
      const u16 dw = subs(subs(w[j], mulhr(w[j], a, r)), c);
      if constexpr (kFull) {
        cum = adds(cum, dw);
        const u16 nw = adds(dw, static_cast<u16>(fit[j] & a));
        w[j] = static_cast<u16>(nw & ~mask_lt(nw, c));
      } else if (j == 0) {
        w[j] = adds(dw, a);
      } else {
        w[j] = static_cast<u16>(dw & ~mask_lt(dw, c));
      }
      sum = adds(sum, w[j]);
      if constexpr (kFull) {
        fw = sel(fit[j], w[j], fw);
        fm = sel(fit[j], m[j], fm);
        fv = sel(fit[j], v[j], fv);
      } else if (j == 0) {
        fw = w[0];
        fm = m[0];
        fv = v[0];
      }
    }
    // The matched mode's mean and variance move by k = alpha / w of the
    // way to the frame (nothing moves where nothing matched: fm = x,
    // fd2 = 0, and the mode is replaced below). The signed differences
    // go through the unsigned product offset by 2^15: k (d + 2^15) - k
    // 2^15, exact in the mean over the rounding offsets. The k 2^15 taken
    // off is rounded with the same offset ((k + the offset's top bit) / 2,
    // floor((k 2^15 + r) / 2^16)): a plain k / 2 rounded it down, and every
    // odd k lifted the mean by half a unit and the variance by half a unit
    // a frame, which left the variances of a settled background about
    // 2 levels^2 above the noise's (alpha / w about 1 / 500).
    constexpr bool kNormalised = kHeavy && !kFull;
    const u16 kq = ratio_q16<kNormalised>(a, max16(fw, max16(a, 1)));
    const u16 half = static_cast<u16>((kq + rule.rh) >> 1);
    const u16 nm = static_cast<u16>(fm + mulhr(kq, static_cast<u16>(x - fm + 32768), r) - half);
    const u16 d2v = min16(static_cast<u16>(fd2 << 2), 32767); // Q.6; matched: < 43200
    const u16 half2 = static_cast<u16>((kq + rule.rh2) >> 1);
    const u16 dv = static_cast<u16>(mulhr(kq, static_cast<u16>(d2v - fv + 32768), r2) - half2);
    const u16 nv = min16(max16(static_cast<u16>(fv + dv), kVarMin), kVarMax);
    if constexpr (kFull) {
#pragma GCC unroll 8
      for (int j = 0; j < kUsed; ++j) {
        m[j] = sel(fit[j], nm, m[j]);
        v[j] = sel(fit[j], nv, v[j]);
      }
    } else {
      m[0] = nm;
      v[0] = nv;
    }
    // The weights back to a sum of 1: times 2 - sum, which takes the sum
    // s to 1 - (1 - s)^2 (the published rule divides by the sum; the sum
    // is within a few alpha of 1 here, and the next frame's step squares
    // what is left). Where nothing matched, the old modes also make room
    // for the new one: times 1 - alpha.
    const u16 gap = subs(static_cast<u16>(~sum), static_cast<u16>(~found & a));
#pragma GCC unroll 8
    for (int j = 0; j < kUsed; ++j) {
      w[j] = adds(w[j], mulhi(w[j], gap));
    }
    u16 motion = 0;
    if constexpr (kFull) {
      // Nothing matched: a new mode at the frame replaces the lightest (an
      // empty one, where there is one), with weight alpha (the whole weight
      // in a pixel without modes: the first frame).
      constexpr int kLast = kUsed - 1;
      w[kLast] = sel(found, w[kLast], sel(none, 65535, a));
      m[kLast] = sel(found, m[kLast], x);
      v[kLast] = sel(found, v[kLast], kVarInit);
      bubble_up<kUsed>(w, m, v);
      // A pixel without modes before this frame has no background to
      // differ from.
      motion = static_cast<u16>(~back & ~none);
      if constexpr (kShadow) {
        // A shadow: darker than a background mode (of the updated model) by
        // at most 1 - shadow_ratio of its mean: m - x <= (1 - ratio) m.
        u16 dark = 0, before = 0;
#pragma GCC unroll 8
        for (int j = 0; j < kUsed; ++j) {
          const u16 limit = mulhi(shadow, m[j]);
          dark |= static_cast<u16>(mask(w[j] != 0) & ~mask_lt(kTB, before) & ~mask_lt(m[j], x) &
                                   ~mask_lt(limit, static_cast<u16>(m[j] - x)));
          before = adds(before, w[j]);
        }
        motion &= static_cast<u16>(~dark);
      }
    } else {
      static_cast<void>(none);
      static_cast<void>(back);
      static_cast<void>(cum);
      static_cast<void>(shadow);
    }
#pragma GCC unroll 8
    for (int j = 0; j < kUsed; ++j) {
      s.w[j][k] = w[j];
      if (kFull || j == 0) {
        mean_of(s, cs, j, k) = m[j];
        var_of(s, cs, j, k) = v[j];
      }
    }
    ob[k] = static_cast<u16>(motion & 255);
    // (m + 128) >> 8 in 16 bits: m >> 7 <= 511, then a halving average.
    gb[k] = static_cast<u16>(static_cast<u16>((m[0] >> 7) + 1) >> 1);
  }
}

// Which form of the rule pixels k0 .. k0 + kB - 1 of a block take, with n
// the modes any of them uses (1 .. kModes): where some pixel misses its
// heaviest mode, the whole rule over n + 1 modes (at most kModes), coded
// 2 kModes + that; else the quiet form for n modes, 2 n, + 1 if every
// heaviest mode's weight is at least rule.heavy.
template <int kB>
[[gnu::always_inline]] inline int form_of(const uint16_t *__restrict ib, const Hot &s, MixRule rule,
                                          int k0) {
  constexpr u16 kMiss = 1u << kModes, kLight = 1u << (kModes + 1);
  static_cast<void>(rule); // kPerPixel: the clz normalises, no heavy forms
  u16 code = 0;
  for (int k = k0; k < k0 + kB; ++k) {
    const u16 hit =
        static_cast<u16>(mask(s.w[0][k] != 0) & mask(dist2(ib[k], s.m[k]) < match_of(s.v[k])));
    code |= static_cast<u16>(~hit & kMiss);
    if constexpr (!kPerPixel) {
      code |= static_cast<u16>(mask_lt(s.w[0][k], rule.heavy) & kLight);
    }
#pragma GCC unroll 8
    for (int j = 1; j < kModes; ++j) {
      code |= static_cast<u16>(min16(s.w[j][k], 1) << (j - 1));
    }
  }
  // The modes in use are every pixel's first ones (weights stay sorted): the
  // bits of modes 1 .. kModes - 1 are a run of ones from bit 0.
  const int used = 1 + __builtin_ctz(static_cast<unsigned>(code & (kMiss - 1)) + 1u);
  if ((code & kMiss) != 0) {
    return 2 * kModes + (used < kModes ? used + 1 : kModes);
  }
  return 2 * used + (kPerPixel || (code & kLight) != 0 ? 0 : 1);
}

// mix_block in the form form_of chose.
template <bool kShadow, int kB, int kForm = 2>
[[gnu::always_inline]] inline void mix_form(int form, const uint16_t *__restrict ib, Hot &s,
                                            Cold &cs, uint16_t *__restrict ob,
                                            uint16_t *__restrict gb, MixRule rule, int k0) {
  if constexpr (kForm <= 2 * kModes + 1) {
    if (form == kForm) {
      mix_block<kShadow, kForm / 2, kForm % 2 == 1, kB>(ib, s, cs, ob, gb, rule, k0);
    } else {
      mix_form<kShadow, kB, kForm + 1>(form, ib, s, cs, ob, gb, rule, k0);
    }
  } else if constexpr (kForm < 3 * kModes) {
    if (form == kForm) {
      mix_block<kShadow, 0, false, kB, kForm - 2 * kModes>(ib, s, cs, ob, gb, rule, k0);
    } else {
      mix_form<kShadow, kB, kForm + 1>(form, ib, s, cs, ob, gb, rule, k0);
    }
  } else {
    mix_block<kShadow, 0, false, kB>(ib, s, cs, ob, gb, rule, k0);
  }
}

// One block from bytes to Q8.8 and back (values <= 255).
template <int kB>
[[gnu::always_inline]] inline void widen(const uint8_t *__restrict in, uint16_t *__restrict out) {
  for (int k = 0; k < kB; ++k) {
    out[k] = static_cast<uint16_t>(in[k] << 8);
  }
}
template <int kB>
[[gnu::always_inline]] inline void narrow(const uint16_t *__restrict in, uint8_t *__restrict out) {
  for (int k = 0; k < kB; ++k) {
    out[k] = static_cast<uint8_t>(in[k]);
  }
}

// The kernel's two output rows (values <= 255) to bytes: n pixels of each.
IX_DISPATCH void narrow_rows(const uint16_t *__restrict o16, uint8_t *__restrict o8,
                             const uint16_t *__restrict g16, uint8_t *__restrict g8, int64_t n) {
  const int64_t whole = n / kBlock * kBlock;
  for (int64_t i = 0; i < whole; i += kBlock) {
    narrow<kBlock>(o16 + i, o8 + i);
    narrow<kBlock>(g16 + i, g8 + i);
  }
  for (int64_t i = whole; i < n; ++i) {
    o8[i] = static_cast<uint8_t>(o16[i]);
    g8[i] = static_cast<uint8_t>(g16[i]);
  }
}

// blocks * kBlock pixels of one row: in, the frame's bytes; st, their
// state; out, 255 where motion; bg, the background. The kernel itself runs
// in uint16, a block's pixels widened into a local array first, so that a
// block is one 256-bit vector per quantity (bytes through the whole rule
// would make the vectoriser pick 128-bit vectors for a 16-pixel block, or
// interleave two vectors of a 32-pixel block and spill); widening block by
// block, not row by row, keeps the frame's loads among the rule's work.
// Each block (or pixel, kPerPixel) goes through the shortest form of the
// rule that holds for it, with the same result. The rule by value: through
// a reference, every store to the (uint16) state could change it, and the
// compiler reloaded and broadcast it for every block.
template <bool kShadow, int kB = kBlock>
IX_DISPATCH void mix_rows(const uint8_t *__restrict in, Hot *__restrict st, Cold *__restrict ct,
                          uint16_t *__restrict out, uint16_t *__restrict bg, int64_t blocks,
                          MixRule rule) {
  for (int64_t b = 0; b < blocks; ++b) {
    alignas(32) uint16_t ib[kB];
    uint16_t *__restrict ob = out + b * kB, *__restrict gb = bg + b * kB;
    widen<kB>(in + b * kB, ib);
    if constexpr (kPerPixel) {
      for (int k = 0; k < kB; ++k) {
        mix_form<kShadow, 1>(form_of<1>(ib, st[b], rule, k), ib, st[b], ct[b], ob, gb, rule, k);
      }
    } else {
      mix_form<kShadow, kB>(form_of<kB>(ib, st[b], rule, 0), ib, st[b], ct[b], ob, gb, rule, 0);
    }
  }
}

} // namespace

struct Mixture {
  int32_t width = 0, height = 0;
  int64_t blocks = 0;       // kBlock-pixel blocks per row
  Hot *hot = nullptr;       // height * blocks blocks
  Cold *cold = nullptr;     // height * blocks blocks
  uint16_t *rows = nullptr; // 2 rows of blocks * kBlock: the kernel's mask and background
  uint16_t shadow = 0;      // 1 - shadow_ratio in Q8, 0: off
  uint64_t tau_us = 1;      // the settled rate's time constant
  uint64_t warm_up_ns = 0;
  // Scene state, cleared by reset.
  int64_t frames = 0;
  uint64_t first_ns = 0, last_ns = 0;
  bool warm = false;
};

Mixture *mixture_create(int32_t width, int32_t height, const shardwatch_motion_config &c,
                        uint16_t shadow) {
  Mixture *mx = new (std::nothrow) Mixture;
  if (mx == nullptr) {
    return nullptr;
  }
  mx->width = width;
  mx->height = height;
  mx->blocks = (static_cast<int64_t>(width) + kBlock - 1) / kBlock;
  const size_t n = static_cast<size_t>(mx->blocks) * static_cast<size_t>(height);
  mx->hot = static_cast<Hot *>(std::calloc(n, sizeof(Hot)));
  mx->cold = static_cast<Cold *>(std::calloc(n, sizeof(Cold)));
  mx->rows = static_cast<uint16_t *>(
      std::calloc(2 * static_cast<size_t>(mx->blocks) * kBlock, sizeof(uint16_t)));
  if (mx->hot == nullptr || mx->cold == nullptr || mx->rows == nullptr) {
    mixture_delete(mx);
    return nullptr;
  }
  mx->shadow = shadow;
  const uint64_t tau = static_cast<uint64_t>(c.absorb_ms) * kTauUsPerMs1000 / 1000;
  mx->tau_us = tau > 0 ? tau : 1;
  mx->warm_up_ns = static_cast<uint64_t>(c.warm_up_ms) * 1000000u;
  return mx;
}

void mixture_delete(Mixture *mx) {
  if (mx == nullptr) {
    return;
  }
  std::free(mx->hot);
  std::free(mx->cold);
  std::free(mx->rows);
  delete mx;
}

void mixture_reset(Mixture *mx) {
  mx->frames = 0;
  mx->first_ns = mx->last_ns = 0;
  mx->warm = false;
}

bool mixture_is_warm(const Mixture *mx) {
  return mx->warm;
}

void mixture_apply(Mixture *mx, const uint8_t *in, int32_t fs, uint64_t now_ns, uint8_t *raw,
                   int32_t rs, uint8_t *bg, int32_t bs) {
  const size_t n = static_cast<size_t>(mx->blocks) * static_cast<size_t>(mx->height);
  if (mx->frames == 0) {
    // No modes anywhere: the frame becomes every pixel's first mode.
    std::memset(mx->hot, 0, n * sizeof(Hot));
    std::memset(mx->cold, 0, n * sizeof(Cold));
    mx->first_ns = mx->last_ns = now_ns;
  }
  const uint64_t dt = now_ns > mx->last_ns ? now_ns - mx->last_ns : 0;
  mx->last_ns = now_ns > mx->last_ns ? now_ns : mx->last_ns;
  ++mx->frames;
  // alpha = max(1 / (2 n), dt / tau), at most 1 / 2, in Q32: the published
  // rate 1 / min(2 n, history) with the history tau / dt taken from the
  // timestamps (a young model learns as fast as what it has seen allows).
  const uint64_t half = 1ull << 31;
  const uint64_t young = half / static_cast<uint64_t>(mx->frames);
  const uint64_t dt_us = dt / 1000;
  const uint64_t settled = dt_us >= mx->tau_us / 2 ? half : (dt_us << 32) / mx->tau_us;
  uint64_t a32 = young > settled ? young : settled;
  a32 = a32 < half ? a32 : half;
  const uint64_t c32 = a32 / kCTDiv;
  // The per-frame rounding offsets: golden-ratio and sqrt(2) sequences.
  const auto f = static_cast<uint64_t>(mx->frames);
  const uint64_t ra = (f * 40503u) & 0xFFFFu;
  MixRule r{};
  // a < 2^15 (the kernel's offset products).
  const uint64_t aq = (a32 + ra) >> 16;
  r.a = static_cast<uint16_t>(aq < 32767 ? aq : 32767);
  r.c = static_cast<uint16_t>((c32 + ra) >> 16);
  r.r = static_cast<uint16_t>((f * 27146u + 32768u) & 0xFFFFu);
  r.rh = static_cast<uint16_t>(r.r >> 15);
  r.rh2 = static_cast<uint16_t>((r.r ^ 0x9E37u) >> 15);
  r.heavy = static_cast<uint16_t>(32768u + r.c + 1u); // c < 2^11
  // (1 - ratio) in Q8, as the high half's factor (Q16); 255 at most.
  r.shadow = static_cast<uint16_t>((mx->shadow < 255 ? mx->shadow : 255) << 8);
  if (!mx->warm && mx->frames >= kWarmUpMinFrames && mx->last_ns - mx->first_ns >= mx->warm_up_ns) {
    mx->warm = true;
  }

  const auto kernel = mx->shadow != 0 ? mix_rows<true> : mix_rows<false>;
  const int64_t whole = mx->width / kBlock, rest = mx->width - whole * kBlock;
  uint16_t *__restrict oq = mx->rows, *__restrict gq = oq + mx->blocks * kBlock;
  for (int32_t y = 0; y < mx->height; ++y) {
    const uint8_t *__restrict iy = in + static_cast<int64_t>(y) * fs;
    uint8_t *__restrict oy = raw + static_cast<int64_t>(y) * rs;
    uint8_t *__restrict gy = bg + static_cast<int64_t>(y) * bs;
    Hot *sy = mx->hot + static_cast<int64_t>(y) * mx->blocks;
    Cold *cy = mx->cold + static_cast<int64_t>(y) * mx->blocks;
    kernel(iy, sy, cy, oq, gq, whole, r);
    if (rest > 0) {
      // The row's last, partial block through a padded copy: the padding
      // pixels see 0 and are never read back.
      uint8_t ti[kBlock] = {};
      std::memcpy(ti, iy + whole * kBlock, static_cast<size_t>(rest));
      kernel(ti, sy + whole, cy + whole, oq + whole * kBlock, gq + whole * kBlock, 1, r);
    }
    // The outputs to bytes row by row, in a dispatched function of their
    // own (inside the kernel GCC 12 moved them byte by byte).
    narrow_rows(oq, oy, gq, gy, mx->width);
  }
}

} // namespace swmotion
