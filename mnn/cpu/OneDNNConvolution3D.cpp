#include "mnn/cpu/OneDNNConvolution3D.hpp"

namespace MNN {

bool oneDNNSupportsConvolution3D(const Conv3DParams&) { return false; }

Execution* createOneDNNConvolution3D(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op*, Backend*,
                                     bool) {
  return nullptr;
}

}  // namespace MNN
