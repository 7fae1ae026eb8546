// The module's additions to the OpenCL backend, installed as entries of the runtime's OpenCL
// registrations (run once per process at the first session).
#pragma once

namespace MNN {

// Adds every addition's registration entry; call before the first session of the process
// (later calls change nothing).
void installOpenCLAdditions();

}  // namespace MNN
