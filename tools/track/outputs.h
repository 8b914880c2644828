/*
 * What the tool writes for the tracker's events: JSON lines and the
 * MOTChallenge text format. Pure functions from values to lines, so that the
 * formats are tested without a tracker.
 */
#ifndef SHARDWATCH_TRACK_OUTPUTS_H
#define SHARDWATCH_TRACK_OUTPUTS_H

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace swtrack {

// The set pixels of an object's mask, in frame pixels (0-based).
struct MaskStats {
  int64_t area = 0;     // set pixels; 0: the mask is empty and the rest is unset
  cv::Rect box;         // bounding box of the set pixels
  cv::Point2d centroid; // mean position of the set pixels
};

// crop: CV_8UC1, nonzero = set; origin: the frame position of crop's (0, 0).
MaskStats describe_mask(const cv::Mat &crop, cv::Point origin);

// One object event, in the host's units.
struct ObjectRecord {
  int32_t id = 0;
  MaskStats mask;
  double vx = 0, vy = 0; // pixels per second
  double stationary = 0; // seconds standing still
};

inline double q16_to_double(int32_t v) {
  return static_cast<double>(v) / 65536.0;
}

// The version of the JSON lines' layout, the first field of every line
// ("schema"). It changes whenever a field changes its meaning or goes away.
constexpr int kEventsSchema = 2;

// JSON lines (no trailing newline). frame counts from 1; time in seconds.
std::string json_object(int64_t frame, double time_s, const ObjectRecord &object);
// type: "merge" or "split"; id: the object that carries on (merge) or split.
std::string json_group(int64_t frame, double time_s, const char *type, int32_t id,
                       const std::vector<int32_t> &ids);
std::string json_delete(int64_t frame, double time_s, int32_t id);

// MOTChallenge line "frame,id,left,top,width,height,1,-1,-1,-1" (no newline).
std::string mot_line(int64_t frame, int32_t id, const cv::Rect &box);

// A failed write to an output: the run ends at once with exit status 1.
struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A text output that is a file or, for the name "-", standard output. Every
// write is checked: the first failure throws WriteError naming the output and
// the system's reason, except that a reader who closed standard output (EPIPE,
// e.g. `--events - | head`) only marks the sink reader_gone() and later
// lines are dropped, so that the host can end the run cleanly.
class TextSink {
public:
  TextSink() = default;
  TextSink(const TextSink &) = delete;
  TextSink &operator=(const TextSink &) = delete;
  ~TextSink();

  // name empty: the sink stays closed and writes nothing. Throws WriteError
  // when the file cannot be created.
  void open(const std::string &name);
  bool is_open() const { return file_ != nullptr; }
  bool is_stdout() const { return file_ == stdout; }
  bool reader_gone() const { return reader_gone_; }
  const std::string &name() const { return name_; }
  int64_t lines() const { return lines_; }

  // Appends line and a newline (buffered); throws WriteError on failure.
  void write_line(const std::string &line);
  // Appends bytes as they are (a binary output); throws WriteError on failure.
  void write_bytes(const std::string &bytes);
  // Hands the buffered lines to the system (once per frame, so that a live
  // run can be followed and a full disk is noticed within a frame).
  void flush();
  // Flushes and closes; throws WriteError when that fails. Idempotent.
  void close();

private:
  void check(bool ok);

  std::FILE *file_ = nullptr;
  std::string name_;
  int64_t lines_ = 0;
  bool reader_gone_ = false;
};

} // namespace swtrack

#endif
