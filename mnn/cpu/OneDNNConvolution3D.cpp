/*
 * Runs 3-D convolution and transposed convolution through oneDNN. onResize maps the input and
 * output storage to oneDNN layout tags and builds a forward-inference primitive with ReLU or ReLU6
 * fused. It then reorders the model weights once into the layout the primitive chose, fills the
 * bias and asks the backend for the primitive's scratch bytes. onExecute only wraps the tensors'
 * host pointers and the backend scratch around those prepared objects, so a successful onResize
 * must come before it. oneDNN errors become NOT_SUPPORT at resize and INVALID_VALUE at execute.
 */
#include "mnn/cpu/OneDNNConvolution3D.hpp"

#include <oneapi/dnnl/dnnl.hpp>

#include <memory>

#include <MNN/MNNDefine.h>

#include "mnn/core/CPUBackend.hpp"
#include "mnn/core/TensorUtils.hpp"

namespace MNN {

namespace {

using dnnl::memory;

// One engine for the whole process, built on first use; a function-local static is initialized
// once even when several threads call it.
dnnl::engine& cpuEngine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

// Returns undef, which makes onResize answer NOT_SUPPORT, for a packed tensor whose block size is
// not 4, 8 or 16 and does not equal its channel count. Example: 16 channels with pack 8 give
// nCdhw8c, while 8 channels with pack 8 give ndhwc.
memory::format_tag activationTag(const Tensor* t) {
  // One channel: plain and channels-last storage are the same bytes, and the library has fast
  // kernels only for the channels-last description of it.
  if (t->length(1) == 1) return memory::format_tag::ndhwc;
  if (t->describe()->dimensionFormat != MNN_DATA_FORMAT_NC4HW4) return memory::format_tag::ncdhw;
  // One block holding every channel: channels-last.
  if (t->describe()->pack == t->length(1)) return memory::format_tag::ndhwc;
  switch (t->describe()->pack) {
    case 16: return memory::format_tag::nCdhw16c;
    case 8: return memory::format_tag::nCdhw8c;
    case 4: return memory::format_tag::nCdhw4c;
    default: return memory::format_tag::undef;
  }
}

// The dimensions stay in the tensor's shape order; the tag chosen above tells oneDNN how that
// order lies in memory.
memory::dims dimsOf(const Tensor* t) {
  memory::dims dims;
  for (int v : t->shape()) dims.push_back(v);
  return dims;
}

class OneDNNConvolution3D : public Execution {
 public:
  OneDNNConvolution3D(const Conv3DParams& params, Backend* backend) : Execution(backend), mParams(params) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Conv3DParams& p = mParams;
    const memory::format_tag srcTag = activationTag(inputs[0]);
    const memory::format_tag dstTag = activationTag(outputs[0]);
    if (srcTag == memory::format_tag::undef || dstTag == memory::format_tag::undef) return NOT_SUPPORT;
    try {
      auto& engine = cpuEngine();
      mSrc = memory::desc(dimsOf(inputs[0]), memory::data_type::f32, srcTag);
      mDst = memory::desc(dimsOf(outputs[0]), memory::data_type::f32, dstTag);
      // The logical weight shape is [Cout][Cin][kd][kh][kw] for both kinds. Only the user tag
      // further down differs, saying where Cin and Cout lie in memory.
      const memory::dims weightDims = {p.outputChannels, p.inputChannels, p.kernel[0], p.kernel[1], p.kernel[2]};
      // The any tag lets the primitive pick its own weight layout, which is why the weights are
      // reordered after the primitive is built.
      const memory::desc anyWeights(weightDims, memory::data_type::f32, memory::format_tag::any);
      const memory::desc biasDesc({p.outputChannels}, memory::data_type::f32, memory::format_tag::x);
      const memory::dims strides = {p.stride[0], p.stride[1], p.stride[2]};
      // oneDNN counts dilation from 0 for a dense kernel, while the parameters count from 1. So a
      // model dilation of 2 becomes 1.
      const memory::dims dilates = {p.dilate[0] - 1, p.dilate[1] - 1, p.dilate[2] - 1};
      const memory::dims padL = {p.padBegin[0], p.padBegin[1], p.padBegin[2]};
      memory::dims padR = {p.padEnd[0], p.padEnd[1], p.padEnd[2]};
      if (p.transposed) {
        // The output padding extends the far end: less padding taken away there.
        for (int i = 0; i < 3; ++i) padR[static_cast<size_t>(i)] -= p.outPad[i];
      }
      dnnl::primitive_attr attr;
      // In user mode the primitive uses only the buffer passed as DNNL_ARG_SCRATCHPAD. That buffer
      // is the backend scratch, whose size is requested below.
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      // When both flags are set, ReLU6 wins.
      if (p.relu || p.relu6) {
        dnnl::post_ops ops;
        if (p.relu6) {
          ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_clip, 0.0f, 6.0f);
        } else {
          ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
        }
        attr.set_post_ops(ops);
      }
      memory::desc weightsDesc;
      memory::desc scratchDesc;
      if (p.transposed) {
        dnnl::deconvolution_forward::desc desc(dnnl::prop_kind::forward_inference,
                                               dnnl::algorithm::deconvolution_direct, mSrc, anyWeights, biasDesc,
                                               mDst, strides, dilates, padL, padR);
        dnnl::deconvolution_forward::primitive_desc pd(desc, attr, engine);
        weightsDesc = pd.weights_desc();
        scratchDesc = pd.scratchpad_desc();
        mPrimitive = std::make_unique<dnnl::deconvolution_forward>(pd);
      } else {
        dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference,
                                             dnnl::algorithm::convolution_direct, mSrc, anyWeights, biasDesc, mDst,
                                             strides, dilates, padL, padR);
        dnnl::convolution_forward::primitive_desc pd(desc, attr, engine);
        weightsDesc = pd.weights_desc();
        scratchDesc = pd.scratchpad_desc();
        mPrimitive = std::make_unique<dnnl::convolution_forward>(pd);
      }
      mScratch = scratchDesc;
      // The scratch is requested here at resize time and is only read back at execute time.
      static_cast<CPUBackend*>(backend())->requestScratch(scratchDesc.get_size());
      // Weights into the layout the primitive wants, once per resize. The model stores
      // convolution weights [Cout][Cin][k] and transposed ones [Cin][Cout][k].
      const memory::desc userWeights(weightDims, memory::data_type::f32,
                                     p.transposed ? memory::format_tag::iodhw : memory::format_tag::oidhw);
      memory source(userWeights, engine, const_cast<float*>(p.weight));
      mWeights = memory(weightsDesc, engine);
      dnnl::stream stream(engine);
      dnnl::reorder(source, mWeights).execute(stream, source, mWeights);
      // Waits so that the reordered weights are complete before the resize returns.
      stream.wait();
      mBias = memory(biasDesc, engine);
      float* bias = static_cast<float*>(mBias.get_data_handle());
      // The primitive is always given a bias argument, so a missing bias becomes zeros.
      for (int c = 0; c < p.outputChannels; ++c) bias[c] = p.bias != nullptr ? p.bias[c] : 0.0f;
    } catch (const dnnl::error& e) {
      MNN_ERROR("MNN: oneDNN cannot run a %s: %s\n", p.transposed ? "ConvTranspose3D" : "Convolution3D", e.what());
      return NOT_SUPPORT;
    }
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    try {
      auto& engine = cpuEngine();
      // These memory objects use the tensors' own storage. The descriptors are fixed at resize
      // time, so the shapes must not change between resize and execute.
      memory src(mSrc, engine, inputs[0]->host<void>());
      memory dst(mDst, engine, outputs[0]->host<void>());
      memory scratch(mScratch, engine, static_cast<CPUBackend*>(backend())->scratch());
      dnnl::stream stream(engine);
      mPrimitive->execute(stream, {{DNNL_ARG_SRC, src},
                                   {DNNL_ARG_WEIGHTS, mWeights},
                                   {DNNL_ARG_BIAS, mBias},
                                   {DNNL_ARG_DST, dst},
                                   {DNNL_ARG_SCRATCHPAD, scratch}});
      stream.wait();
    } catch (const dnnl::error& e) {
      MNN_ERROR("MNN: oneDNN convolution failed: %s\n", e.what());
      return INVALID_VALUE;
    }
    return NO_ERROR;
  }

 private:
  Conv3DParams mParams;
  memory::desc mSrc;
  memory::desc mDst;
  memory::desc mScratch;
  memory mWeights;
  memory mBias;
  std::unique_ptr<dnnl::primitive> mPrimitive;
};

}  // namespace

bool oneDNNSupportsConvolution3D(const Conv3DParams& params) {
  // Group 1 with any kernel, stride, dilation and padding (negative far padding included).
  return params.inputChannels > 0 && params.outputChannels > 0;
}

Execution* createOneDNNConvolution3D(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&, const Op* op,
                                     Backend* backend, bool transposed) {
  Conv3DParams params;
  std::vector<int> out;
  // The resolved output shape in out is not used here; the output tensor's own shape is read again
  // in onResize.
  if (!resolveConv3D(op, transposed, inputs[0]->shape(), &params, &out, nullptr)) return nullptr;
  if (!oneDNNSupportsConvolution3D(params)) return nullptr;
  return new OneDNNConvolution3D(params, backend);
}

}  // namespace MNN
