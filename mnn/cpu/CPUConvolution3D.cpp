// Reference 3-D convolution and transposed convolution on channel-first storage: plain loops,
// one output channel per task, for testing and for shapes the convolution library declines.
#include <algorithm>

#include "mnn/core/ConvolutionCommon.hpp"
#include "mnn/core/OpTypes.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn/cpu/CPUOps.hpp"
#include "mnn/cpu/CPUTensorView.hpp"
#include "mnn/cpu/OneDNNConvolution3D.hpp"
#include "mnn/cpu/CPUConvolutionFusion.hpp"
#include "mnn_model_generated.h"

namespace MNN {

namespace {

// Reads a 5-D channel-first tensor as n, c, d, h, w. spatial() is the length of one channel plane.
struct Extents {
  int64_t n, c, d, h, w;
  explicit Extents(const Tensor* t)
      : n(t->length(0)), c(t->length(1)), d(t->length(2)), h(t->length(3)), w(t->length(4)) {}
  int64_t spatial() const { return d * h * w; }
};

// The range of outputs o with lo <= o*stride + offset < hi.
void validRange(int64_t count, int64_t stride, int64_t offset, int64_t limit, int64_t* first, int64_t* last) {
  // a is the smallest o with o * stride + offset >= 0 (a rounded-up division), b the largest with
  // o * stride + offset <= limit - 1, and both are clamped to [0, count - 1]. With stride 2,
  // offset -1, limit 5 and count 3, this gives outputs 1 to 2, which read inputs 1 and 3. When
  // first > last the range is empty.
  int64_t a = offset >= 0 ? 0 : (-offset + stride - 1) / stride;
  int64_t b = (limit - 1 - offset) < 0 ? -1 : (limit - 1 - offset) / stride;
  *first = std::max<int64_t>(a, 0);
  *last = std::min<int64_t>(b, count - 1);
}

// If both flags are set, relu6 applies.
void activate(const Conv3DParams& p, float* data, int64_t count) {
  if (p.relu6) {
    for (int64_t i = 0; i < count; ++i) data[i] = std::min(std::max(data[i], 0.0f), 6.0f);
  } else if (p.relu) {
    for (int64_t i = 0; i < count; ++i) data[i] = std::max(data[i], 0.0f);
  }
}

class CPUConvolution3D : public Execution {
 public:
  CPUConvolution3D(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&, const Op* op, Backend* b,
                   bool transposed)
      : Execution(b), mTransposed(transposed) {
    std::vector<int> out;
    // The parameters are resolved once, from the input shape seen at construction.
    mValid = resolveConv3D(op, transposed, inputs[0]->shape(), &mParams, &out, nullptr);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const bool plain = inputs[0]->describe()->dimensionFormat != MNN_DATA_FORMAT_NC4HW4 &&
                       outputs[0]->describe()->dimensionFormat != MNN_DATA_FORMAT_NC4HW4;
    return plain ? NO_ERROR : NOT_SUPPORT;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Extents in(inputs[0]);
    const Extents out(outputs[0]);
    const float* x = inputs[0]->host<float>();
    float* y = outputs[0]->host<float>();
    const Conv3DParams& p = mParams;
    const int64_t K = p.kernelVolume();
    // One task per (item, output channel). The task index n * out.c + co is also the index of the
    // output plane.
    const int64_t tasks = out.n * out.c;
    cpuTeam(backend()).run(tasks, [&](int64_t task, int) {
      const int64_t n = task / out.c;
      const int64_t co = task % out.c;
      float* o = y + task * out.spatial();
      const float bias = p.bias != nullptr ? p.bias[co] : 0.0f;
      // The plane starts at the bias, and every input channel and tap adds to it.
      std::fill(o, o + out.spatial(), bias);
      for (int64_t ci = 0; ci < in.c; ++ci) {
        const float* plane = x + (n * in.c + ci) * in.spatial();
        for (int64_t kz = 0; kz < p.kernel[0]; ++kz) {
          for (int64_t ky = 0; ky < p.kernel[1]; ++ky) {
            for (int64_t kx = 0; kx < p.kernel[2]; ++kx) {
              // Flat tap index: in a 3x3x3 kernel, kz = 1, ky = 2, kx = 0 give (1 * 3 + 2) * 3 + 0
              // = 15.
              const int64_t k = (kz * p.kernel[1] + ky) * p.kernel[2] + kx;
              // Weights are laid out [co][ci][K] for a convolution and [ci][co][K] for a
              // transposed one.
              const float w = mTransposed ? p.weight[(ci * out.c + co) * K + k] : p.weight[(co * in.c + ci) * K + k];
              if (mTransposed) {
                scatter(plane, in, o, out, kz, ky, kx, w);
              } else {
                gather(plane, in, o, out, kz, ky, kx, w);
              }
            }
          }
        }
      }
      // The activation runs only after every input channel has been summed.
      activate(p, o, out.spatial());
    });
    return NO_ERROR;
  }

 private:
  // o[od, oh, ow] += w * x[od*s - p + kz*dil, ...] over the outputs whose input is inside.
  void gather(const float* x, const Extents& in, float* o, const Extents& out, int64_t kz, int64_t ky, int64_t kx,
              float w) const {
    const Conv3DParams& p = mParams;
    int64_t d0, d1, h0, h1, w0, w1;
    // The offset kz * dilate - padBegin limits each axis to outputs whose input lies inside the
    // volume, so padding adds nothing and no index is tested in the inner loop.
    validRange(out.d, p.stride[0], kz * p.dilate[0] - p.padBegin[0], in.d, &d0, &d1);
    validRange(out.h, p.stride[1], ky * p.dilate[1] - p.padBegin[1], in.h, &h0, &h1);
    validRange(out.w, p.stride[2], kx * p.dilate[2] - p.padBegin[2], in.w, &w0, &w1);
    for (int64_t od = d0; od <= d1; ++od) {
      const int64_t id = od * p.stride[0] + kz * p.dilate[0] - p.padBegin[0];
      for (int64_t oh = h0; oh <= h1; ++oh) {
        const int64_t ih = oh * p.stride[1] + ky * p.dilate[1] - p.padBegin[1];
        const float* row = x + (id * in.h + ih) * in.w;
        const int64_t shift = kx * p.dilate[2] - p.padBegin[2];
        float* orow = o + (od * out.h + oh) * out.w;
        for (int64_t ow = w0; ow <= w1; ++ow) orow[ow] += w * row[ow * p.stride[2] + shift];
      }
    }
  }
  // o[id*s - p + kz*dil, ...] += w * x[id, ...] over the inputs whose output is inside.
  void scatter(const float* x, const Extents& in, float* o, const Extents& out, int64_t kz, int64_t ky, int64_t kx,
               float w) const {
    const Conv3DParams& p = mParams;
    // Input positions map forward onto outputs, so each output index is tested against the output
    // extents instead.
    for (int64_t id = 0; id < in.d; ++id) {
      const int64_t od = id * p.stride[0] + kz * p.dilate[0] - p.padBegin[0];
      if (od < 0 || od >= out.d) continue;
      for (int64_t ih = 0; ih < in.h; ++ih) {
        const int64_t oh = ih * p.stride[1] + ky * p.dilate[1] - p.padBegin[1];
        if (oh < 0 || oh >= out.h) continue;
        const float* row = x + (id * in.h + ih) * in.w;
        float* orow = o + (od * out.h + oh) * out.w;
        for (int64_t iw = 0; iw < in.w; ++iw) {
          const int64_t ow = iw * p.stride[2] + kx * p.dilate[2] - p.padBegin[2];
          if (ow >= 0 && ow < out.w) orow[ow] += w * row[iw];
        }
      }
    }
  }

  bool mTransposed;
  Conv3DParams mParams;
};

class ConvolutionCreator : public CPUBackend::Creator {
 public:
  // The backend's own convolution when the graph pass gave it channels-last storage.
  Execution* createOwn(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                       Backend* backend) const {
    // Returning null passes the operator on to the next choice in onCreate.
    if (inputs.empty() || outputs.empty() || !isChannelsLast5D(inputs[0]) || !isChannelsLast5D(outputs[0])) return nullptr;
    Conv3DParams params;
    std::vector<int> out;
    if (!resolveConv3D(op, mTransposed, inputs[0]->shape(), &params, &out, nullptr)) return nullptr;
    if (!cpuConvolutionPrefers(params)) return nullptr;
    return createCPUConvolution(params, ConvFusion(), backend);
  }

  explicit ConvolutionCreator(bool transposed) : mTransposed(transposed) {}
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                      Backend* backend) const override {
    // The static_cast takes this creator to be registered only with a CPUBackend. In reference
    // mode the plain loops are always used.
    auto* cpu = static_cast<CPUBackend*>(backend);
    if (!cpu->reference()) {
      // Order of choice: the backend's own convolution, then oneDNN, then the reference loops,
      // which take any shape.
      if (Execution* own = createOwn(inputs, outputs, op, backend)) return own;
      if (Execution* fast = createOneDNNConvolution3D(inputs, outputs, op, backend, mTransposed)) return fast;
    }
    return new CPUConvolution3D(inputs, outputs, op, backend, mTransposed);
  }

 private:
  bool mTransposed;
};

}  // namespace

void registerCPUConvolutionOps() {
  // Static, so the pointers given to addCreator stay valid; one creator handles convolutions and
  // the other transposed ones.
  static ConvolutionCreator conv(false);
  static ConvolutionCreator deconv(true);
  CPUBackend::addCreator(OpType_Convolution3D, &conv);
  CPUBackend::addCreator(OpType_ConvTranspose3D, &deconv);
}

}  // namespace MNN
