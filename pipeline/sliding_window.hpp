#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/engine.hpp"
#include "pipeline/options.hpp"
#include "pipeline/volume.hpp"

namespace zorp {

// Makes the engine of one fold; same arguments as make_engine (model path, patch (pz, py, px),
// threads, device, engine options, verbose). The call road passes make_engine itself; tests pass
// factories of fake engines.
using EngineFactory = std::function<std::unique_ptr<Engine>(
    const std::string& model_path, const int64_t patch[3], int32_t threads,
    const std::string& device, const EngineOptions& options, bool verbose)>;

// Largest class count accepted: labels are stored as one byte per voxel.
constexpr int64_t kMaxClasses = 256;

// Throws std::invalid_argument naming the count unless 1 <= num_classes <= kMaxClasses.
void check_class_count(int64_t num_classes);

// Scores the working volume with every fold's model and returns the Gaussian-weighted mean of
// the class scores over the volume's grid (C = num_classes classes, class-major).
//
// The volume is padded with zeros to at least one patch, cut into overlapping patches placed
// every `step` patch lengths (the system passes 0.5), and each patch is scored by one engine per
// fold, made by `make` and destroyed at the end of its fold. Every model must declare
// num_classes classes; a mismatch names the fold and its path. Prints the "infer", "weight" and
// "tile" console lines, and with ZORPIZE_PHASE or ZORPIZE_OP_PROFILE in the environment the
// "[sliding]" timing lines on standard error. `threads` <= 0 means the hardware concurrency.
// Failures are exceptions derived from std::exception.
ClassVolume sliding_window(const Volume& volume, const std::vector<std::string>& model_paths,
                           const int64_t patch[3], int64_t num_classes, int32_t threads,
                           float step, bool verbose, const std::string& device,
                           const std::string& trt_cache, const EngineOptions& engine_options,
                           const EngineFactory& make);

// Tile origins along one axis of extent `extent` for patches of `patch_extent`: evenly spread
// from 0 to extent - patch_extent (rounded half away from zero), adjacent tiles at most
// patch_extent * step apart. Throws when the extent is below the patch.
std::vector<int64_t> tile_starts(int64_t extent, int64_t patch_extent, float step);

// Importance map over a patch (pz*py*px floats, x fastest): a Gaussian with sigma
// sigma_scale * extent per axis, centred on index extent / 2, scaled so its largest value is
// `peak`; zeros are replaced by the smallest positive weight. Rows are computed on up to
// `threads` threads (<= 0: hardware concurrency); the result does not depend on the count.
FloatBuffer gaussian_weights(const int64_t patch[3], float sigma_scale, float peak, int32_t threads = 1);

// ---- Stages of sliding_window, exposed for tests and benchmarks. ----

// The number of worker threads for a threads setting: the setting when positive, else the
// hardware concurrency, and at least 1.
int64_t worker_count(int32_t threads);

// Splits `units` work units into at most `workers` contiguous ranges [first, end), in order,
// none empty, their sizes differing by at most one. Range 0 is the calling thread's.
std::vector<std::pair<int64_t, int64_t>> split_units(int64_t units, int64_t workers);

// Runs fn(first, end) once for every range of `ranges`, on the calling thread and the workers
// of a team of `threads` threads (0: as many as there are ranges; never more), kept between
// calls (idle workers sleep), each member taking the next range left when it is free; all done
// before returning. A team the system refuses a thread: those started are joined and the
// refusal (std::system_error) propagates. fn must not throw.
void run_ranges(const std::vector<std::pair<int64_t, int64_t>>& ranges,
                const std::function<void(int64_t first, int64_t end)>& fn, int64_t threads = 0);

// Ends the threads of run_ranges's teams (the module calls it when it is cleared from the host);
// the next loop starts them again.
void release_host_threads();

// For tests only: when >= 0, a run_ranges team that would need more than that many threads
// besides the caller is refused, as if the system refused one; -1 (the default) turns this off.
void set_thread_start_limit_for_testing(int limit);

// Makes `buffer` hold `count` zeros, filled on `workers` threads (run_ranges); stops at an
// interrupt (check_interrupt).
void zero_fill(FloatBuffer& buffer, int64_t count, int64_t workers);

// Makes the samples of `padded` (extents already set, at least the volume's) hold `volume` at
// the offsets ((Zp - Z) / 2, (Yp - Y) / 2, (Xp - X) / 2) and zeros everywhere else, every value
// written once on the threads.
void pad_volume(const Volume& volume, Volume& padded, int64_t workers);

// Copies the patch at origin (tz, ty, tx) of the padded volume into `out` (patch order).
void gather_patch(const Volume& padded, const int64_t patch[3], int64_t tz, int64_t ty,
                  int64_t tx, float* out, int64_t workers);

// One tile's host accumulation: acc[c][tz + i][ty + j][tx + k] += G[i][j][k] * scores[c][i][j][k].
struct TileAccumulation {
  float* accumulator;    // C blocks of the padded extents
  const float* scores;   // C blocks in patch order, or channels-last (see below)
  const float* gaussian; // patch order
  int64_t classes;
  int64_t pz, py, px;    // patch extents
  int64_t tz, ty, tx;    // tile origin in the padded volume
  int64_t zp, yp, xp;    // padded extents
  // The scores are in patch order with the C values of each voxel together: score (c, i, j, k)
  // at ((i * py + j) * px + k) * C + c.
  bool channels_last = false;
  // When set, the tile's Gaussian is added to this weight sum (padded extents) as well.
  float* weight_sum = nullptr;
  // Set for the first fold's tiles, which are added in order. The part of the tile that no
  // earlier tile covered holds no sum yet (the accumulator is not zeroed): there each value is
  // written as 0 + G * score, the same bits as the addition to a zero, without being read. Voxel
  // (i, j, k) of the tile was covered before iff i < covered[0], j < covered[1] or k < covered[2].
  bool first_cover = false;
  int64_t covered[3] = {0, 0, 0};
};

// How many leading voxels of tile `index` along one axis the tiles before it on that axis cover
// (tile origins `starts` in order, patch extent `patch`): TileAccumulation::covered.
int64_t covered_before(const std::vector<int64_t>& starts, size_t index, int64_t patch);

// Adds the tile for the classes first <= c < end over the patch slices z_first <= i < z_end.
// Writes only those classes' slices of the accumulator. Answers whether every score it added
// was finite.
bool accumulate_classes(const TileAccumulation& tile, int64_t first, int64_t end,
                        int64_t z_first, int64_t z_end);

// Adds the whole tile on up to `workers` threads, the (patch slice, class) pairs split into
// contiguous ranges; every accumulator value receives exactly one addition per tile, so the
// result does not depend on the split. With tile.weight_sum set, every weight-sum value under
// the tile likewise gains its one weight. Answers whether every score was finite. Stops between
// slices on an interrupt (interrupt_requested), leaving the tile partly added: the caller then
// calls check_interrupt.
bool accumulate_tile(const TileAccumulation& tile, int64_t workers);

// weight_sum[tz + i][ty + j][tx + k] += G[i][j][k] over the whole patch.
void add_tile_weights(float* weight_sum, const float* gaussian, const int64_t patch[3],
                      int64_t tz, int64_t ty, int64_t tx, const int64_t padded[3],
                      int64_t workers);

// Divides every accumulator value by folds * weight_sum and crops the padded grid to the
// volume's extents (Z, Y, X) at the offsets (oz, oy, ox), in place: the result occupies the
// first C*Z*Y*X values of acc.samples, which is then resized to that count, and its extents
// become the volume's.
void normalize_and_crop(ClassVolume& acc, const FloatBuffer& weight_sum, int64_t folds,
                        const int64_t extents[3], const int64_t offsets[3], int64_t workers);

}  // namespace zorp
