/*
 * The tool's input: whatever cv::VideoCapture opens. What the text looks like
 * decides how it is opened and what is checked before: only what names a path
 * is checked on the file system; a camera index and a URL go to OpenCV as
 * they are.
 */
#ifndef SHARDWATCH_TRACK_INPUTS_H
#define SHARDWATCH_TRACK_INPUTS_H

#include <string>

#include <opencv2/videoio.hpp>

namespace swtrack {

enum class SourceKind {
  File,     // a video file
  Pattern,  // numbered images, e.g. dir/%06d.jpg (has no timestamps)
  Camera,   // a camera index, e.g. 0 (digits only, and no file of that name)
  Url,      // scheme://..., e.g. rtsp://host/stream, http://host/clip.mp4
  Pipeline, // a GStreamer pipeline ("... ! appsink")
};

struct Source {
  SourceKind kind = SourceKind::File;
  std::string text; // as given
  int camera = -1;  // Camera: the index
};

// What the input text names. Pure apart from one existence test (a file
// named "0" is a file, not camera 0).
Source classify_input(const std::string &input);

const char *source_kind_name(SourceKind kind);

// Checks what can be checked before OpenCV (a path exists, is readable, is
// no directory; a pattern's directory exists) and opens the capture. A File
// or Pattern is handed to OpenCV as an absolute path, so that no part of a
// file name is read as an FFmpeg protocol ("concat:", "pipe:"). Network
// sources get open and read timeouts of timeout_ms. Returns false with
// *error (one line, what failed and what to check) when it cannot be opened.
bool open_source(const Source &source, cv::VideoCapture *cap, std::string *error,
                 int timeout_ms = 10000);

// A source that has no end of its own (a camera, a stream without a frame
// count): the run ends on SIGINT or SIGTERM.
bool is_live(const Source &source, int64_t container_frames);

} // namespace swtrack

#endif
