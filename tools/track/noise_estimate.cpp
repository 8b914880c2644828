/*
 * Measures the noise in a grey image from the mean absolute response of a 3 x 3 filter, and
 * converts such a sigma to a clamped fixed-point integer.
 */
#include "noise_estimate.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace swtrack {

double estimate_noise_sigma(const cv::Mat &grey) {
  CV_Assert(grey.type() == CV_8UC1);
  const int w = grey.cols;
  const int h = grey.rows;
  if (w < 3 || h < 3)
    return 0.0;
  // |I * N| <= 16 * 255 per pixel, so an int64 sum cannot overflow.
  int64_t sum = 0;
  for (int y = 1; y + 1 < h; ++y) {
    const uint8_t *a = grey.ptr<uint8_t>(y - 1);
    const uint8_t *b = grey.ptr<uint8_t>(y);
    const uint8_t *c = grey.ptr<uint8_t>(y + 1);
    int64_t row = 0;
    for (int x = 1; x + 1 < w; ++x) {
      // Each bracketed row is a second difference, so an even ramp such as 10, 20, 30 adds 10 - 40
      // + 30 = 0.
      const int v = a[x - 1] - 2 * a[x] + a[x + 1] - 2 * (b[x - 1] - 2 * b[x] + b[x + 1]) +
                    c[x - 1] - 2 * c[x] + c[x + 1];
      row += std::abs(v);
    }
    sum += row;
  }
  const double pi = 3.14159265358979323846;
  return std::sqrt(pi / 2.0) / (6.0 * (w - 2) * (h - 2)) * static_cast<double>(sum);
}

int32_t noise_sigma_to_q16(double sigma) {
  // Written as a negation so that NaN gives 0 too.
  if (!(sigma > 0.0))
    return 0;
  const double q = std::round(sigma * 65536.0);
  // Clamped while still a double, because converting an out-of-range double to int32_t is
  // undefined.
  if (q >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(q);
}

} // namespace swtrack
