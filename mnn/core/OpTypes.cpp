/*
 * Maps operator type codes to the names used in error messages and operator info. It covers both
 * the codes from model files and the runtime-only codes from 0x10000 up, so messages can name
 * commands the runtime built itself. Any other number gives "Unknown", so no code ever yields a
 * null name.
 */
#include "mnn/core/OpTypes.hpp"

namespace MNN {

const char* opTypeName(int type) {
  switch (type) {
    case OpType_BinaryOp: return "BinaryOp";
    case OpType_Concat: return "Concat";
    case OpType_Const: return "Const";
    case OpType_Convolution: return "Convolution";
    case OpType_Deconvolution: return "Deconvolution";
    case OpType_Input: return "Input";
    case OpType_ReLU: return "ReLU";
    case OpType_Reshape: return "Reshape";
    case OpType_Scale: return "Scale";
    case OpType_Shape: return "Shape";
    case OpType_Softmax: return "Softmax";
    case OpType_Convolution3D: return "Convolution3D";
    case OpType_Raster: return "Raster";
    case OpType_ConvertTensor: return "ConvertTensor";
    case OpType_ConvTranspose3D: return "ConvTranspose3D";
    case OpType_LayerNorm: return "LayerNorm";
    case OpType_Im2Col3D: return "Im2Col3D";
    case OpType_Col2Im3D: return "Col2Im3D";
    case OpType_MatMul: return "MatMul";
    case OpType_BiasAdd: return "BiasAdd";
    case OpType_InstanceNorm: return "InstanceNorm";
    case OpType_LayoutConvert: return "LayoutConvert";
    case OpType_Copy: return "Copy";
    // Returns a string literal, so callers may keep the pointer.
    default: return "Unknown";
  }
}

}  // namespace MNN
