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

  // Where an engine's scores stay in host memory it may lend them instead of copying them out:
  // scores one patch like run_tile and returns the engine's own C*pz*py*px scores, valid until
  // its next call, class-major or channels-last (voxel by voxel, the C scores of a voxel
  // together). The default lends nothing (null data) and runs nothing; the caller then uses
  // run_tile.
  struct ScoreView {
    const float* data = nullptr;
    bool channels_last = false;
  };
  virtual ScoreView run_tile_in_place(const float* /*patch*/) { return ScoreView{}; }

  // The class count C of the model's output.
  virtual int64_t num_classes() const = 0;

  // Device accumulation; the defaults decline it, and the caller then uses run_tile.
  virtual bool can_accumulate() const { return false; }
  virtual bool begin(const int64_t* /*padded_extents*/, const float* /*gaussian*/) { return false; }
  virtual void accumulate(const float* /*patch*/, int64_t /*z*/, int64_t /*y*/, int64_t /*x*/) {}
  virtual void end(float* /*accumulator*/) {}
};

}  // namespace zorp
