#include "pipeline/volume.hpp"

#include <stdexcept>
#include <string>

namespace zorp {

int64_t checked_count(int64_t a, int64_t b, int64_t c, int64_t d) {
  const int64_t f[4] = {a, b, c, d};
  int64_t n = 1;
  bool ok = true;
  for (int64_t v : f) {
    if (v < 0 || __builtin_mul_overflow(n, v, &n)) ok = false;
  }
  if (!ok) {
    std::string dims = std::to_string(a) + "x" + std::to_string(b) + "x" + std::to_string(c);
    if (d != 1) dims = std::to_string(d) + "x" + dims;
    throw std::runtime_error("volume of " + dims + " samples is too large");
  }
  return n;
}

void Volume::reset(int64_t z, int64_t y, int64_t x) {
  const int64_t n = checked_count(z, y, x);
  samples.assign(static_cast<size_t>(n), 0.0f);
  nz = z;
  ny = y;
  nx = x;
}

}  // namespace zorp
