// Google Benchmark of the frames that cost most: motion masks made of many
// small blobs, as heavy rain, snow, a flickering light or a failing sensor
// give. The mask is a field of 4 x 4 squares every 6 px over the whole frame
// (12,288 blobs at 768 x 576, 57,600 at 1920 x 1080); every other frame the
// field moves right by one pixel, so that the blobs are associated, moved
// and split like objects. The grey frame is a flat 100 with the blobs at 200,
// so the foreground agrees with the motion.
//
// One repetition is a tracker's life of kFrames frames at 7 fps (default
// parameters, log offset 16, as the tool). Timed per frame (manual time):
// shardwatch_analyze alone, on images imported before. Counters:
// frame_ms_max / frame_ms_mean, heap_peak_mb (the most heap the process held
// during the life above what it held before the tracker was created: the
// tracker, the two images of the frame and everything the frame cycle
// allocates) and objects_last (object events of the last frame).
//
// The heap is counted by this program's own malloc family, which forwards to
// glibc's and keeps a running total of malloc_usable_size.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ix.h"
#include "logger.h"
#include "shardwatch.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace {

std::atomic<int64_t> g_heap{0};
std::atomic<int64_t> g_peak{0};

void *counted(void *p) {
  if (p != nullptr) {
    const int64_t now = g_heap += static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

void uncount(void *p) {
  if (p != nullptr) {
    g_heap -= static_cast<int64_t>(malloc_usable_size(p));
  }
}

} // namespace

extern "C" {
void *malloc(size_t n) {
  return counted(__libc_malloc(n));
}
void *calloc(size_t n, size_t m) {
  return counted(__libc_calloc(n, m));
}
void free(void *p) {
  uncount(p);
  __libc_free(p);
}
void *realloc(void *p, size_t n) {
  uncount(p);
  void *q = __libc_realloc(p, n);
  if (q == nullptr && n != 0) {
    counted(p); // the old block stays
    return nullptr;
  }
  return counted(q);
}
void *memalign(size_t a, size_t n) {
  return counted(__libc_memalign(a, n));
}
void *aligned_alloc(size_t a, size_t n) {
  return counted(__libc_memalign(a, n));
}
int posix_memalign(void **out, size_t a, size_t n) {
  void *p = counted(__libc_memalign(a, n));
  if (p == nullptr) {
    return ENOMEM;
  }
  *out = p;
  return 0;
}
}

namespace {

constexpr int kFrames = 8;
constexpr int64_t kFrameNs = 1000000000 / 7;
constexpr int32_t kLogOffset = 16;

struct Counts {
  int64_t objects = 0;
};

void on_object(int32_t, const ix_image *, const shardwatch_velocity *, int32_t, void *user) {
  ++static_cast<Counts *>(user)->objects;
}

// Blob field: 4 x 4 squares every 6 px, shifted right by `shift` px.
void draw_field(std::vector<uint8_t> &mask, std::vector<uint8_t> &grey, int w, int h, int shift) {
  std::fill(mask.begin(), mask.end(), 0);
  std::fill(grey.begin(), grey.end(), 100);
  for (int y = 0; y + 4 <= h; y += 6) {
    for (int x = shift; x + 4 <= w; x += 6) {
      for (int dy = 0; dy < 4; ++dy) {
        std::memset(&mask[static_cast<size_t>(y + dy) * w + x], 255, 4);
        std::memset(&grey[static_cast<size_t>(y + dy) * w + x], 200, 4);
      }
    }
  }
}

void BM_BlobField(benchmark::State &state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const size_t px = static_cast<size_t>(w) * h;
  std::vector<uint8_t> mask[2] = {std::vector<uint8_t>(px), std::vector<uint8_t>(px)};
  std::vector<uint8_t> grey[2] = {std::vector<uint8_t>(px), std::vector<uint8_t>(px)};
  draw_field(mask[0], grey[0], w, h, 0);
  draw_field(mask[1], grey[1], w, h, 1);
  const int32_t saved_level = logger_level;
  logger_level = LOGGER_ERROR - 1; // the limit's warning is expected here

  double frame_max = 0.0;
  double frame_sum = 0.0;
  int64_t frames = 0;
  int64_t heap_peak = 0;
  int64_t objects_last = 0;
  for (auto _ : state) {
    const int64_t before = g_heap.load();
    g_peak = before;
    Counts counts;
    shardwatch_tracker *t =
        shardwatch_create(w, h, kLogOffset, on_object, nullptr, nullptr, nullptr, &counts, nullptr);
    double life = 0.0;
    for (int i = 0; i < kFrames; ++i) {
      const uint64_t ns = static_cast<uint64_t>(i + 1) * kFrameNs;
      const int k = (i / 2) % 2;
      ix_image *g = ix_image_import(ns, IX_FORMAT_MONO, IX_TYPE_UINT8, static_cast<uint32_t>(w),
                                    static_cast<uint32_t>(h), grey[k].data(), w);
      ix_image *m = ix_image_import(ns, IX_FORMAT_MONO, IX_TYPE_BINARY, static_cast<uint32_t>(w),
                                    static_cast<uint32_t>(h), mask[k].data(), w);
      const int64_t objects_before = counts.objects;
      const auto start = std::chrono::steady_clock::now();
      const int32_t ok = shardwatch_analyze(t, g, m, 2 * 65536);
      const double s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (ok != 1) {
        state.SkipWithError("frame refused");
      }
      objects_last = counts.objects - objects_before;
      ix_image_delete(g);
      ix_image_delete(m);
      life += s;
      frame_sum += s;
      frame_max = s > frame_max ? s : frame_max;
      ++frames;
    }
    shardwatch_delete(t);
    heap_peak = std::max(heap_peak, g_peak.load() - before);
    state.SetIterationTime(life / kFrames);
  }
  logger_level = saved_level;
  state.counters["frame_ms_max"] = 1e3 * frame_max;
  state.counters["frame_ms_mean"] = frames > 0 ? 1e3 * frame_sum / static_cast<double>(frames) : 0;
  state.counters["heap_peak_mb"] = static_cast<double>(heap_peak) / (1024.0 * 1024.0);
  state.counters["objects_last"] = static_cast<double>(objects_last);
}

BENCHMARK(BM_BlobField)
    ->Args({768, 576})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
