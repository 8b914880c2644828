// The pipeline: a frame in, the frame's boxes and events out, behind one call.
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "pipeline.h"

namespace swpy {
namespace {

// Puts the library's per-frame pipeline behind one Python object and turns its settings and
// results into Python values. Settings travel as one nested struct whose parts are also reachable
// by flat keywords, looked up in name tables like this one. A call to process checks the time and
// arrays, converts what the library cannot read in place, runs the library without the GIL and has
// collect copy boxes, events and, on request, masks into a Frame. That Frame outlives the next
// call and close. A busy flag covers the whole path, since buffers and output belong to the
// pipeline.
const char *const kRefineFields[] = {
    "confirm_frames", "confirm_area", "confirm_move", "move_per_size", "motion_permille",
    "ghost_seconds",  "restore_gate", "split_ratio",  "split_learn",   "trim_permille"};
// Fields of the outer struct itself. The names in the four tables must stay distinct, as
// set_pipeline_fields takes the first table that matches and pipeline_dict puts them all in one
// dict.
const char *const kPipelineFields[] = {"log_offset", "mask_close"};

shardwatch_pipeline_config default_pipeline_config(int32_t width, int32_t height) {
  shardwatch_pipeline_config c{};
  shardwatch_pipeline_get_default_config(width, height, &c);
  return c;
}

template <size_t N> bool one_of(const std::string &key, const char *const (&names)[N]) {
  for (const char *n : names) {
    if (key == n) {
      return true;
    }
  }
  return false;
}

// Sets flat keywords on a PipelineConfig object: a tracker parameter's name
// goes to .tracker, a refiner setting's to .refine, the rest to the block.
void set_pipeline_fields(py::object cfg, const py::kwargs &kwargs) {
  // When a keyword is unknown, the ones before it are already set. make_config passes a temporary
  // object, so only that temporary has changed when this throws.
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    if (one_of(key, kParamFields)) {
      // The attribute of a bound struct member refers to the struct inside cfg, not to a copy, so
      // the assignment changes cfg itself. The field's own setter rejects a wrong value type.
      cfg.attr("tracker").attr(key.c_str()) = item.second;
    } else if (one_of(key, kRefineFields)) {
      cfg.attr("refine").attr(key.c_str()) = item.second;
    } else if (one_of(key, kMotionFields)) {
      cfg.attr("motion").attr(key.c_str()) = item.second;
    } else if (one_of(key, kPipelineFields)) {
      cfg.attr(key.c_str()) = item.second;
    } else {
      throw py::type_error("unknown pipeline setting '" + key + "'");
    }
  }
}

py::dict pipeline_dict(const py::object &cfg) {
  // The result is flat, and each of its names is one that set_pipeline_fields accepts, so the dict
  // can be passed back as keywords.
  py::dict d = fields_dict(cfg, kPipelineFields);
  for (auto item : fields_dict(cfg.attr("tracker"), kParamFields)) {
    d[item.first] = item.second;
  }
  for (auto item : fields_dict(cfg.attr("refine"), kRefineFields)) {
    d[item.first] = item.second;
  }
  for (auto item : fields_dict(cfg.attr("motion"), kMotionFields)) {
    d[item.first] = item.second;
  }
  return d;
}

uint64_t to_ns(std::optional<double> time_s, std::optional<uint64_t> time_ns, const char *what) {
  // Equal answers mean that both times were given or neither, and both cases are refused. A time
  // of 0 counts as given.
  if (time_s.has_value() == time_ns.has_value()) {
    throw py::type_error(std::string(what) + " takes time_s (seconds) or time_ns (nanoseconds)");
  }
  if (time_ns) {
    return *time_ns;
  }
  // 1.5 seconds becomes 1500000000 ns. Near 1.7e18 ns neighbouring doubles are 256 ns apart, so a
  // host with such clock values keeps exact times only through time_ns.
  const double ns = *time_s * 1e9;
  if (!std::isfinite(ns) || ns < 0.0 || ns >= 18446744073709551616.0) {
    throw py::value_error("time_s must be finite, >= 0 and below 2^64 ns");
  }
  return static_cast<uint64_t>(std::llround(ns));
}

// Q16 to floating point: 98304 gives 1.5 and -32768 gives -0.5. Every int32 converts exactly,
// since a double has room for 53 bits.
double q16(int32_t v) {
  return static_cast<double>(v) / 65536.0;
}

// One record of the frame, in the host's units.
struct Object {
  int32_t id, tracker_id;
  py::tuple box;      // (x, y, width, height), px
  py::tuple centroid; // (x, y), px
  py::tuple velocity; // (vx, vy), px/s
  int32_t area;       // px
  double stationary;  // s
  int32_t flags;
  py::object mask;        // (h, w) uint8 array (255 = object) or None
  py::object mask_origin; // (x, y) px or None
};

struct Event {
  std::string type;
  int32_t id, tracker_id;
  std::vector<int32_t> ids;
};

struct Frame {
  uint64_t time_ns;
  std::vector<Object> objects;
  std::vector<Event> events;
};

const char *event_name(int32_t type) {
  switch (type) {
  case SHARDWATCH_REFINE_NEW:
    return "new";
  case SHARDWATCH_REFINE_MERGED:
    return "merged";
  case SHARDWATCH_REFINE_SPLIT:
    return "split";
  case SHARDWATCH_REFINE_ENDED:
    return "ended";
  default:
    return "unknown";
  }
}

// Luma of 8-bit BGR as OpenCV's cvtColor(COLOR_BGR2GRAY) computes it in
// integers, (1868 B + 9617 G + 4899 R + 8192) >> 14, so that a BGR frame gives
// the pipeline the grey frame a cv2 host would. The products come from
// tables: half the time of the multiplications at -O2 (0.33 against 0.64 ms
// per 768 x 576 frame on the development machine).
struct LumaTables {
  uint32_t b[256], g[256], r[256];
  LumaTables() {
    for (uint32_t v = 0; v < 256; ++v) {
      b[v] = v * 1868u;
      g[v] = v * 9617u;
      // The rounding half, 8192, is folded into the red table, so a pixel costs two additions and
      // a shift. The largest sum, 255 * 16384 + 8192 = 4186112, fits easily in 32 bits.
      r[v] = v * 4899u + 8192u;
    }
  }
};

// Writes packed rows of v.width bytes. The weights add up to 16384, so white stays white: (255 *
// 16384 + 8192) >> 14 = 255. Pure red gives (1249245 + 8192) >> 14 = 76.
void bgr_to_grey(const View &v, uint8_t *dst) {
  // Built once on first use. C++ makes other threads wait for this initialisation, which matters
  // because the function runs without the GIL.
  static const LumaTables t;
  for (py::ssize_t j = 0; j < v.height; ++j) {
    const uint8_t *row = v.data + j * v.row_stride;
    uint8_t *out = dst + j * v.width;
    for (py::ssize_t i = 0; i < v.width; ++i) {
      // Offsets come from the strides and may be negative. For a view such as rgb[:, :, ::-1] the
      // data pointer is at the last stored channel and ch_stride is -1, so px[0] is still the
      // view's blue.
      const uint8_t *px = row + i * v.col_stride;
      out[i] = static_cast<uint8_t>(
          (t.b[px[0]] + t.g[px[v.ch_stride]] + t.r[px[2 * v.ch_stride]]) >> 14);
    }
  }
}

// Rows the library can read in place: unit column stride, positive row
// stride that fits its int32.
bool direct(const View &v) {
  // A crop 100 wide from a 768-wide grey frame passes with row_stride 768 and col_stride 1. A
  // mirrored or every-second-column view fails on col_stride, an upside-down one on its negative
  // row_stride, and BGR on channels, so those are converted first.
  return v.channels == 1 && v.col_stride == 1 && v.row_stride >= v.width &&
         v.row_stride <= INT32_MAX;
}

class Pipeline {
public:
  Pipeline(int32_t width, int32_t height, const shardwatch_pipeline_config &config)
      : width_(width), height_(height) {
    ErrorCapture errors;
    p_ = shardwatch_pipeline_create(width, height, &config);
    if (p_ == nullptr) {
      throw py::value_error(errors.message("the pipeline refused its settings"));
    }
  }
  ~Pipeline() { shardwatch_pipeline_delete(p_); }
  Pipeline(const Pipeline &) = delete;
  Pipeline &operator=(const Pipeline &) = delete;

  Frame process(const py::handle &frame_obj, std::optional<double> time_s,
                std::optional<uint64_t> time_ns, const py::object &motion_obj,
                std::optional<int32_t> noise, bool masks) {
    // Comes before everything else because grey_, mask_ and the library's state serve one call at
    // a time. Being declared first, it is released last, after collect has read the output.
    BusyGuard busy(busy_, "the pipeline");
    check_open();
    const uint64_t t = to_ns(time_s, time_ns, "process()");
    const py::array frame = as_array(frame_obj, "frame");
    const View fv = view_of(frame, "frame", width_, height_, false, true);
    std::optional<View> mv;
    // A View holds only a raw pointer, so frame and motion are locals of the whole function and
    // keep their arrays alive while the GIL is released.
    py::array motion;
    if (!motion_obj.is_none()) {
      // The host's mask takes the place of the built-in detector and noise estimate, so the level
      // has to come from the host too. Noise without a mask is refused instead of being silently
      // ignored.
      if (!noise) {
        throw py::type_error("process() with a motion mask needs its noise level (noise, Q16 "
                             "grey levels)");
      }
      motion = as_array(motion_obj, "motion");
      mv = view_of(motion, "motion", width_, height_, true, false);
    } else if (noise) {
      throw py::type_error("process() takes noise only with a motion mask");
    }
    ErrorCapture errors;
    shardwatch_pipeline_frame out{};
    int32_t ok = 0;
    {
      py::gil_scoped_release release;
      // Multiplied as size_t, because a product such as 50000 x 50000 = 2500000000 would overflow
      // int32.
      const size_t pixels = static_cast<size_t>(width_) * static_cast<size_t>(height_);
      const uint8_t *grey = fv.data;
      py::ssize_t stride = fv.row_stride;
      if (!direct(fv)) {
        // The buffer keeps its capacity between calls, so after the first converted frame this
        // allocates nothing.
        grey_.resize(pixels);
        if (fv.channels == 3) {
          bgr_to_grey(fv, grey_.data());
        } else {
          copy_into(fv, grey_.data(), width_, false);
        }
        grey = grey_.data();
        stride = width_;
      }
      // The clock starts after the grey conversion, which process_seconds therefore leaves out.
      const auto t0 = std::chrono::steady_clock::now();
      if (mv) {
        const uint8_t *m = mv->data;
        py::ssize_t mstride = mv->row_stride;
        if (!direct(*mv)) {
          mask_.resize(pixels);
          copy_into(*mv, mask_.data(), width_, true);
          m = mask_.data();
          mstride = width_;
        }
        // The stride casts lose nothing: direct limits an array's row stride to INT32_MAX, and a
        // converted buffer uses width_.
        ok = shardwatch_pipeline_process_mask(p_, grey, static_cast<int32_t>(stride), m,
                                              static_cast<int32_t>(mstride), *noise, t, &out);
      } else {
        ok = shardwatch_pipeline_process(p_, grey, static_cast<int32_t>(stride), t, &out);
      }
      last_call_ = std::chrono::steady_clock::now() - t0;
    }
    if (ok == 0) {
      throw py::value_error(errors.message("the pipeline refused the frame"));
    }
    // Set only after success, so a refused frame does not move the time that reset falls back on.
    last_time_ = t;
    // collect reads the library's output through pointers, so it runs while busy still blocks
    // another process call on this pipeline.
    return collect(out, t, masks);
  }

  void reset(std::optional<double> time_s, std::optional<uint64_t> time_ns) {
    BusyGuard busy(busy_, "the pipeline");
    check_open();
    // No time: the time of the last frame (or reset), so that the scene can
    // be forgotten between frames without the host keeping the clock.
    const uint64_t t = time_s || time_ns ? to_ns(time_s, time_ns, "reset()") : last_time_;
    // Before the first frame last_time_ is 0, so a reset without a time then passes 0. The store
    // happens while the GIL is still held.
    last_time_ = t;
    // Declared after busy, so it is destroyed first: the GIL is held again before busy_ is
    // cleared, and the flag is only changed under the GIL.
    py::gil_scoped_release release;
    shardwatch_pipeline_reset(p_, t);
  }

  void close() {
    // A process or reset on another thread may be using p_ without the GIL, so freeing it at that
    // moment is refused.
    if (busy_) {
      throw py::value_error("the pipeline is in use (another thread is inside a call)");
    }
    shardwatch_pipeline_delete(p_);
    // A null p_ marks the pipeline closed for check_open and keeps the destructor from deleting it
    // again.
    p_ = nullptr;
  }
  bool closed() const { return p_ == nullptr; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  double last_call_seconds() const { return std::chrono::duration<double>(last_call_).count(); }

private:
  void check_open() const {
    if (p_ == nullptr) {
      throw py::value_error("the pipeline is closed");
    }
  }

  Frame collect(const shardwatch_pipeline_frame &out, uint64_t t, bool masks) const {
    Frame f;
    f.time_ns = t;
    f.objects.reserve(static_cast<size_t>(out.object_count));
    for (int32_t i = 0; i < out.object_count; ++i) {
      const shardwatch_refine_object &o = out.objects[i];
      // These initialisers are positional and must follow the declaration order of Object. id and
      // tracker_id are both int32, so swapping them would still compile.
      Object r{o.id,
               o.tracker_id,
               py::make_tuple(o.x, o.y, o.width, o.height),
               py::make_tuple(q16(o.centroid_x), q16(o.centroid_y)),
               py::make_tuple(q16(o.velocity_x), q16(o.velocity_y)),
               o.area,
               q16(o.stationary),
               o.flags,
               py::none(),
               py::none()};
      if (masks) {
        int32_t x = 0, y = 0, w = 0, h = 0, stride = 0;
        // The mask is asked for by the box's index in this frame's output, so i must stay the
        // index into out.objects and the call must come before the next frame is processed. On
        // null, mask and mask_origin both stay None.
        const uint8_t *data = shardwatch_pipeline_get_mask(p_, i, &x, &y, &w, &h, &stride);
        if (data != nullptr && w >= 0 && h >= 0) {
          py::array_t<uint8_t> a({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w)});
          // A View over the library's rows lets copy_into pack them: stride may be larger than w,
          // while rows of the new array are w bytes apart. The copy writes 255 for any nonzero
          // source byte.
          View v;
          v.data = data;
          v.height = h;
          v.width = w;
          v.row_stride = stride;
          v.col_stride = 1;
          copy_into(v, a.mutable_data(), w, true);
          r.mask = std::move(a);
          r.mask_origin = py::make_tuple(x, y);
        }
      }
      f.objects.push_back(std::move(r));
    }
    f.events.reserve(static_cast<size_t>(out.event_count));
    for (int32_t i = 0; i < out.event_count; ++i) {
      const shardwatch_refine_event &e = out.events[i];
      Event r{event_name(e.type), e.id, e.tracker_id, {}};
      // With a null ids pointer the list stays empty, whatever count says.
      for (int32_t k = 0; k < e.count && e.ids != nullptr; ++k) {
        r.ids.push_back(e.ids[k]);
      }
      f.events.push_back(std::move(r));
    }
    return f;
  }

  int32_t width_, height_;
  shardwatch_pipeline *p_ = nullptr;
  std::vector<uint8_t> grey_, mask_; // conversions of frames the library cannot read in place
  bool busy_ = false;
  uint64_t last_time_ = 0; // ns, of the last frame processed or reset
  std::chrono::steady_clock::duration last_call_{};
};

shardwatch_pipeline_config make_config(int32_t width, int32_t height,
                                       std::optional<shardwatch_pipeline_config> config,
                                       const py::kwargs &kwargs) {
  // Works on a copy, so keywords win over config while the caller's object stays unchanged.
  // Without keywords the trip through a Python object is skipped.
  shardwatch_pipeline_config c = config ? *config : default_pipeline_config(width, height);
  if (kwargs.size() > 0) {
    py::object obj = py::cast(c);
    set_pipeline_fields(obj, kwargs);
    c = obj.cast<shardwatch_pipeline_config>();
  }
  return c;
}

} // namespace

// The nested fields of PipelineConfig need Python types of their own. RefineConfig is bound here
// and MotionConfig in bind_motion, and the attributes work only once those types are registered.
void bind_pipeline(py::module_ &m) {
  py::class_<shardwatch_refine_config> refine(m, "RefineConfig", R"doc(
What the pipeline reports from the tracker: confirmation, ids across groups,
boxes (see PipelineConfig). Units as in the C header: px, Q8, 1/1000, Q16 s.)doc");
  refine
      .def_readwrite("confirm_frames", &shardwatch_refine_config::confirm_frames,
                     "Frames an object is seen in before it is reported.")
      .def_readwrite("confirm_area", &shardwatch_refine_config::confirm_area,
                     "Least mask area once seen, px.")
      .def_readwrite("confirm_move", &shardwatch_refine_config::confirm_move,
                     "Least centroid travel, px.")
      .def_readwrite("move_per_size", &shardwatch_refine_config::move_per_size,
                     "Least travel per sqrt(area), Q8.")
      .def_readwrite("motion_permille", &shardwatch_refine_config::motion_permille,
                     "Share of the mask inside the motion mask for support, 1/1000.")
      .def_readwrite("ghost_seconds", &shardwatch_refine_config::ghost_seconds,
                     "Held, unmoved objects are flagged ghost after this, Q16 s.")
      .def_readwrite("restore_gate", &shardwatch_refine_config::restore_gate,
                     "Farthest a piece may be from a member's predicted centroid, px.")
      .def_readwrite("split_ratio", &shardwatch_refine_config::split_ratio,
                     "A mask this many typical widths wide is cut, Q8 (0: never).")
      .def_readwrite("split_learn", &shardwatch_refine_config::split_learn,
                     "Single objects learned before cutting starts.")
      .def_readwrite("trim_permille", &shardwatch_refine_config::trim_permille,
                     "Box edge columns under this share of the fullest are left out, 1/1000.")
      .def("to_dict", [](const py::object &self) { return fields_dict(self, kRefineFields); })
      .def("__repr__",
           [](const py::object &self) { return fields_repr("RefineConfig", self, kRefineFields); });

  py::class_<shardwatch_pipeline_config>(m, "PipelineConfig", R"doc(
The pipeline's settings. PipelineConfig(width, height) holds the library's
defaults for that frame size (derived from it); keywords set single fields by
name, flat: a tracker parameter (Params), a refiner setting (RefineConfig),
a setting of the built-in motion detector (MotionConfig), log_offset (grey levels) or mask_close (side of the square closing of every
motion mask, px, odd; 0 or 1: none).)doc")
      .def(py::init([](int32_t width, int32_t height, const py::kwargs &kwargs) {
             return make_config(width, height, std::nullopt, kwargs);
           }),
           py::arg("width"), py::arg("height"))
      .def_readwrite("tracker", &shardwatch_pipeline_config::tracker, "The tracker's Params.")
      .def_readwrite("refine", &shardwatch_pipeline_config::refine, "The RefineConfig.")
      .def_readwrite("motion", &shardwatch_pipeline_config::motion,
                     "The built-in motion detector's MotionConfig.")
      .def_readwrite("log_offset", &shardwatch_pipeline_config::log_offset,
                     "The tracker's log_offset, grey levels.")
      .def_readwrite("mask_close", &shardwatch_pipeline_config::mask_close,
                     "Side of the square closing of every motion mask, px.")
      .def("to_dict", &pipeline_dict, "Every setting by its flat name.")
      .def("__repr__", [](const py::object &self) {
        std::string s = "PipelineConfig(";
        bool first = true;
        for (auto item : pipeline_dict(self)) {
          s += std::string(first ? "" : ", ") + std::string(py::str(item.first)) + "=" +
               std::string(py::repr(item.second));
          first = false;
        }
        return s + ")";
      });

  py::class_<Object>(m, "Object", "One box of a frame, in pixels and seconds.")
      .def_readonly("id", &Object::id, "Reported id (> 0); 0 while held (not yet confirmed).")
      .def_readonly("tracker_id", &Object::tracker_id, "The tracker's object the box is of.")
      .def_readonly("box", &Object::box, "(x, y, width, height), px.")
      .def_readonly("centroid", &Object::centroid, "(x, y) of the mask pixels in the box, px.")
      .def_readonly("velocity", &Object::velocity, "(vx, vy), px per second.")
      .def_readonly("area", &Object::area, "Mask pixels inside the box.")
      .def_readonly("stationary", &Object::stationary, "Time standing still, s.")
      .def_readonly("flags", &Object::flags, "Bits: 1 held, 2 ghost, 4 group, 8 slice.")
      .def_property_readonly("held", [](const Object &o) { return (o.flags & 1) != 0; })
      .def_property_readonly("ghost", [](const Object &o) { return (o.flags & 2) != 0; })
      .def_property_readonly("group", [](const Object &o) { return (o.flags & 4) != 0; })
      .def_property_readonly("slice", [](const Object &o) { return (o.flags & 8) != 0; })
      .def_readonly("mask", &Object::mask,
                    "With process(masks=True): the tracker object's whole mask, (h, w) uint8, "
                    "255 = object; else None.")
      .def_readonly("mask_origin", &Object::mask_origin,
                    "(x, y) frame position of mask[0, 0], px; None without a mask.")
      .def("__repr__", [](const Object &o) {
        return "Object(id=" + std::to_string(o.id) +
               ", tracker_id=" + std::to_string(o.tracker_id) +
               ", box=" + std::string(py::repr(o.box)) + ", flags=" + std::to_string(o.flags) + ")";
      });

  py::class_<Event>(m, "Event", "An event of a frame, in reported ids.")
      .def_readonly("type", &Event::type, "'new', 'merged', 'split' or 'ended'.")
      .def_readonly("id", &Event::id, "The reported id it concerns.")
      .def_readonly("tracker_id", &Event::tracker_id, "The tracker's object it concerns.")
      .def_readonly("ids", &Event::ids, "merged, split: the reported ids involved.")
      .def("__repr__", [](const Event &e) {
        // The vector is cast to a Python list for its repr, giving text such as
        // Event(type='merged', id=3, ids=[3, 7]). The tracker id is left out.
        return "Event(type='" + e.type + "', id=" + std::to_string(e.id) +
               ", ids=" + std::string(py::repr(py::cast(e.ids))) + ")";
      });

  // objects and events are turned into a new list at each access, so appending to that list does
  // not change the Frame. Code that loops over them repeatedly does better to keep the list.
  py::class_<Frame>(m, "Frame", "What process() returns for one frame.")
      .def_readonly("time_ns", &Frame::time_ns, "The frame's time, ns.")
      .def_readonly("objects", &Frame::objects, "Every box, held ones included (see flags).")
      .def_readonly("events", &Frame::events, "The frame's events.")
      .def_property_readonly(
          "reported",
          [](const Frame &f) {
            std::vector<Object> out;
            for (const Object &o : f.objects) {
              // Bit 1 means held: flags 5 (held and group) is left out, flags 6 (ghost and group)
              // is kept.
              if ((o.flags & 1) == 0) {
                // Copying an Object copies references to its tuples and mask, not the mask's
                // pixels.
                out.push_back(o);
              }
            }
            return out;
          },
          "The boxes a host reports (not held).");

  py::class_<Pipeline>(m, "Pipeline", R"doc(
Frame in, tracks out: the motion mask (the built-in detector, or the host's),
the noise estimate, the tracker and the refinement behind one call.

    with shardwatch.Pipeline(width, height) as p:
        for n, frame in enumerate(frames, 1):
            result = p.process(frame, n / fps)
            for o in result.reported: ...

Frames are uint8 numpy arrays, (height, width) grey or (height, width, 3)
BGR (converted as cv2.cvtColor does), any strides; grey rows with unit
column stride are read in place, without a copy. Times must increase.)doc")
      .def(py::init([](int32_t width, int32_t height,
                       std::optional<shardwatch_pipeline_config> config, const py::kwargs &kwargs) {
             // An unknown keyword throws in make_config before any pipeline exists. Values out of
             // range are left for the library to refuse in the constructor.
             return std::make_unique<Pipeline>(width, height,
                                               make_config(width, height, config, kwargs));
           }),
           py::arg("width"), py::arg("height"), py::arg("config") = py::none(),
           "Frame size, px; config None: PipelineConfig(width, height); keywords set single "
           "settings by name (see PipelineConfig). ValueError with the library's message "
           "when it refuses them.")
      .def("process", &Pipeline::process, py::arg("frame"), py::arg("time_s") = py::none(),
           py::kw_only(), py::arg("time_ns") = py::none(), py::arg("motion") = py::none(),
           py::arg("noise") = py::none(), py::arg("masks") = false,
           "One frame at time_s seconds (or time_ns nanoseconds). motion: the host's (height, "
           "width) uint8/bool mask, nonzero = moving, with noise, the sensor noise sigma in Q16 "
           "grey levels; None: the built-in detector and noise estimate. masks: also return "
           "each object's mask. Returns a Frame. TypeError/ValueError for a wrong dtype or "
           "shape, ValueError with the library's message when it refuses the frame.")
      .def("reset", &Pipeline::reset, py::arg("time_s") = py::none(), py::kw_only(),
           py::arg("time_ns") = py::none(),
           "Forgets the scene (tracker, refinement, motion detector); the time (s or ns; "
           "none: the last frame's) becomes the pipeline's time. Ids continue.")
      .def_property_readonly("width", &Pipeline::width, "Frame width, px.")
      .def_property_readonly("height", &Pipeline::height, "Frame height, px.")
      .def_property_readonly("process_seconds", &Pipeline::last_call_seconds,
                             "Wall time of the library call of the last process(), s.")
      .def_property_readonly("closed", &Pipeline::closed)
      .def("close", &Pipeline::close, "Frees the pipeline; later calls raise ValueError.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Pipeline &p, const py::args &) { p.close(); });
}

} // namespace swpy
