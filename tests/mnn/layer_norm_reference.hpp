// Double-precision layer normalisation for the runtime's tests: rows from the shape, the count
// of normalised trailing axes and the group count; statistics in two passes over each row (mean,
// then squared deviations from it), so that the reference stays exact for rows far from zero.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace zorp_test {

struct LayerNormRows {
  int64_t rows = 0;
  int64_t length = 0;
};

inline LayerNormRows layerNormRows(const std::vector<int>& shape, size_t axes, int group) {
  int64_t total = 1;
  for (int v : shape) total *= v;
  LayerNormRows r;
  if (group > 1) {
    r.rows = static_cast<int64_t>(shape[0]) * group;
  } else {
    int64_t inner = 1;
    for (size_t i = shape.size() - axes; i < shape.size(); ++i) inner *= shape[i];
    r.rows = inner == 0 ? 0 : total / inner;
  }
  r.length = r.rows == 0 ? 0 : total / r.rows;
  return r;
}

// y = (x - mean) / sqrt(var + eps), var the population variance (RMS norm: mean 0 and var the
// mean square), then * gamma + beta by position in the row when gamma is given.
inline std::vector<float> layerNormReference(const std::vector<float>& x, LayerNormRows shape, double epsilon,
                                             const std::vector<float>& gamma, const std::vector<float>& beta,
                                             bool rms) {
  std::vector<float> y(x.size());
  for (int64_t r = 0; r < shape.rows; ++r) {
    const float* xr = x.data() + r * shape.length;
    double mean = 0.0;
    if (!rms) {
      for (int64_t i = 0; i < shape.length; ++i) mean += xr[i];
      mean /= static_cast<double>(shape.length);
    }
    double squares = 0.0;
    for (int64_t i = 0; i < shape.length; ++i) squares += (xr[i] - mean) * (xr[i] - mean);
    const double factor = 1.0 / std::sqrt(squares / static_cast<double>(shape.length) + epsilon);
    for (int64_t i = 0; i < shape.length; ++i) {
      double v = (xr[i] - mean) * factor;
      if (!gamma.empty()) v = v * gamma[static_cast<size_t>(i)] + beta[static_cast<size_t>(i)];
      y[static_cast<size_t>(r * shape.length + i)] = static_cast<float>(v);
    }
  }
  return y;
}

}  // namespace zorp_test
