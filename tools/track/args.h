/*
 * Command line of shardwatch-track: every flag, its default and its range.
 * Parsing never exits or prints; it returns a result and an error text, so
 * that the rules can be tested.
 */
#ifndef SHARDWATCH_TRACK_ARGS_H
#define SHARDWATCH_TRACK_ARGS_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "shardwatch.h"

namespace swtrack {

enum class MotionMode { Mog2, Diff, Builtin };

// The name --motion takes for a mode.
const char *motion_name(MotionMode mode);

// Write the annotated frame `frame` (1-based) to `file`.
struct Snapshot {
  int64_t frame = 0;
  std::string file;
};

struct Options {
  std::string input; // anything cv::VideoCapture opens, e.g. clip.avi or dir/%06d.jpg

  std::string events_file; // JSON lines, one per callback
  std::string mot_file;    // MOTChallenge text format
  std::string mots_file;   // masks in the MOTS text format
  int32_t mots_class = 1;  // the class column of --mots (the tracker does not classify)
  uint8_t mots_disjoint = 0; // 1: a pixel in several masks of a frame stays in the lowest box's
  std::string mask_dump;   // every --mots mask as raw bytes, for checking a decoder
  std::string trajectories_file; // PNG: every reported track over the learned background
  std::string video_file;  // annotated video
  std::string debug_dir;   // PNGs of the watched debug views
  int32_t debug_every = 25;
  bool debug_normalize = false;
  std::vector<Snapshot> snapshots;

  int64_t max_frames = 0; // 0: the whole input
  double fps = 0.0;       // > 0: frame n (from 1) is at n / fps s; 0: container timestamps
  bool progress = true;   // progress bar (only when standard error is a terminal)

  MotionMode motion = MotionMode::Mog2;
  int32_t diff_threshold = 15;        // grey levels, --motion diff
  int32_t mog2_history = 500;         // frames
  double mog2_var_threshold = 16.0;   // squared Mahalanobis distance
  double mog2_learning_rate = -1.0;   // < 0: MOG2's own (1 / history)
  double mog2_shadow_threshold = 0.5; // MOG2's shadow darkening ratio
  int32_t builtin_method = 0;         // --motion builtin: 0 Sigma-Delta, 1 mixture (config.method)
  double builtin_absorb = 10.0;       // s, --motion builtin: a still pixel becomes background
  int32_t builtin_gain = 4;           // --motion builtin: spread gain (1, 2, 4 or 8)
  double builtin_shadow = 0.5;        // --motion builtin: shadow ratio (the library's default)
  double builtin_warm_up = 2.0;       // s, --motion builtin: warm-up
  int32_t builtin_min_threshold = 0;  // grey levels, --motion builtin; 0 = from the noise
  int32_t open_size = 3;              // side of the square opening; 1 = none
  int32_t join_height = 1;            // vertical closing of the opened mask's pieces, rows;
                                      // 1 = none, 0 = frame height / 64 (odd)
  int32_t join_min_area = -1;         // least piece that joins, px; -1 = (height / 128)^2
  int32_t close_size = 1;             // side of the square closing after it; 1 = none
  int32_t min_blob_area = 0;          // motion pieces of fewer pixels are cleared; 0 = none
  int64_t announce_area = 0;          // an id is reported once its mask reached this area
  int64_t announce_frames = 1;        // ... and it has been seen in this many frames
  uint8_t restore_ids = 1;            // give pieces of a split group their members' ids
  double restore_gate = 120.0;        // pixels, see IdRestorer
  double split_wide = 0.0;            // split masks this many person widths wide; 0 = never
  int64_t split_learn = 100;          // single objects learned before splitting starts
  uint8_t split_observe = 1;          // a split box moves its member's remembered position
  double trim_columns = 0.0;          // trim edge columns under this fraction of the fullest
  int32_t log_offset = 16;            // grey levels, handed to shardwatch_create
  shardwatch_param param{};           // the tracker's parameter block

  // What the parser changed and the user should hear about (a clamped
  // value), one line each; the host prints them.
  std::vector<std::string> warnings;

  // The flags on the command line, by name without "--" ("min-size"). A flag
  // given with its default value is given all the same.
  std::set<std::string> given;
  bool was_given(const std::string &flag) const { return given.count(flag) != 0; }
};

// The tracker's parameter block for a run: `base` (the block the pipeline
// derived for the frame size) with each field whose flag was given replaced
// by the flag's value.
shardwatch_param given_param(const Options &opt, const shardwatch_param &base);

// The longest stationary time the tracker can report: Q16 seconds in an
// int32 saturate just below 32768 s.
constexpr float kStationaryReportMax = 32767.0f;

// The tool's version: the library's (shardwatch_version()).
const char *tool_version();

enum class ParseResult { Run, Help, Version, Error };

// Options with the tool's defaults and the library's parameter block `defaults`.
Options default_options(const shardwatch_param &defaults);

// Parses argv[1..] (without the program name) into *out, starting from
// default_options(defaults). Flags take their value as "--flag V" or
// "--flag=V". On Error, *error says what was wrong.
ParseResult parse_args(const std::vector<std::string> &args, const shardwatch_param &defaults,
                       Options *out, std::string *error);

// The --help text, with the defaults filled in.
std::string usage(const shardwatch_param &defaults);

} // namespace swtrack

#endif
