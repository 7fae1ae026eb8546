// Addressing a channel-first tensor [N, C, spatial...] stored plain or with packed channels:
// element (n, c, s) of the logical tensor and the step along s.
#pragma once

#include <cstdint>

#include <MNN/Tensor.hpp>

#include "mnn/core/TensorUtils.hpp"

namespace MNN {

struct ChannelView {
  int64_t N = 1;
  int64_t C = 1;
  int64_t S = 1;
  bool packed = false;
  int64_t P = 1;

  explicit ChannelView(const Tensor* t) {
    const int rank = t->dimensions();
    N = rank >= 1 ? t->length(0) : 1;
    C = rank >= 2 ? t->length(1) : 1;
    S = 1;
    for (int i = 2; i < rank; ++i) S *= t->length(i);
    packed = t->describe()->dimensionFormat == MNN_DATA_FORMAT_NC4HW4 && rank >= 2;
    P = packed ? t->describe()->pack : 1;
  }
  int64_t blocks() const { return packed ? (C + P - 1) / P : C; }
  // Offset of (n, c, 0) and the step between consecutive s.
  int64_t offset(int64_t n, int64_t c) const {
    return packed ? ((n * blocks() + c / P) * S) * P + c % P : (n * C + c) * S;
  }
  int64_t step() const { return packed ? P : 1; }
};

// Whether a 5-D tensor [N, C, D, H, W] is stored channels-last ([N][D][H][W][C]): one packed
// block holding every channel, or a single channel in any format.
inline bool isChannelsLast5D(const Tensor* t) {
  if (t->dimensions() != 5) return false;
  if (t->length(1) == 1) return true;
  return t->describe()->dimensionFormat == MNN_DATA_FORMAT_NC4HW4 && t->describe()->pack == t->length(1);
}

}  // namespace MNN
