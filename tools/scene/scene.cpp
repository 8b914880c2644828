#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace swscene {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// The tracker ends a still object some time after its limit (it holds a
// track for a second before letting it go); frames in that second are
// neither required nor forbidden.
constexpr double kStationaryGrace = 1.0; // s

// splitmix64 finaliser: the per-frame and per-site random streams are
// seeded from it so that frame n does not depend on frames before it.
uint64_t mix(uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t mix(uint64_t a, uint64_t b) {
  return mix(a ^ mix(b));
}

// cv::RNG is deterministic for a given state; state 0 is replaced by OpenCV,
// so keep it nonzero.
cv::RNG rng_for(uint64_t a, uint64_t b) {
  return cv::RNG(mix(a, b) | 1);
}

// Value noise: uniform random values on a grid of `cell` pixels, smoothly
// interpolated, in [-amplitude, amplitude] per channel.
cv::Mat value_noise(cv::Size size, int cell, float amplitude, cv::RNG &rng) {
  const int gw = size.width / cell + 3, gh = size.height / cell + 3;
  cv::Mat grid(gh, gw, CV_32FC3);
  rng.fill(grid, cv::RNG::UNIFORM, -amplitude, amplitude);
  cv::Mat big;
  cv::resize(grid, big, cv::Size(gw * cell, gh * cell), 0, 0, cv::INTER_CUBIC);
  return big(cv::Rect(cell, cell, size.width, size.height)).clone();
}

cv::Mat make_background(cv::Size size, uint64_t seed) {
  cv::RNG rng = rng_for(seed, 0xb6);
  cv::Mat bg(size, CV_32FC3);
  // Brighter towards the top, like a lit far side of a square.
  for (int y = 0; y < size.height; ++y) {
    const float v = 128.0f - 24.0f * static_cast<float>(y) / static_cast<float>(size.height);
    bg.row(y).setTo(cv::Scalar(v - 6.0f, v, v + 4.0f));
  }
  const int unit = std::max(2, size.height / 60);
  const int cells[] = {16 * unit, 6 * unit, 2 * unit, 1};
  const float amps[] = {20.0f, 11.0f, 7.0f, 4.0f};
  for (int k = 0; k < 4; ++k)
    bg += value_noise(size, std::max(1, cells[k]), amps[k], rng);
  // Paving joints: a grid of darker lines, which gives the background edges.
  cv::Mat joints(size, CV_32FC1, cv::Scalar(0));
  const int step = std::max(8, size.width / 10), thick = std::max(1, size.height / 240);
  const int off_x = rng.uniform(0, step), off_y = rng.uniform(0, step);
  for (int x = off_x; x < size.width; x += step)
    cv::line(joints, {x, 0}, {x, size.height - 1}, 18.0, thick);
  for (int y = off_y; y < size.height; y += step * 3 / 4)
    cv::line(joints, {0, y}, {size.width - 1, y}, 18.0, thick);
  cv::Mat joints3;
  cv::cvtColor(joints, joints3, cv::COLOR_GRAY2BGR);
  bg -= joints3;
  // A few fixed patches of other colours (benches, signs, plants).
  for (int k = 0; k < 5; ++k) {
    const int w = rng.uniform(size.width / 16, size.width / 6);
    const int h = rng.uniform(size.height / 16, size.height / 6);
    const cv::Rect r(rng.uniform(0, size.width - w), rng.uniform(0, size.height - h), w, h);
    const cv::Scalar tint(rng.uniform(-28, 28), rng.uniform(-28, 28), rng.uniform(-28, 28));
    cv::Mat patch = bg(r);
    patch += tint;
  }
  cv::GaussianBlur(bg, bg, cv::Size(3, 3), 0.8);
  return bg;
}

// A rounded rectangle: the silhouette of every object.
cv::Mat make_mask(cv::Size size) {
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  const int r = std::max(1, size.width / 3);
  cv::rectangle(mask, cv::Rect(r, 0, size.width - 2 * r, size.height), 255, cv::FILLED);
  cv::rectangle(mask, cv::Rect(0, r, size.width, size.height - 2 * r), 255, cv::FILLED);
  for (cv::Point c :
       {cv::Point(r, r), cv::Point(size.width - 1 - r, r), cv::Point(r, size.height - 1 - r),
        cv::Point(size.width - 1 - r, size.height - 1 - r)})
    cv::circle(mask, c, r, 255, cv::FILLED);
  return mask;
}

// Upper and lower garment of their own colours, stripes on the upper one and
// a fine static texture. Odd ids are dark, even ids bright, both far from the
// background's mean so that each object stands out. Dark ones stay below
// about 0.4 of the background's brightness: a grey object at half of it is
// what shadow detectors (OpenCV's MOG2 among them) take for a shadow.
cv::Mat make_texture(cv::Size size, int id, uint64_t seed) {
  cv::RNG rng = rng_for(seed, 0x7e00 + static_cast<uint64_t>(id));
  const double base = (id % 2) ? rng.uniform(28.0, 42.0) : rng.uniform(180.0, 205.0);
  auto tinted = [&](double level) {
    return cv::Scalar(level + rng.uniform(-25.0, 25.0), level + rng.uniform(-25.0, 25.0),
                      level + rng.uniform(-25.0, 25.0));
  };
  cv::Mat tex(size, CV_32FC3);
  const int split = size.height * 45 / 100;
  tex.rowRange(0, split).setTo(tinted(base));
  tex.rowRange(split, size.height).setTo(tinted(base + ((id % 2) ? 8.0 : -15.0)));
  const int stripe = std::max(2, size.height / 14);
  for (int y = 0; y < split; y += 2 * stripe)
    tex.rowRange(y, std::min(split, y + stripe)) += cv::Scalar::all(12);
  cv::Mat fine(size, CV_32FC3);
  rng.fill(fine, cv::RNG::UNIFORM, -10.0, 10.0);
  cv::GaussianBlur(fine, fine, cv::Size(3, 3), 0.7);
  return tex + fine;
}

struct Key {
  double t, x, y;
};

std::vector<Leg> legs_of(const std::vector<Key> &keys) {
  std::vector<Leg> legs;
  for (size_t i = 1; i < keys.size(); ++i)
    legs.push_back(
        {keys[i - 1].t, keys[i].t, {keys[i - 1].x, keys[i - 1].y}, {keys[i].x, keys[i].y}});
  return legs;
}

} // namespace

const std::vector<std::string> &scene_names() {
  static const std::vector<std::string> names = {"crossing", "group", "stop", "enter-leave",
                                                 "flicker",  "ramp",  "wave",
                                                 "ghost",    "tape"};
  return names;
}

bool Scene::make(const Config &config, Scene *out, std::string *error) {
  auto fail = [&](const std::string &why) {
    *error = why;
    return false;
  };
  if (std::find(scene_names().begin(), scene_names().end(), config.name) == scene_names().end())
    return fail("unknown scene '" + config.name + "'");
  if (config.width < 64 || config.height < 64 || config.width > 4096 || config.height > 4096)
    return fail("width and height must be 64..4096");
  if (!(config.fps > 0.0 && config.fps <= 1000.0))
    return fail("fps must be above 0 and at most 1000");
  if (config.frames < 0 || config.frames > 1000000)
    return fail("frames must be 0..1000000");
  if (!(config.stop_seconds >= 0.0 && config.stop_seconds <= 3600.0) ||
      !(config.stationary >= 0.0 && config.stationary <= 3600.0))
    return fail("stop time and stationary time must be 0..3600 s");
  if (!(config.noise >= 0.0 && config.noise <= 50.0))
    return fail("noise must be 0..50 grey levels");

  Scene s;
  s.config_ = config;
  const double W = config.width, H = config.height;
  const cv::Size size(config.width, config.height);
  s.background_ = make_background(size, config.seed);

  // Objects of about 34 x 82 pixels at 640 x 480.
  const int oh = static_cast<int>(std::lround(0.17 * H));
  const int ow = static_cast<int>(std::lround(0.42 * oh));
  const double w = ow;
  // Actors are drawn in the order added: later ones pass in front.
  auto add = [&](int id, const std::vector<Key> &keys) {
    Actor a{id, cv::Size(ow, oh), legs_of(keys), make_mask(cv::Size(ow, oh)),
            make_texture(cv::Size(ow, oh), id, config.seed)};
    s.actors_.push_back(std::move(a));
  };
  double length = 0.0; // s

  if (config.name == "crossing") {
    // Opposite directions on nearly the same line: the two overlap for about
    // 0.6 s around t = 6.35 s; object 1 passes in front.
    const double v = 0.09 * W, y1 = 0.42 * H, y2 = 0.47 * H;
    add(2, {{0.5, W, y2}, {9.0, W - 8.5 * v, y2}});
    add(1, {{0.5, -w, y1}, {9.0, -w + 8.5 * v, y1}});
    length = 9.0;
  } else if (config.name == "group") {
    // Three overlapping objects walk as one blob until t = 4.5 s; then the
    // top one turns up, the bottom one down, the middle one goes on.
    const double v = 0.07 * W, vy = 0.06 * H, y0 = 0.30 * H, dy = 0.45 * oh;
    add(1, {{0.5, -w, y0}, {4.5, -w + 4 * v, y0}, {9.0, -w + 8.5 * v, y0 - 4.5 * vy}});
    add(2, {{0.5, -1.3 * w, y0 + dy}, {9.0, -1.3 * w + 8.5 * v, y0 + dy}});
    add(3, {{0.5, -w, y0 + 2 * dy},
            {4.5, -w + 4 * v, y0 + 2 * dy},
            {9.0, -w + 8.5 * v, y0 + 2 * dy + 4.5 * vy}});
    length = 9.0;
  } else if (config.name == "stop") {
    // Walks in for 6.5 s (long enough for a tracker to trust it fully),
    // stands still for stop_seconds, walks on for 3 s.
    const double v = 0.06 * W, y = 0.45 * H, xs = -w + 6.5 * v, T = config.stop_seconds;
    add(1, {{0.5, -w, y}, {7.0, xs, y}, {7.0 + T, xs, y}, {10.0 + T, xs + 3.0 * v, y}});
    s.stop_id_ = 1;
    s.stop_begin_ = 7.0;
    s.stop_end_ = 7.0 + T;
    length = 10.0 + T;
  } else if (config.name == "enter-leave") {
    // 1 crosses from left to right; 2 comes up from the bottom edge and leaves
    // through the left one; 3 comes in from the right, turns and goes back.
    add(1, {{0.5, -w, 0.30 * H}, {8.0, W, 0.30 * H}});
    add(2, {{1.5, 0.3 * W, H}, {4.0, 0.3 * W, 0.75 * H}, {7.5, -w - 0.02 * W, 0.625 * H}});
    add(3, {{3.0, W, 0.08 * H}, {6.0, 0.6 * W, 0.08 * H}, {9.5, 1.02 * W, 0.08 * H}});
    length = 10.0;
  } else if (config.name == "ramp") {
    // Two objects cross while the light rises by 6 grey levels per second
    // (60 over the scene, far beyond the usual drift): the background must
    // follow it without firing.
    add(1, {{0.5, -w, 0.30 * H}, {9.5, W, 0.30 * H}});
    add(2, {{2.0, W, 0.60 * H}, {9.5, -w, 0.60 * H}});
    s.ramp_ = 6.0;
    length = 10.0;
  } else if (config.name == "wave") {
    // Three dark bars of the background (posts, branches) sway sideways by
    // a third of their width or more, about once a second; one object walks
    // past and in front of them. Only the object is ground truth.
    const int bw = std::max(3, static_cast<int>(std::lround(0.025 * W)));
    for (int k = 0; k < 3; ++k)
      s.waves_.push_back(cv::Rect(static_cast<int>((0.2 + 0.3 * k) * W), static_cast<int>(0.1 * H),
                                  bw, static_cast<int>(0.45 * H)));
    add(1, {{0.5, -w, 0.40 * H}, {9.5, W, 0.40 * H}});
    length = 10.0;
  } else if (config.name == "ghost") {
    // Two people stand in view when the video starts (so in every
    // background learned from the first frame) and walk away after 1.5 s,
    // leaving the places where they stood.
    const double v = 0.07 * W;
    add(1, {{0.0, 0.25 * W, 0.35 * H}, {1.5, 0.25 * W, 0.35 * H}, {6.0, 0.25 * W - 4.5 * v, 0.35 * H}});
    add(2, {{0.0, 0.6 * W, 0.55 * H}, {1.5, 0.6 * W, 0.55 * H}, {6.0, 0.6 * W + 4.5 * v, 0.55 * H}});
    length = 7.0;
  } else if (config.name == "tape") {
    // A thin tape line across the view that flutters in the wind (it moves
    // up and down by a few pixels from frame to frame, in waves along its
    // length) and one person walking below it.
    add(1, {{0.5, -w, 0.5 * H}, {8.0, -w + 0.75 * W, 0.5 * H}});
    s.tape_y_ = 0.35 * H;
    s.tape_amplitude_ = std::max(1.0, 0.015 * H);
    s.tape_thickness_ = std::max(1.0, 0.012 * H);
    length = 8.0;
  } else { // flicker
    // One real object and a dozen small blobs that switch on and off at
    // random, like leaves or reflections; only the object is ground truth.
    add(1, {{0.5, -w, 0.55 * H}, {8.0, -w + 0.75 * W, 0.55 * H}});
    cv::RNG rng = rng_for(config.seed, 0xf1);
    for (int k = 0; k < 12; ++k) {
      const int r = std::max(1, static_cast<int>(std::lround(rng.uniform(2.0, 6.0) * H / 480.0)));
      const float c = static_cast<float>(rng.uniform(35.0, 60.0)) * (k % 2 ? -1.0f : 1.0f);
      s.flicker_.push_back({{rng.uniform(r, config.width - r), rng.uniform(r, config.height - r)},
                            r,
                            c,
                            mix(config.seed, 0xf100 + static_cast<uint64_t>(k))});
    }
    length = 8.0;
  }
  s.frames_ = config.frames > 0 ? config.frames
                                : std::max(1, static_cast<int>(std::lround(length * config.fps)));
  *out = std::move(s);
  return true;
}

bool Scene::position(const Actor &actor, double t, cv::Point *top_left) {
  for (const Leg &leg : actor.path) {
    if (t < leg.t0 || t > leg.t1)
      continue;
    const double u = leg.t1 > leg.t0 ? (t - leg.t0) / (leg.t1 - leg.t0) : 0.0;
    const cv::Point2d p = leg.from + u * (leg.to - leg.from);
    *top_left =
        cv::Point(static_cast<int>(std::floor(p.x + 0.5)), static_cast<int>(std::floor(p.y + 0.5)));
    return true;
  }
  return false;
}

bool Scene::flicker_on(const Flicker &f, int frame) const {
  return mix(f.key, static_cast<uint64_t>(frame)) % 2 == 0;
}

cv::Mat Scene::render(int frame, bool with_actors) const {
  const double t = time_of(frame);
  const cv::Rect whole(0, 0, config_.width, config_.height);
  cv::Mat img = background_.clone();

  for (const Flicker &f : flicker_) {
    if (!flicker_on(f, frame))
      continue;
    cv::Mat blob(img.size(), CV_8UC1, cv::Scalar(0));
    cv::circle(blob, f.centre, f.radius, 255, cv::FILLED);
    cv::add(img, cv::Scalar::all(f.contrast), img, blob);
  }

  for (size_t k = 0; k < waves_.size(); ++k) {
    // Sways by +-0.6 of its width at 0.8 .. 1.2 Hz, each bar in its own phase.
    const cv::Rect &b = waves_[k];
    const double kk = static_cast<double>(k);
    const double dx = 0.6 * b.width * std::sin(kTwoPi * (0.8 + 0.2 * kk) * t + 1.7 * kk);
    const cv::Rect at = cv::Rect(b.x + static_cast<int>(std::lround(dx)), b.y, b.width, b.height) &
                        whole;
    img(at).setTo(cv::Scalar::all(40.0));
  }
  if (tape_y_ >= 0.0) {
    // Phase jumps from frame to frame: the tape never drifts anywhere.
    const double phase = static_cast<double>(mix(config_.seed, 0x7a9e00 + static_cast<uint64_t>(frame)) % 1000) / 1000.0;
    for (int x = 0; x < config_.width; ++x) {
      const double yc = tape_y_ + tape_amplitude_ * std::sin(kTwoPi * (phase + x / (0.2 * config_.width)));
      const int y0 = static_cast<int>(std::lround(yc - tape_thickness_ / 2));
      const int y1 = static_cast<int>(std::lround(yc + tape_thickness_ / 2));
      for (int y = std::max(0, y0); y <= std::min(config_.height - 1, y1); ++y)
        img.at<cv::Vec3f>(y, x) = cv::Vec3f(235.0f, 245.0f, 250.0f);
    }
  }

  if (with_actors) {
    for (const Actor &a : actors_) {
      cv::Point tl;
      if (!position(a, t, &tl))
        continue;
      const cv::Rect r = cv::Rect(tl, a.size) & whole;
      if (r.empty())
        continue;
      const cv::Rect local(r.tl() - tl, r.size());
      a.texture(local).copyTo(img(r), a.mask(local));
    }
  }

  // Slow drift of gain and offset: a few percent over tens of seconds.
  const double gain = 1.0 + 0.05 * std::sin(kTwoPi * t / 23.0 + 0.3);
  const double offset = 4.0 * std::sin(kTwoPi * t / 17.0 + 1.1) + ramp_ * t;
  img = img * gain + cv::Scalar::all(offset);

  if (config_.noise > 0.0) {
    cv::RNG rng = rng_for(config_.seed, 0x5e000000ULL + static_cast<uint64_t>(frame));
    cv::Mat noise(img.size(), CV_32FC3);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, config_.noise);
    img += noise;
  }
  cv::Mat out;
  img.convertTo(out, CV_8UC3); // rounds and saturates
  return out;
}

std::vector<GtBox> Scene::ground_truth(int frame) const {
  const double t = time_of(frame);
  const cv::Rect whole(0, 0, config_.width, config_.height);
  std::vector<cv::Point> where(actors_.size());
  std::vector<bool> present(actors_.size());
  for (size_t i = 0; i < actors_.size(); ++i)
    present[i] = position(actors_[i], t, &where[i]);

  std::vector<GtBox> out;
  for (size_t i = 0; i < actors_.size(); ++i) {
    if (!present[i])
      continue;
    const Actor &a = actors_[i];
    const cv::Rect full(where[i], a.size);
    const cv::Rect r = full & whole;
    if (r.empty())
      continue;
    // What the camera sees of it: inside the frame and not behind an actor
    // drawn after it.
    cv::Mat seen = cv::Mat::zeros(a.size, CV_8UC1);
    const cv::Rect local(r.tl() - full.tl(), r.size());
    a.mask(local).copyTo(seen(local));
    const cv::Rect inside = cv::boundingRect(seen);
    if (inside.empty())
      continue;
    for (size_t j = i + 1; j < actors_.size(); ++j) {
      if (!present[j])
        continue;
      const cv::Rect other(where[j], actors_[j].size);
      const cv::Rect overlap = other & full;
      if (overlap.empty())
        continue;
      cv::Mat covered = actors_[j].mask(cv::Rect(overlap.tl() - other.tl(), overlap.size()));
      seen(cv::Rect(overlap.tl() - full.tl(), overlap.size())).setTo(0, covered);
    }
    const int visible = cv::countNonZero(seen);
    const int total = cv::countNonZero(a.mask);
    GtBox g{a.id, inside + full.tl(), 2 * visible >= total};

    if (a.id == stop_id_ && t >= stop_begin_ && t < stop_end_) {
      const double still = t - stop_begin_;
      if (still > config_.stationary + kStationaryGrace)
        continue; // part of the scene by now
      if (still > config_.stationary)
        g.scored = false;
    }
    out.push_back(g);
  }
  std::sort(out.begin(), out.end(), [](const GtBox &x, const GtBox &y) { return x.id < y.id; });
  return out;
}

bool write_video(const Scene &scene, const std::string &path, Codec codec, std::string *error) {
  const Config &c = scene.config();
  const int fourcc = codec == Codec::Ffv1 ? cv::VideoWriter::fourcc('F', 'F', 'V', '1')
                                          : cv::VideoWriter::fourcc('H', 'F', 'Y', 'U');
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, fourcc, c.fps, cv::Size(c.width, c.height), true);
  if (!writer.isOpened()) {
    *error = "cannot open '" + path + "' for lossless video (use .avi or .mkv)";
    return false;
  }
  for (int n = 1; n <= scene.frame_count(); ++n)
    writer.write(scene.render(n));
  return true;
}

bool write_ground_truth(const Scene &scene, const std::string &path, std::string *error) {
  std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "w"), &std::fclose);
  if (!f) {
    *error = "cannot write '" + path + "'";
    return false;
  }
  for (int n = 1; n <= scene.frame_count(); ++n)
    for (const GtBox &g : scene.ground_truth(n))
      std::fprintf(f.get(), "%d,%d,%d,%d,%d,%d,%d,-1,-1,-1\n", n, g.id, g.box.x, g.box.y,
                   g.box.width, g.box.height, g.scored ? 1 : 0);
  if (std::fflush(f.get()) != 0) {
    *error = "cannot write '" + path + "'";
    return false;
  }
  return true;
}

} // namespace swscene
