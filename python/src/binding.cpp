// shardwatch._core: the pybind11 module over the library's C interface.
//
// Rules this file keeps:
//  - The GIL is released around every call into the library that does pixel
//    work, and re-acquired in the callbacks and in the log reporter, which are
//    the only places where the library calls back.
//  - No exception crosses the C code: a callback's Python exception is kept
//    and raised once the library call has returned.
//  - A library refusal (return 0 / null) becomes ValueError carrying the
//    first error message the library logged during the call; a wrong Python
//    type or dtype is TypeError, a wrong shape ValueError.
//  - Frames are copied into images the wrapper keeps from call to call, so
//    the frame path allocates nothing after the first frame.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ix.h"
#include "logger.h"
#include "shardwatch.h"

namespace py = pybind11;

namespace {

// ---- log messages to Python's logging --------------------------------------

// While a library call runs on this thread, the first error it logs lands
// here, so that a refusal can be raised with the library's own words.
thread_local std::string *t_first_error = nullptr;

class ErrorCapture {
public:
  ErrorCapture() : previous_(t_first_error) { t_first_error = &message_; }
  ~ErrorCapture() { t_first_error = previous_; }
  ErrorCapture(const ErrorCapture &) = delete;
  ErrorCapture &operator=(const ErrorCapture &) = delete;
  // The library's message, or `fallback` when it logged no error.
  std::string message(const char *fallback) const {
    return message_.empty() ? std::string(fallback) : message_;
  }

private:
  std::string message_;
  std::string *previous_;
};

bool python_alive() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

int python_level(int32_t level) {
  if (level <= LOGGER_ERROR) {
    return 40; // logging.ERROR
  }
  if (level == LOGGER_WARNING) {
    return 30;
  }
  return level == LOGGER_INFO ? 20 : 10;
}

// The library's reporter while the module is loaded: the message goes to the
// Python logger "shardwatch" as "function: text", with the C source position
// in the record's c_file / c_line attributes. Runs on whichever thread logs,
// with or without the GIL.
void python_reporter(int32_t level, const char *file, const char *function, int32_t line,
                     const char *format, ...) {
  char text[1024];
  text[0] = '\0';
  if (format != nullptr) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
  }
  std::string message = std::string(function != nullptr ? function : "") + ": " + text;
  if (level <= LOGGER_ERROR && t_first_error != nullptr && t_first_error->empty()) {
    *t_first_error = message;
  }
  if (!python_alive()) {
    std::fprintf(stderr, "shardwatch %s:%d %s\n", file != nullptr ? file : "",
                 static_cast<int>(line), message.c_str());
    return;
  }
  py::gil_scoped_acquire gil;
  // A failing handler must not leave an exception pending inside C code.
  try {
    py::dict extra;
    extra["c_file"] = file != nullptr ? file : "";
    extra["c_line"] = line;
    py::module_::import("logging")
        .attr("getLogger")("shardwatch")
        .attr("log")(python_level(level), "%s", message, py::arg("extra") = extra);
  } catch (py::error_already_set &e) {
    e.discard_as_unraisable("shardwatch log reporter");
  }
}

// Python logging level -> the library's level (logger_level).
int32_t library_level(int level) {
  if (level <= 10) {
    return LOGGER_DEBUG;
  }
  if (level <= 20) {
    return LOGGER_INFO;
  }
  if (level <= 30) {
    return LOGGER_WARNING;
  }
  if (level <= 40) {
    return LOGGER_ERROR;
  }
  return LOGGER_ERROR - 1; // nothing
}

int python_level_of_library() {
  return logger_level < LOGGER_ERROR ? 50 : python_level(logger_level);
}

// ---- numpy arrays -> images --------------------------------------------------

struct ImageDeleter {
  void operator()(ix_image *img) const { ix_image_delete(img); }
};
using ImagePtr = std::unique_ptr<ix_image, ImageDeleter>;

// A 2-D (or H x W x C) uint8 view of a numpy array: any strides, negative
// ones included.
struct View {
  const uint8_t *data = nullptr;
  py::ssize_t height = 0, width = 0, channels = 1;
  py::ssize_t row_stride = 0, col_stride = 0, ch_stride = 0;
};

py::array as_array(const py::handle &obj, const char *what) {
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(std::string(what) + " must be a numpy array, not " +
                         std::string(py::str(obj.get_type().attr("__name__"))));
  }
  return py::reinterpret_borrow<py::array>(obj);
}

// `what` must be uint8 (or bool when allow_bool) of height x width, with
// channels 1 (2-D) or, when allow_bgr, also H x W x 3.
View view_of(const py::array &a, const char *what, int32_t width, int32_t height, bool allow_bool,
             bool allow_bgr) {
  const bool is_u8 = a.dtype().is(py::dtype::of<uint8_t>());
  const bool is_bool = a.dtype().is(py::dtype::of<bool>());
  if (!is_u8 && !(allow_bool && is_bool)) {
    throw py::type_error(std::string(what) + " must have dtype uint8" +
                         (allow_bool ? " or bool" : "") + ", not " +
                         std::string(py::str(a.dtype())));
  }
  const bool bgr = allow_bgr && a.ndim() == 3 && a.shape(2) == 3;
  if (!(a.ndim() == 2 || bgr)) {
    throw py::value_error(
        std::string(what) + " must be a height x width array" +
        (allow_bgr ? " (grey) or height x width x 3 (BGR)" : "") + "; got " +
        std::to_string(a.ndim()) + " dimensions" +
        (a.ndim() == 3 ? " with " + std::to_string(a.shape(2)) + " channels" : ""));
  }
  if (a.shape(0) != height || a.shape(1) != width) {
    throw py::value_error(std::string(what) + " is " + std::to_string(a.shape(1)) + " x " +
                          std::to_string(a.shape(0)) + " (width x height); expected " +
                          std::to_string(width) + " x " + std::to_string(height));
  }
  View v;
  v.data = static_cast<const uint8_t *>(a.data());
  v.height = a.shape(0);
  v.width = a.shape(1);
  v.row_stride = a.strides(0);
  v.col_stride = a.strides(1);
  if (bgr) {
    v.channels = 3;
    v.ch_stride = a.strides(2);
  }
  return v;
}

// out[i] = 255 where src[i] != 0, else 0. Eight bytes per step: the loop is
// the frame path's only per-pixel work in the binding, and GCC does not
// vectorise the plain loop at -O2.
void binarize_row(const uint8_t *src, uint8_t *out, py::ssize_t n) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  py::ssize_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, src + i, 8);
    // The high bit of each byte: set iff the byte is nonzero (no carry
    // crosses bytes: (x & 0x7f) + 0x7f <= 0xfe).
    const uint64_t nonzero = (x | ((x & kLow7) + kLow7)) & kHigh;
    const uint64_t y = (nonzero >> 7) * 0xffU;
    std::memcpy(out + i, &y, 8);
  }
  for (; i < n; ++i) {
    out[i] = src[i] != 0 ? 255 : 0;
  }
}

// Copies a 1-channel view into channel 0 of img (of the view's size). binary:
// any nonzero byte becomes 255, as the image layer's binary pixels are 0 / 255.
void copy_into(const View &v, ix_image *img, bool binary) {
  int32_t stride = 0;
  uint8_t *dst = ix_image_write_pixels_c(img, 0, &stride);
  for (py::ssize_t j = 0; j < v.height; ++j) {
    const uint8_t *src = v.data + j * v.row_stride;
    uint8_t *out = dst + j * stride;
    if (binary && v.col_stride == 1) {
      binarize_row(src, out, v.width);
    } else if (binary) {
      for (py::ssize_t i = 0; i < v.width; ++i) {
        out[i] = src[i * v.col_stride] != 0 ? 255 : 0;
      }
    } else if (v.col_stride == 1) {
      std::memcpy(out, src, static_cast<size_t>(v.width));
    } else {
      for (py::ssize_t i = 0; i < v.width; ++i) {
        out[i] = src[i * v.col_stride];
      }
    }
  }
}

// Channel 0 of img as a new (height, width) uint8 array.
py::array_t<uint8_t> image_to_array(const ix_image *img) {
  const auto w = static_cast<py::ssize_t>(ix_image_get_width(img));
  const auto h = static_cast<py::ssize_t>(ix_image_get_height(img));
  py::array_t<uint8_t> out({h, w});
  int32_t stride = 0;
  const uint8_t *src = ix_image_read_pixels_c(img, 0, &stride);
  uint8_t *dst = out.mutable_data();
  for (py::ssize_t j = 0; j < h && src != nullptr && w > 0; ++j) {
    std::memcpy(dst + j * w, src + j * stride, static_cast<size_t>(w));
  }
  return out;
}

// ---- callbacks ----------------------------------------------------------------

// What a library call's callbacks share: the Python callables and the first
// exception one of them raised (the remaining callbacks of the call are then
// skipped, and the exception is raised when the call returns).
struct CallbackSet {
  py::object on_object, on_split, on_merge, on_delete;
  std::optional<py::error_already_set> pending;

  void keep_exception() {
    if (!pending) {
      pending.emplace();
    } else {
      PyErr_Clear();
    }
  }
  template <typename... Args> void call(const py::object &fn, Args &&...args) {
    if (pending) {
      return;
    }
    try {
      fn(std::forward<Args>(args)...);
    } catch (py::error_already_set &e) {
      pending.emplace(std::move(e));
    } catch (const std::exception &e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
      keep_exception();
    }
  }
  // Raises the kept exception, if any (GIL held).
  void raise_pending() {
    if (pending) {
      py::error_already_set e = std::move(*pending);
      pending.reset();
      throw e;
    }
  }

  static void object_cb(int32_t id, const ix_image *mask, const shardwatch_velocity *velocity,
                        int32_t stationary, void *user_data) {
    auto *self = static_cast<CallbackSet *>(user_data);
    py::gil_scoped_acquire gil;
    if (self->pending) {
      return;
    }
    try {
      py::tuple origin = py::make_tuple(ix_image_get_xpos(mask), ix_image_get_ypos(mask));
      py::tuple vel = py::make_tuple(velocity != nullptr ? velocity->x : 0,
                                     velocity != nullptr ? velocity->y : 0);
      self->call(self->on_object, id, image_to_array(mask), origin, vel, stationary);
    } catch (py::error_already_set &e) {
      self->pending.emplace(std::move(e));
    }
  }
  static py::list id_list(const int32_t *ids, int32_t count) {
    py::list out;
    for (int32_t i = 0; i < count && ids != nullptr; ++i) {
      out.append(ids[i]);
    }
    return out;
  }
  static void split_cb(int32_t id, const int32_t *ids, int32_t count, void *user_data) {
    auto *self = static_cast<CallbackSet *>(user_data);
    py::gil_scoped_acquire gil;
    if (!self->pending) {
      self->call(self->on_split, id, id_list(ids, count));
    }
  }
  static void merge_cb(int32_t id, const int32_t *ids, int32_t count, void *user_data) {
    auto *self = static_cast<CallbackSet *>(user_data);
    py::gil_scoped_acquire gil;
    if (!self->pending) {
      self->call(self->on_merge, id, id_list(ids, count));
    }
  }
  static void delete_cb(int32_t id, void *user_data) {
    auto *self = static_cast<CallbackSet *>(user_data);
    py::gil_scoped_acquire gil;
    self->call(self->on_delete, id);
  }
};

// Marks an object busy for the length of a library call: a second call on
// the same object (from a callback, or from another thread while the GIL is
// released) is refused instead of entering the library twice.
class BusyGuard {
public:
  BusyGuard(bool &busy, const char *what) : busy_(busy) {
    if (busy_) {
      throw py::value_error(std::string(what) +
                            " is in use (a callback or another thread is inside a call)");
    }
    busy_ = true;
  }
  ~BusyGuard() { busy_ = false; }
  BusyGuard(const BusyGuard &) = delete;
  BusyGuard &operator=(const BusyGuard &) = delete;

private:
  bool &busy_;
};

// ---- parameters ------------------------------------------------------------------

shardwatch_param default_param() {
  shardwatch_param p{};
  shardwatch_get_default_param(&p);
  return p;
}

const char *const kParamFields[] = {"log_scaling",     "threshold",       "threshold_greedy",
                                    "threshold_edges", "threshold_noise", "min_size",
                                    "amplification",   "stationary_max",  "silhouette_expand"};

// Sets the named fields of `obj` (a Params) from kwargs; unknown names are
// TypeError, as for any Python call.
void set_fields(py::object obj, const py::kwargs &kwargs) {
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    bool known = false;
    for (const char *f : kParamFields) {
      known = known || key == f;
    }
    if (!known) {
      throw py::type_error("unknown tracker parameter '" + key + "'");
    }
    obj.attr(key.c_str()) = item.second;
  }
}

// ---- the low-level tracker ---------------------------------------------------------

class Tracker {
public:
  Tracker(int32_t width, int32_t height, std::optional<shardwatch_param> params, int32_t log_offset,
          py::object on_object, py::object on_split, py::object on_merge, py::object on_delete)
      : width_(width), height_(height) {
    cbs_.on_object = std::move(on_object);
    cbs_.on_split = std::move(on_split);
    cbs_.on_merge = std::move(on_merge);
    cbs_.on_delete = std::move(on_delete);
    const py::object *all[] = {&cbs_.on_object, &cbs_.on_split, &cbs_.on_merge, &cbs_.on_delete};
    for (const py::object *cb : all) {
      if (!cb->is_none() && !PyCallable_Check(cb->ptr())) {
        throw py::type_error("callbacks must be callable or None");
      }
    }
    const shardwatch_param p = params ? *params : default_param();
    ErrorCapture errors;
    tracker_ = shardwatch_create(
        width, height, log_offset, cbs_.on_object.is_none() ? nullptr : &CallbackSet::object_cb,
        cbs_.on_split.is_none() ? nullptr : &CallbackSet::split_cb,
        cbs_.on_merge.is_none() ? nullptr : &CallbackSet::merge_cb,
        cbs_.on_delete.is_none() ? nullptr : &CallbackSet::delete_cb, &cbs_, &p);
    if (tracker_ == nullptr) {
      throw py::value_error(errors.message("the tracker refused its settings"));
    }
    frame_.reset(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, static_cast<uint32_t>(width),
                                 static_cast<uint32_t>(height), 0));
    motion_.reset(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, static_cast<uint32_t>(width),
                                  static_cast<uint32_t>(height), 0));
    if (!frame_ || !motion_) {
      close();
      throw std::bad_alloc();
    }
  }
  ~Tracker() { close(); }
  Tracker(const Tracker &) = delete;
  Tracker &operator=(const Tracker &) = delete;

  void analyze(const py::handle &frame_obj, const py::handle &motion_obj, int32_t noise,
               uint64_t time_ns) {
    BusyGuard busy(busy_, "the tracker");
    check_open();
    const py::array frame = as_array(frame_obj, "frame");
    const py::array motion = as_array(motion_obj, "motion");
    const View fv = view_of(frame, "frame", width_, height_, false, false);
    const View mv = view_of(motion, "motion", width_, height_, true, false);
    ErrorCapture errors;
    int32_t ok = 0;
    {
      py::gil_scoped_release release;
      copy_into(fv, frame_.get(), false);
      copy_into(mv, motion_.get(), true);
      ix_image_set_time(frame_.get(), time_ns);
      ix_image_set_time(motion_.get(), time_ns);
      const auto t0 = std::chrono::steady_clock::now();
      ok = shardwatch_analyze(tracker_, frame_.get(), motion_.get(), noise);
      last_call_ = std::chrono::steady_clock::now() - t0;
    }
    cbs_.raise_pending();
    if (ok == 0) {
      throw py::value_error(errors.message("the tracker refused the frame"));
    }
  }

  void reset(uint64_t time_ns) {
    BusyGuard busy(busy_, "the tracker");
    check_open();
    {
      py::gil_scoped_release release;
      shardwatch_reset(tracker_, time_ns);
    }
    cbs_.raise_pending();
  }

  uint64_t time() {
    check_open();
    return shardwatch_get_time(tracker_);
  }

  void close() {
    if (busy_) {
      throw py::value_error(
          "the tracker is in use (a callback or another thread is inside a call)");
    }
    shardwatch_delete(tracker_);
    tracker_ = nullptr;
    frame_.reset();
    motion_.reset();
  }

  bool closed() const { return tracker_ == nullptr; }
  double last_call_seconds() const { return std::chrono::duration<double>(last_call_).count(); }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  const CallbackSet &callbacks() const { return cbs_; }

private:
  void check_open() const {
    if (tracker_ == nullptr) {
      throw py::value_error("the tracker is closed");
    }
  }

  int32_t width_, height_;
  shardwatch_tracker *tracker_ = nullptr;
  CallbackSet cbs_;
  ImagePtr frame_, motion_;
  bool busy_ = false;
  std::chrono::steady_clock::duration last_call_{};
};

} // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The shardwatch C library, bound with pybind11 (use the package shardwatch).";
  logger_reporter = &python_reporter;

  m.def(
      "set_log_level", [](int level) { logger_level = library_level(level); }, py::arg("level"),
      "Least Python logging level of the library's messages that are emitted at all "
      "(process-wide; set it before trackers run). Emitted messages go to the logger "
      "'shardwatch'. The default lets warnings and errors through.");
  m.def("get_log_level", &python_level_of_library,
        "The Python logging level that set_log_level last set (50: nothing but "
        "CRITICAL, which the library never logs).");

  py::class_<shardwatch_param> params(m, "Params", R"doc(
The tracker's parameter block; Params() holds the library's defaults, keywords
override single fields (Params(threshold=0.03)). Fractions are of the full grey
scale (1.0 = 255 grey levels).)doc");
  params
      .def(py::init([](const py::kwargs &kwargs) {
             py::object obj = py::cast(default_param());
             set_fields(obj, kwargs);
             return obj.cast<shardwatch_param>();
           }),
           "Defaults, with the given fields overridden.")
      .def_property(
          "log_scaling", [](const shardwatch_param &p) { return p.log_scaling != 0; },
          [](shardwatch_param &p, bool v) { p.log_scaling = v ? 1 : 0; },
          "Foreground thresholds follow the local intensity.")
      .def_readwrite("threshold", &shardwatch_param::threshold,
                     "Foreground threshold, fraction of full grey scale.")
      .def_readwrite("threshold_greedy", &shardwatch_param::threshold_greedy,
                     "Difference that is foreground on its own, fraction of full scale.")
      .def_readwrite("threshold_edges", &shardwatch_param::threshold_edges,
                     "Edge-difference threshold, fraction of full scale.")
      .def_readwrite("threshold_noise", &shardwatch_param::threshold_noise,
                     "Weight of the noise level in the thresholds.")
      .def_readwrite("min_size", &shardwatch_param::min_size,
                     "Least size of a motion piece that becomes a fragment, pixels.")
      .def_readwrite("amplification", &shardwatch_param::amplification,
                     "Dominance factor between objects.")
      .def_readwrite("stationary_max", &shardwatch_param::stationary_max,
                     "Longest time a trusted object may stand still, seconds.")
      .def_readwrite("silhouette_expand", &shardwatch_param::silhouette_expand,
                     "Object rectangle growth the background must not learn from, fraction "
                     "of the longer frame side.")
      .def("to_dict",
           [](const py::object &self) {
             py::dict d;
             for (const char *f : kParamFields) {
               d[f] = self.attr(f);
             }
             return d;
           })
      .def("__eq__",
           [](const py::object &a, const py::object &b) {
             if (!py::isinstance<shardwatch_param>(b)) {
               return false;
             }
             return a.attr("to_dict")().equal(b.attr("to_dict")());
           })
      .def("__repr__", [](const py::object &self) {
        std::string s = "Params(";
        bool first = true;
        for (const char *f : kParamFields) {
          s += std::string(first ? "" : ", ") + f + "=" + std::string(py::repr(self.attr(f)));
          first = false;
        }
        return s + ")";
      });

  py::class_<Tracker>(m, "Tracker", R"doc(
The tracker core: one per video channel, fed frame by frame with a grey frame,
the frame's binary motion mask and its noise level. Events arrive through the
callbacks, synchronously, during analyze() and reset():

  on_object(id, mask, origin, velocity, stationary)
      id > 0; mask: (h, w) uint8 array, 255 = object, a copy of the object's
      crop; origin: (x, y) frame position of mask[0, 0], pixels; velocity:
      (vx, vy) Q16 pixels per second (65536 = 1 px/s); stationary: time
      standing still, Q16 seconds.
  on_split(id, ids)   object id split into the objects ids (list of int)
  on_merge(id, ids)   the objects ids merged into the object that carries id
  on_delete(id)       object id ended

A callback's exception skips the remaining callbacks of the call and is raised
by analyze()/reset() once the library has returned (the frame is then already
analysed). Callbacks must not call into the same tracker.)doc")
      .def(py::init<int32_t, int32_t, std::optional<shardwatch_param>, int32_t, py::object,
                    py::object, py::object, py::object>(),
           py::arg("width"), py::arg("height"), py::arg("params") = py::none(), py::kw_only(),
           py::arg("log_offset") = 16, py::arg("on_object") = py::none(),
           py::arg("on_split") = py::none(), py::arg("on_merge") = py::none(),
           py::arg("on_delete") = py::none(),
           "Frame size in pixels; params None selects the defaults; log_offset: intensity "
           "offset of the logarithmic threshold scaling, grey levels. ValueError with the "
           "library's message when it refuses the settings.")
      .def("analyze", &Tracker::analyze, py::arg("frame"), py::arg("motion"), py::arg("noise"),
           py::arg("time_ns"),
           "Analyses one frame. frame: (height, width) uint8 grey; motion: (height, width) "
           "uint8 or bool, nonzero = moved; any strides. noise: standard deviation of the "
           "sensor noise, Q16 grey levels (65536 = one grey level). time_ns: the frame's "
           "timestamp, nanoseconds. TypeError/ValueError for a wrong dtype or shape, "
           "ValueError with the library's message when it refuses the frame.")
      .def("reset", &Tracker::reset, py::arg("time_ns"),
           "Forgets the scene: a delete event for every object the host knows, then the "
           "background is cleared; time_ns (nanoseconds) becomes the tracker's time.")
      .def_property_readonly("time_ns", &Tracker::time,
                             "Timestamp of the frame analysed last (or of the last reset), ns.")
      .def_property_readonly("width", &Tracker::width, "Frame width, pixels.")
      .def_property_readonly("height", &Tracker::height, "Frame height, pixels.")
      .def_property_readonly("closed", &Tracker::closed)
      .def_property_readonly("analyze_seconds", &Tracker::last_call_seconds,
                             "Wall time of the library call of the last analyze(), seconds "
                             "(without the binding's argument checks and copies; callbacks "
                             "included).")
      .def("close", &Tracker::close, "Frees the tracker (no events); later calls raise ValueError.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Tracker &t, const py::args &) { t.close(); });
}
