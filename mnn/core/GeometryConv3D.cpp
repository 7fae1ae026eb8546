/*
 * Turns a 3-D convolution and a 3-D transposed convolution into chains of commands over float32
 * tensors owned by the `Context`. Both read their parameters and output shape through
 * `resolveConv3D` and lay the weights out as a 2-D constant matrix. Both finish with `appendBias`,
 * which adds the bias and, when fused, a ReLU. The forward path gathers with `Im2Col3D` before the
 * matrix product; the transposed path multiplies first and then sums the columns back with
 * `Col2Im3D`. A false return leaves the operator to run undecomposed.
 */
#include "mnn/core/GeometryConv3D.hpp"

#include <vector>

#include "mnn/core/ConvolutionCommon.hpp"
#include "mnn/core/ModelLoader.hpp"
#include "mnn/core/OpBuilder.hpp"
#include "mnn/core/OpTypes.hpp"
#include "mnn_model_generated.h"

namespace MNN {

namespace {

// An operator without a name gives an empty prefix, so its command names are just the suffixes
// such as `__matmul`.
std::string opName(const Op* op) {
  return op->name() != nullptr ? printableName(op->name()->c_str()) : std::string();
}

// Appends the bias add (and a fused ReLU) that finishes both decompositions; `product` holds
// the convolution without bias, `output` receives the result.
void appendBias(const Conv3DParams& p, const std::string& name, Tensor* product, Tensor* output,
                GeometryComputer::Context& context, std::vector<std::shared_ptr<Command>>& commands) {
  const size_t cout = static_cast<size_t>(p.outputChannels);
  // Without a bias in the parameters the add still runs, with zeros, so both chains always end
  // with the same command.
  std::vector<float> bias(cout, 0.0f);
  // Reads exactly `outputChannels` floats from `p.bias`.
  if (p.bias != nullptr) bias.assign(p.bias, p.bias + cout);
  Tensor* biasTensor = context.makeConstant({p.outputChannels}, bias.data(), cout);
  const double count = static_cast<double>(output->elementSize());
  // With a fused ReLU the sum goes to an intermediate tensor and the ReLU writes `output`; without
  // one, the bias add writes `output` directly.
  Tensor* biased = p.relu ? context.makeTensor(output->shape()) : output;
  auto add = makeCommand(OpType_BiasAdd, name + "__bias", {product, biasTensor}, {biased});
  // Counted as one flop per output element, the same as the ReLU below.
  add->flops = count;
  commands.push_back(add);
  if (p.relu) {
    auto relu = makeReluCommand(name + "__relu", 0.0f, {biased}, {output});
    relu->flops = count;
    commands.push_back(relu);
  }
}

}  // namespace

bool GeometryConv3D::onCompute(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                               Context& context, std::vector<std::shared_ptr<Command>>& commands,
                               std::string* error) const {
  Conv3DParams p;
  std::vector<int> outShape;
  // Exactly one data input and one output; the weights and bias come from the operator's
  // parameters, not from inputs.
  if (inputs.size() != 1 || outputs.size() != 1) return false;
  if (!resolveConv3D(op, false, inputs[0]->shape(), &p, &outShape, error)) return false;
  if (p.relu6) return false;  // no clamp operator in the chain: the operator runs as it is
  const std::string name = opName(op);
  const std::vector<int> in = inputs[0]->shape();
  const long long K = p.kernelVolume();
  // Example: a 3x3x3 kernel over 16 input channels gives K = 27 and rows = 432, the length of each
  // gathered column.
  const long long rows = K * p.inputChannels;
  // `rows` becomes an `int` extent of both the column tensor and the weight matrix, so anything
  // above `INT_MAX` is declined.
  if (rows > 0x7fffffffLL) return false;
  // col [N, Cin*K, Do, Ho, Wo]: row ci*K + k holds input channel ci under kernel tap k.
  Tensor* col = context.makeTensor({in[0], static_cast<int>(rows), outShape[2], outShape[3], outShape[4]});
  // The command carries `p`, from which the gather takes its kernel geometry.
  commands.push_back(makeConvCommand(OpType_Im2Col3D, name + "__im2col", p, {inputs[0]}, {col}));
  // The weights [Cout][Cin][kd][kh][kw] are already the matrix [Cout, Cin*K].
  Tensor* weight = context.makeConstant({p.outputChannels, static_cast<int>(rows)}, p.weight, p.weightCount);
  // Null only when the constant's host allocation fails.
  if (weight == nullptr) return false;
  Tensor* product = context.makeTensor(outShape);
  auto matmul = makeCommand(OpType_MatMul, name + "__matmul", {weight, col}, {product});
  // Each output element costs `rows` multiply-adds, counted as two flops each: rows = 432 over
  // 1,000 outputs gives 864,000.
  matmul->flops = 2.0 * static_cast<double>(rows) * static_cast<double>(product->elementSize());
  commands.push_back(matmul);
  appendBias(p, name, product, outputs[0], context, commands);
  return true;
}

bool GeometryConvTranspose3D::onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs, Context& context,
                                        std::vector<std::shared_ptr<Command>>& commands, std::string* error) const {
  Conv3DParams p;
  std::vector<int> outShape;
  if (inputs.size() != 1 || outputs.size() != 1) return false;
  if (!resolveConv3D(op, true, inputs[0]->shape(), &p, &outShape, error)) return false;
  if (p.relu6) return false;
  const std::string name = opName(op);
  const std::vector<int> in = inputs[0]->shape();
  const long long K = p.kernelVolume();
  // Here a column row stands for one output channel under one kernel tap: 8 output channels with a
  // 2x2x2 kernel give 64 rows.
  const long long rows = K * p.outputChannels;
  if (rows > 0x7fffffffLL) return false;
  // Transposed weights [Cout*K, Cin]: row co*K + k, column ci = weight[ci][co][k].
  const size_t cin = static_cast<size_t>(p.inputChannels);
  // The weights are read as [Cin][Cout*K] and rewritten as [Cout*K][Cin], so the product with the
  // input's Cin channels yields the column rows directly.
  std::vector<float> transposed(static_cast<size_t>(rows) * cin);
  for (size_t ci = 0; ci < cin; ++ci) {
    for (long long r = 0; r < rows; ++r) {
      // With cin = 2 and rows = 3, `weight[2]` (ci 0, r 2) lands at `transposed[4]`, and
      // `weight[3]` (ci 1, r 0) lands at `transposed[1]`.
      transposed[static_cast<size_t>(r) * cin + ci] = p.weight[ci * static_cast<size_t>(rows) + static_cast<size_t>(r)];
    }
  }
  Tensor* weight = context.makeConstant({static_cast<int>(rows), p.inputChannels}, transposed.data(), transposed.size());
  if (weight == nullptr) return false;
  // col [N, Cout*K, D, H, W]: what each input voxel contributes to each output channel and tap.
  Tensor* col = context.makeTensor({in[0], static_cast<int>(rows), in[2], in[3], in[4]});
  // The input enters the product without a gather, which is why `col` keeps the input's own
  // spatial extents rather than the output's.
  auto matmul = makeCommand(OpType_MatMul, name + "__matmul", {weight, inputs[0]}, {col});
  // `cin` multiply-adds per column element, two flops each.
  matmul->flops = 2.0 * static_cast<double>(cin) * static_cast<double>(col->elementSize());
  commands.push_back(matmul);
  Tensor* product = context.makeTensor(outShape);
  // The command carries `p` for the kernel geometry that maps `col` back onto `outShape`; it is
  // counted as one flop per column element.
  auto col2im = makeConvCommand(OpType_Col2Im3D, name + "__col2im", p, {col}, {product});
  col2im->flops = static_cast<double>(col->elementSize());
  commands.push_back(col2im);
  appendBias(p, name, product, outputs[0], context, commands);
  return true;
}

}  // namespace MNN
