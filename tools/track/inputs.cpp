/*
 * Sorts the input string into one kind of source, opens it with the OpenCV backends that suit that
 * kind, and tells live sources from recorded ones. classify_input accepts every string and leaves
 * failure to open_source, which checks paths on disk before trying OpenCV so that the error text
 * can name the cause. is_live also needs the container's frame count for streams and pipelines.
 */
#include "inputs.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <vector>

namespace swtrack {
namespace {

// Four digits at most, so the std::stoi in classify_input cannot overflow; a longer number is
// treated as a file name. The unsigned char matters because std::isdigit is undefined for negative
// values.
bool all_digits(const std::string &s) {
  if (s.empty() || s.size() > 4) {
    return false;
  }
  for (unsigned char c : s) {
    if (!std::isdigit(c)) {
      return false;
    }
  }
  return true;
}

// RFC 3986 scheme followed by "://".
bool looks_like_url(const std::string &s) {
  const size_t colon = s.find("://");
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) {
    return false;
  }
  for (size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

bool check_path(const Source &source, std::string *error) {
  std::error_code ec;
  const std::string &input = source.text;
  if (source.kind == SourceKind::Pattern) {
    // A pattern names no single file, so only its directory can be checked. An empty parent means
    // the current directory and passes.
    const std::filesystem::path dir = std::filesystem::path(input).parent_path();
    if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
      *error = "cannot open '" + input + "': no directory '" + dir.string() + "'";
      return false;
    }
    return true;
  }
  if (!std::filesystem::exists(input, ec)) {
    *error = "cannot open '" + input + "': no such file";
    return false;
  }
  if (std::filesystem::is_directory(input, ec)) {
    *error = "cannot open '" + input +
             "': it is a directory (for images give a pattern such as dir/%06d.jpg)";
    return false;
  }
  std::ifstream probe(input, std::ios::binary);
  if (!probe) {
    *error = "cannot read '" + input + "'";
    return false;
  }
  return true;
}

} // namespace

Source classify_input(const std::string &input) {
  Source s;
  s.text = input;
  std::error_code ec;
  // The order decides ambiguous input: a URL containing "%20" is not taken for an image pattern,
  // and a file on disk named "0" wins over camera 0. The error_code overload keeps a failed lookup
  // from throwing.
  if (looks_like_url(input)) {
    s.kind = SourceKind::Url;
  } else if (all_digits(input) && !std::filesystem::exists(input, ec)) {
    s.kind = SourceKind::Camera;
    s.camera = std::stoi(input);
  } else if (input.find(" ! ") != std::string::npos) {
    s.kind = SourceKind::Pipeline;
  } else if (input.find('%') != std::string::npos) {
    s.kind = SourceKind::Pattern;
  } else {
    s.kind = SourceKind::File;
  }
  return s;
}

const char *source_kind_name(SourceKind kind) {
  switch (kind) {
  case SourceKind::File:
    return "video file";
  case SourceKind::Pattern:
    return "image sequence";
  case SourceKind::Camera:
    return "camera";
  case SourceKind::Url:
    return "stream";
  case SourceKind::Pipeline:
    return "GStreamer pipeline";
  }
  return "input";
}

bool open_source(const Source &source, cv::VideoCapture *cap, std::string *error, int timeout_ms) {
  switch (source.kind) {
  case SourceKind::File:
  case SourceKind::Pattern: {
    if (!check_path(source, error)) {
      return false;
    }
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(source.text, ec);
    const std::string path = ec ? source.text : abs.string();
    // FFmpeg gets the first try; other backends are asked only if it fails.
    if (cap->open(path, cv::CAP_FFMPEG) || cap->open(path, cv::CAP_ANY)) {
      return true;
    }
    *error = "cannot open '" + source.text + "' as a video or image sequence";
    return false;
  }
  case SourceKind::Camera:
    if (cap->open(source.camera, cv::CAP_ANY)) {
      return true;
    }
    *error = "cannot open camera " + std::to_string(source.camera) +
             ": OpenCV found no camera at that index (on Linux: is /dev/video" +
             std::to_string(source.camera) + " there and readable?)";
    return false;
  case SourceKind::Url: {
    // Property and value alternate in this list, with times in milliseconds. Both attempts below
    // get the same limits.
    const std::vector<int> params = {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, timeout_ms,
                                     cv::CAP_PROP_READ_TIMEOUT_MSEC, timeout_ms};
    if (cap->open(source.text, cv::CAP_FFMPEG, params) ||
        cap->open(source.text, cv::CAP_ANY, params)) {
      return true;
    }
    *error = "cannot open the stream '" + source.text +
             "': OpenCV could not connect to it or read a video from it (check the address, "
             "the server and the network)";
    return false;
  }
  case SourceKind::Pipeline:
    // No fallback to other backends here, because the text is in GStreamer's own pipeline syntax.
    if (cap->open(source.text, cv::CAP_GSTREAMER)) {
      return true;
    }
    *error = "cannot open the GStreamer pipeline '" + source.text +
             "' (OpenCV built without GStreamer, or the pipeline does not end in appsink)";
    return false;
  }
  return false;
}

bool is_live(const Source &source, int64_t container_frames) {
  switch (source.kind) {
  case SourceKind::Camera:
    return true;
  case SourceKind::Url:
  case SourceKind::Pipeline:
    // A positive frame count means a recording of known length, so a served clip of 1500 frames is
    // not live; zero or a negative count is taken as open-ended.
    return container_frames <= 0;
  default:
    return false;
  }
}

} // namespace swtrack
