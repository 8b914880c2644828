/*
 * The annotated video file. The codec is probed: H.264 where the installed
 * OpenCV (its FFmpeg) can write it, since browsers and players take it and it
 * is a tenth of mp4v's size; else mp4v for .mp4/.m4v/.mov and MJPG otherwise.
 *
 * cv::VideoWriter::write reports nothing, so the writes are checked around
 * it: before every frame the file system must still have room (a full disk
 * ends the run at that frame; the encoder and FFmpeg's buffer hold back
 * up to some tens of frames, which reach the disk only later or when the
 * file is closed), and after the last one the closed file is opened again and
 * must hold a packet for every frame written.
 */
#ifndef SHARDWATCH_TRACK_VIDEO_OUT_H
#define SHARDWATCH_TRACK_VIDEO_OUT_H

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace swtrack {

class VideoOut {
public:
  // Opens file for frames of `size` at fps; throws WriteError when no codec
  // writes it. An empty name: nothing is written.
  void open(const std::string &file, double fps, cv::Size size);
  bool is_open() const { return writer_.isOpened(); }
  // The codec in use, e.g. "H.264 (avc1)".
  const std::string &codec() const { return codec_; }
  int64_t frames() const { return frames_; }

  // bgr: CV_8UC3 of the opened size. Throws WriteError when the disk is full.
  void write(const cv::Mat &bgr);
  // Closes the file and checks that it holds every frame; throws WriteError
  // when not. Idempotent.
  void close();

private:
  cv::VideoWriter writer_;
  std::string file_;
  std::string codec_;
  int64_t frames_ = 0;
};

} // namespace swtrack

#endif
