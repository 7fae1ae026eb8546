/*
 * Builds a small 3-D convolution model with a chosen head through the test NetBuilder and
 * serializes it. The file goes into the engine test folder by writing a process-specific temporary
 * file and renaming it over the final path.
 */
#include "tests/engine/test_models.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "tests/mnn/mnn_model_builder.hpp"

namespace zorp::testing {

std::string write_test_model(const std::string& name, int classes, ModelHead head) {
  zorp_test::NetBuilder net;
  // Batch and channel are fixed at 1, while the three spatial sizes are left open so tests can
  // feed patches of any size.
  net.input("input", {1, 1, -1, -1, -1});

  zorp_test::ConvSpec scores;
  scores.cin = 1;
  scores.cout = classes;
  scores.kernel = {1, 1, 1};
  scores.pads = {0, 0, 0};
  for (int c = 0; c < classes; ++c) {
    scores.weight.push_back(static_cast<float>(c + 1));
    scores.bias.push_back(static_cast<float>(c));
  }
  net.conv("head", "input", "scores", scores);

  std::string output = "scores";
  if (head == ModelHead::kFlatten) {
    net.reshape("flatten", {"scores"}, "flat", {0, 0, 0, -1});
    output = "flat";
  } else if (head == ModelHead::kBatchTwo) {
    net.reshape("batch", {"scores"}, "batched", {2, -1, 0, 0, 0});
    output = "batched";
  } else if (head == ModelHead::kScalar) {
    net.reshape("scalar", {"scores"}, "single", {});
    output = "single";
  } else if (head == ModelHead::kShrink) {
    zorp_test::ConvSpec shrink;
    shrink.cin = classes;
    shrink.cout = classes;
    shrink.pads = {0, 0, 0};
    // There is one weight per output-input pair across a 3x3x3 window: for 4 classes that is
    // 4*4*27 = 432 weights, all 0.01.
    shrink.weight.assign(static_cast<size_t>(classes) * classes * 27, 0.01f);
    shrink.bias.assign(static_cast<size_t>(classes), 0.0f);
    net.conv("shrink", "scores", "shrunk", shrink);
    output = "shrunk";
  }

  const std::vector<uint8_t> bytes = net.finish({output});
  const std::string path = std::string(ENGINE_TEST_DIR) + "/" + name;
  // The pid suffix keeps two processes from writing the same temporary file, and the rename then
  // replaces the target in one step.
  const std::string temporary = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return "";
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return "";
  }
  return path;
}

}  // namespace zorp::testing
