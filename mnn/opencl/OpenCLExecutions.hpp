// The backend's own buffer executions (layout conversion, Scale, ReLU, Concat, Reshape, Shape),
// each registered for buffer and image memory alike.
#pragma once

namespace MNN {
namespace OpenCL {

void registerOpenCLExecutions();

void registerConvertBufExecution();
void registerScaleBufExecution();
void registerReluBufExecution();
void registerConcatBufExecution();
void registerReshapeBufExecution();

}  // namespace OpenCL
}  // namespace MNN
