// The motion detector and the noise estimate of the library's motion module.
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "common.h"
#include "motion.h"

namespace swpy {
namespace {

// Wraps the library's motion detector, its settings struct and its noise estimate for Python. A
// call to apply checks the numpy frame, copies it into one image kept between calls, runs the
// library with the GIL released and copies the resulting mask into a new array. The library
// reports failure as a null pointer or a negative number, and an ErrorCapture opened before the
// call turns its logged message into a ValueError. A busy flag, and a handle that is null after
// close, let apply and reset refuse to run.
shardwatch_motion_config default_motion_config(int32_t width, int32_t height) {
  shardwatch_motion_config c{};
  shardwatch_motion_get_default_config(width, height, &c);
  return c;
}

// A grey frame imported into an image that is kept from call to call.
class GreyImage {
public:
  // The image is created on the first call with that call's size and then kept, so later calls
  // must pass the same width and height; MotionDetector passes its fixed members. The returned
  // pointer stays owned by this object, and its pixels last until the next load.
  ix_image *load(const py::handle &obj, int32_t width, int32_t height, uint64_t time_ns) {
    const View v = view_of(as_array(obj, "frame"), "frame", width, height, false, false);
    if (!img_) {
      img_.reset(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, static_cast<uint32_t>(width),
                                 static_cast<uint32_t>(height), 0));
      if (!img_) {
        throw std::bad_alloc();
      }
    }
    // Copying row by row accepts any strides. Once it is done the detector no longer reads the
    // caller's array, which another Python thread could change while the GIL is released.
    copy_into(v, img_.get(), false);
    ix_image_set_time(img_.get(), time_ns);
    return img_.get();
  }

private:
  ImagePtr img_;
};

class MotionDetector {
public:
  // If creation fails the constructor throws, so the destructor does not run, and with m_ null
  // there is nothing to free.
  MotionDetector(int32_t width, int32_t height, std::optional<shardwatch_motion_config> config)
      : width_(width), height_(height) {
    ErrorCapture errors;
    m_ = shardwatch_motion_create(width, height, config ? &*config : nullptr);
    if (m_ == nullptr) {
      throw py::value_error(errors.message("the motion detector refused its settings"));
    }
  }
  ~MotionDetector() { shardwatch_motion_delete(m_); }
  MotionDetector(const MotionDetector &) = delete;
  MotionDetector &operator=(const MotionDetector &) = delete;

  py::array_t<uint8_t> apply(const py::handle &frame, uint64_t time_ns) {
    // Taken before load, because a second call would overwrite frame_ while the library still
    // reads it with the GIL released.
    BusyGuard busy(busy_, "the motion detector");
    check_open();
    ix_image *img = frame_.load(frame, width_, height_, time_ns);
    ErrorCapture errors;
    ix_image *mask = nullptr;
    {
      // This block uses plain pointers only. The reporter in common.h takes the GIL by itself when
      // the library logs, and an error message reaches errors when it is logged on this thread.
      py::gil_scoped_release release;
      mask = shardwatch_motion_apply(m_, img);
    }
    if (mask == nullptr) {
      throw py::value_error(errors.message("the motion detector refused the frame"));
    }
    // The mask is copied and not freed here. busy holds until the copy is finished, so no other
    // apply runs on this detector meanwhile.
    return image_to_array(mask);
  }

  py::array_t<uint8_t> background() const {
    check_open();
    return image_to_array(shardwatch_motion_get_background(m_));
  }
  bool is_warm() const {
    check_open();
    return shardwatch_motion_is_warm(m_) != 0;
  }
  void reset() {
    BusyGuard busy(busy_, "the motion detector");
    check_open();
    shardwatch_motion_reset(m_);
  }
  void close() {
    // An apply on another thread may be inside the library without the GIL, and freeing the
    // detector then would pull it away from that call.
    if (busy_) {
      throw py::value_error("the motion detector is in use (another thread is inside a call)");
    }
    shardwatch_motion_delete(m_);
    // From here check_open raises ValueError, and the destructor has no stale pointer to delete a
    // second time.
    m_ = nullptr;
  }
  bool closed() const { return m_ == nullptr; }

private:
  void check_open() const {
    if (m_ == nullptr) {
      throw py::value_error("the motion detector is closed");
    }
  }

  int32_t width_, height_;
  shardwatch_motion *m_ = nullptr;
  GreyImage frame_;
  bool busy_ = false;
};

} // namespace

void bind_motion(py::module_ &m) {
  py::class_<shardwatch_motion_config> cfg(m, "MotionConfig", R"doc(
Settings of the motion detector; MotionConfig(width, height) holds the
library's defaults for that frame size, keywords override single fields.
Times are milliseconds, thresholds grey levels, sizes pixels.)doc");
  cfg.def(py::init([](int32_t width, int32_t height, const py::kwargs &kwargs) {
            // The defaults go through a temporary Python object so that set_named_fields can use
            // the field setters with their type checks. An unknown keyword throws and the
            // temporary is dropped. Ranges are not checked here; that is left to the library when
            // a detector is created.
            py::object obj = py::cast(default_motion_config(width, height));
            set_named_fields(obj, kwargs, kMotionFields, "motion setting");
            return obj.cast<shardwatch_motion_config>();
          }),
          py::arg("width"), py::arg("height"))
      .def_readwrite("absorb_ms", &shardwatch_motion_config::absorb_ms,
                     "Time a pixel stays motion before it becomes background, ms.")
      .def_readwrite("warm_up_ms", &shardwatch_motion_config::warm_up_ms, "Warm-up, ms.")
      .def_readwrite("gain", &shardwatch_motion_config::gain, "Spread gain: 1, 2, 4 or 8.")
      .def_readwrite("min_threshold", &shardwatch_motion_config::min_threshold,
                     "Least motion threshold, grey levels (0: from the first frame's noise).")
      .def_readwrite("max_threshold", &shardwatch_motion_config::max_threshold,
                     "Greatest motion threshold, grey levels.")
      .def_readwrite("shadow_ratio", &shardwatch_motion_config::shadow_ratio,
                     "Grey-level shadow suppression ratio (0: off).")
      .def_readwrite("open_size", &shardwatch_motion_config::open_size,
                     "Side of the square opening, px (1: none).")
      .def_readwrite("close_size", &shardwatch_motion_config::close_size,
                     "Side of the square closing, px (1: none).")
      .def_readwrite("min_area", &shardwatch_motion_config::min_area,
                     "Pieces of fewer pixels are removed (0: none).")
      .def_readwrite("method", &shardwatch_motion_config::method,
                     "The model: 0 Sigma-Delta (the default), 1 adaptive Gaussian mixture.")
      .def("to_dict", [](const py::object &self) { return fields_dict(self, kMotionFields); })
      .def("__eq__",
           [](const py::object &a, const py::object &b) {
             // The type test comes first, so comparing with another type gives False instead of an
             // attribute error on a missing field.
             return py::isinstance<shardwatch_motion_config>(b) &&
                    fields_dict(a, kMotionFields).equal(fields_dict(b, kMotionFields));
           })
      .def("__repr__",
           [](const py::object &self) { return fields_repr("MotionConfig", self, kMotionFields); });

  py::class_<MotionDetector>(m, "MotionDetector", R"doc(
The library's motion detector (Sigma-Delta background in bytes, integer
arithmetic): grey frames in, the frame's binary motion mask out.)doc")
      .def(py::init([](int32_t width, int32_t height,
                       std::optional<shardwatch_motion_config> config, const py::kwargs &kwargs) {
             // This is a copy, so MotionDetector(640, 480, cfg, gain=4) runs with gain 4 and
             // leaves cfg as it was.
             shardwatch_motion_config c = config ? *config : default_motion_config(width, height);
             if (kwargs.size() > 0) {
               py::object obj = py::cast(c);
               set_named_fields(obj, kwargs, kMotionFields, "motion setting");
               c = obj.cast<shardwatch_motion_config>();
             }
             return std::make_unique<MotionDetector>(width, height, c);
           }),
           py::arg("width"), py::arg("height"), py::arg("config") = py::none(),
           "Frame size, px; config None: the defaults for the size; keywords override single "
           "fields. ValueError with the library's message when it refuses the settings.")
      .def("apply", &MotionDetector::apply, py::arg("frame"), py::arg("time_ns"),
           "Feeds one grey (height, width) uint8 frame (any strides) taken at time_ns "
           "nanoseconds; returns its motion mask, a new (height, width) uint8 array, 255 = "
           "motion.")
      .def_property_readonly("background", &MotionDetector::background,
                             "The current background estimate, a new (height, width) uint8 "
                             "array.")
      .def_property_readonly("is_warm", &MotionDetector::is_warm, "True once the warm-up is over.")
      .def("reset", &MotionDetector::reset, "Forgets the scene; the next frame starts a warm-up.")
      .def_property_readonly("closed", &MotionDetector::closed)
      .def("close", &MotionDetector::close, "Frees the detector; later calls raise ValueError.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](MotionDetector &d, const py::args &) { d.close(); });

  m.def(
      "noise_estimate",
      [](const py::handle &frame) {
        const py::array a = as_array(frame, "frame");
        if (a.ndim() != 2) {
          throw py::value_error("frame must be a height x width array; got " +
                                std::to_string(a.ndim()) + " dimensions");
        }
        // A side too long for int32 changes in this narrowing, so it no longer equals the array's
        // shape and view_of refuses the frame.
        const auto h = static_cast<int32_t>(a.shape(0));
        const auto w = static_cast<int32_t>(a.shape(1));
        const View v = view_of(a, "frame", w, h, false, false);
        ImagePtr img(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, static_cast<uint32_t>(w),
                                     static_cast<uint32_t>(h), 0));
        if (!img) {
          throw py::value_error("frame is too large for the image layer");
        }
        copy_into(v, img.get(), false);
        ErrorCapture errors;
        int32_t q16 = 0;
        {
          py::gil_scoped_release release;
          q16 = shardwatch_noise_estimate(img.get());
        }
        // A negative value means refusal, while 0 is a valid estimate, so the test must not
        // include it. A result of 98304 stands for 98304 / 65536 = 1.5 grey levels.
        if (q16 < 0) {
          throw py::value_error(errors.message("the noise estimate refused the frame"));
        }
        return q16;
      },
      py::arg("frame"),
      "Immerkaer's estimate of the sensor noise sigma of a grey (height, width) uint8 frame, "
      "Q16 grey levels (65536 = one grey level), as Tracker.analyze takes it; 0 under 3 x 3.");
}

} // namespace swpy
