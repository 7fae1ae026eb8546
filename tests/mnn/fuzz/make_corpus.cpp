// Writes the seed models of the model fuzz corpus (built with ZORP_BUILD_FUZZ).
//   build/tests/mnn/mnn_make_fuzz_corpus tests/mnn/fuzz/corpus
#include <cstdio>
#include <string>

#include "tests/mnn/mnn_model_builder.hpp"

using namespace zorp_test;

namespace {

void write(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The harness picks the CPU path by the input's length: the model as built and with one byte
// of padding after it, so that a seed reaches both.
void writeBothPaths(const std::string& dir, const std::string& name, std::vector<uint8_t> bytes) {
  write(dir, name + ".mnn", bytes);
  bytes.push_back(0);
  write(dir, name + "_padded.mnn", bytes);
}

ConvSpec conv(int cin, int cout, int k, int stride, bool transposed) {
  ConvSpec s;
  s.cin = cin;
  s.cout = cout;
  s.kernel = {k, k, k};
  s.stride = {stride, stride, 1};
  const int p = k / 2;
  s.pads = {p, p, p, p, p, p};
  if (transposed) s.outPads = {stride - 1, stride - 1, 0};
  s.weight = randomValues(static_cast<size_t>(cin) * cout * k * k * k, static_cast<uint32_t>(cin * 7 + cout));
  s.bias = randomValues(static_cast<size_t>(cout), 3);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  {  // a small U-Net step: conv, instance norm chain, strided conv, transposed conv, concat, head
    NetBuilder b;
    b.input("x", {1, 1, -1, -1, -1});
    b.convert("x_tr", "x", "x4", 0, 2);
    b.conv("c1", "x4", "c1", conv(1, 3, 3, 1, false));
    b.reshape("flat", {"c1"}, "flat", {0, 0, -1});
    b.convert("flat_tr", "flat", "flat0", 2, 0);
    b.layerNorm("ln", "flat0", "ln", {-1}, 1e-5f);
    b.shape("shape", "c1", "shape");
    b.reshape("back", {"ln", "shape"}, "back", {});
    b.convert("back_tr", "back", "back4", 0, 2);
    b.scale("scale", "back4", "scaled", {1.0f, 0.5f, 2.0f}, {0.1f, 0.0f, -0.1f});
    b.relu("relu", "scaled", "r1", 0.01f);
    b.conv("down", "r1", "down", conv(3, 4, 3, 2, false));
    b.conv("up", "down", "up", conv(4, 3, 3, 2, true), true);
    b.concat("cat", {"r1", "up"}, "cat", 1);
    b.conv("head", "cat", "out4", conv(6, 2, 1, 1, false));
    b.convert("out_tr", "out4", "output", 2, 0);
    write(dir, "unet_step.mnn", b.finish({"output"}));
  }
  {  // the fused fast path: convolutions with enough channels for Winograd gathering the
     // normalisation's statistics, one reading the normalised tensor, a concatenation read in
     // place by a pointwise convolution, a transposed convolution reading a normalised tensor
    NetBuilder b;
    b.input("x", {1, 8, -1, -1, -1});
    b.conv("c1", "x", "c1", conv(8, 8, 3, 1, false));
    buildInstanceNorm(b, "c1", "r1", 8, 5, true);
    b.conv("c2", "r1", "c2", conv(8, 8, 3, 1, false));
    b.concat("cat", {"r1", "c2"}, "cat", 1);
    b.conv("head", "cat", "head", conv(16, 4, 1, 1, false));
    b.conv("up", "r1", "up", conv(8, 2, 3, 2, true), true);
    writeBothPaths(dir, "fused_step", b.finish({"head", "up"}));
  }
  {  // the same fusions with nothing written out: two normalisations applied while read, their
     // concatenation read in place by the head
    NetBuilder b;
    b.input("x", {1, 8, -1, -1, -1});
    b.conv("c1", "x", "c1", conv(8, 8, 3, 1, false));
    buildInstanceNorm(b, "c1", "n1", 8, 7, true);
    b.conv("c2", "n1", "c2", conv(8, 8, 3, 1, false));
    buildInstanceNorm(b, "c2", "n2", 8, 9, true);
    b.concat("cat", {"n2", "n1"}, "cat", 1);
    b.conv("head", "cat", "head", conv(16, 3, 1, 1, false));
    writeBothPaths(dir, "fused_chain", b.finish({"head"}));
  }
  {  // layer normalisation variants and reshapes
    NetBuilder b;
    b.input("x", {2, 3, 4, 5});
    b.layerNorm("ln1", "x", "a", {2, 3}, 1e-5f);
    b.reshape("r", {"a"}, "b", {0, -1});
    b.layerNorm("ln2", "b", "c", {-1}, 1e-3f, randomValues(20 * 3, 1), randomValues(20 * 3, 2));
    b.layerNorm("ln3", "x", "d", {-1}, 1e-5f, {}, {}, 2, true);
    write(dir, "layernorm.mnn", b.finish({"c", "d"}));
  }
  {  // plain element-wise operators and concatenation on the last axis
    NetBuilder b;
    b.input("x", {1, 2, 3, 4});
    b.relu("r", "x", "a", 0.2f);
    b.scale("s", "x", "b", {2.0f, 3.0f}, {});
    b.concat("cat", {"a", "b", "x"}, "y", -1);
    write(dir, "elementwise.mnn", b.finish());
  }
  return 0;
}
