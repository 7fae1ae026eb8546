// Format conversion, reshape, shape, scale, ReLU, bias add and concatenation.
#include <algorithm>
#include <cstring>

#include "mnn/core/OpTypes.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn/cpu/CPUOps.hpp"
#include "mnn/cpu/CPUTensorView.hpp"
#include "mnn_model_generated.h"

namespace MNN {

namespace {

// Parallel only with more than one thread and at least 32768 elements of work: 100 rows of 300
// (30000) stay on the calling thread. The result is passed as team.ranges' last argument.
bool parallelWorth(int64_t work, int threads) { return threads > 1 && work >= (int64_t(1) << 15); }

// ConvertTensor and inserted format conversions: the content in the output's storage format.
class CPUConvertTensor : public Execution {
 public:
  CPUConvertTensor(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op*, Backend* b) : Execution(b) {}
  // When input and output share storage, the conversion has already happened and nothing is
  // copied. convertCopy does the layout change on the backend's thread team, and its failure
  // becomes INVALID_VALUE.
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (inputs[0]->host<void>() == outputs[0]->host<void>()) return NO_ERROR;
    return TensorUtils::convertCopy(inputs[0], outputs[0], &cpuTeam(backend())) ? NO_ERROR : INVALID_VALUE;
  }
};

// Reshape of channel-first storage: the elements keep their order.
class CPUReshape : public Execution {
 public:
  CPUReshape(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op*, Backend* b) : Execution(b) {}
  // A plain byte copy keeps element order only when neither side uses the packed NC4HW4 layout, so
  // packed reshapes are declined here, before any run.
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const bool plain = inputs[0]->describe()->dimensionFormat != MNN_DATA_FORMAT_NC4HW4 &&
                       outputs[0]->describe()->dimensionFormat != MNN_DATA_FORMAT_NC4HW4;
    return plain ? NO_ERROR : NOT_SUPPORT;
  }
  // Copies inputs[0]->size() bytes, taken as the byte count of the whole tensor. When the output
  // aliases the input there is nothing to do.
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (inputs[0]->host<void>() != outputs[0]->host<void>()) {
      std::memcpy(outputs[0]->host<void>(), inputs[0]->host<void>(), static_cast<size_t>(inputs[0]->size()));
    }
    return NO_ERROR;
  }
};

// The extents are filled at resize (the output is a constant); nothing to do at run time.
class CPUShape : public Execution {
 public:
  CPUShape(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op*, Backend* b) : Execution(b) {}
  ErrorCode onExecute(const std::vector<Tensor*>&, const std::vector<Tensor*>&) override { return NO_ERROR; }
};

// y = x * scale[c] + bias[c], channel-first, plain or packed.
class CPUScale : public Execution {
 public:
  // The bias defaults to zeros and is taken from the op only when it has exactly one value per
  // scale. A bias of any other length is ignored.
  CPUScale(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op* op, Backend* b) : Execution(b) {
    const Scale* scale = op->main_as_Scale();
    mScale.assign(scale->scaleData()->begin(), scale->scaleData()->end());
    mBias.assign(mScale.size(), 0.0f);
    if (scale->biasData() != nullptr && scale->biasData()->size() == mScale.size()) {
      mBias.assign(scale->biasData()->begin(), scale->biasData()->end());
    }
  }
  // Both sides must have the same packing, because onExecute walks them with one view. The padded
  // vectors hold blocks() * P lanes and the channel values fill the front; with 2 blocks of P = 4
  // and 5 channels, lanes 5 to 7 get scale 0 and bias 0, so pad lanes come out 0. This needs
  // mScale to be no longer than the lane count.
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const ChannelView v(inputs[0]);
    if (v.packed != ChannelView(outputs[0]).packed) return NOT_SUPPORT;
    // Packed storage: every lane of every block is written, pad lanes with zero.
    const size_t lanes = static_cast<size_t>(v.blocks() * v.P);
    mPaddedScale.assign(lanes, 0.0f);
    mPaddedBias.assign(lanes, 0.0f);
    std::copy(mScale.begin(), mScale.end(), mPaddedScale.begin());
    std::copy(mBias.begin(), mBias.end(), mPaddedBias.begin());
    return NO_ERROR;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const ChannelView v(inputs[0]);
    const float* x = inputs[0]->host<float>();
    float* y = outputs[0]->host<float>();
    const int threads = cpuThreads(backend());
    ThreadTeam& team = cpuTeam(backend());
    // A unit is one (batch item, channel block) pair covering S * P contiguous floats. With 2
    // blocks and P = 4, unit 3 is item 1, block 1, and it reads scale lanes 4 to 7.
    const int64_t units = v.N * v.blocks();
    const int64_t P = v.P;
    const int64_t S = v.S;
    // ranges splits [0, units) into chunks of evenGrain units. The lambda gets a half-open range
    // and a thread index, and runs on the calling thread alone when the last argument is false.
    team.ranges(units, team.evenGrain(units), [&](int64_t first, int64_t end, int) {
      for (int64_t unit = first; unit < end; ++unit) {
        const int64_t block = unit % v.blocks();
        const float* s = mPaddedScale.data() + block * P;
        const float* b = mPaddedBias.data() + block * P;
        const float* xu = x + unit * S * P;
        float* yu = y + unit * S * P;
        for (int64_t i = 0; i < S; ++i) {
          for (int64_t l = 0; l < P; ++l) {
            const float t = xu[i * P + l] * s[l];
            yu[i * P + l] = t + b[l];
          }
        }
      }
    }, parallelWorth(units * S * P, threads));
    return NO_ERROR;
  }

 private:
  std::vector<float> mPaddedScale;
  std::vector<float> mPaddedBias;
  std::vector<float> mScale;
  std::vector<float> mBias;
};

// y = x > 0 ? x : slope * x over the whole storage (pad lanes stay zero).
class CPURelu : public Execution {
 public:
  // An op without Relu parameters gets slope 0, which is a plain ReLU.
  CPURelu(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op* op, Backend* b) : Execution(b) {
    const Relu* relu = op->main_as_Relu();
    mSlope = relu != nullptr ? relu->slope() : 0.0f;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    int64_t count = 0;
    // storageElements counts the whole storage, pad lanes included; if it fails, the op returns
    // INVALID_VALUE. Pad zeros map to zero under any slope, so they stay zero.
    if (!TensorUtils::storageElements(inputs[0], &count)) return INVALID_VALUE;
    const float* x = inputs[0]->host<float>();
    float* y = outputs[0]->host<float>();
    const float slope = mSlope;
    const int threads = cpuThreads(backend());
    ThreadTeam& team = cpuTeam(backend());
    team.ranges(count, team.evenGrain(count), [&](int64_t first, int64_t end, int) {
      // A NaN fails x > 0 and becomes NaN * slope, which is still NaN.
      for (int64_t i = first; i < end; ++i) y[i] = x[i] > 0.0f ? x[i] : x[i] * slope;
    }, parallelWorth(count, threads));
    return NO_ERROR;
  }

 private:
  float mSlope = 0.0f;
};

// x [N, C, ...] + bias[C] (plain storage; the bias is a constant input).
class CPUBiasAdd : public Execution {
 public:
  CPUBiasAdd(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op*, Backend* b) : Execution(b) {}
  // The shape is read from the output and the same offsets are used for x. Each of the N * C rows
  // holds S contiguous values of one channel, so the bias is bias[row % C]: with C = 3, row 4 is
  // item 1, channel 1.
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const ChannelView v(outputs[0]);
    const float* x = inputs[0]->host<float>();
    const float* bias = inputs[1]->host<float>();
    float* y = outputs[0]->host<float>();
    const int threads = cpuThreads(backend());
    ThreadTeam& team = cpuTeam(backend());
    const int64_t rows = v.N * v.C;
    team.ranges(rows, team.evenGrain(rows), [&](int64_t first, int64_t end, int) {
      for (int64_t row = first; row < end; ++row) {
        const float b = bias[row % v.C];
        const int64_t base = row * v.S;
        for (int64_t i = 0; i < v.S; ++i) y[base + i] = x[base + i] + b;
      }
    }, parallelWorth(rows * v.S, threads));
    return NO_ERROR;
  }
};

// Concatenation along one axis; packed storage along channels when every input but the last
// fills whole channel blocks.
class CPUConcat : public Execution {
 public:
  CPUConcat(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op* op, Backend* b) : Execution(b) {
    // The axis may be negative; onResize resolves it against the output rank.
    mAxis = op->main_as_Axis()->axis();
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const int rank = outputs[0]->dimensions();
    // A negative axis counts from the end: -1 with rank 5 resolves to 4.
    mResolved = mAxis < 0 ? mAxis + rank : mAxis;
    mPacked = outputs[0]->describe()->dimensionFormat == MNN_DATA_FORMAT_NC4HW4;
    // Mixed packing is declined, because each path below assumes that every tensor is laid out
    // like the output.
    for (const Tensor* in : inputs) {
      if ((in->describe()->dimensionFormat == MNN_DATA_FORMAT_NC4HW4) != mPacked) return NOT_SUPPORT;
    }
    if (mPacked) {
      // Channels-last along channels: every tensor one block holding all its channels.
      if (mResolved != 1) return NOT_SUPPORT;
      for (const Tensor* t : inputs) {
        if (t->describe()->pack != t->length(1)) return NOT_SUPPORT;
      }
      if (outputs[0]->describe()->pack != outputs[0]->length(1)) return NOT_SUPPORT;
    }
    return NO_ERROR;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* out = outputs[0];
    float* y = out->host<float>();
    if (mPacked) {
      // Channels-last: per voxel, each input's channels follow the previous input's.
      const ChannelView ov(out);
      // Each voxel of the output holds ov.C floats. offset adds up the channels of earlier inputs:
      // with inputs of 3 and 5 channels, the second writes floats 3 to 7 of each 8.
      const int64_t voxels = ov.N * ov.S;
      const int threads = cpuThreads(backend());
      ThreadTeam& team = cpuTeam(backend());
      int64_t offset = 0;
      for (const Tensor* in : inputs) {
        const int64_t c = in->length(1);
        const float* x = in->host<float>();
        // One parallel pass per input; the next input waits until this one is done.
        team.ranges(voxels, team.evenGrain(voxels), [&](int64_t first, int64_t end, int) {
          for (int64_t v = first; v < end; ++v) {
            std::memcpy(y + v * ov.C + offset, x + v * c, static_cast<size_t>(c) * sizeof(float));
          }
        }, parallelWorth(voxels * c, threads));
        offset += c;
      }
      return NO_ERROR;
    }
    // outer is the product of the extents before the axis and inner the product after it. With
    // output [2, 8, 4] on axis 1 from inputs of 3 and 5, inner is 4, outRow is 32, the input rows
    // are 12 and 20 floats, and the second input starts at offset 12.
    const std::vector<int> shape = out->shape();
    int64_t outer = 1;
    int64_t inner = 1;
    for (int i = 0; i < mResolved; ++i) outer *= shape[static_cast<size_t>(i)];
    for (size_t i = static_cast<size_t>(mResolved) + 1; i < shape.size(); ++i) inner *= shape[i];
    const int64_t outRow = shape[static_cast<size_t>(mResolved)] * inner;
    int64_t offset = 0;
    // This path copies on the calling thread, without the thread team.
    for (const Tensor* in : inputs) {
      const int64_t inRow = in->length(mResolved) * inner;
      const float* x = in->host<float>();
      for (int64_t o = 0; o < outer; ++o) {
        std::memcpy(y + o * outRow + offset, x + o * inRow, static_cast<size_t>(inRow) * sizeof(float));
      }
      offset += inRow;
    }
    return NO_ERROR;
  }

 private:
  int mAxis = 0;
  int mResolved = 0;
  bool mPacked = false;
};

}  // namespace

void registerCPUConvolutionOps();
void registerCPUNormOps();
void registerCPUGeometryOps();

// The creators are static, so the pointers handed to addCreator stay valid after this returns. One
// conversion creator serves both ConvertTensor and LayoutConvert.
void registerCPUOps() {
  static CPUTypedCreator<CPUConvertTensor> convert;
  static CPUTypedCreator<CPUReshape> reshape;
  static CPUTypedCreator<CPUShape> shape;
  static CPUTypedCreator<CPUScale> scale;
  static CPUTypedCreator<CPURelu> relu;
  static CPUTypedCreator<CPUBiasAdd> biasAdd;
  static CPUTypedCreator<CPUConcat> concat;
  CPUBackend::addCreator(OpType_ConvertTensor, &convert);
  CPUBackend::addCreator(OpType_LayoutConvert, &convert);
  CPUBackend::addCreator(OpType_Reshape, &reshape);
  CPUBackend::addCreator(OpType_Shape, &shape);
  CPUBackend::addCreator(OpType_Scale, &scale);
  CPUBackend::addCreator(OpType_ReLU, &relu);
  CPUBackend::addCreator(OpType_BiasAdd, &biasAdd);
  CPUBackend::addCreator(OpType_Concat, &concat);
  registerCPUConvolutionOps();
  registerCPUNormOps();
  registerCPUGeometryOps();
}

}  // namespace MNN
