/*
 * A process-wide registry from forward type to runtime creator, behind one mutex. The first
 * creator registered for a type is kept, and a lookup of an unregistered type gives null.
 * Function-local statics exist from the first call of either function.
 */
#include "mnn/core/Backend.hpp"

#include <map>
#include <mutex>

#include <MNN/MNNDefine.h>

namespace MNN {

namespace {

std::mutex& runtimeLock() {
  static std::mutex lock;
  return lock;
}

std::map<MNNForwardType, const RuntimeCreator*>& runtimeCreators() {
  static std::map<MNNForwardType, const RuntimeCreator*> creators;
  return creators;
}

}  // namespace

bool MNNInsertExtraRuntimeCreator(MNNForwardType type, const RuntimeCreator* creator, bool needCheck) {
  (void)needCheck;
  std::lock_guard<std::mutex> guard(runtimeLock());
  auto& map = runtimeCreators();
  // A duplicate is refused and the earlier creator stays registered.
  if (map.count(type) != 0) {
    MNN_ERROR("MNN: a runtime for forward type %d is registered already\n", static_cast<int>(type));
    return false;
  }
  map[type] = creator;
  return true;
}

const RuntimeCreator* MNNGetExtraRuntimeCreator(MNNForwardType type) {
  std::lock_guard<std::mutex> guard(runtimeLock());
  auto& map = runtimeCreators();
  auto it = map.find(type);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace MNN
