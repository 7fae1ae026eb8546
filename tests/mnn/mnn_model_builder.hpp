// Builds small model files in memory for tests: operators of the supported subset, with the
// knobs that malformed-model tests turn.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <map>
#include <string>
#include <vector>

#include "mnn/core/OpTypes.hpp"
#include "mnn_model_generated.h"

namespace zorp_test {

// Settings for one 3-D convolution or its transpose; every vector is written into the model as
// given, so a test can set lengths or values that disagree with one another.
struct ConvSpec {
  int cin = 1;
  int cout = 1;
  std::vector<int> kernel = {3, 3, 3};
  std::vector<int> stride = {1, 1, 1};
  std::vector<int> dilate = {1, 1, 1};
  std::vector<int> pads = {1, 1, 1, 1, 1, 1};
  std::vector<int> outPads;  // transposed only
  int padMode = 0;
  int group = 1;
  bool relu = false;
  // An empty weight, bias or external leaves that field out of the model entirely rather than
  // writing an empty vector.
  std::vector<float> weight;
  std::vector<float> bias;
  std::vector<int64_t> external;
  int inputCount = -1;  // -1: cin
  int outputCount = -1;
};

// Collects tensors and operators in one FlatBufferBuilder. Tensors are named by string and
// numbered in order of first use, operators are kept in call order, and finish() writes both into
// the net.
class NetBuilder {
 public:
  // A known name returns its index; a new name is appended, so indices run 0, 1, 2 by first
  // appearance. After input("x") and relu("r", "x", "y"), x is 0 and y is 1.
  int tensor(const std::string& name) {
    auto it = mIndex.find(name);
    if (it != mIndex.end()) return it->second;
    mNames.push_back(name);
    return mIndex[name] = static_cast<int>(mNames.size() - 1);
  }

  void op(int type, const std::string& name, const std::vector<std::string>& ins, const std::vector<std::string>& outs,
          MNN::OpParameter paramType = MNN::OpParameter_NONE, flatbuffers::Offset<void> param = 0,
          const std::string& externalPath = "") {
    std::vector<int> inIdx, outIdx;
    for (const auto& n : ins) inIdx.push_back(tensor(n));
    for (const auto& n : outs) outIdx.push_back(tensor(n));
    // Vectors and strings are created before the OpBuilder starts its table, since a flatbuffer
    // table cannot be built while another object is under construction.
    auto inV = mFbb.CreateVector(inIdx);
    auto outV = mFbb.CreateVector(outIdx);
    auto nameS = mFbb.CreateString(name);
    // An empty path gives a null offset, which is never added, so the field stays absent.
    auto ext = externalPath.empty() ? 0 : mFbb.CreateString(externalPath);
    MNN::OpBuilder b(mFbb);
    b.add_inputIndexes(inV);
    b.add_outputIndexes(outV);
    b.add_name(nameS);
    b.add_type(type);
    // The parameter type and table are written together or not at all; shape() passes neither.
    if (paramType != MNN::OpParameter_NONE) {
      b.add_main_type(paramType);
      b.add_main(param);
    }
    if (!externalPath.empty()) b.add_externalPath(ext);
    mOps.push_back(b.Finish());
  }

  // An operator with raw tensor indices (for malformed models).
  void opRaw(int type, const std::string& name, const std::vector<int>& inIdx, const std::vector<int>& outIdx) {
    // Indices go in unchecked and are not registered, so they may name no tensor or lie past the
    // end of the name list.
    auto inV = mFbb.CreateVector(inIdx);
    auto outV = mFbb.CreateVector(outIdx);
    auto nameS = mFbb.CreateString(name);
    MNN::OpBuilder b(mFbb);
    b.add_inputIndexes(inV);
    b.add_outputIndexes(outV);
    b.add_name(nameS);
    b.add_type(type);
    mOps.push_back(b.Finish());
  }

  void input(const std::string& name, const std::vector<int>& dims, int dtype = 1, int dformat = 0) {
    auto d = mFbb.CreateVector(dims);
    auto p = MNN::CreateInput(mFbb, d, dtype, static_cast<int8_t>(dformat));
    op(MNN::OpType_Input, name, {}, {name}, MNN::OpParameter_Input, p.Union());
  }

  void conv(const std::string& name, const std::string& in, const std::string& out, const ConvSpec& s,
            bool transposed = false, const std::string& externalPath = "") {
    // Negative input or output counts fall back to cin and cout, and any other value is written as
    // is; empty output pads are written as absent.
    auto common = MNN::CreateConvolution3DCommonDirect(
        mFbb, &s.dilate, &s.stride, &s.kernel, &s.pads, static_cast<int8_t>(s.padMode),
        s.inputCount < 0 ? s.cin : s.inputCount, s.outputCount < 0 ? s.cout : s.outputCount, s.relu, false, s.group,
        s.outPads.empty() ? nullptr : &s.outPads, false);
    auto p = MNN::CreateConvolution3DDirect(mFbb, common, s.weight.empty() ? nullptr : &s.weight,
                                            s.bias.empty() ? nullptr : &s.bias,
                                            s.external.empty() ? nullptr : &s.external);
    // Both directions use the same Convolution3D parameter table; only the operator type tells
    // them apart.
    op(transposed ? MNN::OpType_ConvTranspose3D : MNN::OpType_Convolution3D, name, {in}, {out},
       MNN::OpParameter_Convolution3D, p.Union(), externalPath);
  }

  // src and dst are dimension formats written as 8-bit values; the tests use 0 for the plain
  // layout and 2 for the packed one.
  void convert(const std::string& name, const std::string& in, const std::string& out, int src, int dst) {
    auto p = MNN::CreateTensorConvertInfo(mFbb, static_cast<int8_t>(src), static_cast<int8_t>(dst));
    op(MNN::OpType_ConvertTensor, name, {in}, {out}, MNN::OpParameter_TensorConvertInfo, p.Union());
  }

  void reshape(const std::string& name, const std::vector<std::string>& ins, const std::string& out,
               const std::vector<int>& dims) {
    // With two inputs the target shape comes from the second tensor at run time, so no dims are
    // written and `dims` is ignored.
    auto d = ins.size() == 1 ? mFbb.CreateVector(dims) : 0;
    MNN::ReshapeBuilder b(mFbb);
    if (ins.size() == 1) b.add_dims(d);
    auto p = b.Finish();
    op(MNN::OpType_Reshape, name, ins, {out}, MNN::OpParameter_Reshape, p.Union());
  }

  void shape(const std::string& name, const std::string& in, const std::string& out) {
    op(MNN::OpType_Shape, name, {in}, {out});
  }

  void layerNorm(const std::string& name, const std::string& in, const std::string& out, const std::vector<int>& axis,
                 float eps, const std::vector<float>& gamma = {}, const std::vector<float>& beta = {}, int group = 1,
                 bool rms = false) {
    auto p = MNN::CreateLayerNormDirect(mFbb, &axis, eps, gamma.empty() ? nullptr : &gamma,
                                        beta.empty() ? nullptr : &beta, group, nullptr, rms);
    op(MNN::OpType_LayerNorm, name, {in}, {out}, MNN::OpParameter_LayerNorm, p.Union());
  }

  void scale(const std::string& name, const std::string& in, const std::string& out, const std::vector<float>& s,
             const std::vector<float>& b, int channels = -1) {
    // A negative channel count writes the number of scale values, e.g. five values with channels
    // -1 write 5.
    auto p = MNN::CreateScaleDirect(mFbb, channels < 0 ? static_cast<int>(s.size()) : channels, &s,
                                    b.empty() ? nullptr : &b);
    op(MNN::OpType_Scale, name, {in}, {out}, MNN::OpParameter_Scale, p.Union());
  }

  void relu(const std::string& name, const std::string& in, const std::string& out, float slope) {
    auto p = MNN::CreateRelu(mFbb, slope);
    op(MNN::OpType_ReLU, name, {in}, {out}, MNN::OpParameter_Relu, p.Union());
  }

  void concat(const std::string& name, const std::vector<std::string>& ins, const std::string& out, int axis) {
    auto p = MNN::CreateAxis(mFbb, axis);
    op(MNN::OpType_Concat, name, ins, {out}, MNN::OpParameter_Axis, p.Union());
  }

  // The model; `outputs` names the outputs (empty: the unread tensors).
  std::vector<uint8_t> finish(const std::vector<std::string>& outputs = {}, int usage = 0, bool subgraph = false) {
    std::vector<flatbuffers::Offset<flatbuffers::String>> names;
    // Names are written in index order, so entry i of tensorName is the tensor that tensor()
    // numbered i.
    for (const auto& n : mNames) names.push_back(mFbb.CreateString(n));
    auto namesV = mFbb.CreateVector(names);
    // Operators keep the order of the op calls, so an Input written first is operator 0.
    auto opsV = mFbb.CreateVector(mOps);
    std::vector<flatbuffers::Offset<flatbuffers::String>> outNames;
    for (const auto& n : outputs) outNames.push_back(mFbb.CreateString(n));
    auto outV = outputs.empty() ? 0 : mFbb.CreateVector(outNames);
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<MNN::SubGraphProto>>> subs = 0;
    if (subgraph) {
      // One subgraph with no fields set.
      std::vector<flatbuffers::Offset<MNN::SubGraphProto>> one = {MNN::SubGraphProtoBuilder(mFbb).Finish()};
      subs = mFbb.CreateVector(one);
    }
    MNN::NetBuilder b(mFbb);
    b.add_oplists(opsV);
    b.add_tensorName(namesV);
    if (!outputs.empty()) b.add_outputName(outV);
    b.add_usage(static_cast<int8_t>(usage));
    if (subgraph) b.add_subgraphs(subs);
    mFbb.Finish(b.Finish());
    // The bytes live inside the builder, so they are copied out; the returned model does not
    // depend on this NetBuilder staying alive.
    return std::vector<uint8_t>(mFbb.GetBufferPointer(), mFbb.GetBufferPointer() + mFbb.GetSize());
  }

 private:
  flatbuffers::FlatBufferBuilder mFbb;
  std::vector<std::string> mNames;
  std::map<std::string, int> mIndex;
  std::vector<flatbuffers::Offset<MNN::Op>> mOps;
};

// Deterministic pseudo-random values in [-1, 1).
inline std::vector<float> randomValues(size_t count, uint32_t seed) {
  std::vector<float> v(count);
  uint32_t s = seed * 2654435761u + 12345u;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    // Bits 8 to 23 of the state give 0 to 65535. Divided by 32768 and shifted down by 1, that is
    // -1.0 for 0, 0.0 for 32768 and about 0.99997 for 65535, so 1 is never reached.
    x = static_cast<float>((s >> 8) & 0xFFFF) / 32768.0f - 1.0f;
  }
  return v;
}

// The instance normalisation chain as converters write it, the affine after the reshape back (a
// trained model): scale and shift random from `seed` and `seed + 1`, then a leaky ReLU (slope
// 0.01) when `relu`.
inline void buildInstanceNorm(NetBuilder& b, const std::string& in, const std::string& out, int channels,
                              uint32_t seed, bool relu) {
  // dims {0, 0, -1}: the first two extents are kept and the rest are folded into one, which the
  // LayerNorm over axis -1 then normalises.
  b.reshape(in + "_flat", {in}, in + "_flat_t", {0, 0, -1});
  // From packed (2) to plain (0), so each channel is normalised across its flattened spatial
  // values.
  b.convert(in + "_tr", in + "_flat_t", in + "_tr_t", 2, 0);
  b.layerNorm(in + "_ln", in + "_tr_t", in + "_ln_t", {-1}, 1e-5f);
  b.shape(in + "_shape", in, in + "_shape_t");
  b.reshape(in + "_back", {in + "_ln_t", in + "_shape_t"}, in + "_back_t", {});
  b.convert(in + "_tr2", in + "_back_t", in + "_tr2_t", 0, 2);
  // With relu the scale writes an intermediate tensor and the ReLU writes `out`; otherwise the
  // scale writes `out` directly.
  b.scale(in + "_scale", in + "_tr2_t", relu ? in + "_scaled" : out, randomValues(channels, seed),
          randomValues(channels, seed + 1));
  if (relu) b.relu(in + "_relu", in + "_scaled", out, 0.01f);
}

}  // namespace zorp_test
