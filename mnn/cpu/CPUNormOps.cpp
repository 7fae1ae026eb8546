// Layer normalisation over the trailing axes (channel-first plain storage).
#include <algorithm>
#include <cmath>
#include <vector>

#include "mnn/core/OpTypes.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn/cpu/CPUOps.hpp"
#include "mnn_model_generated.h"

namespace MNN {

namespace {

// Sums of f(i) over a row in double: in fixed chunks, added in order, so that the result is the
// same whether the chunks run on the team (team not null) or one after the other.
constexpr int64_t kSumChunk = 65536;

// Splits [0, length) into ceil(length / kSumChunk) chunks. For example, length 150000 gives the
// chunks [0, 65536), [65536, 131072) and [131072, 150000); a length of 0 gives no chunks and a
// total of 0.0.
template <class F>
double chunkedSum(int64_t length, ThreadTeam* team, F f) {
  const int64_t chunks = (length + kSumChunk - 1) / kSumChunk;
  std::vector<double> parts(static_cast<size_t>(chunks), 0.0);
  auto body = [&](int64_t chunk, int) {
    const int64_t end = std::min(length, (chunk + 1) * kSumChunk);
    double sum = 0.0;
    for (int64_t i = chunk * kSumChunk; i < end; ++i) sum += f(i);
    // Each chunk writes only its own slot, so tasks on the team never share a sum.
    parts[static_cast<size_t>(chunk)] = sum;
  };
  if (team != nullptr) {
    team->run(chunks, body);
  } else {
    for (int64_t chunk = 0; chunk < chunks; ++chunk) body(chunk, 0);
  }
  // The parts are added in chunk index order, not in the order tasks finish, which keeps the total
  // the same on any thread count.
  double total = 0.0;
  for (double part : parts) total += part;
  return total;
}

// Mean and population variance of a row.
void rowStats(const float* x, int64_t length, ThreadTeam* team, double* mean, double* var) {
  // Two passes: the mean first, then squared deviations from it, rather than subtracting the
  // squared mean from the mean of squares.
  const double m = chunkedSum(length, team, [x](int64_t i) { return static_cast<double>(x[i]); }) /
                   static_cast<double>(length);
  const double squares = chunkedSum(length, team, [x, m](int64_t i) {
    const double d = x[i] - m;
    return d * d;
  });
  *mean = m;
  *var = squares / static_cast<double>(length);
}

double rowMeanSquare(const float* x, int64_t length, ThreadTeam* team) {
  return chunkedSum(length, team, [x](int64_t i) { return static_cast<double>(x[i]) * x[i]; }) /
         static_cast<double>(length);
}

class CPULayerNorm : public Execution {
 public:
  CPULayerNorm(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op* op, Backend* b) : Execution(b) {
    const LayerNorm* norm = op->main_as_LayerNorm();
    mAxes = static_cast<int>(norm->axis()->size());
    mEpsilon = norm->epsilon();
    mGroup = norm->group();
    mRms = norm->useRMSNorm();
    // Gamma and beta are copied only when gamma is present and non-empty; an empty mGamma later
    // means the affine step is skipped.
    if (norm->gamma() != nullptr && norm->gamma()->size() != 0) {
      mGamma.assign(norm->gamma()->begin(), norm->gamma()->end());
      mBeta.assign(norm->beta()->begin(), norm->beta()->end());
    }
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&) override {
    if (inputs[0]->describe()->dimensionFormat == MNN_DATA_FORMAT_NC4HW4) return NOT_SUPPORT;
    const std::vector<int> shape = inputs[0]->shape();
    int64_t total = inputs[0]->elementSize();
    // Grouped: each batch item splits into mGroup rows. For example, shape [2, 8, 4] with group 4
    // gives 8 rows of 64 / 8 = 8 elements.
    if (mGroup > 1) {
      mRows = static_cast<int64_t>(shape[0]) * mGroup;
    } else {
      // Otherwise a row spans the last mAxes dimensions. For example, [2, 3, 4] with two axes
      // gives inner 12, so 2 rows of 12.
      int64_t inner = 1;
      for (size_t i = shape.size() - static_cast<size_t>(mAxes); i < shape.size(); ++i) inner *= shape[i];
      // A zero-sized trailing extent gives 0 rows and length 0, so onExecute does nothing.
      mRows = inner == 0 ? 0 : total / inner;
    }
    mLength = mRows == 0 ? 0 : total / mRows;
    return NO_ERROR;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const float* x = inputs[0]->host<float>();
    float* y = outputs[0]->host<float>();
    ThreadTeam& team = cpuTeam(backend());
    // Few long rows: parallel inside a row; many rows: one row per task.
    const bool inside = mRows < team.size();
    ThreadTeam* inner = inside && team.size() > 1 ? &team : nullptr;
    auto row = [&](int64_t r, int) {
      const float* xr = x + r * mLength;
      float* yr = y + r * mLength;
      double mean = 0.0;
      double var = 0.0;
      // RMS leaves the mean at 0, so the row is only scaled by 1 / sqrt(mean square + epsilon).
      if (mRms) {
        var = rowMeanSquare(xr, mLength, inner);
      } else {
        rowStats(xr, mLength, inner, &mean, &var);
      }
      const float m = static_cast<float>(mean);
      // For example, var 3 and epsilon 1 give rstd 0.5.
      const float rstd = static_cast<float>(1.0 / std::sqrt(var + mEpsilon));
      const bool affine = !mGamma.empty();
      auto apply = [&](int64_t first, int64_t end, int) {
        for (int64_t i = first; i < end; ++i) {
          float v = (xr[i] - m) * rstd;
          // Gamma and beta are indexed by position within the row, so they need at least mLength
          // entries.
          if (affine) v = v * mGamma[static_cast<size_t>(i)] + mBeta[static_cast<size_t>(i)];
          yr[i] = v;
        }
      };
      if (inner != nullptr) {
        // The last argument is true only when the row holds at least one full chunk.
        inner->ranges(mLength, kSumChunk, apply, mLength >= kSumChunk);
      } else {
        apply(0, mLength, 0);
      }
    };
    if (inside) {
      for (int64_t r = 0; r < mRows; ++r) row(r, 0);
    } else {
      team.run(mRows, row);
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
  // These are set by onResize and read by onExecute, so a resize must come before each execute on
  // a new shape.
  int64_t mRows = 0;
  int64_t mLength = 0;
};

}  // namespace

void registerCPUNormOps() {
  // The creator is static so that the pointer handed to addCreator stays valid for the program's
  // lifetime.
  static CPUTypedCreator<CPULayerNorm> layerNorm;
  CPUBackend::addCreator(OpType_LayerNorm, &layerNorm);
}

}  // namespace MNN
