/*
 * Keeps a process-wide table that maps an operator type and compile kind to a shared geometry
 * computer, plus a replaceable entry point that fills in the 3-D convolution computers. `init`
 * runs whichever entry is stored at that moment. `setConv3DGeometryRegistration` can swap the
 * entry only until `runtimeRegistrationsDone` reports true, so any swap must come before the
 * runtime's one-time registrations. `Context` keeps ownership of every tensor it makes, so the raw
 * pointers it returns stay valid as long as the `Context` does.
 */
#include "mnn/core/GeometryComputer.hpp"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include <MNN/GeometrySwitch.hpp>

#include "mnn/core/GeometryConv3D.hpp"
#include "mnn/core/OpTypes.hpp"
#include "mnn/core/Registration.hpp"
#include "mnn/core/TensorUtils.hpp"

namespace MNN {

namespace {

using Key = std::pair<int, int>;

// A function-local static, so the table is built on first use regardless of the order in which
// static objects in different files are initialised.
std::map<Key, std::shared_ptr<GeometryComputer>>& registry() {
  static std::map<Key, std::shared_ptr<GeometryComputer>> computers;
  return computers;
}

std::atomic<Conv3DGeometryRegistration>& conv3DEntry() {
  // Starts at the default registration. It is atomic so that a store from
  // `setConv3DGeometryRegistration` and the load in `init` do not race.
  static std::atomic<Conv3DGeometryRegistration> entry{&registerConv3DGeometryDefault};
  return entry;
}

}  // namespace

Tensor* GeometryComputer::Context::makeTensor(const std::vector<int>& shape) {
  // Only type and shape are set here: no host memory is allocated, and the tensor is marked
  // `MEMORY_BACKEND` instead.
  auto tensor = std::make_unique<Tensor>(0, Tensor::CAFFE);
  tensor->setType(halide_type_of<float>());
  TensorUtils::setShape(tensor.get(), shape);
  tensor->describe()->memoryType = Tensor::InsideDescribe::MEMORY_BACKEND;
  mTensors.push_back(std::move(tensor));
  return mTensors.back().get();
}

Tensor* GeometryComputer::Context::makeConstant(const std::vector<int>& shape, const float* data, size_t count) {
  auto tensor = std::make_unique<Tensor>(0, Tensor::CAFFE);
  tensor->setType(halide_type_of<float>());
  TensorUtils::setShape(tensor.get(), shape);
  auto* des = tensor->describe();
  des->usage = Tensor::InsideDescribe::CONSTANT;
  des->memoryType = Tensor::InsideDescribe::MEMORY_HOST;
  des->backend = nullptr;
  // If the host allocation fails, the `unique_ptr` frees the tensor and null is returned; both
  // convolution computers check for it.
  if (!TensorUtils::allocHost(tensor.get())) return nullptr;
  // `count` is in floats. Zero skips the copy, so `data` may then be null.
  if (count != 0) std::memcpy(tensor->host<float>(), data, count * sizeof(float));
  mTensors.push_back(std::move(tensor));
  return mTensors.back().get();
}

const GeometryComputer* GeometryComputer::search(int type, Runtime::CompilerType compType) {
  auto& map = registry();
  auto it = map.find(Key(type, static_cast<int>(compType)));
  return it == map.end() ? nullptr : it->second.get();
}

void GeometryComputer::registerGeometryComputer(std::shared_ptr<GeometryComputer> comp, std::vector<int> types,
                                                Runtime::CompilerType compType) {
  // The same shared computer is stored under each type, and an existing entry is overwritten, so
  // the last registration of a type wins.
  for (int type : types) registry()[Key(type, static_cast<int>(compType))] = comp;
}

void GeometryComputer::init() {
  // `setConv3DGeometryRegistration` stores the default in place of null, so the stored entry is
  // normally callable.
  Conv3DGeometryRegistration entry = conv3DEntry().load();
  if (entry != nullptr) entry();
}

void registerConv3DGeometryDefault() {
  GeometryComputer::registerGeometryComputer(std::make_shared<GeometryConv3D>(), {OpType_Convolution3D},
                                             Runtime::Compiler_Geometry);
  GeometryComputer::registerGeometryComputer(std::make_shared<GeometryConvTranspose3D>(), {OpType_ConvTranspose3D},
                                             Runtime::Compiler_Geometry);
}

bool setConv3DGeometryRegistration(Conv3DGeometryRegistration entry) {
  // After the runtime's one-time registrations have run, `init` will not be reached again, so a
  // new entry is refused with false.
  if (runtimeRegistrationsDone()) return false;
  conv3DEntry().store(entry != nullptr ? entry : &registerConv3DGeometryDefault);
  return true;
}

}  // namespace MNN
