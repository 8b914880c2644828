/*
 * Turns the command line into an Options value and builds the help text, both driven by one table.
 * flag_table binds each flag name to the field it sets, with its type and range; parse_args walks
 * the arguments, finds the row and lets apply check and store the value, and check_whole then
 * tests the rules left for the end. usage builds the same table over fresh defaults. given_param
 * lays the tracker flags that were given over another parameter set. The table holds raw pointers,
 * so it must not outlive the Options it was built on.
 */
#include "args.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "version.h"

namespace swtrack {
namespace {

// Tells which type a row's target points at; apply, parse_args and default_text cast the void
// pointer by it. A row whose kind does not match its field would write through the wrong type
// without a compiler error. Flag8 is a uint8_t, Method an int32_t and Snapshot a vector that
// grows.
enum class Kind {
  Switch,
  NoSwitch,
  Int32,
  Int64,
  Double,
  Float,
  Flag8,
  String,
  Motion,
  Method,
  Snapshot
};

// One flag: its name, what it sets, and the inclusive range of a number
// (lo_open: lo itself is refused).
struct Flag {
  const char *name;
  Kind kind;
  // Points into the Options given to flag_table. It stays valid only while that object lives, and
  // copying the Options does not redirect it.
  void *target;
  double lo;
  double hi;
  bool lo_open;
  // Null for the switches, which take no value; usage then prints the bare name.
  const char *metavar;
  const char *help;
};

// Fills both limits of the rows whose kind has no range check in apply. It is not a sign for
// "unlimited" in a numeric row, where 0..0 would accept nothing but 0.
constexpr double kNoLimit = 0.0;

// Every flag of the tool in --help order, pointing into o: one row per flag,
// hence the length.
std::vector<Flag> flag_table(Options &o) {
  // A reference, so the tracker rows write straight into o.param, while the other rows write into
  // o itself.
  shardwatch_param &p = o.param;
  return {
      // outputs
      {"events", Kind::String, &o.events_file, kNoLimit, kNoLimit, false, "FILE",
       "write one JSON line per tracker event (-: standard output)"},
      {"mot", Kind::String, &o.mot_file, kNoLimit, kNoLimit, false, "FILE",
       "write the objects in the MOTChallenge text format (-: standard output)"},
      {"mots", Kind::String, &o.mots_file, kNoLimit, kNoLimit, false, "FILE",
       "write the objects' masks in the MOTS text format (frame id class height width "
       "RLE; the masks of the --mot boxes)"},
      {"mots-class", Kind::Int32, &o.mots_class, 0, 1e6, false, "N",
       "the class column of --mots (the tracker does not classify)"},
      {"mots-disjoint", Kind::Flag8, &o.mots_disjoint, 0, 1, false, "0|1",
       "in --mots (and --mask-dump), give a pixel that several masks of a frame hold only "
       "to the mask whose box reaches lowest in the image (on a ground, the nearest object), "
       "as MOTS evaluators demand; 0: the masks as the tracker gave them"},
      {"mask-dump", Kind::String, &o.mask_dump, kNoLimit, kNoLimit, false, "FILE",
       "write every --mots mask also as raw bytes, for checking a MOTS decoder "
       "(tools/eval/mots.py --check)"},
      {"trajectories", Kind::String, &o.trajectories_file, kNoLimit, kNoLimit, false, "FILE",
       "write one picture (PNG, JPEG, ...) of the run: every reported track's path over "
       "the learned background, with its id at its start and end"},
      {"video", Kind::String, &o.video_file, kNoLimit, kNoLimit, false, "FILE",
       "write an annotated colour video (H.264 where the installed OpenCV writes it, "
       "else mp4v for .mp4, .m4v, .mov and MJPG otherwise; the summary names it)"},
      {"snapshot", Kind::Snapshot, &o.snapshots, kNoLimit, kNoLimit, false, "N:FILE",
       "write annotated frame N (from 1) as an image; may be repeated"},
      {"debug-views", Kind::String, &o.debug_dir, kNoLimit, kNoLimit, false, "DIR",
       "turn the library's debug views on and save them as PNG into DIR"},
      {"debug-every", Kind::Int32, &o.debug_every, 1, 1e9, false, "N",
       "save the debug views every N frames"},
      {"debug-normalize", Kind::Switch, &o.debug_normalize, kNoLimit, kNoLimit, false, nullptr,
       "stretch each saved debug view to 0..255 (object shades are id & 255, i.e. dark)"},
      {"no-progress", Kind::NoSwitch, &o.progress, kNoLimit, kNoLimit, false, nullptr,
       "no progress bar (it is only drawn when standard error is a terminal)"},
      // input and time
      {"max-frames", Kind::Int64, &o.max_frames, 0, 1e15, false, "N",
       "stop after N frames (0: all)"},
      {"fps", Kind::Double, &o.fps, 0, 1e4, true, "F",
       "frame n (from 1) is at n / F s instead of the container's timestamp"},
      // motion mask
      {"motion", Kind::Motion, &o.motion, kNoLimit, kNoLimit, false, "mog2|diff|builtin",
       "motion mask: OpenCV MOG2 (shadows dropped), frame differencing, or the library's own "
       "detector (shardwatch_motion, integer Sigma-Delta)"},
      {"builtin-method", Kind::Method, &o.builtin_method, kNoLimit, kNoLimit, false,
       "sigma-delta|mixture",
       "--motion builtin: the library detector's model (shardwatch_motion_config.method): its "
       "Sigma-Delta model (the default) or its adaptive Gaussian mixture"},
      {"builtin-absorb", Kind::Double, &o.builtin_absorb, 0.001, 86400, false, "S",
       "--motion builtin: seconds a pixel stays motion before it becomes background"},
      {"builtin-warm-up", Kind::Double, &o.builtin_warm_up, 0, 86400, false, "S",
       "--motion builtin: seconds of warm-up; the background is then the median of frames "
       "spread over it (at most --builtin-absorb)"},
      {"builtin-gain", Kind::Int32, &o.builtin_gain, 1, 8, false, "G",
       "--motion builtin: spread gain 1, 2, 4 or 8 (larger: less sensitive)"},
      {"builtin-min-threshold", Kind::Int32, &o.builtin_min_threshold, 0, 255, false, "T",
       "--motion builtin: least difference that is motion, grey levels (0: twice the noise "
       "level of the first frame)"},
      {"builtin-shadow", Kind::Double, &o.builtin_shadow, 0, 0.99, false, "R",
       "--motion builtin: a pixel darker than the background with a ratio of at least R is "
       "shadow, not motion (0: no shadows)"},
      {"diff-threshold", Kind::Int32, &o.diff_threshold, 1, 255, false, "T",
       "--motion diff: a pixel moves when |frame - previous| > T grey levels"},
      {"mog2-history", Kind::Int32, &o.mog2_history, 1, 1e6, false, "N",
       "--motion mog2: frames of history"},
      {"mog2-var-threshold", Kind::Double, &o.mog2_var_threshold, 0, 1e6, true, "V",
       "--motion mog2: squared Mahalanobis distance that is foreground"},
      {"mog2-learning-rate", Kind::Double, &o.mog2_learning_rate, -1, 1, false, "R",
       "--motion mog2: learning rate of the background model (negative: 1 / history)"},
      {"mog2-shadow-threshold", Kind::Double, &o.mog2_shadow_threshold, 0, 1, false, "T",
       "--motion mog2: a pixel darker than the background by a ratio above T, of its "
       "colour, is shadow (not motion)"},
      {"open", Kind::Int32, &o.open_size, 1, 31, false, "K",
       "side of the square opening that cleans the motion mask (1: none)"},
      {"join-height", Kind::Int32, &o.join_height, 0, 255, false, "K",
       "--motion mog2 or diff: after the opening, fill gaps of fewer than K rows "
       "between mask pieces above one another (the pieces one person falls apart "
       "into; 1: none; 0: the frame height / 64, odd)"},
      {"join-min-area", Kind::Int32, &o.join_min_area, -1, 1e7, false, "N",
       "--join-height: only pieces of at least N pixels are joined, smaller ones "
       "stay as they are (-1: (frame height / 128)^2)"},
      {"close", Kind::Int32, &o.close_size, 1, 31, false, "K",
       "side of the square closing after the opening (1: none)"},
      {"min-blob-area", Kind::Int32, &o.min_blob_area, 0, 1e7, false, "N",
       "after opening and closing, clear the motion mask's 8-connected pieces of fewer "
       "than N pixels (0: none)"},
      // output filter
      {"announce-area", Kind::Int64, &o.announce_area, 0, 1e9, false, "N",
       "report an id only once its mask has had N pixels in one frame; from then on "
       "every frame of it (0: at once)"},
      {"announce-frames", Kind::Int64, &o.announce_frames, 1, 1e9, false, "N",
       "report an id only from its N-th object event on (1: at once); object events "
       "held back are dropped"},
      {"restore-ids", Kind::Flag8, &o.restore_ids, 0, 1, false, "1",
       "in --mot and --video, the pieces of a group that splits take the ids of the "
       "objects that merged into it (the --events file keeps the tracker's ids); always "
       "on, the library's refiner does it: 1 is accepted for old command lines, 0 refused"},
      {"restore-gate", Kind::Double, &o.restore_gate, 0, 1e5, true, "PX",
       "--restore-ids: farthest a piece may be from a member's predicted centroid to "
       "take its id, pixels"},
      {"split-wide", Kind::Double, &o.split_wide, 0, 100, false, "R",
       "in --mot and --video, report a mask at least R typical person widths wide (learned "
       "by image row from single objects) as round(width / typical) boxes with the ids "
       "remembered in it (0: never)"},
      {"split-learn", Kind::Int64, &o.split_learn, 1, 1e9, false, "N",
       "--split-wide: single objects to learn the person width from before splitting"},
      {"split-observe", Kind::Flag8, &o.split_observe, 0, 1, false, "1",
       "--split-wide: where a split box is, its member is remembered to be, for the "
       "group's next split; always on, as --restore-ids: 1 accepted, 0 refused"},
      {"trim-columns", Kind::Double, &o.trim_columns, 0, 1, false, "F",
       "in --mot and --video, leave out of a box the edge columns of its mask with fewer "
       "than F times the pixels of its fullest column (0: the plain bounding box)"},
      // tracker
      {"log-offset", Kind::Int32, &o.log_offset, 0, 255, false, "G",
       "intensity offset of the logarithmic threshold scaling, grey levels"},
      {"log-scaling", Kind::Flag8, &p.log_scaling, 0, 1, false, "0|1",
       "foreground thresholds follow the local intensity"},
      {"threshold", Kind::Float, &p.threshold, 0, 1, false, "F",
       "foreground threshold, fraction of full grey scale"},
      {"threshold-greedy", Kind::Float, &p.threshold_greedy, 0, 1, false, "F",
       "difference that is foreground on its own, fraction of full scale"},
      {"threshold-edges", Kind::Float, &p.threshold_edges, 0, 1, false, "F",
       "edge-difference threshold, fraction of full scale"},
      {"threshold-noise", Kind::Float, &p.threshold_noise, 0, 1000, false, "F",
       "weight of the noise level in the thresholds"},
      {"min-size", Kind::Int32, &p.min_size, 0, 10000, false, "N",
       "least size of a motion piece that becomes a fragment, pixels"},
      {"amplification", Kind::Int32, &p.amplification, 1, 1000, false, "N",
       "dominance factor between objects"},
      {"stationary-max", Kind::Float, &p.stationary_max, 0, 500000, true, "S",
       "longest time a trusted object may stand still, s (above 32767: 32767, the "
       "longest the tracker can report)"},
      {"silhouette-expand", Kind::Float, &p.silhouette_expand, 0, 1, false, "F",
       "growth of an object's rectangle that the background does not learn from, "
       "fraction of the longer frame side"},
  };
}

// Accepts the whole text as one finite number or fails with *out untouched. strtod skips leading
// blanks by itself, so a leading space or tab is refused before it is called.
bool parse_double(const std::string &s, double *out) {
  if (s.empty() || s[0] == ' ' || s[0] == '\t')
    return false;
  char *end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // errno is cleared first because strtod reports a range error there but does not reset it on
  // success. The end test refuses trailing text such as "1.5s", and isfinite refuses "inf" and
  // "nan", which strtod reads without an error.
  if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v))
    return false;
  *out = v;
  return true;
}

bool parse_int64(const std::string &s, int64_t *out) {
  // The first character must be a sign or a digit, which shuts out the leading white space strtoll
  // would skip. A lone "-" passes here but fails below, since strtoll then consumes nothing and
  // end stays at the start.
  if (s.empty() || !(s[0] == '-' || s[0] == '+' || (s[0] >= '0' && s[0] <= '9')))
    return false;
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size())
    return false;
  *out = v;
  return true;
}

// The range as shown in error messages: --fps gives "above 0..10000", --open gives "1..31".
std::string range_text(const Flag &f) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s%.9g..%.9g", f.lo_open ? "above " : "", f.lo, f.hi);
  return buf;
}

// The upper limit is inclusive for both forms. With lo_open and 0..10000, 0 is refused and 10000
// accepted.
bool in_range(const Flag &f, double v) {
  return (f.lo_open ? v > f.lo : v >= f.lo) && v <= f.hi;
}

// Sets the flag from its value text; false with *error on a bad value.
bool apply(const Flag &f, const std::string &value, std::string *error) {
  const std::string where = std::string("--") + f.name + ": ";
  switch (f.kind) {
  // parse_args stores the two switch kinds itself and does not call apply for them.
  case Kind::Switch:
  case Kind::NoSwitch:
    return true; // handled by the caller
  case Kind::String:
    // Catches both `--events=` and an empty argument after the flag.
    if (value.empty()) {
      *error = where + "needs a non-empty value";
      return false;
    }
    *static_cast<std::string *>(f.target) = value;
    return true;
  case Kind::Motion:
    if (value == "mog2")
      *static_cast<MotionMode *>(f.target) = MotionMode::Mog2;
    else if (value == "diff")
      *static_cast<MotionMode *>(f.target) = MotionMode::Diff;
    else if (value == "builtin")
      *static_cast<MotionMode *>(f.target) = MotionMode::Builtin;
    else {
      *error = where + "expected mog2, diff or builtin, got '" + value + "'";
      return false;
    }
    return true;
  // Stored as the number 0 or 1, not as an enum; default_text turns it back into the same words,
  // so both places must agree.
  case Kind::Method:
    if (value == "sigma-delta")
      *static_cast<int32_t *>(f.target) = 0;
    else if (value == "mixture")
      *static_cast<int32_t *>(f.target) = 1;
    else {
      *error = where + "expected sigma-delta or mixture, got '" + value + "'";
      return false;
    }
    return true;
  case Kind::Snapshot: {
    // Split at the first colon, so a file name may hold further ones: "12:a:b.png" is frame 12 and
    // file "a:b.png".
    const size_t colon = value.find(':');
    int64_t frame = 0;
    // The order of the tests matters: the text before the colon is cut out only once a colon was
    // found. "5:" fails on the last test, as no file name follows.
    if (colon == std::string::npos || !parse_int64(value.substr(0, colon), &frame) || frame < 1 ||
        colon + 1 >= value.size()) {
      *error = where + "expected FRAME:FILE with FRAME >= 1, got '" + value + "'";
      return false;
    }
    // Appends instead of replacing, which is what makes the flag repeatable; the same frame given
    // twice is kept twice.
    static_cast<std::vector<Snapshot> *>(f.target)->push_back({frame, value.substr(colon + 1)});
    return true;
  }
  case Kind::Int32:
  case Kind::Int64:
  case Kind::Flag8: {
    int64_t v = 0;
    if (!parse_int64(value, &v)) {
      *error = where + "expected an integer, got '" + value + "'";
      return false;
    }
    // Checked on the 64-bit value before it is narrowed below. The Int32 rows stop at 1e9 or lower
    // and the Flag8 rows at 1, so the casts cannot lose bits. The comparison in double is exact
    // around the largest limit, 1e15, which is below 2^53.
    if (!in_range(f, static_cast<double>(v))) {
      *error = where + value + " is out of range (" + range_text(f) + ")";
      return false;
    }
    if (f.kind == Kind::Int32)
      *static_cast<int32_t *>(f.target) = static_cast<int32_t>(v);
    else if (f.kind == Kind::Int64)
      *static_cast<int64_t *>(f.target) = v;
    else
      *static_cast<uint8_t *>(f.target) = static_cast<uint8_t>(v);
    return true;
  }
  case Kind::Double:
  case Kind::Float: {
    double v = 0;
    if (!parse_double(value, &v)) {
      *error = where + "expected a number, got '" + value + "'";
      return false;
    }
    // A Float row is also checked as a double, before rounding to float, so the limits apply to
    // the number that was typed.
    if (!in_range(f, v)) {
      *error = where + value + " is out of range (" + range_text(f) + ")";
      return false;
    }
    if (f.kind == Kind::Double)
      *static_cast<double *>(f.target) = v;
    else
      *static_cast<float *>(f.target) = static_cast<float>(v);
    return true;
  }
  }
  // Reached only if kind holds no listed enumerator, since the cases above all return.
  return false;
}

// Reads whatever the target holds at the time of the call, so it shows defaults only on a table
// whose Options no flag has changed yet.
std::string default_text(const Flag &f) {
  char buf[64];
  switch (f.kind) {
  case Kind::Int32:
    std::snprintf(buf, sizeof buf, "%d", *static_cast<const int32_t *>(f.target));
    return buf;
  case Kind::Int64:
    std::snprintf(buf, sizeof buf, "%lld",
                  static_cast<long long>(*static_cast<const int64_t *>(f.target)));
    return buf;
  case Kind::Flag8:
    std::snprintf(buf, sizeof buf, "%d", *static_cast<const uint8_t *>(f.target));
    return buf;
  case Kind::Double:
    std::snprintf(buf, sizeof buf, "%.9g", *static_cast<const double *>(f.target));
    return buf;
  case Kind::Float:
    // Eight digits, not the nine used for double: 0.1f is 0.10000000149 as a double, which nine
    // digits print as 0.100000001 and eight as 0.1.
    std::snprintf(buf, sizeof buf, "%.8g",
                  static_cast<double>(*static_cast<const float *>(f.target)));
    return buf;
  case Kind::Motion:
    return motion_name(*static_cast<const MotionMode *>(f.target));
  case Kind::Method:
    return *static_cast<const int32_t *>(f.target) == 1 ? "mixture" : "sigma-delta";
  // Strings, switches and snapshots have no default text, and usage then leaves the brackets out.
  default:
    return "";
  }
}

// Breaks text at spaces into lines of at most `width` columns, the lines after
// the first indented by `indent` (the first starts at that column).
std::string wrap(const std::string &text, size_t indent, size_t width) {
  std::string out, line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string word = text.substr(start, end - start);
    // The 1 is the space before the word. With indent 28 and width 80 a line holds 52 characters.
    // The test is skipped on an empty line, so a longer word gets a line of its own and overruns
    // the width instead of being cut or looping.
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  // The last line is still in line, because out receives a line only when the next word does not
  // fit.
  return out + line;
}

} // namespace

const char *tool_version() {
  return shardwatch_version(); // the library linked in: the tool ships with it
}

// Takes the tracker parameters from the caller; the other fields keep what constructing an Options
// gives them.
Options default_options(const shardwatch_param &defaults) {
  Options o;
  o.param = defaults;
  return o;
}

namespace {

// The rules over the whole command line, once every flag is read: an input,
// at most one text output on standard output and no picture there, the
// stationary time within what the tracker reports (clamped, with a warning).
bool check_whole(Options *opt, std::string *error) {
  Options &o = *opt;
  if (o.input.empty()) {
    *error = "no input given (a video file, an image pattern such as dir/%06d.jpg, a camera "
             "index or a stream URL)";
    return false;
  }
  // Text outputs may go to standard output, one of them at a time; pictures
  // and videos need a file.
  int to_stdout = 0;
  // Adds 1 for each name that is "-"; an output left empty adds nothing. `--events - --mot -`
  // gives 2 and is refused, as two formats would be mixed in one stream.
  for (const std::string *text : {&o.events_file, &o.mot_file, &o.mots_file})
    to_stdout += *text == "-";
  if (to_stdout > 1) {
    *error = "only one of --events, --mot, --mots may be - (standard output)";
    return false;
  }
  for (const auto &[name, file] : {std::pair<const char *, const std::string *>{"video", &o.video_file},
                                   {"trajectories", &o.trajectories_file},
                                   {"mask-dump", &o.mask_dump},
                                   {"debug-views", &o.debug_dir}})
    if (*file == "-") {
      *error = std::string("--") + name + " needs a file name, not - (standard output)";
      return false;
    }
  // Kept apart from the loop above because the file names sit in a list, one per use of the flag.
  for (const Snapshot &snap : o.snapshots)
    if (snap.file == "-") {
      *error = "--snapshot needs a file name, not - (standard output)";
      return false;
    }
  // Switches of the tool before the refiner moved into the library; it has
  // no off switch for them, and a flag accepted but not obeyed would give
  // the asked-for run's figures for another run.
  for (const auto &[name, on] : {std::pair<const char *, uint8_t>{"restore-ids", o.restore_ids},
                                 {"split-observe", o.split_observe}})
    if (on == 0) {
      *error = std::string("--") + name +
               " 0 is no longer available: the library's refiner always does it";
      return false;
    }
  // Tests what o.param holds, so a default from the caller that is too large is lowered as well.
  // The flag's own range goes up to 500000, so 40000 passes apply and is then clamped here.
  if (o.param.stationary_max > kStationaryReportMax) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "--stationary-max %.9g is more than the tracker can report; using %.0f s",
                  static_cast<double>(o.param.stationary_max),
                  static_cast<double>(kStationaryReportMax));
    // Collected for the caller instead of printed; a warning does not make parsing fail.
    o.warnings.push_back(buf);
    o.param.stationary_max = kStationaryReportMax;
  }
  return true;
}

} // namespace

// Reads the arguments from left to right, so a flag given twice keeps its last value. *out is
// written only when Run is returned, and *error is set when Error is. Help and Version return as
// soon as they are met: a mistake before them is still reported, one after them is not looked at.
ParseResult parse_args(const std::vector<std::string> &args, const shardwatch_param &defaults,
                       Options *out, std::string *error) {
  Options o = default_options(defaults);
  // Bound to the local o, which must stay in place while the loop runs. Binding it to *out would
  // leave the caller with half-set options after an error.
  const std::vector<Flag> flags = flag_table(o);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg == "-h" || arg == "--help")
      return ParseResult::Help;
    if (arg == "--version")
      return ParseResult::Version;
    // Whatever does not start with two dashes is an input, and a bare "--" lands here too. The
    // next test then refuses "-x" and "--" as unknown flags, while a lone "-" is let through as an
    // input name.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0 || arg == "--") {
      if (!arg.empty() && arg[0] == '-' && arg != "-") {
        *error = "unknown flag '" + arg + "' (see --help)";
        return ParseResult::Error;
      }
      // An empty input stands for none so far, so a second positional argument is an error rather
      // than a silent replacement.
      if (!o.input.empty()) {
        *error = "more than one input given ('" + o.input + "', '" + arg + "')";
        return ParseResult::Error;
      }
      o.input = arg;
      continue;
    }
    std::string name = arg.substr(2);
    std::string value;
    bool has_value = false;
    const size_t eq = name.find('=');
    // Cut at the first '=', so "--events=a=b.json" sets the file "a=b.json". has_value is kept
    // apart from the text: "--fps=" has an empty value, which apply refuses, instead of swallowing
    // the next argument.
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag *flag = nullptr;
    // Names must match in full; abbreviations are not accepted. The names in the table are
    // distinct, so at most one row matches.
    for (const Flag &f : flags)
      if (name == f.name)
        flag = &f;
    if (flag == nullptr) {
      *error = "unknown flag '--" + name + "' (see --help)";
      return ParseResult::Error;
    }
    // Recorded even when the value equals the default, which comparing the fields afterwards could
    // not tell. It happens before the value is checked, but on an error the whole o is dropped.
    o.given.insert(flag->name);
    // Switch stores true and NoSwitch stores false, so --no-progress clears progress. Both refuse
    // the "=value" form, so "--no-progress=0" is an error.
    if (flag->kind == Kind::Switch || flag->kind == Kind::NoSwitch) {
      if (has_value) {
        *error = "--" + name + " takes no value";
        return ParseResult::Error;
      }
      *static_cast<bool *>(flag->target) = flag->kind == Kind::Switch;
      continue;
    }
    // The next argument is taken as the value whatever it looks like. That allows `--events -` and
    // `--mog2-learning-rate -1`, but it also means `--events --mot` writes to a file named
    // "--mot".
    if (!has_value) {
      if (i + 1 >= args.size()) {
        *error = "--" + name + " needs a value (" + flag->metavar + ")";
        return ParseResult::Error;
      }
      // Advancing i here keeps the loop from reading the value again as an input or a flag.
      value = args[++i];
    }
    if (!apply(*flag, value, error))
      return ParseResult::Error;
  }
  // Runs after the loop because the order of arguments is free: the input may follow the flags.
  // The copy to the caller comes after it, so the clamped value and its warning are included.
  if (!check_whole(&o, error))
    return ParseResult::Error;
  *out = o;
  return ParseResult::Run;
}

// These are the same words apply accepts for --motion, so the default shown in the help can be
// typed back.
const char *motion_name(MotionMode mode) {
  switch (mode) {
  case MotionMode::Mog2:
    return "mog2";
  case MotionMode::Diff:
    return "diff";
  case MotionMode::Builtin:
    return "builtin";
  }
  // For a value outside the enum, such as one made by a cast.
  return "?";
}

// Starts from base and overwrites only what the command line named: with just `--threshold 0.2`,
// the other fields stay as in base. Values come from opt.param, so stationary-max arrives already
// clamped by check_whole.
shardwatch_param given_param(const Options &opt, const shardwatch_param &base) {
  shardwatch_param out = base;
  const shardwatch_param &p = opt.param;
  // A generic lambda, as the fields differ in type. Flags are named by strings here, so the
  // compiler does not check them against the table, and a new tracker flag needs a row there and a
  // line here.
  const auto take = [&opt](const char *flag, const auto &value, auto *field) {
    if (opt.was_given(flag))
      *field = value;
  };
  take("log-scaling", p.log_scaling, &out.log_scaling);
  take("threshold", p.threshold, &out.threshold);
  take("threshold-greedy", p.threshold_greedy, &out.threshold_greedy);
  take("threshold-edges", p.threshold_edges, &out.threshold_edges);
  take("threshold-noise", p.threshold_noise, &out.threshold_noise);
  take("min-size", p.min_size, &out.min_size);
  take("amplification", p.amplification, &out.amplification);
  take("stationary-max", p.stationary_max, &out.stationary_max);
  take("silhouette-expand", p.silhouette_expand, &out.silhouette_expand);
  return out;
}

std::string usage(const shardwatch_param &defaults) {
  // A fresh Options, so the brackets show the defaults and not values from flags that came before
  // --help.
  Options o = default_options(defaults);
  const std::vector<Flag> flags = flag_table(o);
  std::string s = "usage: shardwatch-track INPUT [flags]\n"
                  "\n"
                  "Runs the shardwatch tracker on a video or image sequence that OpenCV reads\n"
                  "(e.g. clip.avi, or dir/%06d.jpg for numbered images). Per frame it converts\n"
                  "to grey, builds the motion mask, estimates the noise level, calls\n"
                  "shardwatch_analyze and writes what the tracker reports.\n"
                  "\n"
                  "Noise level: Immerkaer's fast estimator on the grey frame I (W x H),\n"
                  "  sigma = sqrt(pi/2) / (6 (W-2)(H-2)) * sum over the inner pixels of |I * N|,\n"
                  "  N = [1 -2 1; -2 4 -2; 1 -2 1], handed to the tracker as round(sigma * 65536)\n"
                  "  (the standard deviation of the sensor noise in Q16 grey levels).\n"
                  "Motion mask: MOG2 with shadow detection, shadow pixels (127) dropped, then a\n"
                  "  K x K opening; or with --motion diff, |frame - previous frame| > T, opened;\n"
                  "  or with --motion builtin, the library's shardwatch_motion detector, which\n"
                  "  cleans its mask itself with the same opening, closing and piece removal.\n"
                  "Time: the container's timestamp (CAP_PROP_POS_MSEC) unless --fps is given.\n"
                  "Frames are numbered from 1 in every output. Boxes are the bounding boxes of\n"
                  "  the set pixels of each object's mask, in 0-based frame pixel coordinates.\n"
                  "\n"
                  "flags (default in brackets):\n";
  for (const Flag &f : flags) {
    std::string left = std::string("  --") + f.name;
    if (f.metavar != nullptr)
      left += std::string(" ") + f.metavar;
    // The help text starts at column 28. "  --fps F" is padded to it; "  --motion
    // mog2|diff|builtin" is already 28 characters long and would touch the text, so its help moves
    // to the next line.
    if (left.size() < 28)
      left.resize(28, ' ');
    else
      left += "\n" + std::string(28, ' ');
    std::string text = f.help;
    const std::string d = default_text(f);
    // Added before wrapping, so the default counts towards the line width and may itself move to a
    // new line.
    if (!d.empty())
      text += " [" + d + "]";
    s += left + wrap(text, 28, 80) + "\n";
  }
  // These two are written by hand because parse_args handles them before it looks in the table, so
  // they have no row.
  s += "  --version                 print the version and exit\n"
       "  -h, --help                show this text\n"
       "\n"
       "INPUT: a video file, numbered images (dir/%06d.jpg; needs --fps), a camera\n"
       "index (0), a stream URL (rtsp://..., http://...) or a GStreamer pipeline\n"
       "ending in appsink. A camera and a stream without an end run until SIGINT\n"
       "(Ctrl-C) or SIGTERM, which end the run cleanly: outputs flushed and closed,\n"
       "summary printed. The summary goes to standard error when an output is -.\n"
       "\n"
       "Exit status: 0 on success (also a live source stopped by SIGINT or SIGTERM,\n"
       "and a reader that closed standard output, e.g. `--events - | head`),\n"
       "1 when the input or an output cannot be used or a write fails (at once),\n"
       "2 for a bad command line, 3 when the input ended before the frame count its\n"
       "container gives (the outputs hold every frame read), 130 when a file's run\n"
       "was interrupted (the outputs hold every frame read).\n";
  return s;
}

} // namespace swtrack
