#pragma once

// Pieces shared by the runtime's benchmarks: timing, argument lists and host tensors in a
// chosen storage format.

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mnn/core/TensorUtils.hpp"

namespace mnn_bench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// "a,b,c" split at `sep`.
inline std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// A float host tensor of `shape`: channels-last (packed by `pack`) or plain channel-first.
inline std::unique_ptr<MNN::Tensor> packedTensor(const std::vector<int>& shape, bool packed, int pack) {
  auto t = std::make_unique<MNN::Tensor>(0, MNN::Tensor::CAFFE);
  t->setType(halide_type_of<float>());
  MNN::TensorUtils::setShape(t.get(), shape);
  t->describe()->dimensionFormat = packed ? MNN::MNN_DATA_FORMAT_NC4HW4 : MNN::MNN_DATA_FORMAT_NCHW;
  t->describe()->pack = pack;
  if (!MNN::TensorUtils::allocHost(t.get())) return nullptr;
  return t;
}

}  // namespace mnn_bench
