// Small model files written by the engine tests: a 1x1x1 3-D convolution with a chosen class
// count, optionally followed by a head that gives the output a shape the engine must refuse.
#pragma once

#include <string>

namespace zorp::testing {

enum class ModelHead {
  kNone,      // output [1, C, Z, Y, X]: score[c] = (c + 1) * x + c
  kFlatten,   // output [1, C, Z, Y*X] (a rank-4 output)
  kShrink,    // an extra 3x3x3 convolution without padding: output [1, C, Z-2, Y-2, X-2]
  kBatchTwo,  // output [2, C/2, Z, Y, X]: twice the values that its class count implies
  kScalar,    // output [] (one class and a 1x1x1 patch only)
};

// Writes the model into the test build folder under `name` and returns its path ("" when it cannot
// be written). The file is written under a temporary name and renamed, so test processes running
// side by side may write the same model.
std::string write_test_model(const std::string& name, int classes, ModelHead head);

}  // namespace zorp::testing
