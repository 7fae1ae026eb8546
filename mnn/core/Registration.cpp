/*
 * Runs the process-wide registrations through std::call_once, so concurrent callers wait for a
 * single run. Runtime registration first makes sure the shape computers exist. The atomic flag
 * lets runtimeRegistrationsDone be read from any thread without a lock.
 */
#include "mnn/core/Registration.hpp"

#include <atomic>
#include <mutex>

#include "mnn/core/CPUBackend.hpp"
#include "mnn/core/GeometryComputer.hpp"
#include "mnn/core/SizeComputer.hpp"
#include "mnn/opencl/OpenCLBackend.hpp"

namespace MNN {

namespace {

std::once_flag gShapeOnce;
std::once_flag gRuntimeOnce;
std::atomic<bool> gRuntimeDone{false};

}  // namespace

void initShapeRegistrations() { std::call_once(gShapeOnce, [] { SizeComputer::init(); }); }

void initRuntimeRegistrations() {
  initShapeRegistrations();
  std::call_once(gRuntimeOnce, [] {
    gRuntimeDone.store(true);
    registerCPURuntime();
    registerOpenCLRuntime();
    GeometryComputer::init();
  });
}

bool runtimeRegistrationsDone() { return gRuntimeDone.load(); }

}  // namespace MNN
