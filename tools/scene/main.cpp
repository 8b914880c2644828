// shardwatch-scene: writes a scripted synthetic scene as lossless video and
// its ground truth in the MOTChallenge text format.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scene.h"

namespace {

// Printed on stdout by -h or --help. The defaults quoted are plain text, not read from
// swscene::Config or from main, so a changed default has to be changed here too.
const char *kUsage =
    "usage: shardwatch-scene NAME --out VIDEO --gt GT.txt [options]\n"
    "\n"
    "Scenes:\n"
    "  crossing     two objects walk towards each other and cross\n"
    "  group        three objects walk as one group, then part\n"
    "  stop         an object walks in, stands still for --stop-seconds, walks on\n"
    "  enter-leave  objects enter and leave through the edges of the frame\n"
    "  flicker      one object among small blobs that flicker (not objects)\n"
    "  ramp         two objects cross while the light rises by 6 grey levels per second\n"
    "  wave         one object walks past three swaying background bars (not objects)\n"
    "\n"
    "Options:\n"
    "  --out FILE          video, lossless; .avi or .mkv\n"
    "  --codec C           huffyuv (default; fast) or ffv1 (smaller files)\n"
    "  --gt FILE           ground truth: frame,id,left,top,width,height,flag,-1,-1,-1\n"
    "                      (0-based pixels; flag 0: not scored)\n"
    "  --width W           frame width, pixels (default 640)\n"
    "  --height H          frame height, pixels (default 480)\n"
    "  --fps F             frames per second (default 10)\n"
    "  --frames N          number of frames (default: the scene's own length)\n"
    "  --seed S            textures, colours, noise and flicker sites (default 1)\n"
    "  --noise SIGMA       sensor noise, grey levels (default 2.5)\n"
    "  --stop-seconds T    stop: time the object stands still (default 40)\n"
    "  --stationary S      stop: longest time a tracker keeps a still object, s\n"
    "                      (default 30); the object is not scored for 1 s after\n"
    "                      that and is no object from then until it moves again\n";

// Succeeds only if strtod uses up the whole string: "2.5" parses, "2.5s" fails because end stops
// at the 's'. No range is applied, so negative numbers parse too. *out is written on success only.
bool to_double(const std::string &s, double *out) {
  char *end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would reject a good number.
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // The empty string needs its own test: strtod then leaves end at the terminator, which would
  // otherwise pass as a complete parse of 0.
  if (s.empty() || errno != 0 || *end != '\0')
    return false;
  *out = v;
  return true;
}

// Decimal counterpart of to_double, with both bounds inclusive. Digits too large for long long set
// errno to ERANGE and fail, whatever hi is.
bool to_int(const std::string &s, long long lo, long long hi, long long *out) {
  char *end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || errno != 0 || *end != '\0' || v < lo || v > hi)
    return false;
  *out = v;
  return true;
}

// Returns the exit status for errors, so that main can report and leave with one "return
// fail(...)".
int fail(const std::string &why) {
  std::fprintf(stderr, "shardwatch-scene: %s\n", why.c_str());
  return 2;
}

} // namespace

// Reads the arguments in one pass, then checks what is required, so flags and scene name may come
// in any order. A repeated flag overrides the earlier one; a second scene name is an error.
int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  swscene::Config config;
  std::string video, gt;
  swscene::Codec codec = swscene::Codec::HuffYuv;
  bool named = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i], value;
    if (flag == "-h" || flag == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // rfind with position 0 can match only at the start, so this is a prefix test. Values of flags
    // don't reach it, as the step below consumes them with their flag.
    if (flag.rfind("--", 0) != 0) {
      if (named)
        return fail("more than one scene name: '" + config.name + "' and '" + flag + "'");
      config.name = flag;
      named = true;
      continue;
    }
    // Splits at the first '=' only: "--out=a=b.avi" gives the flag "--out" and the value
    // "a=b.avi".
    const size_t eq = flag.find('=');
    if (eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as it stands, even with a leading dash, so "--noise -1" reads
      // -1. Advancing i keeps the loop from parsing it again.
      value = args[++i];
    } else {
      return fail("missing value after " + flag);
    }
    long long n = 0;
    double d = 0.0;
    const std::string bad = "bad value '" + value + "' for " + flag;
    if (flag == "--out") {
      video = value;
    } else if (flag == "--gt") {
      gt = value;
    } else if (flag == "--codec") {
      if (value != "huffyuv" && value != "ffv1")
        return fail(bad + " (huffyuv or ffv1)");
      codec = value == "ffv1" ? swscene::Codec::Ffv1 : swscene::Codec::HuffYuv;
    } else if (flag == "--width" || flag == "--height" || flag == "--frames") {
      // The upper bound keeps the cast to int below lossless.
      if (!to_int(value, 0, 1000000, &n))
        return fail(bad);
      (flag == "--width"    ? config.width
       : flag == "--height" ? config.height
                            : config.frames) = static_cast<int>(n);
    } else if (flag == "--seed") {
      // 2^62 still fits long long, and the lower bound of 0 means the cast to uint64_t keeps the
      // value.
      if (!to_int(value, 0, 1LL << 62, &n))
        return fail(bad);
      config.seed = static_cast<uint64_t>(n);
    } else if (flag == "--fps" || flag == "--noise" || flag == "--stop-seconds" ||
               flag == "--stationary") {
      if (!to_double(value, &d))
        return fail(bad);
      (flag == "--fps"            ? config.fps
       : flag == "--noise"        ? config.noise
       : flag == "--stop-seconds" ? config.stop_seconds
                                  : config.stationary) = d;
    } else {
      return fail("unknown flag " + flag + " (see --help)");
    }
  }
  if (!named)
    return fail("no scene name (see --help)");
  // Also catches an empty value, as in "--out=".
  if (video.empty() || gt.empty())
    return fail("--out and --gt are required");

  swscene::Scene scene;
  std::string error;
  if (!swscene::Scene::make(config, &scene, &error))
    return fail(error);
  // The ground truth first: it is quick, and a bad path shows before the video is made.
  if (!swscene::write_ground_truth(scene, gt, &error) ||
      !swscene::write_video(scene, video, codec, &error))
    return fail(error);
  return 0;
}
