// Operator type codes (as model files number them) and their names.
#pragma once

namespace MNN {

enum OpType : int {
  OpType_BinaryOp = 7,
  OpType_Concat = 10,
  OpType_Const = 11,
  OpType_Convolution = 12,
  OpType_Deconvolution = 17,
  OpType_Input = 34,
  OpType_ReLU = 69,
  OpType_Reshape = 73,
  OpType_Scale = 77,
  OpType_Shape = 80,
  OpType_Softmax = 85,
  OpType_Convolution3D = 113,
  OpType_Raster = 128,
  OpType_ConvertTensor = 129,
  OpType_ConvTranspose3D = 268,
  OpType_LayerNorm = 603,

  // Operators that only the runtime makes (geometry computers, backend passes); a model file
  // that uses these numbers is rejected like any other unsupported type.
  OpType_Im2Col3D = 0x10000,
  OpType_Col2Im3D,
  OpType_MatMul,
  OpType_BiasAdd,
  OpType_InstanceNorm,
  OpType_LayoutConvert,
  OpType_Copy,
};

// The type's name ("Convolution3D"), or "Unknown" for a number this runtime does not know.
const char* opTypeName(int type);

}  // namespace MNN
