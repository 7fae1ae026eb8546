// Tensors: host tensors that callers create (owning zeroed storage or borrowing the caller's),
// and session tensors that live on a backend. Shapes are always in logical order: for the
// channel-first dimension types [N, C, (D,) H, W], for TENSORFLOW [N, (D,) H, W, C].
#pragma once

#include <cstdint>
#include <vector>

#include <MNN/HalideRuntime.h>
#include <MNN/MNNDefine.h>

namespace MNN {

class MNN_PUBLIC Tensor {
 public:
  struct InsideDescribe;

  // Dimension order of a host tensor: TENSORFLOW channel-last (NHWC), CAFFE channel-first
  // (NCHW), CAFFE_C4 channel-first with channels packed by four ([N][C/4][...][4]).
  enum DimensionType { TENSORFLOW, CAFFE, CAFFE_C4 };
  enum HandleDataType { HANDLE_NONE = 0, HANDLE_STRING = 1 };
  enum MapType { MAP_TENSOR_WRITE = 0, MAP_TENSOR_READ = 1 };

  // An empty tensor of the given rank and dimension type, without storage.
  explicit Tensor(int dimSize = 4, DimensionType type = CAFFE);
  ~Tensor();

  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  // A host tensor of the given shape and type. With data null the tensor owns zeroed storage;
  // otherwise it uses the caller's storage, which must outlive it, and never frees it.
  // Returns null for a negative extent or a size that does not fit in memory.
  static Tensor* create(const std::vector<int>& shape, halide_type_t type, void* data = nullptr,
                        DimensionType dimType = TENSORFLOW);
  template <typename T>
  static Tensor* create(const std::vector<int>& shape, void* data = nullptr,
                        DimensionType dimType = TENSORFLOW) {
    return create(shape, halide_type_of<T>(), data, dimType);
  }

  // A host tensor with the logical shape of a session tensor, channel-first unless the device
  // tensor is channel-last; with copyData the content is copied (converted to the host layout).
  static Tensor* createHostTensorFromDevice(const Tensor* deviceTensor, bool copyData = true);

  static void destroy(Tensor* tensor);

  // Copy between a host tensor and this tensor, converting the layout (channel-first,
  // channel-last, packed channels) and half <-> float. False when the logical shapes differ,
  // an element type cannot be converted, or either side has no storage.
  bool copyFromHostTensor(const Tensor* hostTensor);
  bool copyToHostTensor(Tensor* hostTensor) const;

  const halide_buffer_t& buffer() const { return mBuffer; }
  halide_buffer_t& buffer() { return mBuffer; }

  DimensionType getDimensionType() const;
  HandleDataType getHandleDataType() const { return HANDLE_NONE; }
  halide_type_t getType() const { return mBuffer.type; }
  void setType(halide_type_t type) { mBuffer.type = type; }

  template <typename T>
  T* host() const {
    return reinterpret_cast<T*>(mBuffer.host);
  }
  uint64_t deviceId() const { return mBuffer.device; }

  int dimensions() const { return mBuffer.dimensions; }
  std::vector<int> shape() const;
  int length(int index) const;
  void setLength(int index, int length);

  // Bytes of the logical content (element count times element size), 64-bit.
  int64_t size() const;
  // Number of logical elements, 64-bit; 0 when any extent is 0.
  int64_t elementSize() const;

  int batch() const;
  int channel() const;
  int height() const;
  int width() const;

  // Waits until the backend's pending work on this tensor is done; 0 on success.
  int wait(MapType mtype, bool finish);

  InsideDescribe* describe() const { return mDescribe; }

 private:
  halide_buffer_t mBuffer;
  InsideDescribe* mDescribe;
};

}  // namespace MNN
