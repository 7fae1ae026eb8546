#include "mex/call_road.hpp"

#include <stdexcept>

namespace zorp {

void call_road(const mxArray*, const int64_t*, const Affine&, std::vector<std::string>&, Options&,
               int, mxArray*[]) {
  throw std::runtime_error("the segmentation stage is not built yet");
}

}  // namespace zorp
