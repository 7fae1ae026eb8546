// What the native 3-D convolution and transposed convolution executions share: the packed
// weight layout of their kernels, the half conversion of host data, the per-shape timing table
// and its report, the cached diagnostic switches, and the launch shape of the register-blocked
// convolution kernel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <MNN/ErrorCode.hpp>
#include <MNN/Tensor.hpp>

#include "mnn/core/ConvolutionCommon.hpp"
#include "mnn/opencl/OpenCLBackend.hpp"
#include "mnn/opencl/OpenCLHeaders.hpp"

namespace MNN {
struct Op;

// float32 to IEEE half by truncation: magnitudes below 2^-14 become a signed zero (no half
// subnormals), 65536 and above, infinities and NaNs a signed infinity; the 13 dropped mantissa
// bits are cut off without rounding.
uint16_t truncateToHalf(float value);

// Kernel-side indices are 32-bit: a tensor or weight buffer of 2^31 elements or more cannot be
// addressed.
constexpr int64_t kMaxKernelElements = (int64_t{1} << 31) - 1;

// Channel counts and kernel extents of a 3-D (transposed) convolution, for packing.
struct Conv3DPackShape {
  int cout = 0;
  int cin = 0;
  int kd = 1;
  int kh = 1;
  int kw = 1;
};

// The packed weight layout read by the kernels: [Cout/4][kd][kh][kw][Cin/4][4 in][4 out], one
// tile of 16 per (output block, kernel position, input block), channels padded with zeros to
// multiples of four. Element count, or -1 when it does not fit the kernels' 32-bit indices.
int64_t packedWeightElements(const Conv3DPackShape& shape);
// Element index of the weight for (oc, ic, z, y, x) in that layout.
int64_t packedWeightIndex(const Conv3DPackShape& shape, int oc, int ic, int z, int y, int x);

// Packs `source` into the layout above as float32 (half = false) or as halves through
// truncateToHalf. A convolution's source is [Cout][Cin][kd][kh][kw], a transposed convolution's
// [Cin][Cout][kd][kh][kw]. False (and `out` empty) when the size does not fit.
bool packConv3DWeights(const float* source, const Conv3DPackShape& shape, bool transposedSource, bool half,
                       std::vector<uint8_t>* out);
// Cout/4*4 elements: the first Cout bias values (zeros without a bias), the rest zero.
bool packConv3DBias(const float* bias, int cout, bool half, std::vector<uint8_t>* out);

// Per-shape timing of the native executions.
struct TimingKey {
  int32_t Cin = 0;
  int32_t Cout = 0;
  int32_t Dout = 0;
  int32_t Hout = 0;
  int32_t Wout = 0;
  int32_t sd = 0;
  int32_t sh = 0;
  int32_t sw = 0;
  bool operator<(const TimingKey& other) const;
};

struct TimingStat {
  double totalUs = 0.0;
  int32_t calls = 0;
};

using TimingTable = std::map<TimingKey, TimingStat>;
using TimingRow = std::pair<TimingKey, TimingStat>;

// Largest total first.
void sortTimingRows(std::vector<TimingRow>& rows);

// Writes the report of one table: header, one row per shape (largest total first), closing
// line; `name` is the operator's label ("Conv3D", "Deconv3D"). Percentages are 0 when the grand
// total is 0.
void writeTimingReport(std::FILE* out, const TimingTable& table, const char* name);

// A diagnostic switch read from the environment once per process: on when the value begins with
// '1'. `cache` starts at -1 (unread).
bool readSwitchOnce(int* cache, const char* name);

// The register-blocked convolution kernel is built in three tilings; the output volume picks one.
struct OptVariantSpec {
  int tw;
  int th;
  std::array<uint32_t, 3> local;
};
constexpr int kOptVariantCount = 3;
extern const OptVariantSpec kOptVariants[kOptVariantCount];

// The variant for an output of `outputVoxels` = out_w * out_h * out_d voxels.
int chooseOptVariant(int64_t outputVoxels);

// The variant's local sizes made to fit the device: each dimension halved down to the device's
// per-dimension maximum, then the third, second and first halved in turn until the product is
// within the kernel's maximum work-group size.
std::array<uint32_t, 3> fitOptLocalSize(const std::array<uint32_t, 3>& local, uint32_t maxGroupSize,
                                        const std::array<uint32_t, 3>& maxItemSizes);

// The parameters of a 3-D (transposed) convolution that the native kernels run: batch 1, five
// dimensions, dilation 1, no fused activation, every tensor and the packed weights below 2^31
// elements; the pads are the resolved leading pads, whatever the pad mode. False for anything
// else, which the creator then declines.
bool nativeConv3DParams(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        bool transposed, Conv3DParams* params);

// Packs the weights and bias of `params` (transposed: weights [Cin][Cout][kd][kh][kw]) as halves
// or float32 and writes each into a new read-write device buffer with one blocking write. False
// when a buffer cannot be made or written; a failed write prints the runtime's CL error line
// "write <label> weight buffer" or "write <label> bias buffer".
bool uploadConv3DWeights(const Conv3DParams& params, bool half, cl::Context& context, cl::CommandQueue& queue,
                         const char* label, std::shared_ptr<cl::Buffer>* weight, std::shared_ptr<cl::Buffer>* bias);

// A creator that hands an execution to the backend only when its construction succeeded, and
// otherwise destroys it, so that the operator runs on the CPU.
template <class T>
class NativeConv3DCreator : public OpenCL::OpenCLBackend::Creator {
 public:
  Execution* createExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                             Backend* backend) const override {
    auto* execution = new T(inputs, outputs, op, backend);
    if (!execution->valid()) {
      delete execution;
      return nullptr;
    }
    return execution;
  }
};

// The run-time diagnostics of one native operator kind: a probe line after every run and a
// per-shape timing table reported at exit, each behind an environment switch read once.
struct Conv3DDiagnostics {
  const char* label;            // "Conv3D", "Deconv3D"
  const char* probeVariable;    // e.g. "MNN_CONV3D_PROBE"
  const char* timingVariable;   // e.g. "MNN_CONV3D_TIMING"
  TimingTable& (*table)();      // the kind's table, made at first use
  void (*reportAtExit)();       // registered with atexit at the first timed run
  int probe = -1;
  int timing = -1;
  bool reportRegistered = false;
};

// Runs `launch` (the units of one execution) with the kind's diagnostics: with timing on, the
// queue is drained before and after and the steady-clock time is added to the shape's row; with
// the probe on, the first 32 bytes of `output` are printed. Returns the launch's code.
ErrorCode runWithDiagnostics(Conv3DDiagnostics& diagnostics, cl::CommandQueue queue, const TimingKey& key,
                             const cl::Buffer& output, const std::function<ErrorCode()>& launch);

}  // namespace MNN
