/*
 * Sets up and launches the kernel units of a CommonExecution and chooses their local work sizes.
 * onResize lets the subclass encode its units and then rounds each unit's global size up to its
 * local size. onExecute enqueues the units in order on the runtime's queue. Local sizes come from
 * chooseLocal. It uses either a fixed power-of-two shape or, when tuning is on, the fastest of
 * several timed candidate shapes. Tuned shapes are looked up in and stored to the runtime's tuning
 * records, under a key made of the kernel name, the global sizes and the program digest.
 */
#include "mnn/opencl/OpenCLExecution.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "mnn/core/OpTypes.hpp"
#include "mnn/core/StopQuery.hpp"
#include "mnn/opencl/OpenCLPrograms.hpp"
#include "mnn_model_generated.h"

namespace MNN {
namespace OpenCL {

CommonExecution::CommonExecution(Backend* backend, const Op* op)
    : Execution(backend), mOp(op), mOpType(op != nullptr ? op->type() : 0) {}

// A local range whose rank differs from the global one, or one that is all zeros, becomes the null
// range so the driver picks. Otherwise each dimension is rounded up: a global of 100 with a local
// of 16 gives 112, which is 7 groups of 16. A local of 0 or 1 counts as 1 and leaves that global
// size unchanged, and the local range is rebuilt with such zeros replaced by 1.
void roundUpUnit(cl::NDRange* global, cl::NDRange* local) {
  const size_t dims = global->dimensions();
  if (local->dimensions() != dims) {
    *local = cl::NullRange;
    return;
  }
  bool allZero = true;
  for (size_t i = 0; i < dims; ++i) allZero = allZero && (*local)[i] == 0;
  if (allZero) {
    *local = cl::NullRange;
    return;
  }
  // Both arrays hold up to three dimensions, the most any NDRange is rebuilt with here.
  size_t g[3] = {1, 1, 1};
  for (size_t i = 0; i < dims; ++i) {
    const size_t l = (*local)[i] < 2 ? 1 : (*local)[i];
    g[i] = ((*global)[i] + l - 1) / l * l;
  }
  if (dims == 1) *global = cl::NDRange(g[0]);
  if (dims == 2) *global = cl::NDRange(g[0], g[1]);
  if (dims == 3) *global = cl::NDRange(g[0], g[1], g[2]);
  size_t l[3] = {1, 1, 1};
  for (size_t i = 0; i < dims; ++i) l[i] = (*local)[i] < 2 ? 1 : (*local)[i];
  if (dims == 1) *local = cl::NDRange(l[0]);
  if (dims == 2) *local = cl::NDRange(l[0], l[1]);
  if (dims == 3) *local = cl::NDRange(l[0], l[1], l[2]);
}

ErrorCode CommonExecution::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  const ErrorCode code = encodeKernels(inputs, outputs);
  // When encoding fails its code is returned and the units are left unrounded.
  if (code != NO_ERROR) return code;
  for (Unit& unit : mUnits) roundUpUnit(&unit.globalWorkSize, &unit.localWorkSize);
  return NO_ERROR;
}

ErrorCode CommonExecution::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  return runUnits(inputs, outputs);
}

ErrorCode CommonExecution::runUnits(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  (void)inputs;
  (void)outputs;
  cl::CommandQueue& queue = openCLBackend()->getOpenCLRuntime()->commandQueue();
  for (Unit& unit : mUnits) {
    // Units without a kernel are skipped rather than launched.
    if (!unit.kernel) continue;
    // Launches are only queued here; nothing waits for them to finish.
    const cl_int err = queue.enqueueNDRangeKernel(unit.kernel->get(), cl::NullRange, unit.globalWorkSize,
                                                  unit.localWorkSize);
    // A launch the device refuses leaves the output as it was: the run fails, it does not go on
    // with stale values.
    if (err != CL_SUCCESS) {
      MNN_CHECK_CL_SUCCESS(err, opTypeName(mOpType));
      return INVALID_VALUE;
    }
  }
  return NO_ERROR;
}

namespace {

// Largest power of two not above v, and at least 1: 100 gives 64 and 0 gives 1. The p*2 != 0 test
// stops the doubling before it wraps past 2^31.
uint32_t floorPow2(uint32_t v) {
  uint32_t p = 1;
  while (p * 2 <= v && p * 2 != 0) p *= 2;
  return p;
}

// Smallest power of two not below v, capped at 2^30: 100 gives 128, while 0 and 1 give 1.
uint32_t ceilPow2(uint32_t v) {
  uint32_t p = 1;
  while (p < v && p < (1u << 30)) p *= 2;
  return p;
}

// The fixed choice: powers of two, grown one dimension at a time, up to 64 work-items and
// within the limits (never wider than the global size rounded up to a power of two).
std::vector<uint32_t> fixedLocal(const std::vector<uint32_t>& gws, uint32_t maxWorkGroupSize,
                                 const std::vector<uint32_t>& maxItems) {
  const size_t dims = gws.size();
  std::vector<uint32_t> lws(dims, 1);
  // The cap on work-items per group: a maximum of 256 gives 64, and 48 gives 32.
  const uint32_t limit = std::min<uint32_t>(64, floorPow2(std::max<uint32_t>(maxWorkGroupSize, 1)));
  uint32_t product = 1;
  bool grew = true;
  // Each round doubles every dimension that still fits. The product test ends the round, and a
  // round with no growth ends the loop. Example: gws {100,3,1} with limit 64 reaches {8,4,1},
  // where dim 1 stops at ceilPow2(3)=4. Dim 0 then grows alone to 16, the product hits 64, and the
  // result is {16,4,1}.
  while (grew) {
    grew = false;
    for (size_t d = 0; d < dims; ++d) {
      const uint32_t next = lws[d] * 2;
      if (product * 2 > limit) break;
      if (next > ceilPow2(std::max<uint32_t>(gws[d], 1))) continue;
      if (d < maxItems.size() && next > maxItems[d]) continue;
      lws[d] = next;
      product *= 2;
      grew = true;
    }
  }
  return lws;
}

// Kernel "conv" with gws {8,4,1} gives "conv_8_4_1_" followed by the program's digest. When the
// table has no digest for the program, its name is used instead, so a changed program text gets
// fresh tuning entries.
std::string tuneKey(const std::string& kernelName, const std::vector<uint32_t>& gws, const std::string& programName) {
  std::string key = kernelName;
  for (uint32_t v : gws) key += "_" + std::to_string(v);
  const auto& digests = OpenCLProgramMd5Map();
  auto it = digests.find(programName);
  key += "_" + (it != digests.end() ? it->second : programName);
  return key;
}

// Seconds of two launches with the local sizes `lws`, after a first launch that is not timed
// (a device may compile the kernel for each local size at its first launch); infinity when a
// launch fails. *stopped is set, and nothing more launched, when a stop is requested after the
// first launch.
double timeLaunch(OpenCLRuntime* runtime, cl::Kernel& kernel, const std::vector<uint32_t>& gws,
                  const std::vector<uint32_t>& lws, bool* stopped) {
  // Only two or three dimensions are handled; the callers pad gws to exactly that.
  cl::NDRange global = gws.size() == 3 ? cl::NDRange(gws[0], gws[1], gws[2]) : cl::NDRange(gws[0], gws[1]);
  cl::NDRange local = lws.size() == 3 ? cl::NDRange(lws[0], lws[1], lws[2]) : cl::NDRange(lws[0], lws[1]);
  // The same rounding as in onResize is applied, so the timed launches match the real ones.
  roundUpUnit(&global, &local);
  cl::CommandQueue& queue = runtime->commandQueue();
  if (queue.enqueueNDRangeKernel(kernel, cl::NullRange, global, local) != CL_SUCCESS || queue.finish() != CL_SUCCESS) {
    return std::numeric_limits<double>::infinity();
  }
  if (stopRequested()) {
    *stopped = true;
    return std::numeric_limits<double>::infinity();
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    if (queue.enqueueNDRangeKernel(kernel, cl::NullRange, global, local) != CL_SUCCESS) {
      return std::numeric_limits<double>::infinity();
    }
  }
  if (queue.finish() != CL_SUCCESS) return std::numeric_limits<double>::infinity();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<uint32_t> chooseLocal(const std::vector<uint32_t>& gws, uint32_t maxWorkGroupSize, OpenCLRuntime* runtime,
                                  const std::string& kernelName, const std::shared_ptr<KernelWrap>& kernel,
                                  int tuneLevel, const std::string& programName) {
  const std::vector<uint32_t>& maxItems = runtime->maxWorkItemSizes();
  // getMaxWorkGroupSize returns 0 when it cannot tell, and the max with 1 keeps maxGroup at least
  // 1.
  const uint32_t maxGroup = std::max<uint32_t>(1, std::min(maxWorkGroupSize, runtime->maxWorkGroupSize()));
  const std::vector<uint32_t> fixed = fixedLocal(gws, maxGroup, maxItems);
  if (tuneLevel == None || !kernel) return fixed;
  const std::string key = tuneKey(kernelName, gws, programName);
  std::vector<uint32_t> tuned;
  // A recorded entry of another rank is ignored; the search then runs again and overwrites it.
  if (runtime->findTunedLocalSize(key, &tuned) && tuned.size() == gws.size()) return tuned;

  // Candidates: powers of two within the limits; the levels differ in the range of work-group
  // sizes they try.
  uint32_t lowest = 16, highest = 64;
  // Any level other than None, Normal, Wide and Heavy keeps the 16 to 64 range.
  if (tuneLevel == Normal) highest = 256;
  if (tuneLevel == Wide || tuneLevel == Heavy) {
    lowest = 1;
    highest = maxGroup;
  }
  // The fixed shape is timed first, and a later candidate must be strictly faster to replace it.
  // So it wins ties, and it is the result when every launch fails and all times are infinity. It
  // may also appear again among the generated shapes.
  std::vector<std::vector<uint32_t>> candidates = {fixed};
  const size_t dims = gws.size();
  std::vector<uint32_t> lws(dims, 1);
  // Per-dimension cap: the lesser of the rounded-up global size and the device's item limit. A
  // global of 3 with an item limit of 1024 gives 4, so candidates 1, 2 and 4 are tried.
  auto limitOf = [&](size_t d) {
    return std::min(ceilPow2(std::max<uint32_t>(gws[d], 1)), d < maxItems.size() ? maxItems[d] : 1u);
  };
  for (lws[0] = 1; lws[0] <= limitOf(0); lws[0] *= 2) {
    for (lws[1] = 1; lws[1] <= limitOf(1); lws[1] *= 2) {
      // For a 2-D launch this loop runs once and lws keeps its two entries.
      for (uint32_t z = 1; z <= (dims == 3 ? limitOf(2) : 1); z *= 2) {
        if (dims == 3) lws[2] = z;
        uint64_t product = 1;
        for (uint32_t v : lws) product *= v;
        // The product is 64-bit so multiplying large per-dimension caps cannot wrap.
        if (product < lowest || product > highest || product > maxGroup) continue;
        candidates.push_back(lws);
      }
    }
  }
  std::vector<uint32_t> best = fixed;
  double bestTime = std::numeric_limits<double>::infinity();
  for (const auto& candidate : candidates) {
    // A stop cuts the search short: the kernel keeps the fixed choice, and nothing is recorded,
    // since a search that did not see every candidate must not reach the tuning cache.
    bool stopped = stopRequested();
    double t = 0.0;
    if (!stopped) t = timeLaunch(runtime, kernel->get(), gws, candidate, &stopped);
    if (stopped) return fixed;
    if (t < bestTime) {
      bestTime = t;
      best = candidate;
    }
  }
  // The result is recorded even when every launch failed and the fixed shape was kept.
  runtime->recordTunedLocalSize(key, best);
  return best;
}

}  // namespace

std::vector<uint32_t> localWS3DDefault(const std::vector<uint32_t>& gws, uint32_t maxWorkGroupSize,
                                       OpenCLRuntime* runtime, const std::string& kernelName,
                                       const std::shared_ptr<KernelWrap>& kernel, int tuneLevel,
                                       const std::string& programName) {
  // Missing dimensions are padded with 1 and extra ones dropped: {64,32} becomes {64,32,1}.
  std::vector<uint32_t> g = gws;
  g.resize(3, 1);
  return chooseLocal(g, maxWorkGroupSize, runtime, kernelName, kernel, tuneLevel, programName);
}

std::vector<uint32_t> localWS2DDefault(const std::vector<uint32_t>& gws, uint32_t maxWorkGroupSize,
                                       OpenCLRuntime* runtime, const std::string& kernelName,
                                       const std::shared_ptr<KernelWrap>& kernel, int tuneLevel,
                                       const std::string& programName) {
  std::vector<uint32_t> g = gws;
  g.resize(2, 1);
  return chooseLocal(g, maxWorkGroupSize, runtime, kernelName, kernel, tuneLevel, programName);
}

// Both record functions ignore their arguments and do nothing.
void recordKernel3d(const std::shared_ptr<KernelWrap>&, const std::vector<uint32_t>&, const std::vector<uint32_t>&,
                    OpenCLRuntime*) {}
void recordKernel2d(const std::shared_ptr<KernelWrap>&, const std::vector<uint32_t>&, const std::vector<uint32_t>&,
                    OpenCLRuntime*) {}

}  // namespace OpenCL
}  // namespace MNN
