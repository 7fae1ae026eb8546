// Registrations of the OpenCL runtime's additions (operator creators, the allocation trace).
// Static libraries drop objects that only register themselves, so an addition is installed by
// an explicit entry: the entries run once per process, in the order added, when the OpenCL
// runtime registers itself at the first session of the process.
#pragma once

#include <MNN/MNNDefine.h>

namespace MNN {

typedef void (*OpenCLRegistration)();

// Adds an entry (an entry added before is not added again); false, and nothing changes, once
// the registrations have run.
MNN_PUBLIC bool addOpenCLRegistration(OpenCLRegistration entry);

}  // namespace MNN
