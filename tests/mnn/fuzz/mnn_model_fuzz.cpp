// Fuzz harness of the model loader and of a resize and run at a small input: any byte string
// ends in a clear error or a finished run, never in a crash or an out-of-bounds access.
#include <cstddef>
#include <cstdint>

#include <MNN/GeometrySwitch.hpp>
#include <MNN/Interpreter.hpp>

#include "mnn/core/CPUBackend.hpp"

namespace {

bool setUp() {
  // Sessions stay small: a plan beyond this is refused like one beyond the machine's memory.
  MNN::CPUBackend::setMemoryLimit(size_t(64) << 20);
  MNN::setConv3DGeometryRegistration([] {});
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  (void)ready;
  MNN::Interpreter* net = MNN::Interpreter::createFromBuffer(data, size);
  if (net == nullptr) return 0;
  net->setSessionMode(MNN::Interpreter::Session_Resize_Defer);
  MNN::BackendConfig backend;
  backend.flags = size % 2 == 0 ? MNN::kCPUFlagReference : 0;  // both CPU paths
  MNN::ScheduleConfig config;
  config.numThread = 1;
  config.backendConfig = &backend;
  MNN::Session* session = net->createSession(config);
  if (session != nullptr) {
    for (const auto& entry : net->getSessionInputAll(session)) {
      std::vector<int> shape = entry.second->shape();
      for (int& v : shape) v = v <= 0 ? 4 : (v > 16 ? 16 : v);
      net->resizeTensor(entry.second, shape);
    }
    net->resizeSession(session);
    int status = 1;
    float flops = 0.0f;
    net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status);
    net->getSessionInfo(session, MNN::Interpreter::FLOPS, &flops);
    if (status == 0 && flops < 50.0f) net->runSession(session);
  }
  MNN::Interpreter::destroy(net);
  return 0;
}
