/*
 * Synthetic camera scenes with ground truth: textured objects on a textured
 * background, sensor noise and slow illumination drift, scripted by name
 * ("ramp" adds a strong illumination ramp, "wave" swaying background bars).
 *
 * Everything is a pure function of the configuration: frame n always has the
 * same pixels and the same ground truth for the same seed. Times are seconds
 * (frame n, counted from 1, is at (n - 1) / fps); positions and sizes are
 * pixels, with the scripts written for any frame size as fractions of it.
 */
#ifndef SHARDWATCH_SCENE_H
#define SHARDWATCH_SCENE_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace swscene {

struct Config {
  std::string name;           // one of scene_names()
  int width = 640;            // pixels
  int height = 480;           // pixels
  double fps = 10.0;          // frames per second
  int frames = 0;             // 0: the script's own length
  uint64_t seed = 1;          // textures, colours, noise, flicker sites
  double stop_seconds = 40.0; // "stop": how long the object stands still
  double stationary = 30.0;   // "stop": the tracker's limit on standing still, s
  double noise = 2.5;         // sensor noise, standard deviation in grey levels
};

// One ground-truth box of one frame. `box` is in 0-based pixel coordinates,
// the object's full extent cut to the frame. `scored` is the MOTChallenge
// confidence flag: 0 marks a box that neither reporting nor missing should
// cost anything (less than half of the object visible, or an object that
// is about to become part of the scene; see scene.cpp).
struct GtBox {
  int id;
  cv::Rect box;
  bool scored;
};

// A straight segment of an actor's path: from `from` at t0 to `to` at t1
// (top-left corner of the object's rectangle, pixels; may lie outside).
struct Leg {
  double t0, t1;
  cv::Point2d from, to;
};

struct Actor {
  int id;
  cv::Size size;
  std::vector<Leg> path; // contiguous in time; absent outside it
  cv::Mat mask;          // CV_8UC1 of `size`, 255 inside the object
  cv::Mat texture;       // CV_32FC3 of `size`, BGR grey levels
};

// A small blob that switches on and off from frame to frame at random.
struct Flicker {
  cv::Point centre;
  int radius;     // pixels
  float contrast; // grey levels added when on (may be negative)
  uint64_t key;   // per-site random stream
};

class Scene {
public:
  // Builds the named scene; on a bad name or configuration returns false and
  // says why in *error.
  static bool make(const Config &config, Scene *out, std::string *error);

  const Config &config() const { return config_; }
  int frame_count() const { return frames_; }
  const std::vector<Actor> &actors() const { return actors_; }

  // Frame n (from 1) as CV_8UC3 BGR. Without actors: the same frame (noise,
  // drift and flicker included) with no object in it.
  cv::Mat render(int frame, bool with_actors = true) const;

  // Ground truth of frame n (from 1), in ascending id order.
  std::vector<GtBox> ground_truth(int frame) const;

  // Top-left corner of the actor at time t; false when it is absent.
  static bool position(const Actor &actor, double t, cv::Point *top_left);

private:
  double time_of(int frame) const { return (frame - 1) / config_.fps; }
  bool flicker_on(const Flicker &f, int frame) const;

  Config config_;
  int frames_ = 0;
  cv::Mat background_; // CV_32FC3
  std::vector<Actor> actors_;
  std::vector<Flicker> flicker_;
  // "ramp": illumination offset gained per second, grey levels.
  double ramp_ = 0.0;
  // "wave": structures of the background (dark bars) that sway sideways.
  std::vector<cv::Rect> waves_;
  // "tape": a thin band across the view that flutters up and down, pixels.
  double tape_y_ = -1.0, tape_amplitude_ = 0.0, tape_thickness_ = 0.0;
  // "stop": when the standing still begins and ends, s; empty otherwise.
  double stop_begin_ = -1.0, stop_end_ = -1.0;
  int stop_id_ = 0;
};

const std::vector<std::string> &scene_names();

// Lossless codecs that the installed OpenCV writes and reads back exactly:
// HuffYUV encodes and decodes about ten times faster, FFV1 makes files about
// a fifth smaller.
enum class Codec { HuffYuv, Ffv1 };

// Writes the frames as video (.avi or .mkv); false with *error on failure.
bool write_video(const Scene &scene, const std::string &path, Codec codec, std::string *error);

// Writes the ground truth as MOTChallenge lines
// frame,id,left,top,width,height,flag,-1,-1,-1.
bool write_ground_truth(const Scene &scene, const std::string &path, std::string *error);

} // namespace swscene

#endif
