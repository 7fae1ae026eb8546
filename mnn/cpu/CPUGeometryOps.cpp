// Executions of the commands that the 3-D convolution geometry computers make: the im2col
// gather, the col2im gather-sum and the matrix product (plain storage).
#include <algorithm>
#include <cstring>

#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include "mnn/core/ConvolutionCommon.hpp"
#include "mnn/core/OpTypes.hpp"
#include "mnn/cpu/CPUOps.hpp"
#include "mnn_model_generated.h"

namespace MNN {

namespace {

// The resolved settings that the geometry computers store in their operators.
Conv3DParams readResolved(const Op* op) {
  Conv3DParams p;
  const Convolution3DCommon* common = op->main_as_Convolution3D()->common();
  for (flatbuffers::uoffset_t i = 0; i < 3; ++i) {
    p.kernel[i] = common->kernels()->Get(i);
    p.stride[i] = common->strides()->Get(i);
    p.dilate[i] = common->dilates()->Get(i);
    // The pads list holds the three begin paddings first and then the three end paddings, so entry
    // i + 3 is the end padding of axis i.
    p.padBegin[i] = common->pads()->Get(i);
    p.padEnd[i] = common->pads()->Get(i + 3);
  }
  return p;
}

// col[n, ci*K + k, od, oh, ow] = x[n, ci, od*s - p + kz*dil, ...] or 0 outside.
class CPUIm2Col3D : public Execution {
 public:
  // The tensors are ignored here; the settings are read once from the operator when the execution
  // is created and reused on every run.
  CPUIm2Col3D(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op* op, Backend* b)
      : Execution(b), mParams(readResolved(op)) {}
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const Tensor* col = outputs[0];
    const int64_t N = in->length(0), C = in->length(1), D = in->length(2), H = in->length(3), W = in->length(4);
    const int64_t Do = col->length(2), Ho = col->length(3), Wo = col->length(4);
    const Conv3DParams& p = mParams;
    const int64_t K = p.kernelVolume();
    const float* x = in->host<float>();
    float* y = col->host<float>();
    ThreadTeam& team = cpuTeam(backend());
    // Each row is one (batch, channel, tap) triple and owns one contiguous output plane of
    // Do*Ho*Wo values, so threads never write the same memory. Example with C = 2 and K = 27: row
    // 60 gives n = 60 / 54 = 1, ci = (60 / 27) % 2 = 0 and k = 60 % 27 = 6.
    const int64_t rows = N * C * K;
    team.ranges(rows, team.evenGrain(rows), [&](int64_t first, int64_t end, int) {
      for (int64_t row = first; row < end; ++row) {
        const int64_t n = row / (C * K);
        const int64_t ci = (row / K) % C;
        const int64_t k = row % K;
        // The tap index splits as kz*(kh*kw) + ky*kw + kx. For a 3x3x3 kernel, k = 6 gives kz = 0,
        // ky = 2 and kx = 0.
        const int64_t kz = k / (p.kernel[1] * p.kernel[2]);
        const int64_t ky = (k / p.kernel[2]) % p.kernel[1];
        const int64_t kx = k % p.kernel[2];
        const float* plane = x + (n * C + ci) * D * H * W;
        float* out = y + row * Do * Ho * Wo;
        for (int64_t od = 0; od < Do; ++od) {
          // With stride 2, padding 1 and kz = 0, od = 0 gives id = -1. That position lies in the
          // padding, so its row is zero-filled below.
          const int64_t id = od * p.stride[0] + kz * p.dilate[0] - p.padBegin[0];
          for (int64_t oh = 0; oh < Ho; ++oh) {
            const int64_t ih = oh * p.stride[1] + ky * p.dilate[1] - p.padBegin[1];
            float* o = out + (od * Ho + oh) * Wo;
            // Depth and height are checked once per output row, so a row that falls outside is
            // zero-filled in one step; only width needs a check per element.
            if (id < 0 || id >= D || ih < 0 || ih >= H) {
              std::fill(o, o + Wo, 0.0f);
              continue;
            }
            const float* r = plane + (id * H + ih) * W;
            for (int64_t ow = 0; ow < Wo; ++ow) {
              const int64_t iw = ow * p.stride[2] + kx * p.dilate[2] - p.padBegin[2];
              o[ow] = (iw >= 0 && iw < W) ? r[iw] : 0.0f;
            }
          }
        }
      }
    });
    return NO_ERROR;
  }

 private:
  Conv3DParams mParams;
};

// y[n, co, od, oh, ow] = sum over taps k and inputs i with i*s - p + k*dil = o of col[n, co*K + k, i].
class CPUCol2Im3D : public Execution {
 public:
  CPUCol2Im3D(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op* op, Backend* b)
      : Execution(b), mParams(readResolved(op)) {}
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* col = inputs[0];
    const Tensor* out = outputs[0];
    const int64_t D = col->length(2), H = col->length(3), W = col->length(4);
    const int64_t N = out->length(0), C = out->length(1), Do = out->length(2), Ho = out->length(3), Wo = out->length(4);
    const Conv3DParams& p = mParams;
    const int64_t K = p.kernelVolume();
    const float* x = col->host<float>();
    float* y = out->host<float>();
    ThreadTeam& team = cpuTeam(backend());
    // Work is split over the N*C output planes rather than over col rows. Each task sums all K
    // taps into its own plane, so no two threads add to the same element.
    team.ranges(N * C, team.evenGrain(N * C), [&](int64_t first, int64_t end, int) {
      for (int64_t task = first; task < end; ++task) {
        float* o = y + task * Do * Ho * Wo;
        // The plane must start at zero because the loop below only adds to it.
        std::fill(o, o + Do * Ho * Wo, 0.0f);
        for (int64_t k = 0; k < K; ++k) {
          const int64_t kz = k / (p.kernel[1] * p.kernel[2]);
          const int64_t ky = (k / p.kernel[2]) % p.kernel[1];
          const int64_t kx = k % p.kernel[2];
          // The col plane for output channel co and tap k sits at index co*K + k. This is the same
          // channel-major order that im2col writes.
          const float* plane = x + (task * K + k) * D * H * W;
          for (int64_t id = 0; id < D; ++id) {
            // This scatters forward from each col position to the output it feeds, the inverse of
            // the im2col gather. Positions that land outside the output are skipped.
            const int64_t od = id * p.stride[0] + kz * p.dilate[0] - p.padBegin[0];
            if (od < 0 || od >= Do) continue;
            for (int64_t ih = 0; ih < H; ++ih) {
              const int64_t oh = ih * p.stride[1] + ky * p.dilate[1] - p.padBegin[1];
              if (oh < 0 || oh >= Ho) continue;
              const float* r = plane + (id * H + ih) * W;
              float* orow = o + (od * Ho + oh) * Wo;
              for (int64_t iw = 0; iw < W; ++iw) {
                const int64_t ow = iw * p.stride[2] + kx * p.dilate[2] - p.padBegin[2];
                if (ow >= 0 && ow < Wo) orow[ow] += r[iw];
              }
            }
          }
        }
      }
    });
    return NO_ERROR;
  }

 private:
  Conv3DParams mParams;
};

// out[n] = A [M, Kd] x B[n] [Kd, P] for every batch n (A is a constant).
class CPUMatMul : public Execution {
 public:
  CPUMatMul(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op*, Backend* b) : Execution(b) {}
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mM = inputs[0]->length(0);
    mK = inputs[0]->length(1);
    mN = inputs[1]->length(0);
    const int64_t total = inputs[1]->elementSize();
    // P is derived from B's element count. Example: N = 2, K = 64 and 128000 elements give P =
    // 1000. When N or K is zero, P is set to 0 and no division happens.
    mP = (mN == 0 || mK == 0) ? 0 : total / (mN * mK);
    // A B whose size does not factor exactly, or an output that is not N*M*P, is rejected before
    // any execution.
    if (mN * mK * mP != total || outputs[0]->elementSize() != mN * mM * mP) return COMPUTE_SIZE_ERROR;
    return NO_ERROR;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const float* a = inputs[0]->host<float>();
    const float* b = inputs[1]->host<float>();
    float* c = outputs[0]->host<float>();
    const bool reference = static_cast<const CPUBackend*>(backend())->reference();
    ThreadTeam& team = cpuTeam(backend());
    // The library is used only outside reference mode and when M, K and P are each below 2^31.
    // Otherwise every block goes through the plain loop.
    const bool library = !reference && mM < (1LL << 31) && mK < (1LL << 31) && mP < (1LL << 31);
    // Column blocks of a fixed width, one library call each on one thread: the same calls, and
    // so the same sums, on any number of threads.
    const int64_t blocks = (mP + kColumns - 1) / kColumns;
    team.run(mN * blocks, [&](int64_t task, int) {
      const int64_t n = task / blocks;
      const int64_t j0 = (task % blocks) * kColumns;
      const int64_t width = std::min(kColumns, mP - j0);
      // The leading dimension stays mP, so bn and cn address a column slice of the full row-major
      // B[n] and out[n].
      const float* bn = b + n * mK * mP + j0;
      float* cn = c + n * mM * mP + j0;
      if (library) {
        const int saved = omp_get_max_threads();
        // The OpenMP thread count is set to 1 for the call and restored afterwards. This keeps
        // each library call on the team thread that runs the task.
        omp_set_num_threads(1);
        const dnnl_status_t status = dnnl_sgemm('N', 'N', mM, width, mK, 1.0f, a, mK, bn, mP, 0.0f, cn, mP);
        omp_set_num_threads(saved);
        // When the library call fails, control falls through to the loop, which zeroes and
        // recomputes the whole block itself.
        if (status == dnnl_success) return;
      }
      for (int64_t m = 0; m < mM; ++m) {
        float* row = cn + m * mP;
        std::fill(row, row + width, 0.0f);
        // The loop runs in k-major order, so each step streams along a contiguous row of B and
        // adds into one contiguous row of the output.
        for (int64_t k = 0; k < mK; ++k) {
          const float w = a[m * mK + k];
          const float* br = bn + k * mP;
          for (int64_t j = 0; j < width; ++j) row[j] += w * br[j];
        }
      }
    });
    return NO_ERROR;
  }

 private:
  static constexpr int64_t kColumns = 2048;
  int64_t mM = 0, mK = 0, mN = 0, mP = 0;
};

}  // namespace

// The creators are function-local statics, so the pointers handed to the backend stay valid after
// this function returns.
void registerCPUGeometryOps() {
  static CPUTypedCreator<CPUIm2Col3D> im2col;
  static CPUTypedCreator<CPUCol2Im3D> col2im;
  static CPUTypedCreator<CPUMatMul> matmul;
  CPUBackend::addCreator(OpType_Im2Col3D, &im2col);
  CPUBackend::addCreator(OpType_Col2Im3D, &col2im);
  CPUBackend::addCreator(OpType_MatMul, &matmul);
}

}  // namespace MNN
