/*
 * Writes a video through OpenCV's FFmpeg backend and proves on closing that the frames reached the
 * file. Opening tries the codecs that suit the file extension in turn, writing counts the frames
 * handed over, and closing reads the file back and compares. Failures are thrown as WriteError, so
 * a caller has to call close to learn of a truncated file.
 */
#include "video_out.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include <sys/statvfs.h>

#include "outputs.h"

namespace swtrack {
namespace {

struct Codec {
  int fourcc;
  const char *name;
};

// The order is the order of preference: open takes the first codec that the backend accepts.
std::vector<Codec> codecs_for(const std::string &file) {
  std::string ext = std::filesystem::path(file).extension().string();
  // The unsigned char parameter matters, since std::tolower is undefined for negative char values.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const Codec h264{cv::VideoWriter::fourcc('a', 'v', 'c', '1'), "H.264 (avc1)"};
  const Codec h264_avi{cv::VideoWriter::fourcc('H', '2', '6', '4'), "H.264 (H264)"};
  const Codec mp4v{cv::VideoWriter::fourcc('m', 'p', '4', 'v'), "MPEG-4 part 2 (mp4v)"};
  const Codec mjpg{cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), "Motion JPEG (MJPG)"};
  if (ext == ".mp4" || ext == ".m4v" || ext == ".mov") {
    return {h264, mp4v};
  }
  if (ext == ".mkv") {
    return {h264_avi, mjpg};
  }
  return {h264_avi, mjpg};
}

// Whether the file system that holds file has no block left for us.
bool disk_full(const std::string &file) {
  std::error_code ec;
  // Made absolute first because a bare name such as "out.avi" has an empty parent path, which
  // statvfs cannot look up.
  std::filesystem::path dir = std::filesystem::absolute(file, ec).parent_path();
  struct statvfs st = {};
  if (ec || statvfs(dir.c_str(), &st) != 0) {
    return false; // unknown: the check after closing still runs
  }
  return st.f_bavail == 0;
}

} // namespace

void VideoOut::open(const std::string &file, double fps, cv::Size size) {
  file_ = file;
  frames_ = 0;
  // With no name the writer is not opened, and write and close then return at once.
  if (file.empty()) {
    return;
  }
  for (const Codec &c : codecs_for(file)) {
    if (writer_.open(file, cv::CAP_FFMPEG, c.fourcc, fps, size) && writer_.isOpened()) {
      codec_ = c.name;
      return;
    }
  }
  throw WriteError("cannot write the video '" + file + "' (no encoder for it; try a .avi file)");
}

void VideoOut::write(const cv::Mat &bgr) {
  if (!writer_.isOpened()) {
    return;
  }
  // Asked before each frame because cv::VideoWriter::write returns no status.
  if (disk_full(file_)) {
    throw WriteError("writing the video '" + file_ + "' failed: no space left on its file system");
  }
  writer_.write(bgr);
  ++frames_;
}

void VideoOut::close() {
  if (!writer_.isOpened()) {
    return;
  }
  // Must come before the read-back, as releasing the writer finishes the file.
  writer_.release();
  // The packets that are there, counted without decoding (FFmpeg's raw
  // mode): the container's frame count alone is no proof, a cut-off AVI keeps
  // the count its header was given.
  cv::VideoCapture check;
  // Stays -1 if the file cannot be opened, which is reported apart from a file that opens but
  // holds 0 packets.
  int64_t held = -1;
  if (check.open(file_, cv::CAP_FFMPEG, {cv::CAP_PROP_FORMAT, -1})) {
    held = 0;
    while (check.grab()) {
      ++held;
    }
  }
  if (held < 0) {
    throw WriteError("the video '" + file_ + "' cannot be read back after " +
                     std::to_string(frames_) + " frames were written (a failed write?)");
  }
  if (held != frames_) {
    throw WriteError("the video '" + file_ + "' holds " + std::to_string(held) + " of the " +
                     std::to_string(frames_) + " frames written (a failed write?)");
  }
}

} // namespace swtrack
