// The adaptive Gaussian mixture of shardwatch_motion (method 1; motion.h
// states the model, its rules and Q formats).
//
// Each pixel holds kModes modes (weight, mean, variance: uint16 each), kept
// sorted by weight, the heaviest first. A frame's update is a chain of
// compares, selects, 32-bit multiplies and shifts with no branch and no
// table look-up, so that the vectoriser runs it 8 or 16 pixels at a time
// (SSE2, AVX2 through IX_DISPATCH, NEON); the divisions of the published
// rules (alpha / weight) are a normalised Newton reciprocal.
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

// Modes per pixel. Measured at 2, 3 and 4 (see tools/track/README.md).
constexpr int kModes = 4;
// Pixels per kernel block: the state is stored block by block (each of the
// 3 kModes fields for kBlock pixels in turn), rows padded to whole blocks.
constexpr int kBlock = 32;
constexpr int kFields = 3 * kModes;
constexpr int32_t kWarmUpMinFrames = 8;

// The published defaults (OpenCV's MOG2, from Zivkovic's papers), in the
// state's Q formats.
// Match: a mode explains a value within sqrt(kTg) of its sigma (3 sigma).
constexpr uint32_t kTg = 9;
// Background: within sqrt(kTb) sigma (4 sigma) of a mode in the background
// set, the heaviest modes whose weights before them sum to under kTB.
constexpr uint32_t kTb = 16;
constexpr uint32_t kTB = 58982; // 0.9 in Q16
// Complexity-reduction prior: every mode loses alpha * kCTDiv^-1 a frame
// (CT = 0.05), so a mode that explains too little dies out.
constexpr int64_t kCTDiv = 20;
// Variances in grey levels^2, Q8.8: a new mode's, the least and the greatest.
constexpr int32_t kVarInit = 15 * 256;
constexpr int32_t kVarMin = 4 * 256;
constexpr int32_t kVarMax = 75 * 256;
// tau, the settled rate's time constant, per ms of absorb_ms, in us: a mode
// matched on every frame reaches 1 - TB = 10 % of the weight (and becomes
// background) after ln(1 / TB) tau = absorb_ms. 1000 / ln(1 / 0.9).
constexpr uint64_t kTauUsPerMs1000 = 9491222; // tau in us = absorb_ms * this / 1000

// What one frame's kernel needs (all per-frame integers).
struct MixRule {
  int32_t a;       // alpha in Q16, this frame's rounding of it
  int32_t c;       // the prior's loss alpha * CT in Q16
  uint32_t r16;    // rounding offset of the products, 0 .. 65535
  uint32_t shadow; // 1 - shadow_ratio in Q8; 0: off
};

struct Block {
  uint16_t w[kModes][kBlock];
  uint16_t m[kModes][kBlock];
  uint16_t v[kModes][kBlock];
};
static_assert(sizeof(Block) == kFields * kBlock * sizeof(uint16_t), "dense blocks");

inline int32_t smax(int32_t a, int32_t b) {
  return a > b ? a : b;
}
inline int32_t smin(int32_t a, int32_t b) {
  return a < b ? a : b;
}
// A condition as a lane mask: -1 or 0.
inline int32_t mask(bool b) {
  return -static_cast<int32_t>(b);
}
inline int32_t sel(int32_t m, int32_t a, int32_t b) {
  return (a & m) | (b & ~m);
}

// Sorts the modes of one pixel (fields at index k of every row of b) by
// weight, heaviest first: at most one weight rose and one mode was replaced
// or dropped on this frame, a full sorting network all the same.
template <typename T> inline void cswap(T *w, T *m, T *v, int i, int j) {
  const bool swap = w[j] > w[i];
  const T wi = w[i], mi = m[i], vi = v[i];
  w[i] = swap ? w[j] : wi;
  m[i] = swap ? m[j] : mi;
  v[i] = swap ? v[j] : vi;
  w[j] = swap ? wi : w[j];
  m[j] = swap ? mi : m[j];
  v[j] = swap ? vi : v[j];
}

template <typename T> inline void sort_modes(T *w, T *m, T *v) {
  static_assert(kModes >= 2 && kModes <= 4, "sorting networks for 2 .. 4 modes");
  if constexpr (kModes == 2) {
    cswap(w, m, v, 0, 1);
  } else if constexpr (kModes == 3) {
    cswap(w, m, v, 1, 2);
    cswap(w, m, v, 0, 1);
    cswap(w, m, v, 1, 2);
  } else {
    cswap(w, m, v, 0, 1);
    cswap(w, m, v, 2, 3);
    cswap(w, m, v, 0, 2);
    cswap(w, m, v, 1, 3);
    cswap(w, m, v, 1, 2);
  }
}

// alpha / w in Q16 for w, alpha in Q16 with alpha <= w <= 65535: w is
// shifted left into [32768, 65535] (alpha along with it), 1 / w then starts
// at 48/17 - 32/17 w (5.9 % off at worst) and two Newton steps make it good
// to about 1e-4 (Q14 arithmetic). Branch-free and in 32-bit lanes.
inline uint32_t ratio_q16(uint32_t alpha, uint32_t w) {
  uint32_t u = w, s = alpha;
  const bool b8 = u < 256;
  u = b8 ? u << 8 : u;
  s = b8 ? s << 8 : s;
  const bool b4 = u < 4096;
  u = b4 ? u << 4 : u;
  s = b4 ? s << 4 : s;
  const bool b2 = u < 16384;
  u = b2 ? u << 2 : u;
  s = b2 ? s << 2 : s;
  const bool b1 = u < 32768;
  u = b1 ? u << 1 : u;
  s = b1 ? s << 1 : s;
  // y ~ 65536 / u in Q14 (1 .. 2).
  uint32_t y = 46261u - ((30840u * u) >> 16);
  y = (y * (32768u - ((u * y) >> 16))) >> 14;
  y = (y * (32768u - ((u * y) >> 16))) >> 14;
  // s <= u < 65536 and y <= 32768: the product fits 32 bits.
  const uint32_t k = (s * y) >> 14;
  return k > 65535u ? 65535u : k;
}

// kB pixels of one row: in, the frame; st, their state block; out, 255 where
// motion; bg, the heaviest mode's mean in grey levels.
template <bool kShadow, int kB = kBlock>
IX_DISPATCH void mix_rows(const uint8_t *__restrict in, Block *__restrict st,
                          uint8_t *__restrict out, uint8_t *__restrict bg, int64_t blocks,
                          const MixRule &r) {
  const int32_t a = r.a, c = r.c;
  const int32_t r16 = static_cast<int32_t>(r.r16);
  const int32_t shadow = static_cast<int32_t>(r.shadow);
  for (int64_t b = 0; b < blocks; ++b) {
    const uint8_t *__restrict ib = in + b * kB;
    uint8_t *__restrict ob = out + b * kB, *__restrict gb = bg + b * kB;
    Block &s = st[b];
    for (int k = 0; k < kB; ++k) {
      // Every quantity in 32-bit lanes and every condition a 0 / -1 mask:
      // booleans of mixed widths stop the vectoriser.
      const int32_t x = static_cast<int32_t>(ib[k]) * 256; // Q8.8
      int32_t w[kModes], m[kModes], v[kModes], d2[kModes], fit[kModes], dw[kModes];
      int32_t found = 0, back = 0, cum = 0, n = 0;
#pragma GCC unroll 4
      for (int j = 0; j < kModes; ++j) {
        w[j] = s.w[j][k];
        m[j] = s.m[j][k];
        v[j] = s.v[j][k];
        const int32_t used = mask(w[j] != 0);
        const int32_t dm = x - m[j];
        // |dm| capped at 181 grey levels, so that d2 fits: every threshold
        // is below 35 levels.
        const int32_t d = smin(dm < 0 ? -dm : dm, 46340);
        d2[j] = d * d; // Q16.16 grey levels^2
        const int32_t vq = v[j] * 256;
        const int32_t open = used & ~found;
        fit[j] = open & mask(d2[j] < static_cast<int32_t>(kTg) * vq);
        back |= open & mask(cum < static_cast<int32_t>(kTB)) &
                mask(d2[j] < static_cast<int32_t>(kTb) * vq);
        found |= fit[j];
        // The weight decayed, (1 - alpha) w - c (w a + r16 < 2^31: a <
        // 2^15); the background test sums these, as the published rule does.
        dw[j] = w[j] - ((w[j] * a + r16) >> 16) - c;
        cum += smax(dw[j], 0);
        n -= used;
      }
      // Weights: the decayed weight, plus alpha for the matched mode; under
      // c the mode is dropped.
      int32_t fw = 0, fm = x, fv = kVarInit, fd2 = 0, sum = 0;
#pragma GCC unroll 4
      for (int j = 0; j < kModes; ++j) {
        const int32_t nw = smin(dw[j] + (fit[j] & a), 65535);
        w[j] = nw & ~mask(nw < c) & mask(w[j] != 0);
        sum += w[j];
        fw = sel(fit[j], w[j], fw);
        fm = sel(fit[j], m[j], fm);
        fv = sel(fit[j], v[j], fv);
        fd2 = sel(fit[j], d2[j], fd2);
      }
      // The matched mode's mean and variance move by k = alpha / w of the
      // way to the frame (nothing moves where nothing matched: fm = x,
      // fd2 = 0, and the mode is replaced below).
      const int32_t kq = static_cast<int32_t>(
          ratio_q16(static_cast<uint32_t>(a), static_cast<uint32_t>(smax(fw, smax(a, 1)))));
      const int32_t nm = fm + ((kq * (x - fm) + r16) >> 16);
      const int32_t dv = ((fd2 >> 8) - fv) >> 4; // Q.4, |dv| < 2^14
      const int32_t nv = smin(smax(fv + ((kq * dv + (r16 >> 4)) >> 12), kVarMin), kVarMax);
#pragma GCC unroll 4
      for (int j = 0; j < kModes; ++j) {
        m[j] = sel(fit[j], nm, m[j]);
        v[j] = sel(fit[j], nv, v[j]);
      }
      // The weights back to a sum of 1: times 2 - sum, which takes the sum
      // s to 1 - (1 - s)^2 (the published rule divides by the sum; the sum
      // is within a few alpha of 1 here, and the next frame's step squares
      // what is left). Where nothing matched, the old modes also make room
      // for the new one: times 1 - alpha.
      const int32_t gap = smin(smax(65536 - sum - (~found & a), -32768), 32767);
#pragma GCC unroll 4
      for (int j = 0; j < kModes; ++j) {
        w[j] = smin(w[j] + ((w[j] * gap + r16) >> 16), 65535);
      }
      // Nothing matched: a new mode at the frame replaces the lightest (an
      // empty one, where there is one), with weight alpha (the whole weight
      // in a pixel without modes: the first frame).
      constexpr int kLast = kModes - 1;
      w[kLast] = sel(found, w[kLast], sel(mask(n == 0), 65535, a));
      m[kLast] = sel(found, m[kLast], x);
      v[kLast] = sel(found, v[kLast], kVarInit);
      sort_modes(w, m, v);
      // A pixel without modes before this frame has no background to
      // differ from.
      int32_t motion = ~back & mask(n != 0);
      if constexpr (kShadow) {
        // A shadow: darker than a background mode (of the updated model) by
        // at most 1 - shadow_ratio of its mean: m - x <= (1 - ratio) m.
        int32_t dark = 0, before = 0;
#pragma GCC unroll 4
        for (int j = 0; j < kModes; ++j) {
          const int32_t limit = (shadow * m[j]) >> 8;
          const int32_t dm = m[j] - x;
          dark |= mask(w[j] != 0) & mask(before <= static_cast<int32_t>(kTB)) & mask(dm >= 0) &
                  mask(dm <= limit);
          before += w[j];
        }
        motion &= ~dark;
      }
#pragma GCC unroll 4
      for (int j = 0; j < kModes; ++j) {
        s.w[j][k] = static_cast<uint16_t>(w[j]);
        s.m[j][k] = static_cast<uint16_t>(m[j]);
        s.v[j][k] = static_cast<uint16_t>(v[j]);
      }
      ob[k] = static_cast<uint8_t>(motion & 255);
      gb[k] = static_cast<uint8_t>(smin((m[0] + 128) >> 8, 255));
    }
  }
}

} // namespace

struct Mixture {
  int32_t width = 0, height = 0;
  int64_t blocks = 0;     // kBlock-pixel blocks per row
  Block *state = nullptr; // height * blocks blocks
  uint16_t shadow = 0;    // 1 - shadow_ratio in Q8, 0: off
  uint64_t tau_us = 1;    // the settled rate's time constant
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
  mx->state = static_cast<Block *>(std::calloc(n, sizeof(Block)));
  if (mx->state == nullptr) {
    delete mx;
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
  std::free(mx->state);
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
  const size_t row_bytes = static_cast<size_t>(mx->blocks) * sizeof(Block);
  if (mx->frames == 0) {
    // No modes anywhere: the frame becomes every pixel's first mode.
    std::memset(mx->state, 0, row_bytes * static_cast<size_t>(mx->height));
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
  // a < 2^15 keeps the kernel's products in 31 bits.
  const uint64_t aq = (a32 + ra) >> 16;
  r.a = static_cast<int32_t>(aq < 32767 ? aq : 32767);
  r.c = static_cast<int32_t>((c32 + ra) >> 16);
  r.r16 = static_cast<uint32_t>((f * 27146u + 32768u) & 0xFFFFu);
  r.shadow = mx->shadow;
  if (!mx->warm && mx->frames >= kWarmUpMinFrames && mx->last_ns - mx->first_ns >= mx->warm_up_ns) {
    mx->warm = true;
  }

  const int64_t full = mx->width / kBlock;
  const int64_t rest = mx->width - full * kBlock;
  const auto kernel = mx->shadow != 0 ? mix_rows<true> : mix_rows<false>;
  for (int32_t y = 0; y < mx->height; ++y) {
    Block *row = mx->state + static_cast<int64_t>(y) * mx->blocks;
    const uint8_t *iy = in + static_cast<int64_t>(y) * fs;
    uint8_t *oy = raw + static_cast<int64_t>(y) * rs, *gy = bg + static_cast<int64_t>(y) * bs;
    kernel(iy, row, oy, gy, full, r);
    if (rest > 0) {
      // The row's last partial block through stack copies (its state block
      // is whole: the padding pixels see zeros).
      uint8_t ti[kBlock] = {}, to[kBlock], tg[kBlock];
      std::memcpy(ti, iy + full * kBlock, static_cast<size_t>(rest));
      kernel(ti, row + full, to, tg, 1, r);
      std::memcpy(oy + full * kBlock, to, static_cast<size_t>(rest));
      std::memcpy(gy + full * kBlock, tg, static_cast<size_t>(rest));
    }
  }
}

} // namespace swmotion
