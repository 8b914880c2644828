// Masks for the splitter's tests: ASCII art and filled boxes placed in the
// frame, owners for the piece arrays the splitter hands out, and tracks with
// matched motion.
#ifndef SW_SPLITTER_FIXTURE_H
#define SW_SPLITTER_FIXTURE_H

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "ix.h"
#include "sw_fragment.h"
#include "sw_match.h"
#include "sw_model.h"
#include "sw_track.h"
#include "test_masks.h"

inline bool operator==(const ix_rect &a, const ix_rect &b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
inline void PrintTo(const ix_rect &r, std::ostream *os) {
  *os << "{" << r.x << "," << r.y << "," << r.width << "," << r.height << "}";
}

namespace splitter {

using sw_test::Image;

// A binary mask at (x, y): '#' set, anything else clear; rows of equal
// length.
inline Image art(int32_t x, int32_t y, std::initializer_list<const char *> rows,
                 uint64_t time = 0) {
  return sw_test::art(sw_test::Rows(rows.begin(), rows.end()), x, y, time);
}

// An empty binary mask on r, with the boxes in frame pixels set.
inline Image boxes(const ix_rect &r, std::initializer_list<ix_rect> set, uint64_t time = 0) {
  Image img(ix_image_create(time, IX_FORMAT_MONO, IX_TYPE_BINARY, r.width, r.height, 0));
  for (const ix_rect &b : set) {
    const ix_rect local = {b.x - r.x, b.y - r.y, b.width, b.height};
    ix_image_set_rect(img.get(), 0, &local, 65536);
  }
  ix_image_move(img.get(), r.x, r.y);
  return img;
}

inline Image box(const ix_rect &r, uint64_t time = 0) {
  return boxes(r, {r}, time);
}

// Channel 0 as bytes, rows packed.
inline std::vector<uint8_t> bytes_of(const ix_image *img) {
  const uint32_t w = ix_image_get_width(img);
  const uint32_t h = ix_image_get_height(img);
  std::vector<uint8_t> v(static_cast<size_t>(w) * h);
  if (!v.empty())
    ix_image_export(img, 0, v.data(), w);
  return v;
}

// Exact number of set pixels (the tools' area is rounded on large images).
inline int64_t set_pixels(const ix_image *img) {
  int64_t n = 0;
  for (uint8_t b : bytes_of(img))
    n += b != 0;
  return n;
}

// A malloc'ed array holding the images, as the splitter takes pieces over.
inline ix_image **hand_over(std::vector<Image> &images) {
  auto **list = static_cast<ix_image **>(
      std::malloc(sizeof(ix_image *) * (images.empty() ? 1 : images.size())));
  for (size_t i = 0; i < images.size(); ++i)
    list[i] = images[i].release();
  images.clear();
  return list;
}

// Owns what a splitter function hands back through its out argument.
struct Pieces {
  ix_image **list = nullptr;
  int32_t n = 0;
  Pieces() = default;
  Pieces(const Pieces &) = delete;
  Pieces &operator=(const Pieces &) = delete;
  ~Pieces() {
    for (int32_t i = 0; i < n; ++i)
      ix_image_delete(list[i]);
    std::free(list);
  }
  ix_image *operator[](int32_t i) const { return list[i]; }
  std::vector<ix_rect> rects() const {
    std::vector<ix_rect> v;
    for (int32_t i = 0; i < n; ++i)
      v.push_back(ix_image_get_rect(list[i]));
    return v;
  }
};

// A track made from a model mask, matched to fragments made from motion
// masks. Deletes the track (and so its matches) and then the fragments.
class TrackScene {
public:
  explicit TrackScene(const ix_image *model_mask) {
    sw_model *model = sw_model_create(model_mask);
    track_ = sw_track_create(model);
    sw_model_delete(model);
  }
  TrackScene(const TrackScene &) = delete;
  TrackScene &operator=(const TrackScene &) = delete;
  ~TrackScene() {
    sw_track_delete(track_);
    for (sw_fragment *f : fragments_)
      sw_fragment_delete(f);
  }
  void add_motion(const ix_image *mask) {
    sw_fragment *f = sw_fragment_create(mask);
    fragments_.push_back(f);
    sw_match *m = sw_match_create(track_, f, 4096, 0);
    sw_track_add_match(track_, m);
    sw_fragment_add_match(f, m);
  }
  sw_track *track() const { return track_; }

private:
  sw_track *track_ = nullptr;
  std::vector<sw_fragment *> fragments_;
};

} // namespace splitter

#endif
