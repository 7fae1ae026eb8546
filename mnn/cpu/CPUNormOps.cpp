// Layer normalisation over the trailing axes (channel-first plain storage).
#include <cmath>
#include <vector>

#include "mnn/core/OpTypes.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn/cpu/CPUOps.hpp"
#include "mnn_model_generated.h"

namespace MNN {

namespace {

// Mean and population variance of a row, in double; long rows are summed in parallel.
void rowStats(const float* x, int64_t length, int threads, double* mean, double* var) {
  double sum = 0.0;
#pragma omp parallel for num_threads(threads) reduction(+ : sum) schedule(static) if (threads > 1 && length >= 65536)
  for (int64_t i = 0; i < length; ++i) sum += x[i];
  const double m = sum / static_cast<double>(length);
  double squares = 0.0;
#pragma omp parallel for num_threads(threads) reduction(+ : squares) schedule(static) if (threads > 1 && length >= 65536)
  for (int64_t i = 0; i < length; ++i) {
    const double d = x[i] - m;
    squares += d * d;
  }
  *mean = m;
  *var = squares / static_cast<double>(length);
}

double rowMeanSquare(const float* x, int64_t length, int threads) {
  double squares = 0.0;
#pragma omp parallel for num_threads(threads) reduction(+ : squares) schedule(static) if (threads > 1 && length >= 65536)
  for (int64_t i = 0; i < length; ++i) squares += static_cast<double>(x[i]) * x[i];
  return squares / static_cast<double>(length);
}

class CPULayerNorm : public Execution {
 public:
  CPULayerNorm(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op* op, Backend* b) : Execution(b) {
    const LayerNorm* norm = op->main_as_LayerNorm();
    mAxes = static_cast<int>(norm->axis()->size());
    mEpsilon = norm->epsilon();
    mGroup = norm->group();
    mRms = norm->useRMSNorm();
    if (norm->gamma() != nullptr && norm->gamma()->size() != 0) {
      mGamma.assign(norm->gamma()->begin(), norm->gamma()->end());
      mBeta.assign(norm->beta()->begin(), norm->beta()->end());
    }
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&) override {
    if (inputs[0]->describe()->dimensionFormat == MNN_DATA_FORMAT_NC4HW4) return NOT_SUPPORT;
    const std::vector<int> shape = inputs[0]->shape();
    int64_t total = inputs[0]->elementSize();
    if (mGroup > 1) {
      mRows = static_cast<int64_t>(shape[0]) * mGroup;
    } else {
      int64_t inner = 1;
      for (size_t i = shape.size() - static_cast<size_t>(mAxes); i < shape.size(); ++i) inner *= shape[i];
      mRows = inner == 0 ? 0 : total / inner;
    }
    mLength = mRows == 0 ? 0 : total / mRows;
    return NO_ERROR;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const float* x = inputs[0]->host<float>();
    float* y = outputs[0]->host<float>();
    const int threads = cpuThreads(backend());
    // Few long rows: parallel inside a row; many rows: one row per task.
    const bool inside = mRows < threads;
#pragma omp parallel for num_threads(threads) schedule(dynamic) if (!inside && threads > 1)
    for (int64_t r = 0; r < mRows; ++r) {
      const float* xr = x + r * mLength;
      float* yr = y + r * mLength;
      double mean = 0.0;
      double var = 0.0;
      if (mRms) {
        var = rowMeanSquare(xr, mLength, inside ? threads : 1);
      } else {
        rowStats(xr, mLength, inside ? threads : 1, &mean, &var);
      }
      const float m = static_cast<float>(mean);
      const float rstd = static_cast<float>(1.0 / std::sqrt(var + mEpsilon));
      const bool affine = !mGamma.empty();
#pragma omp parallel for num_threads(threads) schedule(static) if (inside && threads > 1 && mLength >= 65536)
      for (int64_t i = 0; i < mLength; ++i) {
        float v = (xr[i] - m) * rstd;
        if (affine) v = v * mGamma[static_cast<size_t>(i)] + mBeta[static_cast<size_t>(i)];
        yr[i] = v;
      }
    }
    return NO_ERROR;
  }

 private:
  int mAxes = 1;
  float mEpsilon = 0.0f;
  int mGroup = 1;
  bool mRms = false;
  std::vector<float> mGamma;
  std::vector<float> mBeta;
  int64_t mRows = 0;
  int64_t mLength = 0;
};

}  // namespace

void registerCPUNormOps() {
  static CPUTypedCreator<CPULayerNorm> layerNorm;
  CPUBackend::addCreator(OpType_LayerNorm, &layerNorm);
}

}  // namespace MNN
