/*
 * Turns a model file held in memory into a Content, or into null plus a message. The bytes first
 * pass flatbuffers verification. Then the net-level fields are checked, and every operator is
 * walked in file order. For each tensor the walk records which op writes it and whether anything
 * reads it, so file order is proven to be a valid run order. Each op's type must have a shape
 * computer whose static check accepts it. Last, the session outputs are resolved from the output
 * name list, or else from the tensors that nothing reads.
 */
#include "mnn/core/ModelLoader.hpp"

#include <flatbuffers/flatbuffers.h>

#include "mnn/core/OpTypes.hpp"
#include "mnn/core/Registration.hpp"
#include "mnn/core/Session.hpp"
#include "mnn/core/SizeComputer.hpp"
#include "mnn_model_generated.h"

namespace MNN {

namespace {

// These limits bound the verifier's nesting depth and the number of tables it visits for any
// input.
constexpr flatbuffers::uoffset_t kMaxDepth = 64;
constexpr flatbuffers::uoffset_t kMaxTables = 1000000;
// Checked before the tensor-sized reserve and vectors, so their size is capped.
constexpr size_t kMaxTensors = 1000000;

// Writes the message and returns null, so each failure is a single return. `error` is dereferenced
// without a check, so it must not be null.
std::unique_ptr<Content> failLoad(std::string* error, const std::string& text) {
  *error = text;
  return nullptr;
}

}  // namespace

// Keeps at most 256 characters and replaces bytes below 0x20 and 0x7F with '?'; bytes of 0x80 and
// above pass through. For example, "a\nb" becomes "a?b", and null becomes "".
std::string printableName(const char* text) {
  if (text == nullptr) return "";
  std::string out;
  for (const char* p = text; *p != '\0' && out.size() < 256; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
  }
  return out;
}

// Produces, for example, "op #3 'conv1' (type 113 Convolution3D)". `op` must not be null.
std::string describeOp(size_t index, const Op* op) {
  const int type = op->type();
  const std::string name = op->name() != nullptr ? printableName(op->name()->c_str()) : std::string();
  return "op #" + std::to_string(index) + " '" + name + "' (type " + std::to_string(type) + " " +
         opTypeName(type) + ")";
}

std::unique_ptr<Content> loadModel(std::vector<uint8_t> buffer, std::string* error) {
  // SizeComputer::search in the op loop needs the shape computers registered first.
  initShapeRegistrations();
  if (buffer.size() < 8) return failLoad(error, "the file is too short to be a model");
  if (buffer.size() >= kMaxModelBytes) return failLoad(error, "the file is larger than 2 GB");
  flatbuffers::Verifier verifier(buffer.data(), buffer.size(), kMaxDepth, kMaxTables);
  if (!VerifyNetBuffer(verifier)) {
    return failLoad(error, "the file is not a valid model (flatbuffers verification failed)");
  }
  auto content = std::make_unique<Content>();
  // The buffer is moved into the Content before GetNet, so `net` and every Op pointer point into
  // storage owned by the returned object.
  content->buffer = std::move(buffer);
  const Net* net = GetNet(content->buffer.data());
  content->net = net;
  if (net->oplists() == nullptr) return failLoad(error, "the model has no operator list");
  if (net->tensorName() == nullptr) return failLoad(error, "the model has no tensor names");
  // Only usages 0 and 1 are accepted; 2 gets a message of its own.
  if (net->usage() == 2) return failLoad(error, "static models (usage INFERENCE_STATIC) are not supported");
  if (net->usage() != 0 && net->usage() != 1) {
    return failLoad(error, "the model usage " + std::to_string(net->usage()) + " is unknown");
  }
  if (net->subgraphs() != nullptr && net->subgraphs()->size() != 0) {
    return failLoad(error, "models with sub-graphs are not supported");
  }
  // The number of names fixes the valid index range [0, tensorCount) for every operator's inputs
  // and outputs.
  const size_t tensorCount = net->tensorName()->size();
  if (tensorCount > kMaxTensors) return failLoad(error, "the model has too many tensors");
  content->tensorNames.reserve(tensorCount);
  for (flatbuffers::uoffset_t i = 0; i < tensorCount; ++i) {
    const auto* name = net->tensorName()->Get(i);
    // A missing name becomes "", which keeps the positions of tensorNames aligned with tensor
    // indices.
    content->tensorNames.push_back(name != nullptr ? name->str() : std::string());
  }

  // producer[t] is the index of the op that writes tensor t, or -1 while none has; consumed[t]
  // marks any read.
  std::vector<int> producer(tensorCount, -1);
  std::vector<bool> consumed(tensorCount, false);
  const auto* ops = net->oplists();
  for (flatbuffers::uoffset_t i = 0; i < ops->size(); ++i) {
    const Op* op = ops->Get(i);
    if (op == nullptr) return failLoad(error, "op #" + std::to_string(i) + " is empty");
    const std::string who = describeOp(i, op);
    if (op->externalPath() != nullptr && op->externalPath()->size() != 0) {
      return failLoad(error, who + ": uses external weights (" + printableName(op->externalPath()->c_str()) +
                                 "), which are not supported");
    }
    const SizeComputer* computer = SizeComputer::search(op->type());
    if (computer == nullptr) return failLoad(error, who + ": this operator type is not supported");
    if (op->outputIndexes() == nullptr || op->outputIndexes()->size() == 0) {
      return failLoad(error, who + ": has no outputs");
    }
    const size_t inputs = op->inputIndexes() == nullptr ? 0 : op->inputIndexes()->size();
    for (size_t k = 0; k < inputs; ++k) {
      const int index = op->inputIndexes()->Get(static_cast<flatbuffers::uoffset_t>(k));
      if (index < 0 || static_cast<size_t>(index) >= tensorCount) {
        return failLoad(error, who + ": input tensor index " + std::to_string(index) + " is out of range");
      }
      // Producers are filled in file order, so a read needs an earlier writer. An op that reads
      // its own output is rejected too, because its inputs are checked before its outputs are
      // recorded.
      if (producer[static_cast<size_t>(index)] < 0) {
        return failLoad(error, who + ": reads tensor '" + printableName(content->tensorNames[static_cast<size_t>(index)].c_str()) +
                                   "' before any operator produces it");
      }
      consumed[static_cast<size_t>(index)] = true;
    }
    for (int index : *op->outputIndexes()) {
      if (index < 0 || static_cast<size_t>(index) >= tensorCount) {
        return failLoad(error, who + ": output tensor index " + std::to_string(index) + " is out of range");
      }
      // Each tensor may have only one writer.
      if (producer[static_cast<size_t>(index)] >= 0) {
        return failLoad(error, who + ": writes tensor '" + printableName(content->tensorNames[static_cast<size_t>(index)].c_str()) +
                                   "', which op #" + std::to_string(producer[static_cast<size_t>(index)]) + " produces already");
      }
      producer[static_cast<size_t>(index)] = static_cast<int>(i);
    }
    std::string problem;
    // The static check sees the op with its input and output counts, before any shapes are known.
    if (!computer->onCheckStatic(op, inputs, op->outputIndexes()->size(), &problem)) {
      return failLoad(error, who + ": " + problem);
    }
    // The outputs were checked to be non-empty above, so Get(0) exists. The Input op's first
    // output becomes a session input.
    if (op->type() == OpType_Input) content->inputTensors.push_back(op->outputIndexes()->Get(0));
    content->ops.push_back(op);
  }

  if (net->outputName() != nullptr && net->outputName()->size() != 0) {
    // Each listed name takes the first produced tensor that has that name, so a duplicate name in
    // the list adds the same tensor twice.
    for (const auto* name : *net->outputName()) {
      const std::string wanted = name != nullptr ? name->str() : std::string();
      int found = -1;
      for (size_t t = 0; t < tensorCount; ++t) {
        if (content->tensorNames[t] == wanted && producer[t] >= 0) {
          found = static_cast<int>(t);
          break;
        }
      }
      if (found < 0) {
        return failLoad(error, "the model output '" + printableName(wanted.c_str()) + "' names no produced tensor");
      }
      content->outputTensors.push_back(found);
    }
  } else {
    // Without a list, the outputs are the produced tensors that nothing reads, in op order.
    for (const Op* op : content->ops) {
      // A tensor read by any op, even a later one, is not an output here.
      for (int index : *op->outputIndexes()) {
        if (!consumed[static_cast<size_t>(index)]) content->outputTensors.push_back(index);
      }
    }
  }
  return content;
}

}  // namespace MNN
