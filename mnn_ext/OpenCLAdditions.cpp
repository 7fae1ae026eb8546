/*
 * Queues three entries with the runtime's OpenCL registrations: the VRAM trace hook and the
 * creators for native Conv3D and Deconv3D.
 */
#include "mnn_ext/OpenCLAdditions.hpp"

#include <MNN/OpenCLRegistration.hpp>

#include "mnn_ext/Conv3DBufExecution.hpp"
#include "mnn_ext/Deconv3DBufExecution.hpp"
#include "mnn_ext/VramTrace.hpp"

namespace MNN {

void installOpenCLAdditions() {
  addOpenCLRegistration(&registerVramTrace);
  // The lambda discards the bool result, so this entry takes the same no-result form as the other
  // two.
  addOpenCLRegistration([] { registerConv3DBufCreator(); });
  addOpenCLRegistration(&registerDeconv3DBufCreator);
}

}  // namespace MNN
