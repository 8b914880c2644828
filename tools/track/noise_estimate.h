/*
 * Immerkaer's fast noise estimator (J. Immerkaer, "Fast Noise Variance
 * Estimation", CVIU 64(2), 1996): the standard deviation of additive white
 * Gaussian noise from one grey image, using the 3 x 3 mask
 * N = [1 -2 1; -2 4 -2; 1 -2 1], which cancels image structure that is
 * linear in either direction.
 */
#ifndef SHARDWATCH_TRACK_NOISE_ESTIMATE_H
#define SHARDWATCH_TRACK_NOISE_ESTIMATE_H

#include <cstdint>

#include <opencv2/core.hpp>

namespace swtrack {

// sigma = sqrt(pi/2) / (6 (W-2)(H-2)) * sum over the inner pixels of |I * N|,
// in grey levels. grey: CV_8UC1. 0 for an image smaller than 3 x 3.
double estimate_noise_sigma(const cv::Mat &grey);

// The tracker's noise unit: sigma in Q16 grey levels (65536 = one grey
// level), rounded to nearest and clamped to 0..INT32_MAX.
int32_t noise_sigma_to_q16(double sigma);

} // namespace swtrack

#endif
