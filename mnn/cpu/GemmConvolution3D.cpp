#include "mnn/cpu/GemmConvolution3D.hpp"

#include <algorithm>

#include "mnn/core/CPUBackend.hpp"
#include "mnn/cpu/CPUConvolutionFusion.hpp"
#include "mnn/cpu/CPUKernels.hpp"
#include "mnn/cpu/CPUOps.hpp"
#include "mnn/cpu/CPUTensorView.hpp"

namespace MNN {

namespace {

// Floats of gathered rows one thread holds at a time.
constexpr int64_t kRowFloats = int64_t(64) << 10;
// Outputs (rows) per task: enough work per task, enough tasks for the threads.
constexpr int64_t kRowsPerTask = 256;
// Most tasks per batch item: each task sums its outputs' statistics in a part of its own, and the
// parts are made with the session and cleared at every run (a task per output line of a large
// patch would make tens of megabytes of them).
constexpr int64_t kMaxTasksPerItem = 4096;
// Fewest floats of a run read in place: shorter runs (few input channels) cost more in the
// product's per-segment work than gathering them does.
constexpr int kMinRunFloats = 16;

// The outputs of one phase along one axis: coordinate = m * step + phase for m < count; tap i
// reads input m * mult + add[i] with kernel index kernel[i], taps in increasing `add`.
struct AxisPhase {
  int phase = 0;
  int step = 1;
  int count = 0;
  int mult = 1;
  std::vector<int> kernel;
  std::vector<int> add;
};

// Orders the taps by input offset, so that unit-spaced taps read one run of voxels.
void sortTaps(AxisPhase& a) {
  std::vector<size_t> order(a.add.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&a](size_t x, size_t y) { return a.add[x] < a.add[y]; });
  AxisPhase sorted = a;
  for (size_t i = 0; i < order.size(); ++i) {
    sorted.kernel[i] = a.kernel[order[i]];
    sorted.add[i] = a.add[order[i]];
  }
  a = sorted;
}

// Whether the taps read consecutive voxels.
bool unitSpaced(const AxisPhase& a) {
  for (size_t i = 1; i < a.add.size(); ++i) {
    if (a.add[i] != a.add[i - 1] + 1) return false;
  }
  return true;
}

std::vector<AxisPhase> axisPhases(const Conv3DParams& p, int axis, int out) {
  std::vector<AxisPhase> phases;
  if (!p.transposed) {
    AxisPhase a;
    a.count = out;
    a.mult = p.stride[axis];
    for (int k = 0; k < p.kernel[axis]; ++k) {
      a.kernel.push_back(k);
      a.add.push_back(k * p.dilate[axis] - p.padBegin[axis]);
    }
    sortTaps(a);
    phases.push_back(a);
    return phases;
  }
  // Transposed: o = i * s - pad + k * dilation.
  const int s = p.stride[axis];
  // Phases no output voxel falls in are left out (a stride far beyond the output's extent would
  // otherwise make a product of empty phases to walk).
  for (int ph = 0; ph < s && ph < out; ++ph) {
    AxisPhase a;
    a.phase = ph;
    a.step = s;
    a.count = out > ph ? (out - ph + s - 1) / s : 0;
    for (int k = 0; k < p.kernel[axis]; ++k) {
      const int num = ph + p.padBegin[axis] - k * p.dilate[axis];
      const int rem = ((num % s) + s) % s;
      if (rem != 0) continue;
      a.kernel.push_back(k);
      a.add.push_back((num - rem) / s);
    }
    sortTaps(a);
    phases.push_back(a);
  }
  return phases;
}

class GemmConvolution3D : public Execution {
 public:
  GemmConvolution3D(const Conv3DParams& params, const ConvFusion& fusion, Backend* backend)
      : Execution(backend), mParams(params), mFusion(fusion) {}

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mSources.bind(inputs);
    float* scratch = reinterpret_cast<float*>(static_cast<CPUBackend*>(backend())->scratch());
    float* y = outputs[0]->host<float>();
    const int64_t tasks = static_cast<int64_t>(mTasks.size());
    const bool statistics = mFusion.statistics;
    if (statistics) {
      mStats.clear();
      firstVoxelShifts(scratch);
    }
    cpuTeam(backend()).run(tasks, [&](int64_t t, int member) {
      float* A = scratch + static_cast<size_t>(member) * mPerThread;
      int64_t* voxels = reinterpret_cast<int64_t*>(A + mRowFloatsPerThread);
      const Task& task = mTasks[static_cast<size_t>(t)];
      float* stats = statistics ? mStats.part(task.n, task.part) : nullptr;
      runTask(task, mSources.sources(task.n), A, voxels, y, stats, statistics ? mShift.data() + task.n * mWidth : nullptr);
    });
    if (statistics) {
      const int64_t voxels = static_cast<int64_t>(mOut[0]) * mOut[1] * mOut[2];
      for (int64_t n = 0; n < mBatch; ++n) {
        mStats.finishItem(n, mShift.data() + n * mWidth, voxels, outputs[1]->host<float>());
      }
    }
    return NO_ERROR;
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Conv3DParams& p = mParams;
    mSources.configure(mFusion, p.inputChannels);
    const Tensor* in = inputs[static_cast<size_t>(mFusion.sources.empty() ? 0 : mFusion.sources[0].input)];
    if (mSources.channels() != p.inputChannels || !mSources.check(inputs, in->length(0))) return NOT_SUPPORT;
    const Tensor* out = outputs[0];
    if (!isChannelsLast5D(out) || out->length(1) != p.outputChannels || out->length(0) != in->length(0)) return NOT_SUPPORT;
    if (mFusion.statistics && (outputs.size() < 2 || outputs[1]->elementSize() != 2 * p.outputChannels * out->length(0))) {
      return NOT_SUPPORT;
    }
    mTable = &kernels::table();
    const int lanes = mTable->lanes;
    mBatch = in->length(0);
    mWidth = kernels::paddedWidth(p.outputChannels, lanes);
    for (int axis = 0; axis < 3; ++axis) {
      mIn[axis] = in->length(2 + axis);
      mOut[axis] = out->length(2 + axis);
    }
    mCin = p.inputChannels;
    mCout = p.outputChannels;
    mBias.assign(static_cast<size_t>(kernels::paddedWidth(mCout, lanes)), 0.0f);
    if (p.bias != nullptr) std::copy(p.bias, p.bias + mCout, mBias.begin());

    // Output phases (one for an ordinary convolution) and their packed weights.
    const std::vector<AxisPhase> d = axisPhases(p, 0, mOut[0]);
    const std::vector<AxisPhase> h = axisPhases(p, 1, mOut[1]);
    const std::vector<AxisPhase> w = axisPhases(p, 2, mOut[2]);
    mPhases.clear();
    mWeights.clear();
    int64_t maxK = 0;
    int64_t maxRows = 0;
    for (const AxisPhase& a : d) {
      for (const AxisPhase& b : h) {
        for (const AxisPhase& c : w) {
          if (a.count == 0 || b.count == 0 || c.count == 0) continue;
          Phase ph;
          ph.axis[0] = a;
          ph.axis[1] = b;
          ph.axis[2] = c;
          ph.taps = static_cast<int>(a.kernel.size() * b.kernel.size() * c.kernel.size());
          ph.weights = static_cast<int64_t>(mWeights.size());
          packWeights(ph, lanes);
          maxK = std::max<int64_t>(maxK, static_cast<int64_t>(ph.taps) * mCin);
          maxRows = std::max<int64_t>(maxRows, c.count);
          mPhases.push_back(ph);
        }
      }
    }
    mRowsPerChunk = std::max<int64_t>(1, std::min<int64_t>(maxRows, kRowFloats / std::max<int64_t>(maxK, 1)));
    // Tasks: groups of lines of one phase and batch item, the phases of a group of lines one
    // after the other (they read the same input lines while those are in cache).
    mTasks.clear();
    int64_t tasksPerItem = 0;
    const int64_t tasksPerPhase = std::max<int64_t>(1, kMaxTasksPerItem / static_cast<int64_t>(std::max<size_t>(mPhases.size(), 1)));
    for (int64_t n = 0; n < mBatch; ++n) {
      const size_t itemStart = mTasks.size();
      for (int64_t g = 0;; ++g) {
        bool any = false;
        for (size_t i = 0; i < mPhases.size(); ++i) {
          const Phase& ph = mPhases[i];
          const int64_t lines = static_cast<int64_t>(ph.axis[0].count) * ph.axis[1].count;
          const int64_t group = std::max({int64_t{1}, kRowsPerTask / ph.axis[2].count, (lines + tasksPerPhase - 1) / tasksPerPhase});
          const int64_t l = g * group;
          if (l >= lines) continue;
          mTasks.push_back(Task{static_cast<int>(i), n, l, std::min(group, lines - l),
                                static_cast<int64_t>(mTasks.size() - itemStart)});
          any = true;
        }
        if (!any) break;
      }
      tasksPerItem = static_cast<int64_t>(mTasks.size() - itemStart);
    }
    // Statistics of the output in one part per task: the parts depend on the shapes only, so
    // the sums are the same on any number of threads.
    if (mFusion.statistics) {
      mStats.configure(mFusion.norm, mBatch, mCout, tasksPerItem, mWidth);
      mShift.assign(static_cast<size_t>(mBatch * mWidth), 0.0f);
    }
    // An ordinary convolution's lines of one task are consecutive rows of the output: gathered,
    // several of them make one taller product (row blocks of the kernels' full height, one call).
    mLinesPerGemm = 1;
    if (!p.transposed && maxRows > 0 && kRowFloats / std::max<int64_t>(maxK, 1) >= 2 * maxRows) {
      mLinesPerGemm = std::min(kRowFloats / std::max<int64_t>(maxK, 1) / maxRows,
                               std::max<int64_t>(1, kRowsPerTask / maxRows));
    }
    const int64_t gemmRows = std::max(mRowsPerChunk, mLinesPerGemm * maxRows);
    mThreads = cpuThreads(backend());
    // Per thread: the gathered rows, then the voxel index of each row (64-byte aligned parts).
    mRowFloatsPerThread = (gemmRows * maxK + 15) / 16 * 16;
    // A one-channel input, or a single normalised one, is not gathered: the first part holds
    // instead one input row per (z, y) tap plane, then the segments of the product that reads
    // them. (A plain input of several channels is read where it lies.)
    mPlaneFloats = 0;
    const bool normalisedSource = mSources.count() == 1 && mFusion.sources.size() == 1 &&
                                  mFusion.sources[0].coefficients >= 0;
    if ((mCin == 1 || normalisedSource) && !p.transposed) {
      const int64_t rowSpan = (maxRows - 1) * p.stride[2] + (p.kernel[2] - 1) * p.dilate[2] + 1;
      mPlaneFloats = (rowSpan * mCin + 15) / 16 * 16;
      const int64_t planes = static_cast<int64_t>(p.kernel[0]) * p.kernel[1];
      const int64_t segmentFloats =
          (p.kernelVolume() * static_cast<int64_t>(sizeof(kernels::GemmSegment)) + 63) / 64 * 16;
      mRowFloatsPerThread = std::max(mRowFloatsPerThread, planes * mPlaneFloats + segmentFloats);
    }
    mPerThread = static_cast<size_t>((mRowFloatsPerThread + 2 * gemmRows + 15) / 16 * 16);
    static_cast<CPUBackend*>(backend())->requestScratch(mPerThread * sizeof(float) * static_cast<size_t>(mThreads));
    return NO_ERROR;
  }

 private:
  struct Phase {
    AxisPhase axis[3];
    int taps = 0;
    int64_t weights = 0;  // offset of the packed weights
  };
  struct Task {
    int phase;
    int64_t n;
    int64_t line0;
    int64_t lines;
    int64_t part;  // index among the tasks of item n
  };

  // Each item's statistics are summed about its first output voxel (bias included): outputs
  // whose mean lies far from zero keep the precision of their spread.
  void firstVoxelShifts(float* scratch) {
    float* A = scratch;
    int64_t* voxels = reinterpret_cast<int64_t*>(A + mRowFloatsPerThread);
    std::fill(mShift.begin(), mShift.end(), 0.0f);
    for (const Phase& ph : mPhases) {
      if (ph.axis[0].phase != 0 || ph.axis[1].phase != 0 || ph.axis[2].phase != 0) continue;
      const int K = ph.taps * mCin;
      for (int64_t n = 0; n < mBatch; ++n) {
        gatherRows(ph, n, 0, 0, 0, 0, 1, mSources.sources(n), A, voxels);
        mTable->gemm(1, mCout, K, A, K, mWeights.data() + ph.weights, mShift.data() + n * mWidth, mWidth,
                     mBias.data());
      }
      return;
    }
  }

  // B[tap * cin + ci][co] with taps in (d, h, w) order, packed for the kernels' gemm.
  void packWeights(const Phase& ph, int lanes) {
    const Conv3DParams& p = mParams;
    const int K = ph.taps * mCin;
    std::vector<float> plain(static_cast<size_t>(K) * mCout);
    const int64_t kv = p.kernelVolume();
    int tap = 0;
    for (int a : ph.axis[0].kernel) {
      for (int b : ph.axis[1].kernel) {
        for (int c : ph.axis[2].kernel) {
          const int64_t k = (static_cast<int64_t>(a) * p.kernel[1] + b) * p.kernel[2] + c;
          for (int ci = 0; ci < mCin; ++ci) {
            for (int co = 0; co < mCout; ++co) {
              const int64_t index = p.transposed ? (static_cast<int64_t>(ci) * mCout + co) * kv + k
                                                 : (static_cast<int64_t>(co) * mCin + ci) * kv + k;
              plain[(static_cast<size_t>(tap) * mCin + ci) * mCout + co] = p.weight[index];
            }
          }
          ++tap;
        }
      }
    }
    const size_t offset = mWeights.size();
    mWeights.resize(offset + static_cast<size_t>(kernels::packedSize(K, mCout, lanes)));
    kernels::packPanels(plain.data(), K, mCout, mCout, lanes, mWeights.data() + offset);
  }

  // fn(plane, iz, iy, inside) for each (z, y) tap plane of output line (md, mh), in the weights'
  // tap order: the plane's input row (iz, iy), and whether it lies in the input.
  template <typename Fn>
  void forEachTapPlane(const Phase& ph, int md, int mh, Fn&& fn) const {
    const AxisPhase& ad = ph.axis[0];
    const AxisPhase& ah = ph.axis[1];
    int plane = 0;
    for (size_t a = 0; a < ad.kernel.size(); ++a) {
      const int iz = md * ad.mult + ad.add[a];
      for (size_t b = 0; b < ah.kernel.size(); ++b, ++plane) {
        const int iy = mh * ah.mult + ah.add[b];
        fn(plane, iz, iy, iz >= 0 && iz < mIn[0] && iy >= 0 && iy < mIn[1]);
      }
    }
  }

  // The operand of one output line of a single source, as the segments of a product: each
  // (z, y) tap plane's input row is read once (through the affine, zeros outside) into its own
  // row of `rows`, mPlaneFloats apart, and the plane's x taps read that row where it lies, one
  // stride further on for each output. Answers the number of segments.
  int planeRowsOperand(const Phase& ph, int64_t n, int md, int mh, int width, const kernels::ChannelSource& src,
                       float* rows, kernels::GemmSegment* segments) const {
    const AxisPhase& aw = ph.axis[2];
    const int nx = static_cast<int>(aw.kernel.size());
    if (nx == 0) return 0;
    // row[i] holds input x = i + lo for x in [lo, hi).
    const int lo = aw.add[0];
    const int hi = (width - 1) * aw.mult + aw.add[static_cast<size_t>(nx - 1)] + 1;
    const bool unit = unitSpaced(aw);
    const kernels::ChannelAffine& af = src.affine;
    int count = 0;
    forEachTapPlane(ph, md, mh, [&](int plane, int iz, int iy, bool planeInside) {
      const float* in = src.data + ((n * mIn[0] + iz) * mIn[1] + iy) * mIn[2] * src.voxelStride;
      float* row = rows + plane * mPlaneFloats;
      const int x0 = planeInside ? std::max(lo, 0) : hi;
      const int x1 = planeInside ? std::min(hi, mIn[2]) : hi;
      // Zeros where the row leaves the input (all of it outside the input's planes).
      std::fill(row, row + static_cast<int64_t>(std::max(0, x0 - lo)) * mCin, 0.0f);
      std::fill(row + static_cast<int64_t>(std::max(x0, x1) - lo) * mCin, row + static_cast<int64_t>(hi - lo) * mCin, 0.0f);
      if (mCin > 1) {
        // The source's channels lie together (voxelStride == mCin): the voxels [x0, x1) are one run.
        if (x1 > x0) {
          const float* first = in + static_cast<int64_t>(x0) * mCin;
          float* to = row + static_cast<int64_t>(x0 - lo) * mCin;
          if (af.scale != nullptr) {
            mTable->affineRows(first, to, x1 - x0, mCin, af.scale, af.shift, af.relu, af.slope);
          } else {
            std::copy(first, first + static_cast<int64_t>(x1 - x0) * mCin, to);
          }
        }
      } else if (planeInside) {
        for (int x = x0; x < x1; ++x) row[x - lo] = in[static_cast<int64_t>(x) * src.voxelStride];
        if (af.scale != nullptr) {
          const float scale = af.scale[0];
          const float shift = af.shift[0];
          for (int x = x0; x < x1; ++x) {
            float v = row[x - lo] * scale;
            v = v + shift;
            row[x - lo] = af.relu && !(v > 0.0f) ? v * af.slope : v;
          }
        }
      }
      // Taps one voxel apart are one segment; others one segment each.
      for (int c = 0; c < (unit ? 1 : nx); ++c) {
        kernels::GemmSegment& seg = segments[count++];
        seg.A = row + static_cast<int64_t>(aw.add[static_cast<size_t>(c)] - lo) * mCin;
        seg.lda = static_cast<int64_t>(aw.mult) * mCin;
        seg.k0 = (plane * nx + c) * mCin;
        seg.K = (unit ? nx : 1) * mCin;
      }
    });
    return count;
  }

  // Gathers rows [r0, r1) of the line's operand (every tap, zeros outside) into A (row stride K).
  void gatherRows(const Phase& ph, int64_t n, int md, int mh, int64_t w0, int r0, int r1,
                  const kernels::ChannelSource* src, float* A, int64_t* voxels) const {
    const AxisPhase& aw = ph.axis[2];
    const int K = ph.taps * mCin;
    const int nx = static_cast<int>(aw.kernel.size());
    forEachTapPlane(ph, md, mh, [&](int plane, int iz, int iy, bool planeInside) {
      const int64_t rowBase = ((n * mIn[0] + iz) * mIn[1] + iy) * mIn[2];
      for (int c = 0; c < nx; ++c) {
        for (int r = r0; r < r1; ++r) {
          const int64_t ix = (w0 + r) * aw.mult + aw.add[static_cast<size_t>(c)];
          voxels[r - r0] = planeInside && ix >= 0 && ix < mIn[2] ? rowBase + ix : -1;
        }
        const int tap = plane * nx + c;
        mTable->gather(src, mSources.count(), voxels, r1 - r0, A + static_cast<int64_t>(tap) * mCin, K);
      }
    });
  }

  void runTask(const Task& task, const kernels::ChannelSource* src, float* A, int64_t* voxels, float* y, float* stats,
               const float* shift) const {
    const kernels::Table& k = *mTable;
    const Phase& ph = mPhases[static_cast<size_t>(task.phase)];
    const AxisPhase& ad = ph.axis[0];
    const AxisPhase& ah = ph.axis[1];
    const AxisPhase& aw = ph.axis[2];
    const int K = ph.taps * mCin;
    const float* B = mWeights.data() + ph.weights;
    // A plain input is read where it lies: per row, the x taps of one (z, y) tap plane are one
    // run of voxels. Rows whose run leaves the input are gathered.
    const bool inPlace = mSources.count() == 1 && src[0].affine.scale == nullptr && unitSpaced(aw);
    const int nx = static_cast<int>(aw.kernel.size());
    const int64_t end = task.line0 + task.lines;
    const bool planeRows = mPlaneFloats > 0;
    if (planeRows || (mLinesPerGemm > 1 && !(inPlace && nx * mCin >= kMinRunFloats))) {
      // Ordinary convolution, input gathered: lines [line, line + count) are output rows
      // [line * width, (line + count) * width) of the item, one product for them all.
      // A one-channel or single normalised input instead makes one product per line, read from
      // its tap planes' rows.
      const int64_t width = aw.count;
      auto* segments = reinterpret_cast<kernels::GemmSegment*>(A + static_cast<int64_t>(ad.kernel.size()) *
                                                                       static_cast<int64_t>(ah.kernel.size()) * mPlaneFloats);
      for (int64_t line = task.line0; line < end; line += mLinesPerGemm) {
        const int64_t count = std::min(mLinesPerGemm, end - line);
        float* C = y + ((task.n * mOut[0] * mOut[1] + line) * mOut[2]) * mCout;
        const int64_t rows = count * width;
        for (int64_t j = 0; j < count; ++j) {
          const int md = static_cast<int>((line + j) / ah.count);
          const int mh = static_cast<int>((line + j) % ah.count);
          if (planeRows) {
            const int parts = planeRowsOperand(ph, task.n, md, mh, static_cast<int>(width), src[0], A, segments);
            k.gemmSegments(width, mCout, segments, parts, K, B, C + j * width * mCout, mCout, mBias.data());
          } else {
            gatherRows(ph, task.n, md, mh, 0, 0, static_cast<int>(width), src, A + j * width * K, voxels);
          }
        }
        if (!planeRows) k.gemm(rows, mCout, K, A, K, B, C, mCout, mBias.data());
        if (stats != nullptr) k.channelStats(C, static_cast<int>(rows), mCout, mCout, shift, stats, mWidth);
      }
      return;
    }
    const int64_t ldc = static_cast<int64_t>(aw.step) * mCout;
    kernels::GemmSegment segments[64];
    for (int64_t line = task.line0; line < end; ++line) {
      const int md = static_cast<int>(line / ah.count);
      const int mh = static_cast<int>(line % ah.count);
      const int64_t od = static_cast<int64_t>(md) * ad.step + ad.phase;
      const int64_t oh = static_cast<int64_t>(mh) * ah.step + ah.phase;
      // Output rows are written once, after their sums: the next line's rows are fetched for
      // writing while this line is computed.
      if (line + 1 < end) {
        const int64_t nd = static_cast<int64_t>((line + 1) / ah.count) * ad.step + ad.phase;
        const int64_t nh = static_cast<int64_t>((line + 1) % ah.count) * ah.step + ah.phase;
        const float* next = y + (((task.n * mOut[0] + nd) * mOut[1] + nh) * mOut[2] + aw.phase) * mCout;
        for (int64_t m = 0; m < aw.count; ++m) {
          const char* row = reinterpret_cast<const char*>(next + m * aw.step * mCout);
          for (int b = 0; b < mCout * 4; b += 64) __builtin_prefetch(row + b, 1);
        }
      }
      for (int64_t w0 = 0; w0 < aw.count; w0 += mRowsPerChunk) {
        const int rows = static_cast<int>(std::min<int64_t>(mRowsPerChunk, aw.count - w0));
        float* C = y + (((task.n * mOut[0] + od) * mOut[1] + oh) * mOut[2] + w0 * aw.step + aw.phase) * mCout;

        int first = rows;
        int last = rows;
        if (inPlace && nx > 0 && ad.kernel.size() * ah.kernel.size() <= 64) {
          // Rows [first, last) read runs that lie wholly inside the input.
          first = 0;
          while (first < rows && (w0 + first) * aw.mult + aw.add[0] < 0) ++first;
          last = first;
          while (last < rows && (w0 + last) * aw.mult + aw.add[static_cast<size_t>(nx - 1)] < mIn[2]) ++last;
          if (last > first) {
            int count = 0;
            forEachTapPlane(ph, md, mh, [&](int plane, int iz, int iy, bool planeInside) {
              if (!planeInside) return;
              const int64_t x0 = (w0 + first) * aw.mult + aw.add[0];
              kernels::GemmSegment& seg = segments[count++];
              seg.A = src[0].data + (((task.n * mIn[0] + iz) * mIn[1] + iy) * mIn[2] + x0) * mCin;
              seg.lda = static_cast<int64_t>(aw.mult) * mCin;
              seg.k0 = plane * nx * mCin;
              seg.K = nx * mCin;
            });
            k.gemmSegments(last - first, mCout, segments, count, K, B, C + first * ldc, ldc, mBias.data());
          }
        } else {
          first = 0;
          last = 0;
        }
        // The remaining rows (all of them when the input is not read in place), gathered.
        for (const auto& range : {std::make_pair(0, first), std::make_pair(last, rows)}) {
          if (range.second <= range.first) continue;
          gatherRows(ph, task.n, md, mh, w0, range.first, range.second, src, A, voxels);
          k.gemm(range.second - range.first, mCout, K, A, K, B, C + range.first * ldc, ldc, mBias.data());
        }
        if (stats != nullptr) k.channelStats(C, rows, ldc, mCout, shift, stats, mWidth);
      }
    }
  }

  Conv3DParams mParams;
  ConvFusion mFusion;
  SourceBinding mSources;
  const kernels::Table* mTable = nullptr;
  int64_t mBatch = 1;
  int mIn[3] = {0, 0, 0};
  int mOut[3] = {0, 0, 0};
  int mCin = 0;
  int mCout = 0;
  int mWidth = 0;  // output channels padded to the kernels' vectors
  NormStatistics mStats;
  std::vector<float> mShift;  // per item, mWidth floats
  int64_t mRowsPerChunk = 1;
  int64_t mPlaneFloats = 0;  // one tap plane's input row (0: gathered or read in place instead)
  int64_t mLinesPerGemm = 1;  // lines of one gathered product (ordinary convolutions)
  int64_t mRowFloatsPerThread = 0;
  std::vector<Phase> mPhases;
  std::vector<Task> mTasks;
  std::vector<float> mWeights;
  std::vector<float> mBias;
  int mThreads = 1;
  size_t mPerThread = 0;
};

}  // namespace

Execution* createGemmConvolution3D(const Conv3DParams& params, const ConvFusion& fusion, Backend* backend) {
  if (!cpuConvolutionTakes(params)) return nullptr;
  return new GemmConvolution3D(params, fusion, backend);
}

}  // namespace MNN
