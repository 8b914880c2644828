/*
 * Turns a cropped object mask into a MOTS text line or a binary dump record. mots_line chains the
 * text path: mask_runs places the crop in the frame and counts runs through add_run, and
 * rle_string packs the counts into characters. rle_counts reverses that packing, while
 * mask_dump_record bypasses the runs and stores the crop's own pixels.
 */
#include "mots.h"

#include <algorithm>

namespace swtrack {
namespace {

// Appends n pixels of value set to the runs (which alternate, unset first).
void add_run(std::vector<int64_t> *runs, bool set, int64_t n) {
  // Empty stretches are dropped here, so mask_runs can pass margins of 0 without upsetting the
  // alternation.
  if (n <= 0) {
    return;
  }
  if (runs->empty()) {
    if (set) {
      runs->push_back(0); // the first run counts unset pixels, here none
    }
    runs->push_back(n);
    return;
  }
  const bool last_set = runs->size() % 2 == 0; // runs alternate, unset first
  if (last_set == set) {
    runs->back() += n;
  } else {
    runs->push_back(n);
  }
}

void put_le32(std::string *out, int64_t v) {
  // Shifting an unsigned value fixes the byte order on every host, also for a negative origin: -2
  // gives fe ff ff ff.
  const uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(v));
  for (int i = 0; i < 4; ++i) {
    out->push_back(static_cast<char>((u >> (8 * i)) & 0xffu));
  }
}

} // namespace

std::vector<int64_t> mask_runs(const cv::Mat &crop, cv::Point origin, cv::Size frame) {
  CV_Assert(crop.empty() || crop.type() == CV_8UC1);
  std::vector<int64_t> runs;
  const cv::Rect whole(0, 0, frame.width, frame.height);
  // A crop wholly outside the frame also ends up with no area, and the mask is then one unset run.
  const cv::Rect inside = crop.empty() ? cv::Rect() : (cv::Rect(origin, crop.size()) & whole);
  const int64_t h = frame.height;
  // Columns left of the crop, the crop's columns, columns right of it.
  add_run(&runs, false, static_cast<int64_t>(inside.area() > 0 ? inside.x : frame.width) * h);
  if (inside.area() > 0) {
    for (int x = inside.x; x < inside.x + inside.width; ++x) {
      add_run(&runs, false, inside.y);
      for (int y = inside.y; y < inside.y + inside.height; ++y) {
        // origin may be negative: at origin.x = -3, frame column 0 reads crop column 3.
        const bool set = crop.at<uint8_t>(y - origin.y, x - origin.x) != 0;
        add_run(&runs, set, 1);
      }
      // add_run joins this margin with the next column's top margin. A 2 x 3 (width x height)
      // frame with only pixel (1, 1) set gives 3 + 1 = 4 unset, 1 set, 1 unset.
      add_run(&runs, false, h - (inside.y + inside.height));
    }
    add_run(&runs, false, static_cast<int64_t>(frame.width - (inside.x + inside.width)) * h);
  }
  if (runs.empty()) {
    runs.push_back(0); // an empty frame: one run of no pixels
  }
  return runs;
}

std::string rle_string(const std::vector<int64_t> &runs) {
  std::string s;
  for (size_t i = 0; i < runs.size(); ++i) {
    int64_t x = runs[i];
    // Differences start at index 3, the fourth count; rle_counts must add back under the same
    // condition, its runs->size() being the index of the count it decodes.
    if (i > 2) {
      x -= runs[i - 2];
    }
    bool more = true;
    while (more) {
      const int64_t c = x & 0x1f;
      x = (x - c) / 32; // floor division: an arithmetic shift, also for negative x
      // Bit 0x10 of the last group is the sign, so 16 needs a second group: it becomes characters
      // 96 and 48, while -1 fits in the single character 79.
      more = (c & 0x10) ? x != -1 : x != 0;
      s.push_back(static_cast<char>(48 + (more ? (c | 0x20) : c)));
    }
  }
  return s;
}

bool rle_counts(const std::string &rle, std::vector<int64_t> *runs) {
  runs->clear();
  size_t p = 0;
  while (p < rle.size()) {
    int64_t x = 0;
    int k = 0;
    bool more = true;
    int64_t c = 0;
    while (more) {
      if (p >= rle.size() || k > 12) {
        return false;
      }
      c = static_cast<unsigned char>(rle[p]) - 48;
      if (c < 0 || c > 63) {
        return false;
      }
      x |= (c & 0x1f) << (5 * k);
      more = (c & 0x20) != 0;
      ++p;
      ++k;
    }
    if (c & 0x10) {
      x |= static_cast<int64_t>(-1) * (static_cast<int64_t>(1) << (5 * k)); // sign extension
    }
    if (runs->size() > 2) {
      x += (*runs)[runs->size() - 2];
    }
    runs->push_back(x);
  }
  return true;
}

std::string mots_line(int64_t frame, int32_t id, int32_t class_id, cv::Size frame_size,
                      const cv::Mat &crop, cv::Point origin) {
  return std::to_string(frame) + " " + std::to_string(id) + " " + std::to_string(class_id) + " " +
         std::to_string(frame_size.height) + " " + std::to_string(frame_size.width) + " " +
         rle_string(mask_runs(crop, origin, frame_size));
}

std::string mask_dump_record(int64_t frame, int32_t id, const cv::Mat &crop, cv::Point origin) {
  std::string out;
  put_le32(&out, frame);
  put_le32(&out, id);
  put_le32(&out, origin.x);
  put_le32(&out, origin.y);
  put_le32(&out, crop.cols);
  put_le32(&out, crop.rows);
  for (int y = 0; y < crop.rows; ++y) {
    const uint8_t *row = crop.ptr<uint8_t>(y);
    for (int x = 0; x < crop.cols; ++x) {
      out.push_back(row[x] != 0 ? 1 : 0);
    }
  }
  return out;
}

} // namespace swtrack
