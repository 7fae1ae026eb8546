// Vector kernels of the CPU backend's own convolutions, compiled for several instruction sets
// and picked when the process first asks for them: AVX-512, AVX2 with FMA, and a portable
// build. Every table computes the same arithmetic (the sums run in the same order); they differ
// in vector width and register blocking only.
#pragma once

#include <cstdint>

namespace MNN {
namespace kernels {

enum class Level { Portable = 0, Avx2 = 1, Avx512 = 2 };

// Per channel, applied to values as a kernel reads them: y = x * scale[c] + shift[c], then a
// leaky ReLU when `relu` (y > 0 ? y : slope * y). A null scale reads the values as they are.
struct ChannelAffine {
  const float* scale = nullptr;
  const float* shift = nullptr;
  bool relu = false;
  float slope = 0.0f;
};

// Channels of a channels-last activation ([N][D][H][W][stride] floats): `channels` of them,
// starting at `data`, read through `affine`. A convolution's input is a list of these, one
// after the other along channels (a concatenation that is never written out).
struct ChannelSource {
  const float* data = nullptr;
  int64_t voxelStride = 0;
  int channels = 0;
  ChannelAffine affine;
};

// Where the output tiles of a Winograd F(4,3) convolution lie: tile t of the flattened grid
// [N][tiles[0]][tiles[1]][tiles[2]] writes outputs [4a, 4a + 4) along each axis (those inside
// the output) and reads the 6x6x6 input patch starting at 4a - pad.
struct WinogradGrid {
  static constexpr int kTile = 4;
  static constexpr int kPatch = kTile + 2;
  static constexpr int kPositions = kPatch * kPatch * kPatch;
  int64_t batch = 1;
  int in[3] = {0, 0, 0};
  int out[3] = {0, 0, 0};
  int pad[3] = {0, 0, 0};
  int tiles[3] = {0, 0, 0};
  int64_t tileCount() const { return batch * tiles[0] * tiles[1] * tiles[2]; }
};

// A part of a matrix product's left operand along K (see Table::gemmSegments).
struct GemmSegment {
  const float* A = nullptr;
  int64_t lda = 0;
  int k0 = 0;
  int K = 0;
};

struct Table {
  Level level;
  const char* name;
  int lanes;  // floats per vector; matrix widths handed to gemm are multiples of it
  int rows;   // rows of A per register block of gemm

  // C[M][n] = A[M][K] B[K][n] (+ bias[n]), A and C row-major with row strides lda and ldc, B
  // packed by packPanels, bias null or paddedWidth(n) floats. Columns past n are not written.
  void (*gemm)(int64_t M, int n, int K, const float* A, int64_t lda, const float* B, float* C, int64_t ldc,
               const float* bias);

  // The same with A given as segments along K: segment s covers rows [k0, k0 + K) of B and
  // reads A[r][k0 + j] at A + r * lda + j (its own pointer and row stride). Segments come in
  // increasing k0 and do not overlap; rows of B that no segment covers add nothing. B holds
  // kTotal rows.
  void (*gemmSegments)(int64_t M, int n, const GemmSegment* segments, int segmentCount, int kTotal,
                       const float* B, float* C, int64_t ldc, const float* bias);

  // Rows of an implicit-gemm operand: for r < count, A[r][0, cin) = the concatenated source
  // channels of voxel voxels[r] (through each source's affine), zeros when voxels[r] < 0.
  void (*gather)(const ChannelSource* sources, int sourceCount, const int64_t* voxels, int count, float* A,
                 int64_t lda);

  // y[r][c] = x[r][c] * scale[c] + shift[c] over `rows` rows of n contiguous channels, then the
  // leaky ReLU when relu (y > 0 ? y : slope * y); y may be x.
  void (*affineRows)(const float* x, float* y, int64_t rows, int n, const float* scale, const float* shift, bool relu,
                     float slope);

  // Adds to stats[c] and stats[ldm + c] the sum of (x - shift[c]) and of its square over `count`
  // rows (row stride `stride`) of n channels; ldm is paddedWidth(n, lanes), shift null for 0.
  void (*channelStats)(const float* x, int count, int64_t stride, int n, const float* shift, float* stats,
                       int ldm);

  // Transformed input patches of tiles [tile0, tile0 + count) (tiles of one batch item): the
  // value of position p, tile t (0-based within the range) and input channel c of the
  // concatenated sources (cin channels in all) goes to V[t * tileStride + p * positionStride + c].
  void (*winogradInput)(const WinogradGrid& grid, const ChannelSource* sources, int sourceCount, int cin,
                        int64_t tile0, int count, float* V, int64_t tileStride, int64_t positionStride);

  // Output tiles from the transformed products, M[t * tileStride + p * positionStride + c]
  // (channels padded to ldm >= cout, a multiple of lanes): adds the bias and writes the outputs
  // inside the grid to the channels-last `out` (outStride floats between voxels). With `stats`
  // (2 x ldm floats, added to), also sums each channel's outputs before the bias less `shift`,
  // and their squares; `shift` (ldm floats, or null for none) is first set to the mean of the
  // first tile's outputs before the bias, so that the sums stay small wherever the outputs lie.
  void (*winogradOutput)(const WinogradGrid& grid, const float* M, int ldm, int64_t tileStride,
                         int64_t positionStride, int64_t tile0, int count, const float* bias, int cout, float* out,
                         int64_t outStride, float* stats, float* shift);
};

// The table for this machine (or the level forced by useLevel).
const Table& table();
// The table of a level; null when the machine cannot run it.
const Table* tableFor(Level level);
// Forces a level for the tables handed out from now on (for tests); false when the machine
// cannot run it. Sessions resized earlier keep the table they took.
bool useLevel(Level level);
// The level picked for this machine.
Level bestLevel();

// Packs B (K rows of `n` columns, row stride ldb) for gemm at `lanes` floats a vector: column
// panels of 2 * lanes (the last one lanes wide when the padded width calls for it), each panel
// [K][width]; columns past n are zero. dst holds packedSize floats.
int64_t packedSize(int K, int n, int lanes);
void packPanels(const float* B, int K, int n, int64_t ldb, int lanes, float* dst);
// n rounded up to a multiple of lanes.
inline int paddedWidth(int n, int lanes) { return (n + lanes - 1) / lanes * lanes; }
// Where packPanels puts row k, column col (col below paddedWidth(n, lanes)): the panels before
// col's take K floats a column, and col's panel holds its rows one after the other.
inline int64_t packedIndex(int K, int n, int lanes, int k, int col) {
  const int pairs = paddedWidth(n, lanes) / (2 * lanes) * (2 * lanes);
  const int panel = col < pairs ? 2 * lanes : lanes;
  const int n0 = col < pairs ? col / (2 * lanes) * (2 * lanes) : pairs;
  return static_cast<int64_t>(n0) * K + static_cast<int64_t>(k) * panel + (col - n0);
}

}  // namespace kernels
}  // namespace MNN
