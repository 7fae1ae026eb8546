/*
 * Checks and resolves 3-D convolution and transposed-convolution operators read from the model's
 * flatbuffer. checkConv3DStatic validates everything that needs no input shape. resolveConv3D runs
 * that check first, then reads the same fields again, derives the channel counts from the actual
 * input, settles the pads for the pad mode and computes the output shape. Every failure goes
 * through fail, which fills the caller's message only when one was passed.
 */
#include "mnn/core/ConvolutionCommon.hpp"

#include <cstdint>
#include <limits>

#include "mnn_model_generated.h"

namespace MNN {

namespace {

// These caps keep every value small: the kernel volume is at most 2^36 and each padded extent
// stays far inside long long.
constexpr int kMaxKernel = 1 << 12;
constexpr int kMaxStride = 1 << 12;
constexpr int kMaxPad = 1 << 16;

// The message is written only when the caller passed a buffer. The result is always false, so
// callers can write `return fail(...)`.
bool fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// Reads a list of three values (default when absent); false when the list has another length
// or a value is outside [lo, hi].
bool readTriple(const flatbuffers::Vector<int32_t>* list, int fallback, int lo, int hi,
                const char* what, int out[3], std::string* error) {
  // An empty list counts as absent and takes the default for all three axes.
  if (list == nullptr || list->size() == 0) {
    out[0] = out[1] = out[2] = fallback;
    return true;
  }
  if (list->size() != 3) {
    return fail(error, std::string(what) + " has " + std::to_string(list->size()) +
                           " values, expected 3");
  }
  for (int i = 0; i < 3; ++i) {
    const int v = list->Get(static_cast<flatbuffers::uoffset_t>(i));
    if (v < lo || v > hi) {
      return fail(error, std::string(what) + " value " + std::to_string(v) + " is outside [" +
                             std::to_string(lo) + ", " + std::to_string(hi) + "]");
    }
    out[i] = v;
  }
  return true;
}

// A null op yields null, as does an op whose main record is not a Convolution3D, because the
// flatbuffers accessor returns null on a type mismatch.
const Convolution3D* convParam(const Op* op) { return op == nullptr ? nullptr : op->main_as_Convolution3D(); }

// The weight count of cout x cin x K; false when the product leaves 64 bits (no array has that
// length, and a wrapped product could match a short one).
bool weightCount(long long cout, long long cin, long long K, long long* count) {
  // The product is formed as cin x K first, then times cout. For example, cout 2, cin 3 and K 27
  // give 81, then 162. On overflow `count` holds a wrapped value, so callers must ignore it when
  // the result is false.
  return !__builtin_mul_overflow(cin, K, count) && !__builtin_mul_overflow(cout, *count, count);
}

}  // namespace

bool checkConv3DStatic(const Op* op, bool transposed, std::string* error) {
  const Convolution3D* conv = convParam(op);
  if (conv == nullptr) return fail(error, "missing its Convolution3D parameters");
  const Convolution3DCommon* common = conv->common();
  if (common == nullptr) return fail(error, "missing its convolution settings (common)");
  if (conv->external() != nullptr && conv->external()->size() != 0) {
    return fail(error, "uses external weights, which are not supported");
  }
  Conv3DParams p;
  // Kernels have no default here, even though readTriple would accept an absent list.
  if (common->kernels() == nullptr || common->kernels()->size() != 3) {
    return fail(error, "kernels must hold 3 values");
  }
  if (!readTriple(common->kernels(), 1, 1, kMaxKernel, "kernels", p.kernel, error)) return false;
  if (!readTriple(common->strides(), 1, 1, kMaxStride, "strides", p.stride, error)) return false;
  if (!readTriple(common->dilates(), 1, 1, kMaxStride, "dilates", p.dilate, error)) return false;
  if (!readTriple(common->outPads(), 0, 0, kMaxStride, "outPads", p.outPad, error)) return false;
  if (common->pads() != nullptr) {
    const auto n = common->pads()->size();
    // Three pads are used on both sides of each axis; six pads are the three begin values followed
    // by the three end values.
    if (n != 0 && n != 3 && n != 6) {
      return fail(error, "pads has " + std::to_string(n) + " values, expected 3 or 6");
    }
    for (flatbuffers::uoffset_t i = 0; i < n; ++i) {
      const int v = common->pads()->Get(i);
      if (v < 0 || v > kMaxPad) return fail(error, "pad value " + std::to_string(v) + " is out of range");
    }
  }
  // resolveConv3D treats 1 as VALID, 2 as SAME and 0 as the explicit pads.
  if (common->padMode() < 0 || common->padMode() > 2) {
    return fail(error, "padMode " + std::to_string(common->padMode()) + " is unknown");
  }
  if (common->group() != 1) {
    return fail(error, "group " + std::to_string(common->group()) + " is not supported (only 1)");
  }
  if (common->inputCount() < 0 || common->outputCount() < 0) {
    return fail(error, "negative channel count");
  }
  if (common->hasOutputShape()) return fail(error, "an explicit output shape is not supported");
  if (transposed) {
    for (int i = 0; i < 3; ++i) {
      // Each axis's output padding must be below the larger of stride and dilation. With stride 2
      // and dilation 1, only 0 or 1 is accepted.
      if (p.outPad[i] >= (p.stride[i] > p.dilate[i] ? p.stride[i] : p.dilate[i])) {
        return fail(error, "output padding " + std::to_string(p.outPad[i]) +
                               " is not below the stride or dilation");
      }
    }
  }
  if (conv->weight() == nullptr || conv->weight()->size() == 0) return fail(error, "has no weights");
  const long long K = p.kernelVolume();
  const long long cin = common->inputCount();
  const long long cout = common->outputCount();
  // A count of 0 is undeclared. The length check then waits for resolveConv3D, which knows the
  // input's channels.
  if (cin > 0 && cout > 0) {
    // Declared counts near 2^31 each would overflow the product: such a product is no length.
    long long expected = 0;
    const bool overflow = !weightCount(cout, cin, K, &expected);
    if (overflow || static_cast<long long>(conv->weight()->size()) != expected) {
      return fail(error, "weight has " + std::to_string(conv->weight()->size()) + " values, expected " +
                             (overflow ? std::string("more") : std::to_string(expected)) + " (" +
                             std::to_string(cout) + " x " + std::to_string(cin) + " x " + std::to_string(K) + ")");
    }
  }
  // The bias check likewise runs only once the output count is declared.
  if (cout > 0 && conv->bias() != nullptr && conv->bias()->size() != 0 &&
      static_cast<long long>(conv->bias()->size()) != cout) {
    return fail(error, "bias has " + std::to_string(conv->bias()->size()) + " values, expected " +
                           std::to_string(cout));
  }
  return true;
}

bool resolveConv3D(const Op* op, bool transposed, const std::vector<int>& in, Conv3DParams* p,
                   std::vector<int>* out, std::string* error) {
  if (!checkConv3DStatic(op, transposed, error)) return false;
  const Convolution3D* conv = convParam(op);
  const Convolution3DCommon* common = conv->common();
  if (in.size() != 5) {
    return fail(error, "input has rank " + std::to_string(in.size()) + ", expected 5 [N, C, D, H, W]");
  }
  for (int v : in) {
    if (v <= 0) return fail(error, "input has an empty extent");
  }
  *p = Conv3DParams();
  p->transposed = transposed;
  // The static check has already accepted these lists, so these reads cannot fail and their
  // results are ignored.
  readTriple(common->kernels(), 1, 1, kMaxKernel, "kernels", p->kernel, nullptr);
  readTriple(common->strides(), 1, 1, kMaxStride, "strides", p->stride, nullptr);
  readTriple(common->dilates(), 1, 1, kMaxStride, "dilates", p->dilate, nullptr);
  readTriple(common->outPads(), 0, 0, kMaxStride, "outPads", p->outPad, nullptr);
  const auto* pads = common->pads();
  // With no pads listed, begin and end stay 0 from the reset above.
  const int padCount = pads == nullptr ? 0 : static_cast<int>(pads->size());
  for (int i = 0; i < 3; ++i) {
    if (padCount == 6) {
      p->padBegin[i] = pads->Get(static_cast<flatbuffers::uoffset_t>(i));
      p->padEnd[i] = pads->Get(static_cast<flatbuffers::uoffset_t>(i + 3));
    } else if (padCount == 3) {
      p->padBegin[i] = p->padEnd[i] = pads->Get(static_cast<flatbuffers::uoffset_t>(i));
    }
  }
  p->relu = common->relu();
  p->relu6 = common->relu6();

  const long long K = p->kernelVolume();
  const int cin = in[1];
  // A declared input count of 0 accepts any channel count.
  if (common->inputCount() > 0 && common->inputCount() != cin) {
    return fail(error, "input has " + std::to_string(cin) + " channels, the operator expects " +
                           std::to_string(common->inputCount()));
  }
  const long long weights = conv->weight()->size();
  // The input's channels are known only now (the file need not declare them): one output
  // channel's weights, and all of them, are counted with overflow checks, so that a huge channel
  // count cannot wrap around to the length of a short weight array.
  long long perOutput = 0;
  // cin > 0 and K >= 1 make perOutput at least 1, so the division below is defined. If perOutput
  // exceeds the weights, not even one output channel fits.
  if (!weightCount(1, cin, K, &perOutput) || perOutput > weights) {
    return fail(error, "weight has " + std::to_string(weights) + " values, fewer than the " +
                           std::to_string(cin) + " input channels x " + std::to_string(K) +
                           " kernel taps of one output channel");
  }
  long long cout = common->outputCount();
  // The bias length is tried first, then the weight count divided by perOutput. For example, 162
  // weights with cin 3 and K 27 give perOutput 81 and cout 2. If the weights do not divide evenly,
  // cout stays 0 and the next check fails.
  if (cout == 0) {
    if (conv->bias() != nullptr && conv->bias()->size() != 0) {
      cout = conv->bias()->size();
    } else if (weights % perOutput == 0) {
      cout = weights / perOutput;
    }
  }
  // The upper bound is needed because the count is stored in an int.
  if (cout <= 0 || cout > std::numeric_limits<int32_t>::max()) {
    return fail(error, "cannot tell the output channel count: " + std::to_string(weights) +
                           " weights do not divide into " + std::to_string(cin) + " input channels x " +
                           std::to_string(K) + " kernel taps");
  }
  long long expected = 0;
  const bool beyond = !weightCount(cout, cin, K, &expected);
  // The full product is checked again, which catches a bias length that disagrees with the
  // weights.
  if (beyond || weights != expected) {
    return fail(error, "weight has " + std::to_string(weights) + " values, expected " +
                           (beyond ? std::string("more") : std::to_string(expected)) + " for " +
                           std::to_string(cin) + " input channels");
  }
  if (conv->bias() != nullptr && conv->bias()->size() != 0 &&
      static_cast<long long>(conv->bias()->size()) != cout) {
    return fail(error, "bias has " + std::to_string(conv->bias()->size()) + " values, expected " +
                           std::to_string(cout));
  }
  p->inputChannels = cin;
  p->outputChannels = static_cast<int>(cout);
  p->weight = conv->weight()->data();
  p->weightCount = conv->weight()->size();
  p->bias = (conv->bias() != nullptr && conv->bias()->size() != 0) ? conv->bias()->data() : nullptr;

  // N is copied from the input and C is the output channel count. D, H and W are filled below.
  out->assign(5, 0);
  (*out)[0] = in[0];
  (*out)[1] = p->outputChannels;
  const int padMode = common->padMode();
  for (int i = 0; i < 3; ++i) {
    const long long size = in[2 + i];
    // This is the dilated kernel span: kernel 3 with dilation 2 covers 5 input positions.
    const long long span = static_cast<long long>(p->kernel[i] - 1) * p->dilate[i] + 1;
    const long long s = p->stride[i];
    long long extent = 0;
    if (!transposed) {
      if (padMode == 1) {  // VALID
        p->padBegin[i] = p->padEnd[i] = 0;
      } else if (padMode == 2) {  // SAME
        // Here o is size / s rounded up, and the shortfall is split with the extra pad at the end.
        // With size 4, s 2 and span 3: o = 2, total = 1, begin 0, end 1.
        const long long o = (size + s - 1) / s;
        long long total = (o - 1) * s + span - size;
        if (total < 0) total = 0;
        p->padBegin[i] = static_cast<int>(total / 2);
        p->padEnd[i] = static_cast<int>(total - total / 2);
      }
      // Reach is how far the window can slide. With size 5, pads 1 and 1, span 3 and s 2: reach 4
      // and extent 3.
      const long long reach = size + p->padBegin[i] + p->padEnd[i] - span;
      if (reach < 0) {
        return fail(error, "kernel extent " + std::to_string(span) + " exceeds the padded input extent " +
                               std::to_string(size + p->padBegin[i] + p->padEnd[i]));
      }
      // reach is at least 0 here, so the extent is at least 1.
      extent = reach / s + 1;
    } else {
      if (padMode == 2) return fail(error, "padMode SAME is not supported for a transposed convolution");
      // With the explicit mode, the pads read from the operator are kept.
      if (padMode == 1) p->padBegin[i] = p->padEnd[i] = 0;
      // With size 3, s 2, span 3, pads 1 and 1 and outPad 1, the extent is 4 + 3 - 2 + 1 = 6.
      // Large pads can drive this to zero or below.
      extent = (size - 1) * s + span - p->padBegin[i] - p->padEnd[i] + p->outPad[i];
    }
    // The output extent must fit the int output shape and be at least 1.
    if (extent <= 0 || extent > std::numeric_limits<int32_t>::max()) {
      return fail(error, "output extent " + std::to_string(extent) + " is not usable");
    }
    (*out)[2 + i] = static_cast<int>(extent);
  }
  return true;
}

}  // namespace MNN
