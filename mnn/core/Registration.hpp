// The runtime's one-time registrations, each run at most once per process.
#pragma once

namespace MNN {

// Shape computers (needed to check a model at load).
void initShapeRegistrations();
// Runtimes (CPU, OpenCL) with their executions and additions, and geometry computers; run at the first session of the process.
void initRuntimeRegistrations();
// Whether initRuntimeRegistrations has run.
bool runtimeRegistrationsDone();

}  // namespace MNN
