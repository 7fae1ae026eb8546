// What the CPU backend's own convolutions (Winograd and implicit gemm) take beyond a plain
// input: an input that is a concatenation along channels of several tensors, each read through
// the per-channel affine and leaky ReLU of an instance normalisation whose result is never
// written; and, as a second output, the instance normalisation coefficients of their own output,
// from statistics gathered while the output is written.
#pragma once

#include <cstdint>
#include <vector>

#include "mnn/core/Backend.hpp"
#include "mnn/core/ConvolutionCommon.hpp"
#include "mnn/cpu/CPUInstanceNorm.hpp"
#include "mnn/cpu/CPUKernels.hpp"

namespace MNN {

// One part of a convolution's input, in channel order: the command input `input` (channels-last),
// read through the coefficients held by command input `coefficients` (-1: read as it is).
struct ConvSource {
  int input = 0;
  int coefficients = -1;
  int channels = 0;
  bool relu = false;
  float slope = 0.0f;
};

struct ConvFusion {
  std::vector<ConvSource> sources;  // empty: command input 0, read as it is
  // Output 1 is the instance normalisation coefficients of output 0 ([N][2][C]: scale, shift).
  bool statistics = false;
  InstanceNormSettings norm;
};

// Coefficient tensors hold, per batch item, C scales then C shifts.
inline int64_t coefficientOffset(int64_t n, int channels) { return n * 2 * channels; }

// The sources of a command's input for each batch item, as the kernels read them.
class SourceBinding {
 public:
  void configure(const ConvFusion& fusion, int inputChannels);
  // False when the command inputs do not match the configured sources; otherwise makes room
  // for `batch` items.
  bool check(const std::vector<Tensor*>& inputs, int64_t batch);
  // Points the sources of every batch item at the inputs' storage (no allocation).
  void bind(const std::vector<Tensor*>& inputs);
  const kernels::ChannelSource* sources(int64_t n) const { return mBound.data() + n * count(); }
  int count() const { return static_cast<int>(mSources.size()); }
  int channels() const { return mChannels; }

 private:
  std::vector<ConvSource> mSources;
  std::vector<kernels::ChannelSource> mBound;
  int mChannels = 0;
};

// Per-channel sums of an output gathered in fixed parts (so the result does not depend on the
// threads), reduced in double into instance normalisation coefficients.
class NormStatistics {
 public:
  // Parts per batch item; `width` floats a row (channels padded for the kernels). With
  // `partValues` (the values each part of an item sums, the same for every item), each part
  // sums about a shift of its own (partShift), and the parts are brought to one in double.
  void configure(const InstanceNormSettings& settings, int64_t batch, int channels, int64_t parts, int width,
                 std::vector<double> partValues = {});
  // Zeroed storage of one part: sums at [0, width), sums of squares at [width, 2 width).
  float* part(int64_t n, int64_t p) { return mParts.data() + ((n * mPartsPerItem + p) * 2) * mWidth; }
  // The shift (width floats) that part p of item n sums about, set by whoever fills the part.
  float* partShift(int64_t n, int64_t p) { return mPartShifts.data() + (n * mPartsPerItem + p) * mWidth; }
  void clear();
  // Coefficients [N][2][C] from the sums of (x - shift[c]) over `count` values per channel
  // (with parts of their own shifts, `shift` is not read).
  void finish(const float* shift, int64_t count, float* coefficients) const;
  // The same for batch item n alone.
  void finishItem(int64_t n, const float* shift, int64_t count, float* coefficients) const;

 private:
  InstanceNormSettings mSettings;
  int64_t mBatch = 0;
  int mChannels = 0;
  int64_t mPartsPerItem = 1;
  int mWidth = 0;
  std::vector<float> mParts;
  std::vector<double> mPartValues;
  std::vector<float> mPartShifts;
};

// The backend's own convolution for the operator (Winograd for 3x3x3 stride-1 with enough input
// channels, an implicit gemm otherwise, transposed ones included), or null when it does not take
// it. Both gather the statistics of their output when the fusion asks for them.
Execution* createCPUConvolution(const Conv3DParams& params, const ConvFusion& fusion, Backend* backend);

// Whether createCPUConvolution takes the parameters.
bool cpuConvolutionTakes(const Conv3DParams& params);

// Whether it takes them with the Winograd transform (3x3x3 stride 1, enough input channels).
bool cpuConvolutionUsesWinograd(const Conv3DParams& params);

// Whether the backend runs the convolution itself rather than through oneDNN: every one it
// takes. Its own executions keep pace with the library's on the U-Net's shapes, scale better on
// many threads, and take the normalisations around them over, which saves whole passes over
// full-resolution tensors.
bool cpuConvolutionPrefers(const Conv3DParams& params);

// Whether it then reads normalised and concatenated inputs through their parts (all but the
// transposed ones: applying the normalisation as the input is read costs less than writing it).
// Transposed ones read each input voxel once per tap of every phase, more often than a pass
// that writes the normalised input would, and read plain inputs in place instead.
bool cpuConvolutionReadsFused(const Conv3DParams& params);

}  // namespace MNN
