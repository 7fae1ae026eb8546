// Double-precision 3-D convolution and transposed convolution of plain [C][D][H][W] tensors
// (batch 1, group 1, dilation 1), the oracles of the kernel and execution tests.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace zorp_test {

struct Conv3DCase {
  int cin = 1;
  int cout = 1;
  std::array<int, 3> in{1, 1, 1};  // depth, height, width
  std::array<int, 3> k{1, 1, 1};
  std::array<int, 3> s{1, 1, 1};
  std::array<int, 3> p{0, 0, 0};   // pad before the first voxel
  std::array<int, 3> outPad{0, 0, 0};  // transposed: extra voxels at the end
  bool transposed = false;

  std::array<int, 3> out() const {
    std::array<int, 3> o{};
    for (int a = 0; a < 3; ++a) {
      o[a] = transposed ? (in[a] - 1) * s[a] - 2 * p[a] + k[a] + outPad[a] : (in[a] + 2 * p[a] - k[a]) / s[a] + 1;
    }
    return o;
  }
  size_t taps() const { return static_cast<size_t>(k[0]) * k[1] * k[2]; }
  size_t weightCount() const { return static_cast<size_t>(cin) * cout * taps(); }
  size_t inVoxels() const { return static_cast<size_t>(in[0]) * in[1] * in[2]; }
  size_t outVoxels() const {
    const std::array<int, 3> o = out();
    return static_cast<size_t>(o[0]) * o[1] * o[2];
  }
};

inline Conv3DCase convCase(int cin, int cout, std::array<int, 3> in, std::array<int, 3> k, std::array<int, 3> s,
                           std::array<int, 3> p) {
  Conv3DCase c;
  c.cin = cin;
  c.cout = cout;
  c.in = in;
  c.k = k;
  c.s = s;
  c.p = p;
  return c;
}

inline Conv3DCase deconvCase(int cin, int cout, std::array<int, 3> in, std::array<int, 3> k, std::array<int, 3> s,
                             std::array<int, 3> p, std::array<int, 3> outPad) {
  Conv3DCase c = convCase(cin, cout, in, k, s, p);
  c.transposed = true;
  c.outPad = outPad;
  return c;
}

// Weights [Cout][Cin][kd][kh][kw] (convolution) or [Cin][Cout][kd][kh][kw] (transposed); bias may
// be empty. Returns the plain output [Cout][D][H][W].
inline std::vector<double> referenceConv3D(const Conv3DCase& c, const std::vector<float>& input,
                                           const std::vector<float>& weight, const std::vector<float>& bias) {
  const std::array<int, 3> o = c.out();
  std::vector<double> out(static_cast<size_t>(c.cout) * c.outVoxels(), 0.0);
  const int ID = c.in[0], IH = c.in[1], IW = c.in[2];
  for (int co = 0; co < c.cout; ++co) {
    for (size_t v = 0; v < c.outVoxels(); ++v) out[co * c.outVoxels() + v] = bias.empty() ? 0.0 : bias[co];
  }
  for (int ci = 0; ci < c.cin; ++ci) {
    for (int co = 0; co < c.cout; ++co) {
      const size_t wBase = (c.transposed ? static_cast<size_t>(ci) * c.cout + co
                                         : static_cast<size_t>(co) * c.cin + ci) * c.taps();
      for (int a = 0; a < c.k[0]; ++a) {
        for (int b = 0; b < c.k[1]; ++b) {
          for (int e = 0; e < c.k[2]; ++e) {
            const double w = weight[wBase + (static_cast<size_t>(a) * c.k[1] + b) * c.k[2] + e];
            // Pairs (input voxel, output voxel) joined by this tap: out = in * s - p + tap.
            for (int id = 0; id < ID; ++id) {
              for (int ih = 0; ih < IH; ++ih) {
                for (int iw = 0; iw < IW; ++iw) {
                  int od, oh, ow;
                  if (c.transposed) {
                    od = id * c.s[0] - c.p[0] + a;
                    oh = ih * c.s[1] - c.p[1] + b;
                    ow = iw * c.s[2] - c.p[2] + e;
                  } else {
                    // Convolution: in = out * s - p + tap; only outputs with an exact quotient.
                    const int zd = id + c.p[0] - a, zh = ih + c.p[1] - b, zw = iw + c.p[2] - e;
                    if (zd < 0 || zh < 0 || zw < 0 || zd % c.s[0] || zh % c.s[1] || zw % c.s[2]) continue;
                    od = zd / c.s[0];
                    oh = zh / c.s[1];
                    ow = zw / c.s[2];
                  }
                  if (od < 0 || oh < 0 || ow < 0 || od >= o[0] || oh >= o[1] || ow >= o[2]) continue;
                  const double x = input[static_cast<size_t>(ci) * c.inVoxels() + (static_cast<size_t>(id) * IH + ih) * IW + iw];
                  out[static_cast<size_t>(co) * c.outVoxels() + (static_cast<size_t>(od) * o[1] + oh) * o[2] + ow] += x * w;
                }
              }
            }
          }
        }
      }
    }
  }
  return out;
}

// Plain [C][D][H][W] to the channel-packed [C/4][D][H][W][4] layout, pad lanes zero.
inline std::vector<float> packChannels(const std::vector<float>& plain, int channels, size_t voxels) {
  const size_t blocks = (static_cast<size_t>(channels) + 3) / 4;
  std::vector<float> packed(blocks * voxels * 4, 0.0f);
  for (int c = 0; c < channels; ++c) {
    for (size_t v = 0; v < voxels; ++v) packed[((c / 4) * voxels + v) * 4 + c % 4] = plain[c * voxels + v];
  }
  return packed;
}

}  // namespace zorp_test
