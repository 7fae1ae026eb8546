/*
 * Implements the public tensor. Construction records a layout and host memory type. create checks
 * the shape and element type before it adopts the caller's data or allocates. Copies go through
 * the owning backend when one is set, and otherwise through TensorUtils conversion on the host.
 * Extent accessors read the buffer's dimension array and return 0 for indexes outside the rank.
 */
#include <MNN/Tensor.hpp>

#include <new>

#include "mnn/core/Backend.hpp"
#include "mnn/core/TensorUtils.hpp"

namespace MNN {

namespace {

// Every dimension type other than TENSORFLOW and CAFFE_C4 maps to plain channel-first.
MNN_DATA_FORMAT formatOf(Tensor::DimensionType type) {
  switch (type) {
    case Tensor::TENSORFLOW: return MNN_DATA_FORMAT_NHWC;
    case Tensor::CAFFE_C4: return MNN_DATA_FORMAT_NC4HW4;
    default: return MNN_DATA_FORMAT_NCHW;
  }
}

// Whether content can move between the two tensors: same channel-first shape and element types
// that the conversion knows.
bool compatible(const Tensor* a, const Tensor* b) {
  // Shapes are compared after TensorUtils::channelFirstShape, so the two layouts may differ as
  // long as those shapes match. Only equal types or float32/float16 pairs pass.
  if (TensorUtils::channelFirstShape(a) != TensorUtils::channelFirstShape(b)) return false;
  const halide_type_t f32(halide_type_float, 32);
  const halide_type_t f16(halide_type_float, 16);
  const halide_type_t ta = a->getType();
  const halide_type_t tb = b->getType();
  return ta == tb || (ta == f32 && tb == f16) || (ta == f16 && tb == f32);
}

}  // namespace

Tensor::Tensor(int dimSize, DimensionType type) : mDescribe(new InsideDescribe) {
  mDescribe->dimensionFormat = formatOf(type);
  mDescribe->memoryType = InsideDescribe::MEMORY_HOST;
  // A non-positive dimSize gives rank 0, and extents start at 0 until create or a caller sets
  // them.
  TensorUtils::setShape(this, std::vector<int>(dimSize > 0 ? dimSize : 0, 0));
}

Tensor::~Tensor() {
  TensorUtils::freeHost(this);
  delete mDescribe;
}

Tensor* Tensor::create(const std::vector<int>& shape, halide_type_t type, void* data,
                       DimensionType dimType) {
  int64_t count = 0;
  // Returns null for an overflowing shape, a type with zero bits or lanes, or a storage size that
  // cannot be computed. When data is given, the caller's pointer is used instead of a new
  // allocation.
  if (!TensorUtils::elementCount(shape, &count)) return nullptr;
  if (type.bits == 0 || type.lanes == 0) return nullptr;
  Tensor* tensor = new (std::nothrow) Tensor(static_cast<int>(shape.size()), dimType);
  if (tensor == nullptr) return nullptr;
  tensor->mBuffer.type = type;
  TensorUtils::setShape(tensor, shape);
  int64_t bytes = 0;
  if (!TensorUtils::storageBytes(tensor, &bytes)) {
    delete tensor;
    return nullptr;
  }
  if (data != nullptr) {
    tensor->mBuffer.host = static_cast<uint8_t*>(data);
  } else if (!TensorUtils::allocHost(tensor)) {
    delete tensor;
    return nullptr;
  }
  return tensor;
}

Tensor* Tensor::createHostTensorFromDevice(const Tensor* deviceTensor, bool copyData) {
  if (deviceTensor == nullptr) return nullptr;
  // Only NHWC keeps TENSORFLOW; every other device layout, NC4HW4 included, gets a plain
  // channel-first host tensor. If the copy fails, the new tensor is deleted and null is returned.
  const DimensionType dimType =
      deviceTensor->mDescribe->dimensionFormat == MNN_DATA_FORMAT_NHWC ? TENSORFLOW : CAFFE;
  Tensor* host = create(deviceTensor->shape(), deviceTensor->getType(), nullptr, dimType);
  if (host != nullptr && copyData && !deviceTensor->copyToHostTensor(host)) {
    delete host;
    return nullptr;
  }
  return host;
}

void Tensor::destroy(Tensor* tensor) { delete tensor; }

bool Tensor::copyFromHostTensor(const Tensor* hostTensor) {
  if (hostTensor == nullptr || hostTensor->host<void>() == nullptr) return false;
  if (!compatible(hostTensor, this)) return false;
  // A backend-owned tensor lets its backend do the transfer; otherwise both tensors sit on the
  // host and convertCopy handles it. Both directions require the host side to have a buffer.
  if (mDescribe->backend != nullptr) return mDescribe->backend->onCopyBuffer(hostTensor, this);
  return TensorUtils::convertCopy(hostTensor, this);
}

bool Tensor::copyToHostTensor(Tensor* hostTensor) const {
  if (hostTensor == nullptr || hostTensor->host<void>() == nullptr) return false;
  if (!compatible(this, hostTensor)) return false;
  if (mDescribe->backend != nullptr) return mDescribe->backend->onCopyBuffer(this, hostTensor);
  return TensorUtils::convertCopy(this, hostTensor);
}

Tensor::DimensionType Tensor::getDimensionType() const {
  switch (mDescribe->dimensionFormat) {
    case MNN_DATA_FORMAT_NHWC:
    case MNN_DATA_FORMAT_NHWC4:
      return TENSORFLOW;
    case MNN_DATA_FORMAT_NC4HW4:
      // NC4HW4 reports CAFFE_C4 only in host memory; on a device it reads as CAFFE.
      return mDescribe->memoryType == InsideDescribe::MEMORY_HOST ? CAFFE_C4 : CAFFE;
    default:
      return CAFFE;
  }
}

std::vector<int> Tensor::shape() const {
  std::vector<int> result(static_cast<size_t>(mBuffer.dimensions));
  for (int i = 0; i < mBuffer.dimensions; ++i) result[static_cast<size_t>(i)] = mBuffer.dim[i].extent;
  return result;
}

// Out-of-range indexes return 0, so channel() on a rank-0 tensor, where dimensions()-1 is -1,
// gives 0.
int Tensor::length(int index) const {
  if (index < 0 || index >= mBuffer.dimensions) return 0;
  return mBuffer.dim[index].extent;
}

// A bad index or a negative length is ignored without notice; otherwise the whole shape is reset
// through setShape.
void Tensor::setLength(int index, int length) {
  if (index < 0 || index >= mBuffer.dimensions || length < 0) return;
  std::vector<int> s = shape();
  s[static_cast<size_t>(index)] = length;
  TensorUtils::setShape(this, s);
}

int64_t Tensor::elementSize() const {
  int64_t count = 0;
  // An overflowing shape reports 0 elements, so size() then reports 0 bytes.
  return TensorUtils::elementCount(shape(), &count) ? count : 0;
}

int64_t Tensor::size() const {
  return elementSize() * mBuffer.type.bytes() * static_cast<int64_t>(mBuffer.type.lanes);
}

int Tensor::batch() const { return length(0); }

int Tensor::channel() const {
  return getDimensionType() == TENSORFLOW ? length(dimensions() - 1) : length(1);
}

int Tensor::height() const { return getDimensionType() == TENSORFLOW ? length(1) : length(2); }

int Tensor::width() const { return getDimensionType() == TENSORFLOW ? length(2) : length(3); }

// Without a backend there is nothing to sync, and it returns 0.
int Tensor::wait(MapType mtype, bool finish) {
  if (mDescribe->backend == nullptr) return 0;
  return mDescribe->backend->onSync(mtype, finish, this);
}

}  // namespace MNN
