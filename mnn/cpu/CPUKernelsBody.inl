// The kernels of one instruction set. Included by CPUKernels.cpp once per set, inside a
// namespace that first defines `Isa`: the vector type V with W floats, kRows (rows of a gemm
// register block) and the vector operations used below. Everything here has internal linkage
// and takes the instruction set of the enclosing target region. No includes: the includer has
// them.

namespace {

using V = Isa::V;
constexpr int W = Isa::W;
constexpr int kRows = Isa::kRows;

// ---------------------------------------------------------------------------------------------
// Matrix product

// C[ROWS][NV * W] (+)= A[ROWS][K] * B[K][NV * W], A as segments along K, B one column panel of
// `width` floats a row. Rows of A are addressed from one base pointer per three rows (offsets 0,
// lda, 2 lda), which keeps every operand address in registers. While it computes, the block
// fetches the lines it will write, the next row block's rows of A (a line a step: they lie
// together when lda is K) and, when nextB is not 0, the panel of B at that address. Addresses to
// fetch are integers: they may lie past the operands' ends, where a fetch does nothing.
template <int ROWS, int NV>
void gemmBlock(const GemmSegment* segments, int count, int64_t rowOffset, const float* B, float* C, int64_t ldc,
               const float* bias, int lastWidth, bool accumulate, uintptr_t nextB) {
  constexpr int kGroups = (ROWS + 2) / 3;
#pragma GCC unroll 32
  for (int r = 0; r < ROWS; ++r) {
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) __builtin_prefetch(C + r * ldc + v * W, 1);
  }
  V acc[ROWS][NV];
  if (accumulate) {
#pragma GCC unroll 32
    for (int r = 0; r < ROWS; ++r) {
#pragma GCC unroll 2
      for (int v = 0; v + 1 < NV; ++v) acc[r][v] = Isa::load(C + r * ldc + v * W);
      acc[r][NV - 1] = lastWidth == W ? Isa::load(C + r * ldc + (NV - 1) * W)
                                      : Isa::loadPartial(C + r * ldc + (NV - 1) * W, lastWidth);
    }
  } else {
    V init[NV];
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) init[v] = bias != nullptr ? Isa::load(bias + v * W) : Isa::zero();
#pragma GCC unroll 32
    for (int r = 0; r < ROWS; ++r) {
#pragma GCC unroll 2
      for (int v = 0; v < NV; ++v) acc[r][v] = init[v];
    }
  }
  for (int s = 0; s < count; ++s) {
    const GemmSegment& seg = segments[s];
    const int64_t lda = seg.lda;
    const int64_t lda2 = 2 * lda;
    const float* base[kGroups];
#pragma GCC unroll 16
    for (int g = 0; g < kGroups; ++g) base[g] = seg.A + (rowOffset + 3 * g) * lda;
    const float* b = B + static_cast<int64_t>(seg.k0) * NV * W;
    const uintptr_t nextA = reinterpret_cast<uintptr_t>(seg.A) + (rowOffset + ROWS) * lda * sizeof(float);
    const uintptr_t nb = nextB != 0 ? nextB + static_cast<uintptr_t>(seg.k0) * NV * W * sizeof(float) : 0;
    for (int k = 0; k < seg.K; ++k) {
      __builtin_prefetch(reinterpret_cast<const void*>(nextA + k * 64));
      if (nb != 0) {
#pragma GCC unroll 2
        for (int v = 0; v < NV; ++v) __builtin_prefetch(reinterpret_cast<const void*>(nb + (k * NV + v) * 64));
      }
      V bv[NV];
#pragma GCC unroll 2
      for (int v = 0; v < NV; ++v) bv[v] = Isa::load(b + v * W);
      b += NV * W;
#pragma GCC unroll 32
      for (int r = 0; r < ROWS; ++r) {
        const float* p = base[r / 3];
        const float a = r % 3 == 0 ? p[k] : (r % 3 == 1 ? p[k + lda] : p[k + lda2]);
        const V x = Isa::set1(a);
#pragma GCC unroll 2
        for (int v = 0; v < NV; ++v) acc[r][v] = Isa::fmadd(x, bv[v], acc[r][v]);
      }
    }
  }
  if (lastWidth == W) {
#pragma GCC unroll 32
    for (int r = 0; r < ROWS; ++r) {
#pragma GCC unroll 2
      for (int v = 0; v < NV; ++v) Isa::store(C + r * ldc + v * W, acc[r][v]);
    }
  } else {
#pragma GCC unroll 32
    for (int r = 0; r < ROWS; ++r) {
#pragma GCC unroll 2
      for (int v = 0; v + 1 < NV; ++v) Isa::store(C + r * ldc + v * W, acc[r][v]);
      Isa::storePartial(C + r * ldc + (NV - 1) * W, acc[r][NV - 1], lastWidth);
    }
  }
}

using BlockFn = void (*)(const GemmSegment*, int, int64_t, const float*, float*, int64_t, const float*, int, bool,
                        uintptr_t);

// Rows of B per pass over the row blocks: a panel's slice of this many rows stays in the first
// level cache while every row block uses it.
constexpr int kDepth = 128;

template <int NV, int... R>
constexpr std::array<BlockFn, sizeof...(R)> blockTable(std::integer_sequence<int, R...>) {
  return {{&gemmBlock<R + 1, NV>...}};
}

const std::array<BlockFn, kRows> kOneVector = blockTable<1>(std::make_integer_sequence<int, kRows>());
const std::array<BlockFn, kRows> kTwoVectors = blockTable<2>(std::make_integer_sequence<int, kRows>());

void gemmSegments(int64_t M, int n, const GemmSegment* segments, int count, int kTotal, const float* B, float* C,
                  int64_t ldc, const float* bias) {
  // Row blocks of nearly equal height: a short last block would run far below the others.
  const int64_t blocks = (M + kRows - 1) / kRows;
  const int64_t height = blocks > 0 ? (M + blocks - 1) / blocks : 0;
  const int width = (n + W - 1) / W * W;
  // The segments cut at multiples of kDepth along K: each piece covers at least one row of B,
  // so a pass holds at most kDepth of them.
  GemmSegment part[kDepth];
  int n0 = 0;
  while (n0 < width) {
    const int nv = width - n0 >= 2 * W ? 2 : 1;
    const int lastWidth = std::min(W, n - (n0 + (nv - 1) * W));
    const std::array<BlockFn, kRows>& fns = nv == 2 ? kTwoVectors : kOneVector;
    int k0 = 0;
    int next = 0;  // first segment not wholly before k0
    do {
      const int k1 = std::min(kTotal, k0 + kDepth);
      int parts = 0;
      for (int s = next; s < count; ++s) {
        const GemmSegment& seg = segments[s];
        const int a = std::max(seg.k0, k0);
        const int b = std::min(seg.k0 + seg.K, k1);
        if (seg.k0 >= k1) break;
        if (seg.k0 + seg.K <= k0) {
          next = s + 1;
          continue;
        }
        if (b <= a) continue;
        GemmSegment& p = part[parts++];
        p.A = seg.A + (a - seg.k0);
        p.lda = seg.lda;
        p.k0 = a;
        p.K = b - a;
      }
      for (int64_t m0 = 0; m0 < M; m0 += height) {
        const int rows = static_cast<int>(std::min<int64_t>(height, M - m0));
        // The last row block fetches the next panel (of this product, or the next product's
        // first when the caller keeps them one after the other, as the Winograd products do).
        const uintptr_t nextB =
            m0 + height >= M ? reinterpret_cast<uintptr_t>(B) + static_cast<uintptr_t>(kTotal) * nv * W * sizeof(float)
                             : 0;
        fns[static_cast<size_t>(rows - 1)](part, parts, m0, B, C + m0 * ldc + n0, ldc,
                                           bias != nullptr ? bias + n0 : nullptr, lastWidth, k0 > 0, nextB);
      }
      k0 = k1;
    } while (k0 < kTotal);
    B += static_cast<int64_t>(kTotal) * nv * W;
    n0 += nv * W;
  }
}

void gemm(int64_t M, int n, int K, const float* A, int64_t lda, const float* B, float* C, int64_t ldc,
          const float* bias) {
  GemmSegment whole;
  whole.A = A;
  whole.lda = lda;
  whole.K = K;
  gemmSegments(M, n, &whole, 1, K, B, C, ldc, bias);
}

// ---------------------------------------------------------------------------------------------
// Channel rows

inline V loadChannels(const float* p, int n) { return n == W ? Isa::load(p) : Isa::loadPartial(p, n); }
inline void storeChannels(float* p, const V& v, int n) {
  if (n == W) {
    Isa::store(p, v);
  } else {
    Isa::storePartial(p, v, n);
  }
}

// Per-chunk view of a source's affine: the W (or n) channels starting at c.
struct AffineChunk {
  bool active = false;
  bool relu = false;
  V scale, shift, slope;
  AffineChunk(const ChannelAffine& af, int c, int n) {
    scale = shift = slope = Isa::zero();
    if (af.scale == nullptr) return;
    active = true;
    relu = af.relu;
    scale = loadChannels(af.scale + c, n);
    shift = loadChannels(af.shift + c, n);
    slope = Isa::set1(af.slope);
  }
  V apply(V v) const {
    if (!active) return v;
    v = Isa::fmadd(v, scale, shift);
    return relu ? Isa::leaky(v, slope) : v;
  }
};

void gather(const ChannelSource* sources, int sourceCount, const int64_t* voxels, int count, float* A, int64_t lda) {
  int base = 0;
  for (int s = 0; s < sourceCount; ++s) {
    const ChannelSource& src = sources[s];
    for (int c = 0; c < src.channels; c += W) {
      const int n = std::min(W, src.channels - c);
      const AffineChunk af(src.affine, c, n);
      float* dst = A + base + c;
      for (int r = 0; r < count; ++r) {
        const int64_t v = voxels[r];
        const V x = v < 0 ? Isa::zero() : af.apply(loadChannels(src.data + v * src.voxelStride + c, n));
        storeChannels(dst + r * lda, x, n);
      }
    }
    base += src.channels;
  }
}

void affineRows(const float* x, float* y, int64_t rows, int n, const float* scale, const float* shift, bool relu,
                float slope) {
  ChannelAffine affine;
  affine.scale = scale;
  affine.shift = shift;
  affine.relu = relu;
  affine.slope = slope;
  if (n % W == 0 && n <= 8 * W) {
    // Whole vectors: the coefficients of every chunk stay in registers across the rows.
    const int chunks = n / W;
    V a[8], b[8];
    for (int j = 0; j < chunks; ++j) {
      a[j] = Isa::load(scale + j * W);
      b[j] = Isa::load(shift + j * W);
    }
    const V s = Isa::set1(slope);
    for (int64_t r = 0; r < rows; ++r) {
      for (int j = 0; j < chunks; ++j) {
        V v = Isa::fmadd(Isa::load(x + r * n + j * W), a[j], b[j]);
        if (relu) v = Isa::leaky(v, s);
        Isa::store(y + r * n + j * W, v);
      }
    }
    return;
  }
  for (int c = 0; c < n; c += W) {
    const int w = std::min(W, n - c);
    const AffineChunk af(affine, c, w);
    for (int64_t r = 0; r < rows; ++r) storeChannels(y + r * n + c, af.apply(loadChannels(x + r * n + c, w)), w);
  }
}

void channelStats(const float* x, int count, int64_t stride, int n, const float* shift, float* stats, int ldm) {
  for (int c = 0; c < n; c += W) {
    const int w = std::min(W, n - c);
    const V s = shift != nullptr ? loadChannels(shift + c, w) : Isa::zero();
    V sum = Isa::zero(), squares = Isa::zero();
    for (int r = 0; r < count; ++r) {
      const V d = Isa::sub(loadChannels(x + r * stride + c, w), s);
      sum = Isa::add(sum, d);
      squares = Isa::fmadd(d, d, squares);
    }
    Isa::store(stats + c, Isa::add(Isa::load(stats + c), sum));
    Isa::store(stats + ldm + c, Isa::add(Isa::load(stats + ldm + c), squares));
  }
}

// ---------------------------------------------------------------------------------------------
// Winograd F(4,3) transforms, W channels at a time, with the points 0, 1, -1, 2, -1/2 and
// infinity: their rounding error in single precision is about a third of that of the usual
// 0, +-1, +-2 choice.

// B^T d along one axis, in place on d[0], d[s], ... d[5 s]. Rows of B^T: (1, 3/2, -2, -3/2, 1, 0),
// (0, -1, -5/2, -1/2, 1, 0), (0, 1, 1/2, -5/2, 1, 0), (0, -1/2, -1, 1/2, 1, 0),
// (0, 2, -1, -2, 1, 0), (0, 1, 3/2, -2, -3/2, 1).
inline void inputTransform(V* d, int s) {
  const V d0 = d[0], d1 = d[s], d2 = d[2 * s], d3 = d[3 * s], d4 = d[4 * s], d5 = d[5 * s];
  const V half = Isa::set1(0.5f), threeHalves = Isa::set1(1.5f), two = Isa::set1(2.0f);
  const V minusHalf = Isa::set1(-0.5f), minusFiveHalves = Isa::set1(-2.5f), minusTwo = Isa::set1(-2.0f);
  const V e = Isa::sub(d1, d3);
  const V f = Isa::sub(d4, d2);
  d[0] = Isa::fmadd(e, threeHalves, Isa::add(Isa::sub(d0, d2), f));
  d[s] = Isa::fmadd(d2, minusFiveHalves, Isa::fmadd(d3, minusHalf, Isa::sub(d4, d1)));
  d[2 * s] = Isa::fmadd(d3, minusFiveHalves, Isa::fmadd(d2, half, Isa::add(d4, d1)));
  d[3 * s] = Isa::fmadd(e, minusHalf, f);
  d[4 * s] = Isa::fmadd(e, two, f);
  d[5 * s] = Isa::fmadd(f, Isa::set1(-1.5f), Isa::fmadd(d3, minusTwo, Isa::add(d1, d5)));
}

// A^T m along one axis: m[0], m[s], ... m[5 s] to o[0], o[os], o[2 os], o[3 os]. Rows of A^T:
// (1, 1, 1, 1, 1, 0), (0, 1, -1, 2, -1/2, 0), (0, 1, 1, 4, 1/4, 0), (0, 1, -1, 8, -1/8, 1).
inline void outputTransform(const V* m, int s, V* o, int os) {
  const V m1 = m[s], m2 = m[2 * s], m3 = m[3 * s], m4 = m[4 * s];
  const V sum = Isa::add(m1, m2);
  const V diff = Isa::sub(m1, m2);
  o[0] = Isa::add(Isa::add(Isa::add(m[0], sum), m3), m4);
  o[os] = Isa::fmadd(m4, Isa::set1(-0.5f), Isa::fmadd(m3, Isa::set1(2.0f), diff));
  o[2 * os] = Isa::fmadd(m4, Isa::set1(0.25f), Isa::fmadd(m3, Isa::set1(4.0f), sum));
  o[3 * os] = Isa::add(Isa::fmadd(m4, Isa::set1(-0.125f), Isa::fmadd(m3, Isa::set1(8.0f), diff)), m[5 * s]);
}

// Kinds of per-channel affine on read: none, scale and shift, scale and shift then leaky ReLU, and
// the same as max(y, slope y), which gives the same values for slopes in [0, 1] in fewer steps.
enum AffineKind { kPlain = 0, kAffine = 1, kAffineRelu = 2, kAffineReluMax = 3 };

template <int KIND>
inline V applyAffine(V v, const AffineChunk& af) {
  if (KIND == kPlain) return v;
  v = Isa::fmadd(v, af.scale, af.shift);
  if (KIND == kAffineReluMax) return Isa::max(v, Isa::mul(v, af.slope));
  return KIND == kAffineRelu ? Isa::leaky(v, af.slope) : v;
}

template <bool PARTIAL>
inline void storeWidth(float* p, const V& v, int n) {
  if (PARTIAL) {
    Isa::storePartial(p, v, n);
  } else {
    Isa::store(p, v);
  }
}

constexpr int kP = WinogradGrid::kPatch;
constexpr int kT = WinogradGrid::kTile;

// One chunk of W channels of one tile: rows[z * 6 + y] is the patch row's first voxel, `stride`
// floats between voxels. PARTIAL: only n channels are stored. FACE: the patch reaches outside
// the source; rows[r] is then the source row's voxel 0 (the patch row starts at voxel x0), and
// bit x of inside[r] says whether the patch row's voxel x lies in the source (zeros elsewhere,
// where nothing is read). The patch is transformed along x, y and z in turn through a buffer in
// the first-level cache, each pass holding one line of values in registers (the whole patch
// would not fit).
template <int KIND, bool PARTIAL, bool FACE = false>
void inputTile(const float* const* rows, int64_t stride, const AffineChunk& af, int n, float* dst,
               int64_t positionStride, const uint8_t* inside = nullptr, int x0 = 0) {
  alignas(64) float buffer[kP * kP * kP * W];
  for (int r = 0; r < kP * kP; ++r) {
    V line[kP];
    if (FACE) {
      const unsigned bits = inside[r];
#pragma GCC unroll 8
      for (int x = 0; x < kP; ++x) {
        line[x] = (bits >> x) & 1u ? applyAffine<KIND>(Isa::load(rows[r] + (x0 + x) * stride), af) : Isa::zero();
      }
    } else {
#pragma GCC unroll 8
      for (int x = 0; x < kP; ++x) line[x] = applyAffine<KIND>(Isa::load(rows[r] + x * stride), af);
    }
    inputTransform(line, 1);
#pragma GCC unroll 8
    for (int x = 0; x < kP; ++x) Isa::store(buffer + (r * kP + x) * W, line[x]);
  }
  for (int z = 0; z < kP; ++z) {
    for (int x = 0; x < kP; ++x) {
      float* column = buffer + (z * kP * kP + x) * W;
      V line[kP];
#pragma GCC unroll 8
      for (int y = 0; y < kP; ++y) line[y] = Isa::load(column + y * kP * W);
      inputTransform(line, 1);
#pragma GCC unroll 8
      for (int y = 0; y < kP; ++y) Isa::store(column + y * kP * W, line[y]);
    }
  }
  for (int yx = 0; yx < kP * kP; ++yx) {
    V line[kP];
#pragma GCC unroll 8
    for (int z = 0; z < kP; ++z) line[z] = Isa::load(buffer + (z * kP * kP + yx) * W);
    inputTransform(line, 1);
#pragma GCC unroll 8
    for (int z = 0; z < kP; ++z) storeWidth<PARTIAL>(dst + (z * kP * kP + yx) * positionStride, line[z], n);
  }
}

// inputTile of a whole chunk for the source's kind of affine.
template <bool FACE>
void inputTileOfKind(int kind, const float* const* rows, int64_t stride, const AffineChunk& af, float* dst,
                     int64_t positionStride, const uint8_t* inside, int x0) {
  if (kind == kPlain) {
    inputTile<kPlain, false, FACE>(rows, stride, af, W, dst, positionStride, inside, x0);
  } else if (kind == kAffine) {
    inputTile<kAffine, false, FACE>(rows, stride, af, W, dst, positionStride, inside, x0);
  } else if (kind == kAffineReluMax) {
    inputTile<kAffineReluMax, false, FACE>(rows, stride, af, W, dst, positionStride, inside, x0);
  } else {
    inputTile<kAffineRelu, false, FACE>(rows, stride, af, W, dst, positionStride, inside, x0);
  }
}

// Steps through the tiles of a grid in order without dividing for each one.
struct TileWalker {
  const WinogradGrid& g;
  int64_t n;
  int coord[3];
  TileWalker(const WinogradGrid& grid, int64_t tile) : g(grid) {
    int64_t rest = tile;
    for (int axis = 2; axis >= 0; --axis) {
      coord[axis] = static_cast<int>(rest % g.tiles[axis]);
      rest /= g.tiles[axis];
    }
    n = rest;
  }
  void next() {
    for (int axis = 2; axis >= 0; --axis) {
      if (++coord[axis] < g.tiles[axis]) return;
      coord[axis] = 0;
    }
    ++n;
  }
};

void winogradInput(const WinogradGrid& g, const ChannelSource* sources, int sourceCount, int, int64_t tile0,
                   int count, float* V_, int64_t tileStride, int64_t positionStride) {
  constexpr int kRowsPerPatch = kP * kP;
  // A patch that reaches outside the source, read into zero-padded storage first.
  alignas(64) float patch[kP * kP * kP * W];
  const float* patchRows[kRowsPerPatch];
  for (int r = 0; r < kRowsPerPatch; ++r) patchRows[r] = patch + r * kP * W;
  TileWalker walk(g, tile0);
  for (int t = 0; t < count; ++t, walk.next()) {
    int start[3];
    for (int axis = 0; axis < 3; ++axis) start[axis] = kT * walk.coord[axis] - g.pad[axis];
    // Voxel index of each patch row (z, y) at x = start (rows outside the source are marked),
    // and which of its voxels lie in the source.
    int64_t voxel[kRowsPerPatch];
    bool rowInside[kRowsPerPatch];
    uint8_t inside[kRowsPerPatch];
    unsigned xInside = 0;
    for (int x = 0; x < kP; ++x) xInside |= (start[2] + x >= 0 && start[2] + x < g.in[2] ? 1u : 0u) << x;
    bool whole = start[2] >= 0 && start[2] + kP <= g.in[2];
    for (int z = 0; z < kP; ++z) {
      const int iz = start[0] + z;
      for (int y = 0; y < kP; ++y) {
        const int iy = start[1] + y;
        const bool in = iz >= 0 && iz < g.in[0] && iy >= 0 && iy < g.in[1];
        rowInside[z * kP + y] = in;
        inside[z * kP + y] = static_cast<uint8_t>(in ? xInside : 0u);
        voxel[z * kP + y] = ((walk.n * g.in[0] + iz) * g.in[1] + iy) * g.in[2] + start[2];
        whole = whole && in;
      }
    }
    float* vt = V_ + static_cast<int64_t>(t) * tileStride;
    // The voxels the next tile along x adds to each patch row, fetched ahead: a patch has more
    // rows than the hardware follows streams.
    if (whole && t + 1 < count && walk.coord[2] + 1 < g.tiles[2] && start[2] + kP + kT <= g.in[2]) {
      for (int s = 0; s < sourceCount; ++s) {
        const ChannelSource& src = sources[s];
        const int64_t bytes = static_cast<int64_t>(kT) * src.voxelStride * 4;
        for (int r = 0; r < kRowsPerPatch; ++r) {
          const char* next = reinterpret_cast<const char*>(src.data + (voxel[r] + kP) * src.voxelStride);
          for (int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(next + b);
        }
      }
    }
    int channelBase = 0;
    for (int s = 0; s < sourceCount; ++s) {
      const ChannelSource& src = sources[s];
      const bool maxForm = src.affine.slope >= 0.0f && src.affine.slope <= 1.0f;
      const int kind = src.affine.scale == nullptr ? kPlain
                       : !src.affine.relu         ? kAffine
                       : maxForm                  ? kAffineReluMax
                                                  : kAffineRelu;
      for (int c = 0; c < src.channels; c += W) {
        const int n = std::min(W, src.channels - c);
        const AffineChunk af(src.affine, c, n);
        float* dst = vt + channelBase + c;
        if (n == W) {
          // Inside the source each row is read from the patch's first voxel; at a face, from its
          // voxel 0 where it lies in the source.
          const float* rows[kRowsPerPatch];
          if (whole) {
            for (int r = 0; r < kRowsPerPatch; ++r) rows[r] = src.data + voxel[r] * src.voxelStride + c;
            inputTileOfKind<false>(kind, rows, src.voxelStride, af, dst, positionStride, nullptr, 0);
          } else {
            for (int r = 0; r < kRowsPerPatch; ++r) {
              rows[r] = src.data + (rowInside[r] ? voxel[r] - start[2] : 0) * src.voxelStride + c;
            }
            inputTileOfKind<true>(kind, rows, src.voxelStride, af, dst, positionStride, inside, start[2]);
          }
          continue;
        }
        // Fewer channels than a vector: read into zero-padded storage first.
        for (int r = 0; r < kRowsPerPatch; ++r) {
          for (int x = 0; x < kP; ++x) {
            V v = Isa::zero();
            if ((inside[r] >> x) & 1u) {
              v = af.apply(loadChannels(src.data + (voxel[r] + x) * src.voxelStride + c, n));
            }
            Isa::store(patch + (r * kP + x) * W, v);
          }
        }
        if (n == W) {
          inputTile<kPlain, false>(patchRows, W, af, n, dst, positionStride);
        } else {
          inputTile<kPlain, true>(patchRows, W, af, n, dst, positionStride);
        }
      }
      channelBase += src.channels;
    }
  }
}

// The 4x4x4 outputs of one chunk of W channels of one tile: M at the tile's first position,
// positionStride floats between positions; out[(z * 4 + y) * 4 + x]. Along x, y and z in turn
// through a buffer in the first-level cache.
inline void outputTile(const float* m, int64_t positionStride, V* out) {
  alignas(64) float tx[kP * kP * kT * W];
  for (int r = 0; r < kP * kP; ++r) {
    V line[kP], o[kT];
#pragma GCC unroll 8
    for (int x = 0; x < kP; ++x) line[x] = Isa::load(m + (r * kP + x) * positionStride);
    outputTransform(line, 1, o, 1);
#pragma GCC unroll 8
    for (int x = 0; x < kT; ++x) Isa::store(tx + (r * kT + x) * W, o[x]);
  }
  alignas(64) float ty[kP * kT * kT * W];
  for (int z = 0; z < kP; ++z) {
    for (int x = 0; x < kT; ++x) {
      V line[kP], o[kT];
#pragma GCC unroll 8
      for (int y = 0; y < kP; ++y) line[y] = Isa::load(tx + ((z * kP + y) * kT + x) * W);
      outputTransform(line, 1, o, 1);
#pragma GCC unroll 8
      for (int y = 0; y < kT; ++y) Isa::store(ty + ((z * kT + y) * kT + x) * W, o[y]);
    }
  }
  for (int yx = 0; yx < kT * kT; ++yx) {
    V line[kP];
#pragma GCC unroll 8
    for (int z = 0; z < kP; ++z) line[z] = Isa::load(ty + (z * kT * kT + yx) * W);
    outputTransform(line, 1, out + yx, kT * kT);
  }
}

// The 4x4x4 outputs y of a tile inside the grid plus the bias b, W channels at `first`, and their
// sums less s (and squares) added to sum and squares, in the order z, y, x.
template <bool STREAM>
inline void wholeTileOutputs(const V* y, V b, V s, float* first, const int64_t* voxelStep, V& sum, V& squares) {
#pragma GCC unroll 4
  for (int z = 0; z < kT; ++z) {
#pragma GCC unroll 4
    for (int yy = 0; yy < kT; ++yy) {
#pragma GCC unroll 4
      for (int x = 0; x < kT; ++x) {
        const V v = y[(z * kT + yy) * kT + x];
        const V d = Isa::sub(v, s);
        sum = Isa::add(sum, d);
        squares = Isa::fmadd(d, d, squares);
        float* p = first + z * voxelStep[0] + yy * voxelStep[1] + x * voxelStep[2];
        if (STREAM) {
          Isa::stream(p, Isa::add(v, b));
        } else {
          Isa::store(p, Isa::add(v, b));
        }
      }
    }
  }
}

// Outputs of at least this many bytes are written past the caches: they would not stay there until
// the next layer reads them, and a plain store first reads each line it fills.
constexpr int64_t kStreamBytes = int64_t(64) << 20;

void winogradOutput(const WinogradGrid& g, const float* M, int ldm, int64_t tileStride, int64_t positionStride,
                    int64_t tile0, int count, const float* bias, int cout, float* out, int64_t outStride, float* stats,
                    float* shift) {
  const int64_t voxelStep[3] = {static_cast<int64_t>(g.out[1]) * g.out[2] * outStride,
                                static_cast<int64_t>(g.out[2]) * outStride, outStride};
  const int64_t outBytes = g.batch * g.out[0] * voxelStep[0] * static_cast<int64_t>(sizeof(float));
  const bool stream = outBytes >= kStreamBytes && outStride % W == 0 &&
                      reinterpret_cast<uintptr_t>(out) % (W * sizeof(float)) == 0;
  TileWalker walk(g, tile0);
  for (int t = 0; t < count; ++t, walk.next()) {
    int origin[3];
    int extent[3];
    for (int axis = 0; axis < 3; ++axis) {
      origin[axis] = kT * walk.coord[axis];
      extent[axis] = std::min(kT, g.out[axis] - origin[axis]);
    }
    const bool whole = extent[0] == kT && extent[1] == kT && extent[2] == kT;
    float* first = out + (((walk.n * g.out[0] + origin[0]) * g.out[1] + origin[1]) * g.out[2] + origin[2]) * outStride;
    const float* mt = M + static_cast<int64_t>(t) * tileStride;
    // The next tile's products, fetched into the second-level cache: a tile reads a few lines in
    // each of the 216 positions, more streams than the hardware prefetcher follows.
    if (t + 1 < count) {
      const char* ahead = reinterpret_cast<const char*>(mt + tileStride);
      for (int p = 0; p < kP * kP * kP; ++p) {
        for (int b = 0; b < ldm * static_cast<int>(sizeof(float)); b += 64) {
          __builtin_prefetch(ahead + (p * positionStride) * static_cast<int64_t>(sizeof(float)) + b, 0, 2);
        }
      }
    }
    for (int c = 0; c < cout; c += W) {
      const int n = std::min(W, cout - c);
      V y[kT * kT * kT];
      outputTile(mt + c, positionStride, y);
      const V b = bias != nullptr ? loadChannels(bias + c, n) : Isa::zero();
      // The mean of the first tile's outputs inside the grid is the shift of them all: near the
      // outputs wherever they lie, even when one of them lies far from the rest.
      if (shift != nullptr && t == 0) {
        V total = Isa::zero();
        for (int z = 0; z < extent[0]; ++z)
          for (int yy = 0; yy < extent[1]; ++yy)
            for (int x = 0; x < extent[2]; ++x) total = Isa::add(total, y[(z * kT + yy) * kT + x]);
        Isa::store(shift + c, Isa::mul(total, Isa::set1(1.0f / static_cast<float>(extent[0] * extent[1] * extent[2]))));
      }
      const V s = shift != nullptr ? Isa::load(shift + c) : Isa::zero();
      V sum = Isa::zero(), squares = Isa::zero();
      if (whole && n == W && stream) {
        wholeTileOutputs<true>(y, b, s, first + c, voxelStep, sum, squares);
      } else if (whole && n == W) {
        wholeTileOutputs<false>(y, b, s, first + c, voxelStep, sum, squares);
      } else {
        for (int z = 0; z < extent[0]; ++z) {
          for (int yy = 0; yy < extent[1]; ++yy) {
            for (int x = 0; x < extent[2]; ++x) {
              const V v = y[(z * kT + yy) * kT + x];
              const V d = Isa::sub(v, s);
              sum = Isa::add(sum, d);
              squares = Isa::fmadd(d, d, squares);
              storeChannels(first + z * voxelStep[0] + yy * voxelStep[1] + x * voxelStep[2] + c, Isa::add(v, b), n);
            }
          }
        }
      }
      if (stats != nullptr) {
        // Lanes past cout hold zeros (the padded products and shifts are zero), so whole vectors
        // are safe.
        Isa::store(stats + c, Isa::add(Isa::load(stats + c), sum));
        Isa::store(stats + ldm + c, Isa::add(Isa::load(stats + ldm + c), squares));
      }
    }
  }
  if (stream) Isa::streamFence();
}

}  // namespace

const Table kTable = {Isa::kLevel, Isa::kName, W, kRows, &gemm, &gemmSegments, &gather, &affineRows, &channelStats, &winogradInput, &winogradOutput};
