/*
 * Packs host weights and bias of a 3-D (transposed) convolution into the blocked layout the
 * kernels index, optionally as halves, and uploads them to device buffers; decides which
 * convolutions the native kernels can run; picks and fits the tiling of the register-blocked
 * kernel; and wraps each run with timing and probe diagnostics. Packing runs packedWeightElements
 * as the size check, then packConv3DWeights and packConv3DBias, then uploadBuffer. The diagnostics
 * keep their state in a Conv3DDiagnostics owned by the caller: the two switch caches, the table
 * accessor and whether the exit report is registered.
 */
#include "mnn_ext/Conv3DBufCommon.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mnn/core/TensorUtils.hpp"

namespace MNN {

// Rebiases the float exponent (bias 127) to the half exponent (bias 15) by subtracting 112, and
// keeps the top 10 of the 23 mantissa bits. For example, 1.0f has bits 0x3F800000, exponent field
// 127, so 127 - 112 = 15, and the mantissa is 0, giving 0x3C00.
uint16_t truncateToHalf(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const int exponent = static_cast<int>((bits >> 23) & 0xFFu) - 112;
  // An exponent field of 112 or less falls below the smallest normal half, so only the sign
  // survives.
  if (exponent <= 0) return sign;
  // An exponent field of 143 or more, including 255 for infinities and NaNs, saturates to the half
  // infinity pattern with the sign kept.
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exponent) << 10) | ((bits & 0x7FFFFFu) >> 13));
}

namespace {

int64_t blocksOf4(int channels) { return (static_cast<int64_t>(channels) + 3) / 4; }

bool validShape(const Conv3DPackShape& s) {
  return s.cout > 0 && s.cin > 0 && s.kd > 0 && s.kh > 0 && s.kw > 0;
}

}  // namespace

// For cout=5, cin=6 and a 3x3x3 kernel this gives 2*3*3*3*2*16 = 1728 elements.
int64_t packedWeightElements(const Conv3DPackShape& shape) {
  if (!validShape(shape)) return -1;
  // Each factor is below 2^31, so checking after every product keeps the arithmetic exact.
  const int64_t factors[] = {blocksOf4(shape.cout), shape.kd, shape.kh, shape.kw, blocksOf4(shape.cin), 16};
  int64_t count = 1;
  // Before each multiplication the count is at most kMaxKernelElements, so the product stays below
  // 2^62 and cannot overflow int64.
  for (int64_t f : factors) {
    count *= f;
    if (count > kMaxKernelElements) return -1;
  }
  return count;
}

// There is no range check, so the caller keeps oc < cout and ic < cin. For example, with cin=6 and
// a 3x3x3 kernel, (oc=5, ic=5, z=1, y=2, x=0) gives position ((1*3+1)*3+2)*3+0 = 42, and index
// 42*2*16 + 1*16 + 1*4 + 1 = 1365.
int64_t packedWeightIndex(const Conv3DPackShape& shape, int oc, int ic, int z, int y, int x) {
  const int64_t cin4 = blocksOf4(shape.cin);
  const int64_t position = ((static_cast<int64_t>(oc / 4) * shape.kd + z) * shape.kh + y) * shape.kw + x;
  return position * cin4 * 16 + (ic / 4) * 16 + (ic % 4) * 4 + (oc % 4);
}

namespace {

// `index` counts elements, not bytes, so the byte offset scales by 2 for halves and by 4 for
// float32.
void storeElement(uint8_t* base, int64_t index, float value, bool half) {
  if (half) {
    const uint16_t h = truncateToHalf(value);
    std::memcpy(base + index * 2, &h, sizeof(h));
  } else {
    std::memcpy(base + index * 4, &value, sizeof(value));
  }
}

}  // namespace

bool packConv3DWeights(const float* source, const Conv3DPackShape& shape, bool transposedSource, bool half,
                       std::vector<uint8_t>* out) {
  // Clearing first means any false return leaves `out` empty.
  out->clear();
  const int64_t elements = packedWeightElements(shape);
  if (elements < 0 || source == nullptr) return false;
  const size_t elementBytes = half ? 2 : 4;
  // Zero fill leaves the channel padding up to multiples of four at zero, because the loops below
  // only visit real channels.
  out->assign(static_cast<size_t>(elements) * elementBytes, 0);
  const int64_t taps = static_cast<int64_t>(shape.kd) * shape.kh * shape.kw;
  for (int oc = 0; oc < shape.cout; ++oc) {
    for (int ic = 0; ic < shape.cin; ++ic) {
      // `source` must hold cout*cin*taps floats. Each (oc, ic) pair owns `taps` consecutive values
      // in z, y, x order, which `tap` then walks in the same order.
      const int64_t first = transposedSource ? (static_cast<int64_t>(ic) * shape.cout + oc) * taps
                                             : (static_cast<int64_t>(oc) * shape.cin + ic) * taps;
      const float* tap = source + first;
      for (int z = 0; z < shape.kd; ++z) {
        for (int y = 0; y < shape.kh; ++y) {
          for (int x = 0; x < shape.kw; ++x) {
            storeElement(out->data(), packedWeightIndex(shape, oc, ic, z, y, x), *tap++, half);
          }
        }
      }
    }
  }
  return true;
}

bool packConv3DBias(const float* bias, int cout, bool half, std::vector<uint8_t>* out) {
  out->clear();
  if (cout <= 0) return false;
  // For example, cout=5 rounds up to 8 elements, which is 16 bytes as halves or 32 as float32.
  const int64_t elements = blocksOf4(cout) * 4;
  out->assign(static_cast<size_t>(elements) * (half ? 2 : 4), 0);
  // A null bias leaves all entries zero, so the kernels can always read a bias buffer.
  if (bias != nullptr) {
    for (int c = 0; c < cout; ++c) storeElement(out->data(), c, bias[c], half);
  }
  return true;
}

// Compares the eight fields lexicographically in declaration order, which gives std::map a strict
// weak ordering. Two keys are equivalent only when all eight fields match.
bool TimingKey::operator<(const TimingKey& o) const {
  const int32_t a[] = {Cin, Cout, Dout, Hout, Wout, sd, sh, sw};
  const int32_t b[] = {o.Cin, o.Cout, o.Dout, o.Hout, o.Wout, o.sd, o.sh, o.sw};
  return std::lexicographical_compare(std::begin(a), std::end(a), std::begin(b), std::end(b));
}

void sortTimingRows(std::vector<TimingRow>& rows) {
  // A stable sort keeps rows with equal totals in the table's key order, so the report order is
  // repeatable.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const TimingRow& a, const TimingRow& b) { return a.second.totalUs > b.second.totalUs; });
}

void writeTimingReport(std::FILE* out, const TimingTable& table, const char* name) {
  std::fprintf(out, "\n[%s::timing] shape (Cin,Cout,Dout,Hout,Wout,sd,sh,sw)  n_calls  total_ms  avg_us\n", name);
  std::vector<TimingRow> rows(table.begin(), table.end());
  sortTimingRows(rows);
  // The grand total is summed before printing because each row's percentage needs it.
  double grand = 0.0;
  for (const TimingRow& row : rows) grand += row.second.totalUs;
  for (const TimingRow& row : rows) {
    const TimingKey& k = row.first;
    const TimingStat& s = row.second;
    // Guards the average against a row with zero calls.
    const double avg = s.calls > 0 ? s.totalUs / s.calls : 0.0;
    const double pct = grand > 0.0 ? s.totalUs * 100.0 / grand : 0.0;
    std::fprintf(out,
                 "  Cin=%-4d Cout=%-4d D=%-3d H=%-3d W=%-3d s=(%d,%d,%d)  n=%-4d total=%7.1f ms avg=%6.1f us  "
                 "pct=%5.1f%%\n",
                 k.Cin, k.Cout, k.Dout, k.Hout, k.Wout, k.sd, k.sh, k.sw, s.calls, s.totalUs / 1000.0, avg, pct);
  }
  std::fprintf(out, "  [%s total]: %.1f ms across %zu shapes\n", name, grand / 1000.0, table.size());
}

// Only the first character is tested, so "1" and "10" both count as on, while unset, empty or "0"
// count as off. After the first call the cache holds 0 or 1, so later changes to the environment
// are ignored.
bool readSwitchOnce(int* cache, const char* name) {
  if (*cache < 0) {
    const char* value = std::getenv(name);
    *cache = (value != nullptr && value[0] == '1') ? 1 : 0;
  }
  return *cache == 1;
}

const OptVariantSpec kOptVariants[kOptVariantCount] = {
    {4, 2, {16, 1, 8}},
    {2, 2, {8, 2, 8}},
    {1, 1, {8, 4, 4}},
};

// Larger volumes get the wider tiles. For example, 64*64*16 = 65536 picks variant 0 (4x2 tiles),
// 32*32*8 = 8192 picks variant 1, and anything smaller picks variant 2.
int chooseOptVariant(int64_t outputVoxels) {
  if (outputVoxels >= 65536) return 0;
  if (outputVoxels >= 8192) return 1;
  return 2;
}

std::array<uint32_t, 3> fitOptLocalSize(const std::array<uint32_t, 3>& local, uint32_t maxGroupSize,
                                        const std::array<uint32_t, 3>& maxItemSizes) {
  std::array<uint32_t, 3> fitted = local;
  for (int d = 0; d < 3; ++d) {
    // A reported limit of 0 is treated as 1, so the halving loop always terminates.
    const uint32_t limit = std::max<uint32_t>(maxItemSizes[d], 1);
    while (fitted[d] > limit) fitted[d] /= 2;
    fitted[d] = std::max<uint32_t>(fitted[d], 1);
  }
  const uint64_t group = std::max<uint32_t>(maxGroupSize, 1);
  // For example, {16,1,8} with a group limit of 64 and item limits {1024,1024,64} passes the first
  // loop unchanged. The product is 128, so the third size halves to 4 and the result is {16,1,4}.
  for (int d = 2; d >= 0; --d) {
    while (static_cast<uint64_t>(fitted[0]) * fitted[1] * fitted[2] > group && fitted[d] > 1) fitted[d] /= 2;
  }
  return fitted;
}

bool nativeConv3DParams(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        bool transposed, Conv3DParams* params) {
  if (inputs.empty() || outputs.empty() || inputs[0] == nullptr || outputs[0] == nullptr) return false;
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  // Only batch 1 is accepted, which is the first extent of the input.
  if (in->dimensions() != 5 || out->dimensions() != 5 || in->length(0) != 1) return false;
  std::vector<int> outShape;
  std::string error;
  if (!resolveConv3D(op, transposed, in->shape(), params, &outShape, &error)) return false;
  // The shape resolved from the op must equal the output tensor's shape, otherwise the parameters
  // would not describe this output.
  if (outShape != out->shape()) return false;
  for (int a = 0; a < 3; ++a) {
    if (params->dilate[a] != 1) return false;
  }
  if (params->relu || params->relu6) return false;
  int64_t inElements = 0;
  int64_t outElements = 0;
  // Storage sizes are checked as well as logical shapes, since the kernels index device storage.
  if (!TensorUtils::storageElements(in, &inElements) || !TensorUtils::storageElements(out, &outElements)) return false;
  if (inElements > kMaxKernelElements || outElements > kMaxKernelElements) return false;
  const Conv3DPackShape shape{params->outputChannels, params->inputChannels, params->kernel[0], params->kernel[1],
                              params->kernel[2]};
  return packedWeightElements(shape) > 0;
}

namespace {

std::shared_ptr<cl::Buffer> uploadBuffer(cl::Context& context, cl::CommandQueue& queue,
                                         const std::vector<uint8_t>& bytes, const std::string& info) {
  cl_int error = CL_SUCCESS;
  auto buffer = std::make_shared<cl::Buffer>(context, CL_MEM_READ_WRITE, bytes.size(), nullptr, &error);
  // Returns null without a CL error line when the buffer cannot be created.
  if (error != CL_SUCCESS || (*buffer)() == nullptr) return nullptr;
  // The write is blocking, so `bytes` may be refilled as soon as this returns; uploadConv3DWeights
  // reuses the same vector for the bias.
  error = queue.enqueueWriteBuffer(*buffer, CL_TRUE, 0, bytes.size(), bytes.data());
  MNN_CHECK_CL_SUCCESS(error, info.c_str());
  return error == CL_SUCCESS ? buffer : nullptr;
}

}  // namespace

bool uploadConv3DWeights(const Conv3DParams& params, bool half, cl::Context& context, cl::CommandQueue& queue,
                         const char* label, std::shared_ptr<cl::Buffer>* weight, std::shared_ptr<cl::Buffer>* bias) {
  const Conv3DPackShape shape{params.outputChannels, params.inputChannels, params.kernel[0], params.kernel[1],
                              params.kernel[2]};
  std::vector<uint8_t> bytes;
  if (!packConv3DWeights(params.weight, shape, params.transposed, half, &bytes)) return false;
  *weight = uploadBuffer(context, queue, bytes, std::string("write ") + label + " weight buffer");
  if (!packConv3DBias(params.bias, params.outputChannels, half, &bytes)) return false;
  *bias = uploadBuffer(context, queue, bytes, std::string("write ") + label + " bias buffer");
  // Both buffers must exist for success; a write failure shows up here as a null pointer.
  return *weight != nullptr && *bias != nullptr;
}

ErrorCode runWithDiagnostics(Conv3DDiagnostics& d, cl::CommandQueue queue, const TimingKey& key,
                             const cl::Buffer& output, const std::function<ErrorCode()>& launch) {
  const bool probe = readSwitchOnce(&d.probe, d.probeVariable);
  const bool timing = readSwitchOnce(&d.timing, d.timingVariable);
  TimingTable& table = d.table();
  using Clock = std::chrono::steady_clock;
  Clock::time_point start;
  // Draining the queue first keeps earlier queued work out of this measurement.
  if (timing) {
    queue.finish();
    start = Clock::now();
  }
  const ErrorCode result = launch();
  if (timing) {
    // The second drain makes the measured time include the launched kernels' completion.
    queue.finish();
    TimingStat& stat = table[key];
    stat.totalUs += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    stat.calls += 1;
    // Only the first timed run registers the exit report, so it prints once per operator kind.
    if (!d.reportRegistered) {
      d.reportRegistered = true;
      std::atexit(d.reportAtExit);
    }
  }
  if (probe) {
    float values[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // A blocking read of 8 floats. Its return code is printed rather than checked, and the read
    // happens even when the launch failed.
    const cl_int readRet = queue.enqueueReadBuffer(output, CL_TRUE, 0, sizeof(values), values);
    int nonZero = 0;
    for (float v : values) nonZero += (v != 0.0f) ? 1 : 0;
    std::fprintf(stderr,
                 "[%s::probe] Cin=%d Cout=%d s=(%d,%d,%d) out=(D=%d,H=%d,W=%d) read_ret=%d nz=%d/8 "
                 "first4=(%g,%g,%g,%g)\n",
                 d.label, key.Cin, key.Cout, key.sd, key.sh, key.sw, key.Dout, key.Hout, key.Wout, readRet, nonZero,
                 values[0], values[1], values[2], values[3]);
  }
  return result;
}

}  // namespace MNN
