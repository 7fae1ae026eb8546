#pragma once

#include <cstdint>

namespace zorp {

// An inference engine bound to one model file and one patch size (pz, py, px). It scores one
// patch at a time; the optional accumulation operations let an engine add Gaussian-weighted
// tile scores on its device. Every buffer crossing the interface belongs to the caller.
class Engine {
 public:
  virtual ~Engine() = default;

  // Scores one patch (pz*py*px floats, x fastest) into C*pz*py*px class-major scores. The work
  // is complete on return. Failures are exceptions.
  virtual void run_tile(const float* patch, float* scores) = 0;

  // The class count C of the model's output.
  virtual int64_t num_classes() const = 0;

  // Device accumulation; the defaults decline it, and the caller then uses run_tile.
  virtual bool can_accumulate() const { return false; }
  virtual bool begin(const int64_t* /*padded_extents*/, const float* /*gaussian*/) { return false; }
  virtual void accumulate(const float* /*patch*/, int64_t /*z*/, int64_t /*y*/, int64_t /*x*/) {}
  virtual void end(float* /*accumulator*/) {}
};

}  // namespace zorp
