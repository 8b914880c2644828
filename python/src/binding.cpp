// shardwatch._core: the pybind11 module over the library's C interface; this
// file holds the module, the tracker and its parameters.
//
// Rules the binding keeps:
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
#include <pybind11/stl.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "version.h"

namespace swpy {
namespace {

// ---- callbacks ----------------------------------------------------------------

// What a library call's callbacks share: the Python callables and the first
// exception one of them raised (the remaining callbacks of the call are then
// skipped, and the exception is raised when the call returns).
struct CallbackSet {
  // Callables held for the tracker's lifetime. An entry may be None, but then no trampoline is
  // handed to the library for it, so call() is not reached with None.
  py::object on_object, on_split, on_merge, on_delete;
  // Engaged from the first failure until raise_pending(). While engaged, call() does nothing, so
  // later events of the same library call are dropped.
  std::optional<py::error_already_set> pending;

  // Expects the Python error indicator to be set. The default constructor of error_already_set
  // fetches and clears that indicator; when an earlier exception is already kept, the new one is
  // cleared, since a leftover indicator would surface in unrelated Python code.
  void keep_exception() {
    if (!pending) {
      pending.emplace();
    } else {
      PyErr_Clear();
    }
  }
  // Every Python callable is invoked through here, with the GIL held. Exceptions stop at this
  // frame because the caller is a trampoline that returns into C code.
  template <typename... Args> void call(const py::object &fn, Args &&...args) {
    if (pending) {
      return;
    }
    try {
      // The Python return value is discarded. The clause for error_already_set has to come first,
      // because that type also derives from std::exception and would otherwise lose its Python
      // type and traceback.
      fn(std::forward<Args>(args)...);
    } catch (py::error_already_set &e) {
      pending.emplace(std::move(e));
    } catch (const std::exception &e) {
      // Failures that are not Python exceptions, such as an argument that cannot be converted, are
      // first turned into a RuntimeError so that keep_exception() can fetch them like any other.
      PyErr_SetString(PyExc_RuntimeError, e.what());
      keep_exception();
    }
  }
  // Raises the kept exception, if any (GIL held).
  void raise_pending() {
    if (pending) {
      // Moving the value out leaves the optional engaged, so it is reset before the throw. Without
      // the reset, the next analyze() would skip all its callbacks and raise this old exception
      // again.
      py::error_already_set e = std::move(*pending);
      pending.reset();
      throw e;
    }
  }

  // Trampoline for object events. user_data is the CallbackSet address given to shardwatch_create.
  // The caller has released the GIL, so it is taken before pending or any Python object is
  // touched, and being declared before the tuples it is still held when they are destroyed.
  static void object_cb(int32_t id, const ix_image *mask, const shardwatch_velocity *velocity,
                        int32_t stationary, void *user_data) {
    auto *self = static_cast<CallbackSet *>(user_data);
    py::gil_scoped_acquire gil;
    if (self->pending) {
      return;
    }
    // The arguments are built before call() is entered, so its handlers do not cover them; a
    // Python error raised while making the array or the tuples is kept here instead.
    try {
      py::tuple origin = py::make_tuple(ix_image_get_xpos(mask), ix_image_get_ypos(mask));
      // A null velocity is reported as (0, 0), so the Python callback receives a pair in either
      // case.
      py::tuple vel = py::make_tuple(velocity != nullptr ? velocity->x : 0,
                                     velocity != nullptr ? velocity->y : 0);
      self->call(self->on_object, id, image_to_array(mask), origin, vel, stationary);
    } catch (py::error_already_set &e) {
      self->pending.emplace(std::move(e));
    }
  }
  // Copies the ids into a new Python list, so the callback may keep it after the library's array
  // is gone. A null array or a count of zero or less gives an empty list.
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
    // call() would skip the callback anyway; testing first avoids building a list nobody receives.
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
    // There are no arguments to build beyond the id, so the pending test inside call() is enough.
    self->call(self->on_delete, id);
  }
};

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
    // Checked before the tracker is created, so a TypeError here leaves nothing to free.
    const py::object *all[] = {&cbs_.on_object, &cbs_.on_split, &cbs_.on_merge, &cbs_.on_delete};
    for (const py::object *cb : all) {
      if (!cb->is_none() && !PyCallable_Check(cb->ptr())) {
        throw py::type_error("callbacks must be callable or None");
      }
    }
    const shardwatch_param p = params ? *params : default_param();
    // Must exist before the library call, so that a refusal message logged during
    // shardwatch_create can be put into the ValueError below.
    ErrorCapture errors;
    // The library receives null for each callback that is None, so those events never enter
    // Python. It is also given the address of cbs_, which therefore must not move while the
    // tracker lives.
    tracker_ = shardwatch_create(
        width, height, log_offset, cbs_.on_object.is_none() ? nullptr : &CallbackSet::object_cb,
        cbs_.on_split.is_none() ? nullptr : &CallbackSet::split_cb,
        cbs_.on_merge.is_none() ? nullptr : &CallbackSet::merge_cb,
        cbs_.on_delete.is_none() ? nullptr : &CallbackSet::delete_cb, &cbs_, &p);
    if (tracker_ == nullptr) {
      throw py::value_error(errors.message("the tracker refused its settings"));
    }
    // The two images are reused by every analyze() call: grey pixels in one, a binary mask in the
    // other, both at the tracker's frame size.
    frame_.reset(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, static_cast<uint32_t>(width),
                                 static_cast<uint32_t>(height), 0));
    motion_.reset(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, static_cast<uint32_t>(width),
                                  static_cast<uint32_t>(height), 0));
    if (!frame_ || !motion_) { // over the image layer's size limits, or no memory
      // A throwing constructor does not run ~Tracker, so the tracker created above has to be freed
      // by hand before the exception leaves.
      close();
      throw py::value_error("no images of " + std::to_string(width) + " x " +
                            std::to_string(height) + " pixels (over the size limits or no memory)");
    }
  }
  // The destructor body runs before the members are destroyed, so the tracker is deleted while the
  // CallbackSet it points to still exists.
  ~Tracker() { close(); }
  // A copy would delete the same tracker twice and leave the library pointing at the first
  // object's cbs_. Deleting the copy operations also suppresses the implicit moves.
  Tracker(const Tracker &) = delete;
  Tracker &operator=(const Tracker &) = delete;

  void analyze(const py::handle &frame_obj, const py::handle &motion_obj, int32_t noise,
               uint64_t time_ns) {
    // close() refuses while busy_ is set, which keeps a callback or another thread from freeing
    // the tracker in the middle of this call.
    BusyGuard busy(busy_, "the tracker");
    check_open();
    // These local handles hold references to the arrays until the function returns, so their
    // pixels stay alive while the GIL is released and other threads run.
    const py::array frame = as_array(frame_obj, "frame");
    const py::array motion = as_array(motion_obj, "motion");
    // All argument checks that can raise a Python error are done here, while the GIL is still
    // held; the released block below works on the views only.
    const View fv = view_of(frame, "frame", width_, height_, false, false);
    const View mv = view_of(motion, "motion", width_, height_, true, false);
    ErrorCapture errors;
    int32_t ok = 0;
    {
      // The inner scope ends before raise_pending(), so the GIL is held again when Python
      // exceptions are touched. Trampolines take it back for the length of each callback.
      py::gil_scoped_release release;
      copy_into(fv, frame_.get(), false);
      copy_into(mv, motion_.get(), true);
      // Both images carry the same timestamp, as they describe one frame.
      ix_image_set_time(frame_.get(), time_ns);
      ix_image_set_time(motion_.get(), time_ns);
      // Started after the copies, so only the library call is timed, including the callbacks it
      // makes.
      const auto t0 = std::chrono::steady_clock::now();
      ok = shardwatch_analyze(tracker_, frame_.get(), motion_.get(), noise);
      last_call_ = std::chrono::steady_clock::now() - t0;
    }
    // Comes before the test of ok: if a callback failed and the library also refused the frame,
    // the caller sees the callback's exception.
    cbs_.raise_pending();
    if (ok == 0) {
      throw py::value_error(errors.message("the tracker refused the frame"));
    }
  }

  void reset(uint64_t time_ns) {
    BusyGuard busy(busy_, "the tracker");
    check_open();
    {
      // A reset reports deleted objects through delete_cb, which acquires the GIL itself; an
      // exception from there is raised only after the reset has finished.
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
    // Covers a callback that calls close() on its own tracker: freeing it there would pull it away
    // from the library function still running on it.
    if (busy_) {
      throw py::value_error(
          "the tracker is in use (a callback or another thread is inside a call)");
    }
    shardwatch_delete(tracker_);
    // A null tracker_ is what marks the object as closed for closed() and check_open(). The
    // destructor calls close() again after an explicit close, and then finds null instead of a
    // stale pointer.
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
  // Zero until the first analyze() reaches the library, so analyze_seconds reads 0.0 on a new
  // tracker.
  std::chrono::steady_clock::duration last_call_{};
};

} // namespace
} // namespace swpy

PYBIND11_MODULE(_core, m) {
  using namespace swpy;
  m.doc() = "The shardwatch C library, bound with pybind11 (use the package shardwatch).";
  // Importing the module replaces the process-wide reporter, which starts out as
  // logger_report_stderr, so messages from any user of the library in this process now go through
  // python_reporter.
  logger_reporter = &python_reporter;
  m.def("version", &shardwatch_version, "The C library's version, \"major.minor.patch\".");

  m.def(
      "set_log_level", [](int level) { logger_level = library_level(level); }, py::arg("level"),
      "Least Python logging level of the library's messages that are emitted at all "
      "(process-wide; set it before trackers run). Emitted messages go to the logger "
      "'shardwatch'. The default lets warnings and errors through.");
  m.def("get_log_level", &python_level_of_library,
        "The Python logging level that set_log_level last set (50: nothing but "
        "CRITICAL, which the library never logs).");

  // Registered before Tracker, so the signature generated for Tracker's constructor can show the
  // Python name Params instead of the C++ type.
  py::class_<shardwatch_param> params(m, "Params", R"doc(
The tracker's parameter block; Params() holds the library's defaults, keywords
override single fields (Params(threshold=0.03)). Fractions are of the full grey
scale (1.0 = 255 grey levels).)doc");
  params
      .def(py::init([](const py::kwargs &kwargs) {
             // The defaults are wrapped in a Python object so that the keywords can be applied by
             // field name, then copied back into a plain struct. kParamFields also drives to_dict,
             // equality and repr, so a new field needs an entry there as well as a property here.
             py::object obj = py::cast(default_param());
             set_named_fields(obj, kwargs, kParamFields, "tracker parameter");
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
      .def("to_dict", [](const py::object &self) { return fields_dict(self, kParamFields); })
      .def("__eq__",
           [](const py::object &a, const py::object &b) {
             // The type test comes first, so comparing with an unrelated object gives False
             // without trying to read parameter fields from it.
             return py::isinstance<shardwatch_param>(b) &&
                    fields_dict(a, kParamFields).equal(fields_dict(b, kParamFields));
           })
      .def("__repr__",
           [](const py::object &self) { return fields_repr("Params", self, kParamFields); });

  // The types in py::init follow the constructor's parameter order. Everything after params is
  // keyword-only. __enter__ returns the same Python object, as a Tracker cannot be copied, and
  // __exit__ returns None, so an exception raised inside a with block still propagates.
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

  bind_motion(m);
  bind_pipeline(m);
}
