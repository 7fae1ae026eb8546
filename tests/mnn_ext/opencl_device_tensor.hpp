// A float tensor with device storage on an OpenCL backend, for tests and benchmarks that drive
// executions directly.
#pragma once

#include <memory>
#include <vector>

#include "mnn/core/TensorUtils.hpp"
#include "mnn/opencl/OpenCLBackend.hpp"

namespace zorp_test {

// A channel-first float tensor with device storage on the backend, released with the object.
class DeviceTensor {
 public:
  DeviceTensor(MNN::OpenCL::OpenCLBackend* backend, const std::vector<int>& shape)
      : mBackend(backend), mTensor(static_cast<int>(shape.size()), MNN::Tensor::CAFFE) {
    mTensor.setType(halide_type_of<float>());
    MNN::TensorUtils::setShape(&mTensor, shape);
    mTensor.describe()->dimensionFormat = MNN::MNN_DATA_FORMAT_NCHW;
    mTensor.describe()->backend = backend;
    mHeld = mBackend->onAcquireBuffer(&mTensor, MNN::Backend::DYNAMIC);
  }
  ~DeviceTensor() {
    if (mHeld) mBackend->onReleaseBuffer(&mTensor, MNN::Backend::DYNAMIC);
  }
  DeviceTensor(const DeviceTensor&) = delete;
  DeviceTensor& operator=(const DeviceTensor&) = delete;

  MNN::Tensor* get() { return &mTensor; }
  bool upload(const std::vector<float>& values) {
    std::unique_ptr<MNN::Tensor> host(
        MNN::Tensor::create<float>(mTensor.shape(), const_cast<float*>(values.data()), MNN::Tensor::CAFFE));
    return mHeld && host && mBackend->onCopyBuffer(host.get(), &mTensor);
  }
  std::vector<float> download() {
    std::vector<float> values(static_cast<size_t>(mTensor.elementSize()));
    std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create<float>(mTensor.shape(), values.data(), MNN::Tensor::CAFFE));
    if (!mHeld || !host || !mBackend->onCopyBuffer(&mTensor, host.get())) return {};
    return values;
  }

 private:
  MNN::OpenCL::OpenCLBackend* mBackend;
  MNN::Tensor mTensor;
  bool mHeld = false;
};

}  // namespace zorp_test
