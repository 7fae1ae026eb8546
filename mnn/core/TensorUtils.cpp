/*
 * Sizes, allocates and converts tensor host storage. layoutOf settles a tensor's format and pack.
 * rowAddress maps an element (n, c, s) of the channel-first view [N, C, S] to its offset in that
 * layout. copyRows and copyChunks visit every element through those addresses and share the work
 * across a ThreadTeam for copies over 65536 elements. convertCopy first checks shapes, types and
 * storage sizes, then uses a single memcpy, a float/half conversion, or a move of 1, 2, 4 or 8
 * bytes per element. allocHost, setHost and freeHost keep ownedHost and hostBytes in step with the
 * buffer's host pointer.
 */
#include "mnn/core/TensorUtils.hpp"

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>

#include "mnn/core/ThreadTeam.hpp"

namespace MNN {

namespace {

// Upper bound on element and byte counts; each check divides by it before multiplying, so no int64
// product can overflow.
constexpr int64_t kMaxElements = int64_t(1) << 62;

struct Layout {
  MNN_DATA_FORMAT format;
  int pack;
};

// Gives each format the reading the copy routines use: NHWC4 is read as NHWC, UNKNOWN as NCHW, and
// a pack of 0 or less becomes 4.
Layout layoutOf(const Tensor* tensor) {
  auto* des = tensor->describe();
  Layout layout{des->dimensionFormat, des->pack > 0 ? des->pack : 4};
  if (layout.format == MNN_DATA_FORMAT_NHWC4) layout.format = MNN_DATA_FORMAT_NHWC;
  if (layout.format == MNN_DATA_FORMAT_UNKNOWN) layout.format = MNN_DATA_FORMAT_NCHW;
  // Below rank 2 there is no channel axis: every format stores the elements in order.
  if (tensor->dimensions() < 2) layout.format = MNN_DATA_FORMAT_NCHW;
  return layout;
}

// Where the element (n, c, s) of a tensor [N, C, S] lives, as a start and a step along s.
struct RowAddress {
  int64_t base;
  int64_t step;
};

// Example: NC4HW4 with pack 4, C=6, S=10, n=1, c=5 gives blocks=2, base ((1*2+1)*10)*4+1 = 121 and
// step 4. NHWC steps by C across spatial positions, and NCHW rows are contiguous.
RowAddress rowAddress(const Layout& layout, int64_t n, int64_t c, int64_t C, int64_t S) {
  switch (layout.format) {
    case MNN_DATA_FORMAT_NHWC:
      return {n * S * C + c, C};
    case MNN_DATA_FORMAT_NC4HW4: {
      const int64_t p = layout.pack;
      const int64_t blocks = (C + p - 1) / p;
      return {((n * blocks + c / p) * S) * p + c % p, p};
    }
    default:
      return {(n * C + c) * S, 1};
  }
}

// convert receives source and destination indices in elements, not bytes. Rows are handed out in
// evenGrain ranges; distinct (n, c, s) map to distinct destination offsets, so ranges can run at
// once.
template <typename Convert>
void copyRows(const Layout& src, const Layout& dst, int64_t N, int64_t C, int64_t S, ThreadTeam* team,
              Convert convert) {
  const int64_t rows = N * C;
  auto body = [&](int64_t first, int64_t end, int) {
    for (int64_t row = first; row < end; ++row) {
      const int64_t n = row / C;
      const int64_t c = row % C;
      const RowAddress s = rowAddress(src, n, c, C, S);
      const RowAddress d = rowAddress(dst, n, c, C, S);
      for (int64_t i = 0; i < S; ++i) convert(s.base + i * s.step, d.base + i * d.step);
    }
  };
  if (team == nullptr || rows * S <= (int64_t(1) << 16)) {
    body(0, rows, 0);
    return;
  }
  team->ranges(rows, team->evenGrain(rows), body);
}

// Between formats whose channels lie at different strides (channel-first and packed or
// channel-last): a chunk of voxels at a time, all channels, so that the strided side of the
// copy stays in cache.
template <typename T>
void copyChunks(const Layout& src, const Layout& dst, int64_t N, int64_t C, int64_t S, ThreadTeam* team,
                const T* s, T* d) {
  // A task is one batch index and up to 256 spatial positions. For example, S=1000 gives 4 chunks
  // per batch, the last covering 768..999.
  constexpr int64_t kChunk = 256;
  const int64_t chunks = (S + kChunk - 1) / kChunk;
  const int64_t tasks = N * chunks;
  auto body = [&](int64_t task, int) {
    const int64_t n = task / chunks;
    const int64_t s0 = (task % chunks) * kChunk;
    const int64_t s1 = std::min(S, s0 + kChunk);
    for (int64_t c = 0; c < C; ++c) {
      const RowAddress a = rowAddress(src, n, c, C, S);
      const RowAddress b = rowAddress(dst, n, c, C, S);
      for (int64_t i = s0; i < s1; ++i) d[b.base + i * b.step] = s[a.base + i * a.step];
    }
  };
  if (team == nullptr || tasks == 1 || N * C * S <= (int64_t(1) << 16)) {
    for (int64_t task = 0; task < tasks; ++task) body(task, 0);
    return;
  }
  team->run(tasks, body);
}

enum class ElementKind { Same, FloatToHalf, HalfToFloat, Unsupported };

// Equal types move unchanged; float32 and float16 convert in both directions; every other pair is
// refused.
ElementKind elementKind(halide_type_t src, halide_type_t dst) {
  if (src == dst) return ElementKind::Same;
  const halide_type_t f32(halide_type_float, 32);
  const halide_type_t f16(halide_type_float, 16);
  if (src == f32 && dst == f16) return ElementKind::FloatToHalf;
  if (src == f16 && dst == f32) return ElementKind::HalfToFloat;
  return ElementKind::Unsupported;
}

}  // namespace

// aligned_alloc needs a size that is a multiple of the alignment, so 100 bytes become 128, and 0
// becomes 64 so that a real block is returned.
void* TensorUtils::alignedAlloc(size_t bytes) {
  const size_t rounded = (bytes + 63) / 64 * 64;
  return std::aligned_alloc(64, rounded == 0 ? 64 : rounded);
}

void TensorUtils::alignedFree(void* ptr) { std::free(ptr); }

// Strides are built from the last axis, so [2,3,4] gives 12, 4, 1. A zero extent counts as 1 here,
// and strides stop at INT32_MAX instead of wrapping. buffer.dim points into des->dims and stays
// valid until dims is reassigned.
void TensorUtils::setShape(Tensor* tensor, const std::vector<int>& shape) {
  auto* des = tensor->describe();
  des->dims.assign(shape.size(), halide_dimension_t());
  int64_t stride = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    des->dims[i].extent = shape[i];
    des->dims[i].stride = static_cast<int32_t>(stride > INT32_MAX ? INT32_MAX : stride);
    stride *= shape[i] > 0 ? shape[i] : 1;
    if (stride > INT32_MAX) stride = INT32_MAX;
  }
  auto& buffer = tensor->buffer();
  buffer.dimensions = static_cast<int32_t>(shape.size());
  buffer.dim = des->dims.empty() ? nullptr : des->dims.data();
}

// An empty shape yields 1. A zero extent skips the division and makes the total 0.
bool TensorUtils::elementCount(const std::vector<int>& shape, int64_t* count) {
  int64_t total = 1;
  for (int extent : shape) {
    if (extent < 0) return false;
    if (extent != 0 && total > kMaxElements / extent) return false;
    total *= extent;
  }
  *count = total;
  return true;
}

bool TensorUtils::storageElements(const Tensor* tensor, int64_t* count) {
  std::vector<int> shape = tensor->shape();
  const Layout layout = layoutOf(tensor);
  // Pad lanes are counted: C=6 with pack 4 stores 8 channels.
  if (layout.format == MNN_DATA_FORMAT_NC4HW4 && shape.size() >= 2) {
    const int64_t p = layout.pack;
    const int64_t padded = (static_cast<int64_t>(shape[1]) + p - 1) / p * p;
    if (padded > INT32_MAX) return false;
    shape[1] = static_cast<int>(padded);
  }
  return elementCount(shape, count);
}

bool TensorUtils::storageBytes(const Tensor* tensor, int64_t* bytes) {
  int64_t count = 0;
  if (!storageElements(tensor, &count)) return false;
  // Per-element size is bytes times lanes; a size of zero or less is refused.
  const int64_t size = tensor->getType().bytes() * static_cast<int64_t>(tensor->getType().lanes);
  if (size <= 0 || count > kMaxElements / size) return false;
  *bytes = count * size;
  return true;
}

std::vector<int> TensorUtils::channelFirstShape(const Tensor* tensor) {
  std::vector<int> shape = tensor->shape();
  // Only rank 3 and up is reordered: NHWC [1,4,5,3] becomes [1,3,4,5]. Rank 2 stays as it is,
  // because layoutOf reads it as NCHW.
  if (layoutOf(tensor).format == MNN_DATA_FORMAT_NHWC && shape.size() >= 3) {
    const int channels = shape.back();
    shape.pop_back();
    shape.insert(shape.begin() + 1, channels);
  }
  return shape;
}

bool TensorUtils::allocHost(Tensor* tensor, bool zero) {
  // Earlier owned storage is released first, so a failure below leaves the tensor with no owned
  // storage.
  freeHost(tensor);
  int64_t bytes = 0;
  if (!storageBytes(tensor, &bytes)) return false;
  if (static_cast<uint64_t>(bytes) > SIZE_MAX / 2) return false;
  void* ptr = alignedAlloc(static_cast<size_t>(bytes));
  if (ptr == nullptr) return false;
  if (zero) std::memset(ptr, 0, static_cast<size_t>(bytes));
  // ownedHost marks what freeHost must release, and setHost records the size that convertCopy
  // checks against.
  tensor->describe()->ownedHost = static_cast<uint8_t*>(ptr);
  setHost(tensor, static_cast<uint8_t*>(ptr), bytes);
  return true;
}

void TensorUtils::setHost(Tensor* tensor, uint8_t* host, int64_t bytes) {
  tensor->buffer().host = host;
  tensor->describe()->hostBytes = host == nullptr ? 0 : bytes;
}

void TensorUtils::freeHost(Tensor* tensor) {
  auto* des = tensor->describe();
  if (des->ownedHost != nullptr) {
    // The host pointer is cleared only while it still points at the owned block; storage lent
    // since then stays in place.
    if (tensor->buffer().host == des->ownedHost) setHost(tensor, nullptr, 0);
    alignedFree(des->ownedHost);
    des->ownedHost = nullptr;
  }
}

bool TensorUtils::convertCopy(const Tensor* src, Tensor* dst, ThreadTeam* team) {
  if (src == nullptr || dst == nullptr) return false;
  if (src->host<void>() == nullptr || dst->host<void>() == nullptr) return false;
  const std::vector<int> shape = channelFirstShape(src);
  if (shape != channelFirstShape(dst)) return false;
  const ElementKind kind = elementKind(src->getType(), dst->getType());
  if (kind == ElementKind::Unsupported) return false;
  if (src->getType().lanes != 1 || dst->getType().lanes != 1) return false;
  // A tensor whose shape changed after its storage was placed (resized but not yet planned)
  // is not copied into or out of.
  for (const Tensor* t : {src, static_cast<const Tensor*>(dst)}) {
    int64_t needed = 0;
    if (!storageBytes(t, &needed)) return false;
    // A hostBytes of -1 marks lent storage and skips this check.
    if (t->describe()->hostBytes >= 0 && t->describe()->hostBytes < needed) return false;
  }

  int64_t total = 0;
  if (!elementCount(shape, &total)) return false;
  // An empty tensor succeeds without touching either buffer.
  if (total == 0) return true;
  const Layout sl = layoutOf(src);
  const Layout dl = layoutOf(dst);
  // Pack matters only for NC4HW4, since the other layouts ignore it.
  const bool sameLayout = sl.format == dl.format &&
                          (sl.format != MNN_DATA_FORMAT_NC4HW4 || sl.pack == dl.pack);
  if (kind == ElementKind::Same && sameLayout) {
    int64_t bytes = 0;
    if (!storageBytes(src, &bytes)) return false;
    // When both tensors share one buffer, the content is already in place.
    if (src->host<void>() != dst->host<void>()) {
      std::memcpy(dst->host<void>(), src->host<void>(), static_cast<size_t>(bytes));
    }
    return true;
  }

  const int64_t N = shape.size() >= 1 ? shape[0] : 1;
  const int64_t C = shape.size() >= 2 ? shape[1] : 1;
  // S is the product of the remaining extents. [2,6,4,5] gives N=2, C=6, S=20, and a rank-1 [7]
  // gives N=7, C=1, S=1.
  const int64_t S = (N == 0 || C == 0) ? 0 : total / (N * C);
  if (dl.format == MNN_DATA_FORMAT_NC4HW4 && C % dl.pack != 0) {
    // Pad lanes of the last channel block are zero.
    int64_t bytes = 0;
    if (!storageBytes(dst, &bytes)) return false;
    // The copies below write only real channels, so the whole destination is cleared first. With
    // C=6 and pack 4, lanes 6 and 7 of the second block stay zero.
    std::memset(dst->host<void>(), 0, static_cast<size_t>(bytes));
  }
  switch (kind) {
    case ElementKind::FloatToHalf: {
      const float* s = src->host<float>();
      uint16_t* d = dst->host<uint16_t>();
      copyRows(sl, dl, N, C, S, team, [&](int64_t i, int64_t o) { d[o] = floatToHalf(s[i]); });
      return true;
    }
    case ElementKind::HalfToFloat: {
      const uint16_t* s = src->host<uint16_t>();
      float* d = dst->host<float>();
      copyRows(sl, dl, N, C, S, team, [&](int64_t i, int64_t o) { d[o] = halfToFloat(s[i]); });
      return true;
    }
    default:
      break;
  }
  // What remains is the same type between different layouts, so elements move as raw bytes of
  // their size.
  const int bytes = src->getType().bytes();
  const uint8_t* s = src->host<uint8_t>();
  uint8_t* d = dst->host<uint8_t>();
  // 4-byte elements at rank 3 or more go in voxel chunks; other cases copy row by row.
  if (bytes == 4 && shape.size() >= 3) {
    copyChunks(sl, dl, N, C, S, team, reinterpret_cast<const uint32_t*>(s), reinterpret_cast<uint32_t*>(d));
    return true;
  }
  switch (bytes) {
    case 4:
      copyRows(sl, dl, N, C, S, team, [&](int64_t i, int64_t o) {
        std::memcpy(d + o * 4, s + i * 4, 4);
      });
      return true;
    case 2:
      copyRows(sl, dl, N, C, S, team, [&](int64_t i, int64_t o) {
        std::memcpy(d + o * 2, s + i * 2, 2);
      });
      return true;
    case 1:
      copyRows(sl, dl, N, C, S, team, [&](int64_t i, int64_t o) { d[o] = s[i]; });
      return true;
    case 8:
      copyRows(sl, dl, N, C, S, team, [&](int64_t i, int64_t o) {
        std::memcpy(d + o * 8, s + i * 8, 8);
      });
      return true;
    // Element sizes other than 1, 2, 4 and 8 are refused.
    default:
      return false;
  }
}

// Rebiases the exponent from 127 to 15, keeps the top 10 mantissa bits and rounds to nearest even
// on the 13 dropped bits. Example: 1.0f has bits 0x3F800000, exponent 127, so e=15 and the result
// is 15<<10 = 0x3C00.
uint16_t TensorUtils::floatToHalf(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const uint32_t exponent = (bits >> 23) & 0xFFu;
  uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent == 0xFFu) {  // infinity or NaN (kept a quiet NaN)
    return static_cast<uint16_t>(sign | 0x7C00u | (mantissa != 0 ? 0x200u : 0u));
  }
  const int e = static_cast<int>(exponent) - 127 + 15;
  if (e >= 31) return static_cast<uint16_t>(sign | 0x7C00u);  // overflow to infinity
  if (e <= 0) {
    // Subnormal half or zero: shift the mantissa with its hidden bit, rounding to nearest even.
    if (e < -10) return static_cast<uint16_t>(sign);
    mantissa |= 0x800000u;
    // At e=0 the 24-bit mantissa with its hidden bit shifts right by 14, leaving 10 bits; each
    // step lower in e shifts one bit more.
    const int shift = 14 - e;
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1u);
    const uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1u) != 0)) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = (static_cast<uint32_t>(e) << 10) | (mantissa >> 13);
  const uint32_t rest = mantissa & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) ++half;  // may carry into inf
  return static_cast<uint16_t>(sign | half);
}

// Rebiases the exponent from 15 to 127 and widens the mantissa by 13 bits. Example: 0x3C00 has
// exponent 15, so the float exponent is 127, giving 1.0f.
float TensorUtils::halfToFloat(uint16_t value) {
  const uint32_t sign = static_cast<uint32_t>(value & 0x8000u) << 16;
  const uint32_t exponent = (value >> 10) & 0x1Fu;
  uint32_t mantissa = value & 0x3FFu;
  uint32_t bits = 0;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Shifts until the hidden-bit position (0x400) is set, with e counting the extra shifts.
      // Example: 0x0001 shifts 10 times, e=9, and the float exponent is 127-15-9=103, giving
      // 2^-24.
      int e = -1;
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400u) == 0);
      bits = sign | (static_cast<uint32_t>(127 - 15 - e) << 23) | ((mantissa & 0x3FFu) << 13);
    }
  } else if (exponent == 0x1Fu) {
    // Infinity stays infinite, and a NaN keeps its payload moved up 13 bits.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float out = 0.0f;
  std::memcpy(&out, &bits, sizeof(out));
  return out;
}

}  // namespace MNN
