/*
 * Masks in the MOTS text format, one line per object and frame:
 *   frame id class height width rle
 * height and width are the frame's; rle is the frame-size mask in COCO's
 * compressed run-length encoding, as pycocotools writes it: the pixels in
 * column-major order (down the first column, then the next), alternating run
 * lengths starting with a run of unset pixels (0 when the first is set), each
 * count from the third on stored as the difference to the count two before,
 * in 5-bit groups, least significant first, as characters 48 + group
 * (+ 32 while more groups follow).
 */
#ifndef SHARDWATCH_TRACK_MOTS_H
#define SHARDWATCH_TRACK_MOTS_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace swtrack {

// The run lengths of the frame-size mask that holds crop (CV_8UC1, nonzero =
// set) at origin and nothing else; the parts of crop outside the frame are
// left out. The counts sum to frame.area().
std::vector<int64_t> mask_runs(const cv::Mat &crop, cv::Point origin, cv::Size frame);

// COCO's compressed string of run lengths.
std::string rle_string(const std::vector<int64_t> &runs);
// The run lengths back from a compressed string; false on a malformed one.
bool rle_counts(const std::string &rle, std::vector<int64_t> *runs);

// "frame id class height width rle" (no newline).
std::string mots_line(int64_t frame, int32_t id, int32_t class_id, cv::Size frame_size,
                      const cv::Mat &crop, cv::Point origin);

// One record of --mask-dump: six little-endian int32 (frame, id, left, top,
// width, height), then width x height bytes row by row, 1 = set. The crop as
// the tracker gave it, so that a decoder can be checked against it.
std::string mask_dump_record(int64_t frame, int32_t id, const cv::Mat &crop, cv::Point origin);

} // namespace swtrack

#endif
