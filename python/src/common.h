// What the parts of the binding share: the log bridge, numpy -> image
// copies, the busy guard, the tracker's parameter names. Header only; every
// translation unit of the module includes it.
#ifndef SHARDWATCH_PY_COMMON_H
#define SHARDWATCH_PY_COMMON_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ix.h"
#include "logger.h"
#include "motion.h"
#include "shardwatch.h"

namespace swpy {

namespace py = pybind11;

// ---- log messages to Python's logging --------------------------------------

// While a library call runs on this thread, the first error it logs lands
// here, so that a refusal can be raised with the library's own words.
inline thread_local std::string *t_first_error = nullptr;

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

inline bool python_alive() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

inline int python_level(int32_t level) {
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
inline void python_reporter(int32_t level, const char *file, const char *function, int32_t line,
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
inline int32_t library_level(int level) {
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

inline int python_level_of_library() {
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

inline py::array as_array(const py::handle &obj, const char *what) {
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(std::string(what) + " must be a numpy array, not " +
                         std::string(py::str(obj.get_type().attr("__name__"))));
  }
  return py::reinterpret_borrow<py::array>(obj);
}

// `what` must be uint8 (or bool when allow_bool) of height x width, with
// channels 1 (2-D) or, when allow_bgr, also H x W x 3.
inline View view_of(const py::array &a, const char *what, int32_t width, int32_t height,
                    bool allow_bool, bool allow_bgr) {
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
inline void binarize_row(const uint8_t *src, uint8_t *out, py::ssize_t n) {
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

// Copies a 1-channel view into rows of `stride` bytes at dst. binary: any
// nonzero byte becomes 255, as the image layer's binary pixels are 0 / 255.
inline void copy_into(const View &v, uint8_t *dst, py::ssize_t stride, bool binary) {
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

// The same into channel 0 of img (of the view's size).
inline void copy_into(const View &v, ix_image *img, bool binary) {
  int32_t stride = 0;
  uint8_t *dst = ix_image_write_pixels_c(img, 0, &stride);
  copy_into(v, dst, stride, binary);
}

// Channel 0 of img as a new (height, width) uint8 array.
inline py::array_t<uint8_t> image_to_array(const ix_image *img) {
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

inline shardwatch_param default_param() {
  shardwatch_param p{};
  shardwatch_get_default_param(&p);
  return p;
}

inline const char *const kParamFields[] = {
    "log_scaling", "threshold",     "threshold_greedy", "threshold_edges",  "threshold_noise",
    "min_size",    "amplification", "stationary_max",   "silhouette_expand"};

inline const char *const kMotionFields[] = {"absorb_ms",     "warm_up_ms",    "gain",
                                            "min_threshold", "max_threshold", "shadow_ratio",
                                            "open_size",     "close_size",    "min_area",
                                            "method"};

// Sets the named fields of `obj` (a bound settings struct) from kwargs;
// unknown names are TypeError ("unknown <what> 'name'"), as for any Python
// call, and wrong value types TypeError from the field's own setter.
template <size_t N>
void set_named_fields(py::object obj, const py::kwargs &kwargs, const char *const (&fields)[N],
                      const char *what) {
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    bool known = false;
    for (const char *f : fields) {
      known = known || key == f;
    }
    if (!known) {
      throw py::type_error(std::string("unknown ") + what + " '" + key + "'");
    }
    obj.attr(key.c_str()) = item.second;
  }
}

template <size_t N> py::dict fields_dict(const py::object &self, const char *const (&fields)[N]) {
  py::dict d;
  for (const char *f : fields) {
    d[f] = self.attr(f);
  }
  return d;
}

// "Name(field=value, ...)".
template <size_t N>
std::string fields_repr(const char *name, const py::object &self, const char *const (&fields)[N]) {
  std::string s = std::string(name) + "(";
  bool first = true;
  for (const char *f : fields) {
    s += std::string(first ? "" : ", ") + f + "=" + std::string(py::repr(self.attr(f)));
    first = false;
  }
  return s + ")";
}

// The parts of the module beside the tracker (one file each).
void bind_motion(py::module_ &m);
void bind_pipeline(py::module_ &m);

} // namespace swpy

#endif
