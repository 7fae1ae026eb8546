#include "mnn/cpu/CPUOps.hpp"

namespace MNN {

ErrorCode optimizeCPUGraph(CPUBackend*, CommandList&) { return NO_ERROR; }

}  // namespace MNN
