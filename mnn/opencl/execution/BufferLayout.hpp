// How the backend's executions see a tensor's storage: batch, channels, channel blocks and the
// voxels of one channel, for channel-first (NCHW) and channel-packed (NC4HW4) storage.
#pragma once

#include <cstdint>
#include <vector>

#include "mnn/core/TensorUtils.hpp"

namespace MNN {
namespace OpenCL {

struct BufferLayout {
  explicit BufferLayout(const Tensor* t) {
    const std::vector<int> shape = t->shape();
    packed = t->describe()->dimensionFormat == MNN_DATA_FORMAT_NC4HW4 && shape.size() >= 2;
    if (shape.size() >= 2) {
      batch = shape[0];
      channels = shape[1];
      for (size_t i = 2; i < shape.size(); ++i) spatial *= shape[i];
    } else {
      channels = shape.empty() ? 1 : shape[0];
    }
    blocks = (channels + 3) / 4;
  }
  bool packed = false;
  int64_t batch = 1;
  int64_t channels = 1;
  int64_t blocks = 1;
  int64_t spatial = 1;
};

// Work sizes and element counts handed to kernels as int.
inline bool fitsInt(int64_t v) { return v >= 0 && v <= INT32_MAX; }

}  // namespace OpenCL
}  // namespace MNN
