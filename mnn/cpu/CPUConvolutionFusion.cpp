/*
 * Chooses the CPU backend's own 3-D convolution and prepares the fused inputs and statistics it
 * works with. SourceBinding turns the fusion's sources into kernel source records: configure sets
 * them once, check validates the command inputs and sizes the per-item table, and bind, which
 * needs check first, points the records at the current storage. NormStatistics collects per-part
 * channel sums and squares and reduces them in double into instance normalisation scale and shift.
 * The predicates decide whether a convolution is taken at all and whether it uses Winograd or the
 * implicit gemm.
 */
#include "mnn/cpu/CPUConvolutionFusion.hpp"

#include <algorithm>
#include <cmath>

#include "mnn/cpu/CPUTensorView.hpp"
#include "mnn/cpu/GemmConvolution3D.hpp"
#include "mnn/cpu/WinogradConvolution3D.hpp"

namespace MNN {

namespace {

// Fewer input channels leave too little work per transformed value for the transforms to pay.
constexpr int kWinogradMinChannels = 8;

}  // namespace

void SourceBinding::configure(const ConvFusion& fusion, int inputChannels) {
  mSources = fusion.sources;
  // Without fusion sources, the input is a single source: command input 0 with every input
  // channel, read unchanged.
  if (mSources.empty()) {
    ConvSource plain;
    plain.channels = inputChannels;
    mSources.push_back(plain);
  }
  mChannels = 0;
  // The total channel count, for example 48 from sources of 16 and 32 channels.
  for (const ConvSource& s : mSources) mChannels += s.channels;
}

bool SourceBinding::check(const std::vector<Tensor*>& inputs, int64_t batch) {
  const Tensor* first = nullptr;
  for (const ConvSource& s : mSources) {
    if (s.input < 0 || static_cast<size_t>(s.input) >= inputs.size()) return false;
    const Tensor* t = inputs[static_cast<size_t>(s.input)];
    if (t->dimensions() != 5 || t->length(1) != s.channels) return false;
    if (!isChannelsLast5D(t)) return false;
    // The kernels read every source at the same voxel indices.
    if (first == nullptr) first = t;
    // Batch and spatial extents must equal those of the first source, because the kernels read
    // every source at the same voxel indices.
    for (int axis : {0, 2, 3, 4}) {
      if (t->length(axis) != first->length(axis)) return false;
    }
    if (s.coefficients >= 0) {
      if (static_cast<size_t>(s.coefficients) >= inputs.size()) return false;
      // Per item, C scales and C shifts: 16 channels over a batch of 2 need 64 values.
      if (inputs[static_cast<size_t>(s.coefficients)]->elementSize() != 2 * s.channels * t->length(0)) return false;
    }
  }
  if (first == nullptr || first->length(0) != batch) return false;
  // One record per (item, source), with item n starting at n * count.
  mBound.assign(static_cast<size_t>(batch) * mSources.size(), kernels::ChannelSource());
  return true;
}

void SourceBinding::bind(const std::vector<Tensor*>& inputs) {
  const size_t count = mSources.size();
  // Runs once for each batch item sized by check.
  for (size_t n = 0; n * count < mBound.size(); ++n) {
    for (size_t i = 0; i < count; ++i) {
      const ConvSource& s = mSources[i];
      kernels::ChannelSource& b = mBound[n * count + i];
      b.data = inputs[static_cast<size_t>(s.input)]->host<float>();
      b.voxelStride = s.channels;
      b.channels = s.channels;
      b.affine = kernels::ChannelAffine();
      if (s.coefficients >= 0) {
        const float* c =
            inputs[static_cast<size_t>(s.coefficients)]->host<float>() + coefficientOffset(static_cast<int64_t>(n), s.channels);
        b.affine.scale = c;
        b.affine.shift = c + s.channels;
        b.affine.relu = s.relu;
        b.affine.slope = s.slope;
      }
    }
  }
}

void NormStatistics::configure(const InstanceNormSettings& settings, int64_t batch, int channels, int64_t parts,
                               int width, std::vector<double> partValues) {
  mSettings = settings;
  mBatch = batch;
  mChannels = channels;
  // At least one part per item.
  mPartsPerItem = std::max<int64_t>(1, parts);
  mWidth = width;
  // For each item and part: width floats of sums, then width floats of sums of squares.
  mParts.assign(static_cast<size_t>(mBatch * mPartsPerItem * 2 * mWidth), 0.0f);
  mPartValues = std::move(partValues);
  // Per-part values are kept only when there is one for each part; otherwise every part sums about
  // the caller's shift.
  if (static_cast<int64_t>(mPartValues.size()) != mPartsPerItem) mPartValues.clear();
  // Part shifts are stored only when parts have shifts of their own.
  mPartShifts.assign(mPartValues.empty() ? 0 : static_cast<size_t>(mBatch * mPartsPerItem * mWidth), 0.0f);
}

void NormStatistics::clear() { std::fill(mParts.begin(), mParts.end(), 0.0f); }

void NormStatistics::finish(const float* shift, int64_t count, float* coefficients) const {
  for (int64_t n = 0; n < mBatch; ++n) finishItem(n, shift, count, coefficients);
}

void NormStatistics::finishItem(int64_t n, const float* shift, int64_t count, float* coefficients) const {
  // A count of 0 is taken as 1, which avoids a division by zero.
  const double total = static_cast<double>(std::max<int64_t>(count, 1));
  float* scale = coefficients + coefficientOffset(n, mChannels);
  float* offset = scale + mChannels;
  const bool ownShifts = !mPartValues.empty();
  for (int c = 0; c < mChannels; ++c) {
    // Sums about `reference`: the item's shift, or the first part's when each part has its own.
    // A part's sums about its shift s move to the reference r as
    // sum + m d and squares + 2 d sum + m d^2 for its m values, d = s - r.
    const double reference = ownShifts ? mPartShifts[static_cast<size_t>(n * mPartsPerItem * mWidth + c)]
                                       : (shift != nullptr ? shift[c] : 0.0f);
    double sum = 0.0;
    double squares = 0.0;
    for (int64_t p = 0; p < mPartsPerItem; ++p) {
      const float* part = mParts.data() + ((n * mPartsPerItem + p) * 2) * mWidth;
      if (ownShifts) {
        const double d = static_cast<double>(mPartShifts[static_cast<size_t>((n * mPartsPerItem + p) * mWidth + c)]) -
                         reference;
        const double m = mPartValues[static_cast<size_t>(p)];
        // Example: values 1 and 3 about s = 2 give sum 0 and squares 2; moved to r = 0 with d = 2
        // and m = 2, they become 0 + 4 = 4 and 2 + 0 + 8 = 10, the sums of 1 and 3 themselves.
        sum += part[c] + m * d;
        squares += part[mWidth + c] + 2.0 * d * part[c] + m * d * d;
      } else {
        sum += part[c];
        squares += part[mWidth + c];
      }
    }
    const double meanShifted = sum / total;
    // Rounding can make the difference slightly negative, so it is clamped at 0.
    const double var = std::max(0.0, squares / total - meanShifted * meanShifted);
    const double mean = meanShifted + reference;
    const double rstd = 1.0 / std::sqrt(var + mSettings.epsilon);
    const double gamma = mSettings.gamma.empty() ? 1.0 : mSettings.gamma[static_cast<size_t>(c)];
    const double beta = mSettings.beta.empty() ? 0.0 : mSettings.beta[static_cast<size_t>(c)];
    scale[c] = static_cast<float>(rstd * gamma);
    // With this offset, x * scale + offset equals gamma * (x - mean) * rstd + beta.
    offset[c] = static_cast<float>(beta - mean * rstd * gamma);
  }
}

bool cpuConvolutionTakes(const Conv3DParams& params) {
  // Needs channels and weights; a convolution with a fused relu or relu6 is declined.
  return params.inputChannels > 0 && params.outputChannels > 0 && params.weight != nullptr && !params.relu &&
         !params.relu6;
}

bool cpuConvolutionPrefers(const Conv3DParams& params) { return cpuConvolutionTakes(params); }

bool cpuConvolutionUsesWinograd(const Conv3DParams& params) {
  // Winograd also needs at least 8 input channels; with 4 the gemm is used.
  return cpuConvolutionTakes(params) && winogradApplies(params) && params.inputChannels >= kWinogradMinChannels;
}

bool cpuConvolutionReadsFused(const Conv3DParams& params) {
  return cpuConvolutionPrefers(params) && !params.transposed;
}

Execution* createCPUConvolution(const Conv3DParams& params, const ConvFusion& fusion, Backend* backend) {
  if (!cpuConvolutionTakes(params)) return nullptr;
  // Winograd first when it applies, otherwise the implicit gemm.
  if (cpuConvolutionUsesWinograd(params)) return createWinogradConvolution3D(params, fusion, backend);
  return createGemmConvolution3D(params, fusion, backend);
}

}  // namespace MNN
