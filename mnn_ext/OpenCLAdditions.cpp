#include "mnn_ext/OpenCLAdditions.hpp"

#include <MNN/OpenCLRegistration.hpp>

#include "mnn_ext/VramTrace.hpp"

namespace MNN {

void installOpenCLAdditions() { addOpenCLRegistration(&registerVramTrace); }

}  // namespace MNN
