/*
 * Builds operators that the runtime makes for itself as small standalone flatbuffers, so backends
 * read them like operators from a model. Each maker fills its own FlatBufferBuilder, with
 * parameter tables and the name first and then the Op table. finish() copies the finished bytes
 * into a shared vector and points the command's op at the root inside that copy. The Command
 * therefore holds its op's storage for as long as it or any copy of it lives.
 */
#include "mnn/core/OpBuilder.hpp"

#include <flatbuffers/flatbuffers.h>

#include "mnn_model_generated.h"

namespace MNN {

namespace {

// The builder is a local of the caller and goes away on return, so the copied bytes are what keep
// cmd->op valid.
std::shared_ptr<Command> finish(flatbuffers::FlatBufferBuilder& builder, flatbuffers::Offset<Op> op, int type,
                                const std::string& name, std::vector<Tensor*> inputs, std::vector<Tensor*> outputs) {
  builder.Finish(op);
  auto cmd = std::make_shared<Command>();
  cmd->buffer = std::make_shared<std::vector<uint8_t>>(builder.GetBufferPointer(),
                                                       builder.GetBufferPointer() + builder.GetSize());
  // The root is read without verification, since these bytes were just written by the builder.
  cmd->op = flatbuffers::GetRoot<Op>(cmd->buffer->data());
  cmd->type = type;
  cmd->name = name;
  cmd->inputs = std::move(inputs);
  cmd->outputs = std::move(outputs);
  return cmd;
}

}  // namespace

std::shared_ptr<Command> makeCommand(int type, const std::string& name, std::vector<Tensor*> inputs,
                                     std::vector<Tensor*> outputs) {
  flatbuffers::FlatBufferBuilder builder;
  // The name string is created before OpBuilder starts its table, because flatbuffers does not
  // allow building nested objects while a table is open.
  auto nameOffset = builder.CreateString(name);
  OpBuilder op(builder);
  op.add_type(type);
  op.add_name(nameOffset);
  return finish(builder, op.Finish(), type, name, std::move(inputs), std::move(outputs));
}

std::shared_ptr<Command> makeConvCommand(int type, const std::string& name, const Conv3DParams& p,
                                         std::vector<Tensor*> inputs, std::vector<Tensor*> outputs) {
  flatbuffers::FlatBufferBuilder builder;
  const std::vector<int32_t> dilates(p.dilate, p.dilate + 3);
  const std::vector<int32_t> strides(p.stride, p.stride + 3);
  const std::vector<int32_t> kernels(p.kernel, p.kernel + 3);
  // The pads are flattened as the three begin values followed by the three end values, for example
  // {b0, b1, b2, e0, e1, e2}.
  const std::vector<int32_t> pads = {p.padBegin[0], p.padBegin[1], p.padBegin[2],
                                     p.padEnd[0],   p.padEnd[1],   p.padEnd[2]};
  const std::vector<int32_t> outPads(p.outPad, p.outPad + 3);
  auto common = CreateConvolution3DCommonDirect(builder, &dilates, &strides, &kernels, &pads, 0, p.inputChannels,
                                                p.outputChannels, p.relu, p.relu6, 1, &outPads, false);
  // The Convolution3D table holds only the common settings, with no weights.
  auto conv = CreateConvolution3D(builder, common);
  auto nameOffset = builder.CreateString(name);
  OpBuilder op(builder);
  op.add_type(type);
  op.add_name(nameOffset);
  op.add_main_type(OpParameter_Convolution3D);
  op.add_main(conv.Union());
  return finish(builder, op.Finish(), type, name, std::move(inputs), std::move(outputs));
}

std::shared_ptr<Command> makeReluCommand(const std::string& name, float slope, std::vector<Tensor*> inputs,
                                         std::vector<Tensor*> outputs) {
  flatbuffers::FlatBufferBuilder builder;
  auto relu = CreateRelu(builder, slope);
  auto nameOffset = builder.CreateString(name);
  OpBuilder op(builder);
  // 69 is OpType_ReLU in OpTypes.hpp; the slope goes into the Relu parameter table.
  op.add_type(69);
  op.add_name(nameOffset);
  op.add_main_type(OpParameter_Relu);
  op.add_main(relu.Union());
  return finish(builder, op.Finish(), 69, name, std::move(inputs), std::move(outputs));
}

}  // namespace MNN
