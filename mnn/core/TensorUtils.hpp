// The runtime's view of a tensor: storage format, usage, owning backend, and the helpers that
// size, allocate and convert tensor storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <MNN/Tensor.hpp>

namespace MNN {

class Backend;
class ThreadTeam;

// Storage formats. NC4HW4 packs channels in blocks of `pack` lanes ([N][C/pack][spatial][pack]),
// the lanes past the last channel zero; a backend chooses its pack (the CPU backend keeps all
// channels in one block, which is channels-last storage; the host layout CAFFE_C4 uses 4).
enum MNN_DATA_FORMAT {
  MNN_DATA_FORMAT_NCHW = 0,
  MNN_DATA_FORMAT_NHWC = 1,
  MNN_DATA_FORMAT_NC4HW4 = 2,
  MNN_DATA_FORMAT_NHWC4 = 3,
  MNN_DATA_FORMAT_UNKNOWN = 4,
};

struct Tensor::InsideDescribe {
  enum MemoryType {
    MEMORY_BACKEND = 0,  // storage managed by a backend
    MEMORY_HOST = 1,     // host storage owned or borrowed by the tensor itself
    MEMORY_VIRTUAL = 2,  // content described by regions of other tensors
    MEMORY_OUTSIDE = 3,
  };
  enum Usage { NORMAL = 0, INPUT = 1, OUTPUT = 2, CONSTANT = 3 };

  // A strided 3-D window of a tensor, for tensors whose content is a view of others.
  struct View {
    int32_t offset = 0;
    int32_t stride[3] = {1, 1, 1};
  };
  struct Region {
    View src;
    View dst;
    int32_t size[3] = {1, 1, 1};
    Tensor* origin = nullptr;
  };

  MNN_DATA_FORMAT dimensionFormat = MNN_DATA_FORMAT_NCHW;
  int pack = 4;
  Usage usage = NORMAL;
  MemoryType memoryType = MEMORY_BACKEND;
  Backend* backend = nullptr;
  std::vector<halide_dimension_t> dims;
  std::vector<Region> regions;
  // Host storage that the tensor owns (64-byte aligned), or null.
  uint8_t* ownedHost = nullptr;
  // Bytes behind the host pointer when the runtime placed it there; -1 for storage a caller
  // lent (its size is the caller's promise). A copy never writes past this.
  int64_t hostBytes = -1;
  std::string name;
};

class TensorUtils {
 public:
  static Tensor::InsideDescribe* getDescribe(const Tensor* tensor) { return tensor->describe(); }

  // Sets the logical shape (extents >= 0) and dense channel-first strides.
  static void setShape(Tensor* tensor, const std::vector<int>& shape);

  // Product of the extents; false on a negative extent or when the product does not fit in
  // 2^62.
  static bool elementCount(const std::vector<int>& shape, int64_t* count);

  // Elements that the tensor's storage holds (pad lanes of packed channels included) and its
  // bytes; false on overflow.
  static bool storageElements(const Tensor* tensor, int64_t* count);
  static bool storageBytes(const Tensor* tensor, int64_t* bytes);

  // Shape in channel-first order: a channel-last tensor's last extent moves to position 1.
  static std::vector<int> channelFirstShape(const Tensor* tensor);

  // Allocates zeroed, 64-byte aligned host storage owned by the tensor (replacing any earlier
  // owned storage); false when it cannot be had. With zero false the content is left to the
  // caller, who must write it before it is read.
  static bool allocHost(Tensor* tensor, bool zero = true);
  static void freeHost(Tensor* tensor);
  // Points the tensor at runtime-managed storage of `bytes` (null: no storage).
  static void setHost(Tensor* tensor, uint8_t* host, int64_t bytes);

  // Copies content between two tensors with host-addressable storage and the same channel-first
  // shape, converting storage format (NCHW, NHWC, NC4HW4 with any pack) and element type
  // (float32, float16 both ways; identical types otherwise). False when the shapes or types do
  // not match or either side has no storage. team: the threads for large copies (null: the
  // calling thread alone).
  static bool convertCopy(const Tensor* src, Tensor* dst, ThreadTeam* team = nullptr);

  static uint16_t floatToHalf(float value);
  static float halfToFloat(uint16_t value);

  // Aligned allocation helpers (64 bytes).
  static void* alignedAlloc(size_t bytes);
  static void alignedFree(void* ptr);
};

}  // namespace MNN
