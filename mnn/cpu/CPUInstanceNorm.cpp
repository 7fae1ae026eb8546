#include "mnn/cpu/CPUInstanceNorm.hpp"

#include <algorithm>
#include <cmath>

#include "mnn/cpu/CPUConvolutionFusion.hpp"
#include "mnn/cpu/CPUKernels.hpp"
#include "mnn/cpu/CPUOps.hpp"
#include "mnn/cpu/CPUTensorView.hpp"

namespace MNN {

namespace {

constexpr int64_t kChunk = 256;        // voxels summed in float before they reach a double
constexpr int64_t kMinPart = 32768;    // fewest elements (voxels x lanes) of one task
constexpr int64_t kTargetTasks = 64;   // statistics tasks of one layer, when it is large enough
constexpr int64_t kVoxelsPerPart = 256; // channels-last: voxels of one statistics part

// Sums of (x - shift) and its square over voxels [s0, s1) of one block [S][P], lane by lane:
// float within chunks, double across them.
template <int P>
void blockStats(const float* x, int64_t s0, int64_t s1, const float* shift, double* sum, double* squares) {
  for (int64_t s = s0; s < s1; s += kChunk) {
    float fs[P] = {};
    float fq[P] = {};
    const int64_t e = std::min(s + kChunk, s1);
    for (int64_t t = s; t < e; ++t) {
      const float* v = x + t * P;
      for (int l = 0; l < P; ++l) {
        const float d = v[l] - shift[l];
        fs[l] += d;
        fq[l] += d * d;
      }
    }
    for (int l = 0; l < P; ++l) {
      sum[l] += fs[l];
      squares[l] += fq[l];
    }
  }
}

template <int P>
void blockApply(float* y, const float* x, int64_t s0, int64_t s1, const float* a, const float* b, bool relu,
                float slope) {
  for (int64_t t = s0; t < s1; ++t) {
    const float* v = x + t * P;
    float* o = y + t * P;
    for (int l = 0; l < P; ++l) {
      float r = v[l] * a[l];
      r = r + b[l];
      if (relu) r = r > 0.0f ? r : r * slope;
      o[l] = r;
    }
  }
}

// The same for any number of lanes (channels-last storage: one block of all channels).
void blockStatsAny(const float* x, int64_t P, int64_t s0, int64_t s1, const float* shift, double* sum,
                   double* squares, float* fs, float* fq) {
  for (int64_t s = s0; s < s1; s += kChunk) {
    std::fill(fs, fs + P, 0.0f);
    std::fill(fq, fq + P, 0.0f);
    const int64_t e = std::min(s + kChunk, s1);
    for (int64_t t = s; t < e; ++t) {
      const float* v = x + t * P;
      for (int64_t l = 0; l < P; ++l) {
        const float d = v[l] - shift[l];
        fs[l] += d;
        fq[l] += d * d;
      }
    }
    for (int64_t l = 0; l < P; ++l) {
      sum[l] += fs[l];
      squares[l] += fq[l];
    }
  }
}

void blockApplyAny(float* y, const float* x, int64_t P, int64_t s0, int64_t s1, const float* a, const float* b,
                   bool relu, float slope) {
  for (int64_t t = s0; t < s1; ++t) {
    const float* v = x + t * P;
    float* o = y + t * P;
    for (int64_t l = 0; l < P; ++l) {
      float r = v[l] * a[l];
      r = r + b[l];
      if (relu) r = r > 0.0f ? r : r * slope;
      o[l] = r;
    }
  }
}

// Channels-last tensors through the vector kernels: statistics in fixed parts of voxels
// (shifted by the item's first voxel, float within a part, double across parts), coefficients
// [N][2][C], then the affine and activation in place or into the output.
class ChannelsLastInstanceNorm : public Execution {
 public:
  ChannelsLastInstanceNorm(Backend* backend, const InstanceNormSettings& settings, InstanceNormMode mode)
      : Execution(backend), mSettings(settings), mMode(mode) {}

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const float* x = inputs[0]->host<float>();
    ThreadTeam& team = cpuTeam(backend());
    const kernels::Table& k = *mTable;
    float* coefficients = nullptr;
    switch (mMode) {
      case InstanceNormMode::Full: coefficients = mOwnCoefficients.data(); break;
      case InstanceNormMode::Statistics: coefficients = outputs[0]->host<float>(); break;
      case InstanceNormMode::Apply: coefficients = inputs[1]->host<float>(); break;
    }
    const int64_t parts = mParts;
    const int64_t C = mC;
    const int64_t S = mS;
    if (mMode != InstanceNormMode::Apply) {
      mStats.clear();
      const int width = kernels::paddedWidth(mC, k.lanes);
      team.ranges(mN * parts, team.evenGrain(mN * parts), [&](int64_t first, int64_t end, int) {
        for (int64_t task = first; task < end; ++task) {
          const int64_t n = task / parts;
          const int64_t s0 = (task % parts) * kVoxelsPerPart;
          const int64_t s1 = std::min(S, s0 + kVoxelsPerPart);
          // Shifting by the item's first voxel keeps the variance exact when the mean is large.
          const float* item = x + n * S * C;
          k.channelStats(item + s0 * C, static_cast<int>(s1 - s0), C, mC, item, mStats.part(n, task % parts), width);
        }
      });
      finishWithItemShift(x, coefficients);
      if (mMode == InstanceNormMode::Statistics) return NO_ERROR;
    }
    float* y = outputs[0]->host<float>();
    const bool relu = mSettings.relu;
    const float slope = mSettings.slope;
    team.ranges(mN * parts, team.evenGrain(mN * parts), [&](int64_t first, int64_t end, int) {
      for (int64_t task = first; task < end; ++task) {
        const int64_t n = task / parts;
        const int64_t s0 = (task % parts) * kVoxelsPerPart;
        const int64_t s1 = std::min(S, s0 + kVoxelsPerPart);
        const float* c = coefficients + coefficientOffset(n, mC);
        k.affineRows(x + (n * S + s0) * C, y + (n * S + s0) * C, s1 - s0, mC, c, c + C, relu, slope);
      }
    });
    return NO_ERROR;
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* x = inputs[0];
    if (!isChannelsLast5D(x)) return NOT_SUPPORT;
    mN = x->length(0);
    mC = x->length(1);
    mS = static_cast<int64_t>(x->length(2)) * x->length(3) * x->length(4);
    const int64_t coefficients = 2 * mC * mN;
    switch (mMode) {
      case InstanceNormMode::Full:
        if (!isChannelsLast5D(outputs[0]) || outputs[0]->shape() != x->shape()) return NOT_SUPPORT;
        break;
      case InstanceNormMode::Statistics:
        if (outputs[0]->elementSize() != coefficients) return NOT_SUPPORT;
        break;
      case InstanceNormMode::Apply:
        if (inputs.size() < 2 || inputs[1]->elementSize() != coefficients) return NOT_SUPPORT;
        if (!isChannelsLast5D(outputs[0]) || outputs[0]->shape() != x->shape()) return NOT_SUPPORT;
        break;
    }
    mTable = &kernels::table();
    mParts = (mS + kVoxelsPerPart - 1) / kVoxelsPerPart;
    if (mMode != InstanceNormMode::Apply) {
      mStats.configure(mSettings, mN, mC, mParts, kernels::paddedWidth(mC, mTable->lanes));
    }
    mOwnCoefficients.assign(mMode == InstanceNormMode::Full ? static_cast<size_t>(coefficients) : 0, 0.0f);
    mShift.assign(static_cast<size_t>(mC), 0.0f);
    return NO_ERROR;
  }

 private:
  // Coefficients of every item, each item's statistics shifted by its own first voxel.
  void finishWithItemShift(const float* x, float* coefficients) {
    for (int64_t n = 0; n < mN; ++n) {
      std::copy(x + n * mS * mC, x + n * mS * mC + mC, mShift.begin());
      mStats.finishItem(n, mShift.data(), mS, coefficients);
    }
  }

  InstanceNormSettings mSettings;
  InstanceNormMode mMode;
  const kernels::Table* mTable = nullptr;
  int64_t mN = 1;
  int mC = 1;
  int64_t mS = 1;
  int64_t mParts = 1;
  NormStatistics mStats;
  std::vector<float> mShift;
  std::vector<float> mOwnCoefficients;
};

class CPUInstanceNorm : public Execution {
 public:
  CPUInstanceNorm(Backend* backend, const InstanceNormSettings& settings) : Execution(backend), mSettings(settings) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const ChannelView v(inputs[0]);
    const ChannelView o(outputs[0]);
    if (v.packed != o.packed || v.P != o.P) return NOT_SUPPORT;
    // Spatial parts per (batch, block): enough tasks for a machine's threads, none too small. The
    // parts do not depend on the session's thread count, so that the sums are the same on any.
    const int64_t units = v.N * v.blocks();
    const int64_t lanes = v.packed ? v.P : 1;
    mParts = std::max<int64_t>(1, std::min<int64_t>((kTargetTasks + units - 1) / units, v.S * lanes / kMinPart));
    mSums.assign(static_cast<size_t>(units * mParts * lanes * 2), 0.0);
    mScratch.assign(static_cast<size_t>(units * mParts * lanes * 2), 0.0f);
    mCoefficients.assign(static_cast<size_t>(v.N * v.blocks() * lanes * 2), 0.0f);
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const ChannelView v(inputs[0]);
    switch (v.packed ? v.P : 1) {
      case 1: run<1>(v, inputs[0]->host<float>(), outputs[0]->host<float>()); break;
      case 4: run<4>(v, inputs[0]->host<float>(), outputs[0]->host<float>()); break;
      case 8: run<8>(v, inputs[0]->host<float>(), outputs[0]->host<float>()); break;
      case 16: run<16>(v, inputs[0]->host<float>(), outputs[0]->host<float>()); break;
      // Channels-last storage of the usual U-Net widths.
      case 32: run<32>(v, inputs[0]->host<float>(), outputs[0]->host<float>()); break;
      case 64: run<64>(v, inputs[0]->host<float>(), outputs[0]->host<float>()); break;
      case 128: run<128>(v, inputs[0]->host<float>(), outputs[0]->host<float>()); break;
      default: run<0>(v, inputs[0]->host<float>(), outputs[0]->host<float>()); break;
    }
    return NO_ERROR;
  }

 private:
  // Units are (batch, channel block) for packed storage and (batch, channel) for plain storage:
  // both are [S][P] arrays, with P = 1 for plain storage. Fixed lane counts are compiled as
  // such; FixedP = 0 takes the lane count at run time.
  template <int FixedP>
  void run(const ChannelView& v, const float* x, float* y) {
    const int64_t P = FixedP > 0 ? FixedP : (v.packed ? v.P : 1);
    ThreadTeam& team = cpuTeam(backend());
    const int64_t units = v.N * v.blocks();
    const int64_t parts = mParts;
    const int64_t S = v.S;
    const int64_t partSize = (S + parts - 1) / parts;
    double* sums = mSums.data();
    team.ranges(units * parts, team.evenGrain(units * parts), [&](int64_t first, int64_t end, int) {
      for (int64_t task = first; task < end; ++task) {
        const int64_t unit = task / parts;
        const int64_t part = task % parts;
        const float* block = x + unit * S * P;
        double* sum = sums + task * P * 2;
        double* squares = sum + P;
        std::fill(sum, sum + 2 * P, 0.0);
        // Shifting by the block's first voxel keeps the variance exact when the mean is large.
        const int64_t s0 = part * partSize;
        const int64_t s1 = std::min(S, s0 + partSize);
        if (s0 >= s1) continue;
        if constexpr (FixedP > 0) {
          blockStats<FixedP>(block, s0, s1, block, sum, squares);
        } else {
          float* fs = mScratch.data() + task * P * 2;
          blockStatsAny(block, P, s0, s1, block, sum, squares, fs, fs + P);
        }
      }
    });
    const double count = static_cast<double>(S);
    const int64_t C = v.C;
    for (int64_t unit = 0; unit < units; ++unit) {
      const int64_t n = unit / v.blocks();
      const int64_t blockIndex = unit % v.blocks();
      const float* first = x + unit * S * P;
      float* a = mCoefficients.data() + unit * P * 2;
      float* b = a + P;
      for (int64_t l = 0; l < P; ++l) {
        const int64_t c = v.packed ? blockIndex * P + l : blockIndex;
        if (c >= C) {  // pad lanes of the last block stay zero
          a[l] = 0.0f;
          b[l] = 0.0f;
          continue;
        }
        double s = 0.0;
        double q = 0.0;
        for (int64_t part = 0; part < parts; ++part) {
          const double* sum = sums + (unit * parts + part) * P * 2;
          s += sum[l];
          q += sum[P + l];
        }
        const double meanShifted = s / count;
        const double var = std::max(0.0, q / count - meanShifted * meanShifted);
        const double mean = meanShifted + first[l];
        const double rstd = 1.0 / std::sqrt(var + mSettings.epsilon);
        const double gamma = mSettings.gamma.empty() ? 1.0 : mSettings.gamma[static_cast<size_t>(c)];
        const double beta = mSettings.beta.empty() ? 0.0 : mSettings.beta[static_cast<size_t>(c)];
        a[l] = static_cast<float>(rstd * gamma);
        b[l] = static_cast<float>(beta - mean * rstd * gamma);
      }
      (void)n;
    }
    const bool relu = mSettings.relu;
    const float slope = mSettings.slope;
    const float* coefficients = mCoefficients.data();
    team.ranges(units * parts, team.evenGrain(units * parts), [&](int64_t first, int64_t end, int) {
      for (int64_t task = first; task < end; ++task) {
        const int64_t unit = task / parts;
        const int64_t part = task % parts;
        const int64_t s0 = part * partSize;
        const int64_t s1 = std::min(S, s0 + partSize);
        const float* a = coefficients + unit * P * 2;
        if (s0 >= s1) continue;
        if constexpr (FixedP > 0) {
          blockApply<FixedP>(y + unit * S * P, x + unit * S * P, s0, s1, a, a + P, relu, slope);
        } else {
          blockApplyAny(y + unit * S * P, x + unit * S * P, P, s0, s1, a, a + P, relu, slope);
        }
      }
    });
  }

  InstanceNormSettings mSettings;
  int64_t mParts = 1;
  std::vector<double> mSums;
  std::vector<float> mScratch;
  std::vector<float> mCoefficients;
};

}  // namespace

// Executions of all modes: channels-last tensors through the vector kernels, other layouts
// (full mode only) by the lane loops above.
class InstanceNormDispatch : public Execution {
 public:
  InstanceNormDispatch(Backend* backend, const InstanceNormSettings& settings, InstanceNormMode mode)
      : Execution(backend), mChannelsLast(backend, settings, mode), mGeneral(backend, settings), mMode(mode) {}
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mUseGeneral = !isChannelsLast5D(inputs[0]);
    if (mUseGeneral) return mMode == InstanceNormMode::Full ? mGeneral.onResize(inputs, outputs) : NOT_SUPPORT;
    return mChannelsLast.onResize(inputs, outputs);
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    return mUseGeneral ? mGeneral.onExecute(inputs, outputs) : mChannelsLast.onExecute(inputs, outputs);
  }

 private:
  ChannelsLastInstanceNorm mChannelsLast;
  CPUInstanceNorm mGeneral;
  InstanceNormMode mMode;
  bool mUseGeneral = false;
};

Execution* createInstanceNorm(Backend* backend, const InstanceNormSettings& settings, InstanceNormMode mode) {
  return new InstanceNormDispatch(backend, settings, mode);
}

}  // namespace MNN
