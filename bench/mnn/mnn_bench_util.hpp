#pragma once

// Pieces shared by the runtime's benchmarks: timing, argument lists, host tensors in a chosen
// storage format, and the network's convolutions run alone through oneDNN.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "mnn/core/CPUBackend.hpp"
#include "mnn/core/ConvolutionCommon.hpp"
#include "mnn/core/ModelLoader.hpp"
#include "mnn/core/OpTypes.hpp"
#include "mnn/core/Session.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn/cpu/OneDNNConvolution3D.hpp"
#include "mnn_model_generated.h"

namespace mnn_bench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// "a,b,c" split at `sep`.
inline std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// A float host tensor of `shape`: channels-last (packed by `pack`) or plain channel-first.
inline std::unique_ptr<MNN::Tensor> packedTensor(const std::vector<int>& shape, bool packed, int pack) {
  auto t = std::make_unique<MNN::Tensor>(0, MNN::Tensor::CAFFE);
  t->setType(halide_type_of<float>());
  MNN::TensorUtils::setShape(t.get(), shape);
  t->describe()->dimensionFormat = packed ? MNN::MNN_DATA_FORMAT_NC4HW4 : MNN::MNN_DATA_FORMAT_NCHW;
  t->describe()->pack = pack;
  if (!MNN::TensorUtils::allocHost(t.get())) return nullptr;
  return t;
}

// The model's operators, to rebuild its convolutions standalone; null when the file does not load.
inline std::unique_ptr<MNN::Content> loadContent(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  std::fseek(f, 0, SEEK_END);
  bytes.resize(static_cast<size_t>(std::ftell(f)));
  std::fseek(f, 0, SEEK_SET);
  const bool read = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
  std::fclose(f);
  if (!read) return nullptr;
  std::string error;
  return MNN::loadModel(std::move(bytes), &error);
}

// A convolution of a session, as one run with callbacks saw it: its name and what it read.
struct ConvRecord {
  std::string name;
  std::vector<int> in;
  bool inPacked = false;
};

// Runs the session once and records its 3-D convolutions and transposed convolutions.
inline std::vector<ConvRecord> recordConvolutions(MNN::Interpreter* net, MNN::Session* session) {
  std::vector<ConvRecord> convs;
  MNN::TensorCallBackWithInfo before = [&](const std::vector<MNN::Tensor*>& ins, const MNN::OperatorInfo* info) {
    if (info->type() == "Convolution3D" || info->type() == "ConvTranspose3D") {
      ConvRecord r;
      r.name = info->name();
      r.in = ins[0]->shape();
      r.inPacked = ins[0]->describe()->dimensionFormat == MNN::MNN_DATA_FORMAT_NC4HW4;
      convs.push_back(r);
    }
    return true;
  };
  net->runSessionWithCallBackInfo(session, before, nullptr);
  return convs;
}

struct ConvolutionsAlone {
  double ms = 0.0;     // median of the runs, all convolutions one after another
  double flops = 0.0;  // of one run
  int count = 0;
};

// The recorded convolutions run alone through oneDNN on their own backend and tensors, in the
// same storage formats; median of `reps` runs after one warm-up.
inline ConvolutionsAlone oneDnnConvolutionsAlone(const MNN::Content* content, const std::vector<ConvRecord>& convs,
                                                 int threads, int reps) {
  struct StandaloneConv {
    std::unique_ptr<MNN::Tensor> in;
    std::unique_ptr<MNN::Tensor> out;
    std::unique_ptr<MNN::Execution> exe;
  };
  MNN::CPUBackend backend(threads, false);
  std::vector<StandaloneConv> standalone;
  ConvolutionsAlone result;
  backend.onResizeBegin();
  for (const ConvRecord& r : convs) {
    const MNN::Op* op = nullptr;
    for (const MNN::Op* candidate : content->ops) {
      if (candidate->name() != nullptr && candidate->name()->str() == r.name &&
          (candidate->type() == MNN::OpType_Convolution3D || candidate->type() == MNN::OpType_ConvTranspose3D)) {
        op = candidate;
      }
    }
    if (op == nullptr) continue;
    const bool transposed = op->type() == MNN::OpType_ConvTranspose3D;
    // A convolution that reads a concatenation in place sees its first part as input 0.
    std::vector<int> inShape = r.in;
    const int declared = op->main_as_Convolution3D()->common()->inputCount();
    if (declared > 0) inShape[1] = declared;
    MNN::Conv3DParams p;
    std::vector<int> outShape;
    std::string error;
    if (!MNN::resolveConv3D(op, transposed, inShape, &p, &outShape, &error)) continue;
    StandaloneConv c;
    c.in = packedTensor(inShape, r.inPacked && inShape[1] > 1, inShape[1]);
    c.out = packedTensor(outShape, true, outShape[1]);
    c.exe.reset(MNN::createOneDNNConvolution3D({c.in.get()}, {c.out.get()}, op, &backend, transposed));
    if (!c.in || !c.out || !c.exe || c.exe->onResize({c.in.get()}, {c.out.get()}) != MNN::NO_ERROR) continue;
    const MNN::Tensor* spatial = transposed ? c.in.get() : c.out.get();
    result.flops += 2.0 * static_cast<double>(spatial->elementSize()) / spatial->length(1) * p.inputChannels *
                    p.outputChannels * static_cast<double>(p.kernelVolume());
    standalone.push_back(std::move(c));
  }
  backend.onResizeEnd();
  std::vector<double> times;
  for (int r = 0; r < reps + 1; ++r) {
    backend.onExecuteBegin();
    const auto t0 = Clock::now();
    for (auto& c : standalone) c.exe->onExecute({c.in.get()}, {c.out.get()});
    const double ms = msSince(t0);
    backend.onExecuteEnd();
    if (r > 0) times.push_back(ms);
  }
  result.ms = median(times);
  result.count = static_cast<int>(standalone.size());
  return result;
}

}  // namespace mnn_bench
