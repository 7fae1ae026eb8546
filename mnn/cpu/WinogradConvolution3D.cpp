#include "mnn/cpu/WinogradConvolution3D.hpp"

#include <algorithm>
#include <memory>

#include "mnn/core/CPUBackend.hpp"
#include "mnn/core/HostMemoryPool.hpp"
#include "mnn/cpu/CPUConvolutionFusion.hpp"
#include "mnn/cpu/CPUKernels.hpp"
#include "mnn/cpu/CPUOps.hpp"
#include "mnn/cpu/CPUTensorView.hpp"

namespace MNN {

namespace {

// Bytes of transformed inputs and products one block keeps (mostly in a core's second-level
// cache; those of eight threads well within the shared last-level cache), the multiply-adds
// each of a block's products should have at least (so that the call and the passes over its
// weights are paid for), and the fewest and most tiles a block takes.
constexpr size_t kBlockBytes = size_t(1536) << 10;
constexpr int64_t kMinProduct = 64 * 32 * 32;
constexpr int64_t kMinTiles = 8;
constexpr int64_t kMaxTiles = 256;
// A position's transformed weights of at least this many bytes are read again by every block
// from the outer caches: such layers take blocks of kMinReuse tiles where twice the block
// budget holds them.
constexpr int64_t kLargeWeights = int64_t(32) << 10;
constexpr int64_t kMinReuse = 16;

constexpr int kTile = kernels::WinogradGrid::kTile;
constexpr int kPatch = kernels::WinogradGrid::kPatch;
constexpr int kPositions = kernels::WinogradGrid::kPositions;

// G of F(4,3): the 3-tap filter to its 6 transform positions (the points of the kernels' input
// and output transforms: 0, 1, -1, 2, -1/2 and infinity).
constexpr double kG[kPatch][3] = {{1.0, 0.0, 0.0},
                                  {-1.0 / 3.0, -1.0 / 3.0, -1.0 / 3.0},
                                  {1.0 / 3.0, -1.0 / 3.0, 1.0 / 3.0},
                                  {1.0 / 15.0, 2.0 / 15.0, 4.0 / 15.0},
                                  {-16.0 / 15.0, 8.0 / 15.0, -4.0 / 15.0},
                                  {0.0, 0.0, 1.0}};

// Output channels whose transformed weights are computed together.
constexpr int kLanes = 8;

// Fewest blocks a grid is cut into when it is small: enough to keep several threads busy.
constexpr int64_t kMinBlocks = 16;

class WinogradConvolution3D : public Execution {
 public:
  WinogradConvolution3D(const Conv3DParams& params, const ConvFusion& fusion, Backend* backend)
      : Execution(backend), mParams(params), mFusion(fusion) {}
  ~WinogradConvolution3D() override { HostMemoryPool::release(mUBlock); }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mSources.bind(inputs);
    float* scratch = reinterpret_cast<float*>(static_cast<CPUBackend*>(backend())->scratch());
    float* y = outputs[0]->host<float>();
    const kernels::Table& k = *mTable;
    const int64_t blocks = mGrid.batch * mBlocksPerItem;
    const int64_t packed = kernels::packedSize(mCin, mCout, k.lanes);
    const float* U = reinterpret_cast<const float*>(mUBlock.data);
    const bool statistics = mFusion.statistics;
    if (statistics) mStats.clear();
    cpuTeam(backend()).run(blocks, [&](int64_t block, int member) {
      const int64_t n = block / mBlocksPerItem;
      const int64_t part = block % mBlocksPerItem;
      float* V = scratch + static_cast<size_t>(member) * mPerThread;
      float* M = V + mVPosition * kPositions;
      const int64_t tile0 = n * mTilesPerItem + part * mBlockTiles;
      const int count = static_cast<int>(std::min<int64_t>(mBlockTiles, mTilesPerItem - part * mBlockTiles));
      transformBlock(n, tile0, count, U, packed, V, M);
      k.winogradOutput(mGrid, M, mLdm, mLdm, mMPosition, tile0, count, mBias.data(), mCout, y, mCout,
                       statistics ? mStats.part(n, part) : nullptr,
                       statistics ? mStats.partShift(n, part) : nullptr);
    });
    if (statistics) {
      const int64_t voxels = static_cast<int64_t>(mGrid.out[0]) * mGrid.out[1] * mGrid.out[2];
      for (int64_t n = 0; n < mGrid.batch; ++n) {
        // The shifts are outputs before the bias.
        for (int64_t part = 0; part < mBlocksPerItem; ++part) {
          float* shift = mStats.partShift(n, part);
          for (int c = 0; c < mCout; ++c) shift[c] += mBias[static_cast<size_t>(c)];
        }
        mStats.finishItem(n, nullptr, voxels, outputs[1]->host<float>());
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
    mGrid.batch = in->length(0);
    for (int axis = 0; axis < 3; ++axis) {
      mGrid.in[axis] = in->length(2 + axis);
      mGrid.out[axis] = out->length(2 + axis);
      mGrid.pad[axis] = p.padBegin[axis];
      mGrid.tiles[axis] = (mGrid.out[axis] + kTile - 1) / kTile;
    }
    mCin = p.inputChannels;
    mCout = p.outputChannels;
    mLdm = kernels::paddedWidth(mCout, lanes);
    if (!transformFilter(lanes)) return OUT_OF_MEMORY;
    mBias.assign(static_cast<size_t>(mLdm), 0.0f);
    if (p.bias != nullptr) std::copy(p.bias, p.bias + mCout, mBias.begin());

    mTilesPerItem = static_cast<int64_t>(mGrid.tiles[0]) * mGrid.tiles[1] * mGrid.tiles[2];
    // Tiles per block: every position's product runs over all of them, so that its weights serve
    // that many rows; enough for products of kMinProduct multiply-adds, else as many as the
    // block budget holds (for large weights, kMinReuse where twice the budget holds them); fewer
    // for small grids, so that they still give several threads work.
    const int64_t perTile = static_cast<int64_t>(kPositions) * static_cast<int64_t>(mCin + mLdm);  // floats
    const int64_t byWork = (kMinProduct + static_cast<int64_t>(mCin) * mLdm - 1) / (static_cast<int64_t>(mCin) * mLdm);
    int64_t byBytes = static_cast<int64_t>(kBlockBytes / sizeof(float)) / perTile;
    if (static_cast<int64_t>(mCin) * mLdm * static_cast<int64_t>(sizeof(float)) >= kLargeWeights) {
      byBytes = std::min(kMinReuse, 2 * byBytes);
    }
    int64_t tiles = std::max({kMinTiles, byWork, byBytes});
    tiles = std::min<int64_t>(tiles, kMaxTiles);
    tiles = std::min<int64_t>(tiles, std::max<int64_t>(4, (mTilesPerItem + kMinBlocks - 1) / kMinBlocks));
    mBlockTiles = static_cast<int>(tiles);
    mBlocksPerItem = (mTilesPerItem + mBlockTiles - 1) / mBlockTiles;
    // Position-major V and M: one position's rows (tiles) lie together, the operand of one
    // product; position strides padded by a line so that the transforms' reads along positions
    // do not share cache sets.
    mVPosition = static_cast<int64_t>(mBlockTiles) * mCin + 16;
    mMPosition = static_cast<int64_t>(mBlockTiles) * mLdm + 16;
    mPerThread = static_cast<size_t>(kPositions) * static_cast<size_t>(mVPosition + mMPosition);
    // The statistics' parts depend on the shapes only, never on the threads, so that they sum in
    // the same order on any number of threads. Each block's part sums about the mean of its
    // first tile: the sums stay small wherever the block's outputs lie, also where one output
    // lies far from the rest.
    if (mFusion.statistics) {
      std::vector<double> blockVoxels(static_cast<size_t>(mBlocksPerItem), 0.0);
      for (int64_t tile = 0; tile < mTilesPerItem; ++tile) {
        int64_t rest = tile;
        double voxels = 1.0;
        for (int axis = 2; axis >= 0; --axis) {
          const int coord = static_cast<int>(rest % mGrid.tiles[axis]);
          rest /= mGrid.tiles[axis];
          voxels *= std::min(kTile, mGrid.out[axis] - kTile * coord);
        }
        blockVoxels[static_cast<size_t>(tile / mBlockTiles)] += voxels;
      }
      mStats.configure(mFusion.norm, mGrid.batch, mCout, mBlocksPerItem, mLdm, std::move(blockVoxels));
    }
    static_cast<CPUBackend*>(backend())->requestScratch(mPerThread * sizeof(float) *
                                                        static_cast<size_t>(cpuThreads(backend())));
    return NO_ERROR;
  }

 private:
  // The transformed inputs of `count` tiles from tile0 (of item n) and their products with the
  // transformed weights, one matrix product per position.
  void transformBlock(int64_t n, int64_t tile0, int count, const float* U, int64_t packed, float* V, float* M) const {
    const kernels::Table& k = *mTable;
    k.winogradInput(mGrid, mSources.sources(n), mSources.count(), mCin, tile0, count, V, mCin, mVPosition);
    for (int pos = 0; pos < kPositions; ++pos) {
      k.gemm(count, mLdm, mCin, V + pos * mVPosition, mCin, U + pos * packed, M + pos * mMPosition, mLdm, nullptr);
    }
  }

  // U[p] = (G x G x G) g for every (input, output) channel pair, packed for the kernels' gemm.
  // The weights do not change with the shapes: a resize keeps the U it has. U's storage comes
  // from the session pool, so that the next session of the same model (the next fold, the next
  // call) finds its pages mapped (a fresh block's pages are faulted in by the pool, on the team,
  // before the threads below all write to every page). Where no pooled block fits, the idle ones
  // stay for the session's storage, which is asked for after the executions' resizes.
  bool transformFilter(int lanes) {
    if (mUBlock.data != nullptr && mULanes == lanes) return true;
    HostMemoryPool::release(mUBlock);
    const Conv3DParams& p = mParams;
    const int width = kernels::paddedWidth(mCout, lanes);
    const int64_t packed = kernels::packedSize(mCin, mCout, lanes);
    const size_t bytes = static_cast<size_t>(kPositions * packed) * sizeof(float);
    ThreadTeam& team = cpuTeam(backend());
    mUBlock = HostMemoryPool::acquire(bytes, &team, true);
    if (mUBlock.data == nullptr) return false;
    mULanes = lanes;
    float* U = reinterpret_cast<float*>(mUBlock.data);
    // One task per input channel, which is one row of each position's packed matrix: every value
    // of U is written, the padding columns' zeros included. Output channels go kLanes at a time,
    // one lane each through the same sums.
    team.run(mCin, [&](int64_t task, int) {
      const int ci = static_cast<int>(task);
      for (int co = mCout; co < width; ++co) {
        float* u = U + kernels::packedIndex(mCin, mCout, lanes, ci, co);
        for (int pos = 0; pos < kPositions; ++pos) u[pos * packed] = 0.0f;
      }
      for (int co0 = 0; co0 < mCout; co0 += kLanes) {
        const int count = std::min(kLanes, mCout - co0);
        double g[27][kLanes] = {};
        for (int lane = 0; lane < count; ++lane) {
          const float* w = p.weight + (static_cast<int64_t>(co0 + lane) * mCin + ci) * 27;
          for (int tap = 0; tap < 27; ++tap) g[tap][lane] = w[tap];
        }
        double t1[kPatch][3][3][kLanes];  // along z
        for (int i = 0; i < kPatch; ++i)
          for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c)
              for (int lane = 0; lane < kLanes; ++lane) {
                double sum = 0.0;
                for (int k = 0; k < 3; ++k) sum += kG[i][k] * g[(k * 3 + b) * 3 + c][lane];
                t1[i][b][c][lane] = sum;
              }
        double t2[kPatch][kPatch][3][kLanes];  // along y
        for (int i = 0; i < kPatch; ++i)
          for (int j = 0; j < kPatch; ++j)
            for (int c = 0; c < 3; ++c)
              for (int lane = 0; lane < kLanes; ++lane) {
                double sum = 0.0;
                for (int k = 0; k < 3; ++k) sum += kG[j][k] * t1[i][k][c][lane];
                t2[i][j][c][lane] = sum;
              }
        int64_t at[kLanes];
        for (int lane = 0; lane < count; ++lane) at[lane] = kernels::packedIndex(mCin, mCout, lanes, ci, co0 + lane);
        for (int i = 0; i < kPatch; ++i)  // along x
          for (int j = 0; j < kPatch; ++j)
            for (int l = 0; l < kPatch; ++l) {
              double sum[kLanes];
              for (int lane = 0; lane < kLanes; ++lane) {
                sum[lane] = 0.0;
                for (int k = 0; k < 3; ++k) sum[lane] += kG[l][k] * t2[i][j][k][lane];
              }
              float* u = U + static_cast<int64_t>((i * kPatch + j) * kPatch + l) * packed;
              for (int lane = 0; lane < count; ++lane) u[at[lane]] = static_cast<float>(sum[lane]);
            }
      }
    });
    return true;
  }

  Conv3DParams mParams;
  ConvFusion mFusion;
  SourceBinding mSources;
  NormStatistics mStats;
  const kernels::Table* mTable = nullptr;
  kernels::WinogradGrid mGrid;
  int mCin = 0;
  int mCout = 0;
  int mLdm = 0;
  int mBlockTiles = 1;
  int64_t mVPosition = 0;
  int64_t mMPosition = 0;
  int64_t mTilesPerItem = 0;
  int64_t mBlocksPerItem = 1;
  size_t mPerThread = 0;
  HostBlock mUBlock;
  int mULanes = 0;
  std::vector<float> mBias;
};

}  // namespace

bool winogradApplies(const Conv3DParams& p) {
  if (p.transposed) return false;
  for (int axis = 0; axis < 3; ++axis) {
    if (p.kernel[axis] != 3 || p.stride[axis] != 1 || p.dilate[axis] != 1) return false;
  }
  return true;
}

Execution* createWinogradConvolution3D(const Conv3DParams& params, const ConvFusion& fusion, Backend* backend) {
  if (!winogradApplies(params) || !cpuConvolutionTakes(params)) return nullptr;
  return new WinogradConvolution3D(params, fusion, backend);
}

}  // namespace MNN
