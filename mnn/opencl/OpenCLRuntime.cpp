/*
 * Opens OpenCL devices and builds, caches and tunes kernels for them. create picks a platform and
 * device and wraps a DeviceState taken from a process-wide registry. Every OpenCLRuntime on the
 * same device therefore shares one context, queue, program map, binary map and set of tuning
 * records, guarded by the state's mutex. buildKernelWithCache takes a kernel from an already built
 * program, from a binary loaded by loadCache, or from a fresh build of the table's source, in that
 * order. makeCache writes the device identity, program binaries and tuned local sizes into one
 * little-endian payload, and loadCache accepts such a payload only when the identity matches.
 */
#include "mnn/opencl/OpenCLRuntime.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <MNN/MNNDefine.h>

#include "mnn/opencl/OpenCLPrograms.hpp"

namespace MNN {
namespace OpenCL {

// One device of the process: made at its first session and kept until the process ends (never
// released: OpenCL drivers do not all survive being torn down from static destructors).
struct DeviceState {
  cl::Platform platform;
  cl::Device device;
  cl::Context context;
  cl::CommandQueue queue;
  // True when the device's extension list names cl_khr_fp16.
  bool fp16 = false;
  uint64_t maxAlloc = 0;
  uint64_t globalMemory = 0;
  uint32_t maxWorkGroup = 1;
  // Per-dimension work-item limits, each clamped to 1..UINT32_MAX and padded with 1 to at least
  // three entries.
  std::vector<uint32_t> maxItems;
  std::string name;
  // Device name, vendor, device version, driver version, platform name and platform version,
  // joined by '|'. loadCache rejects a cache whose identity differs, so a driver change discards
  // old binaries and tunings.
  std::string identity;

  // Guards programs, binaries and tuned; the fields above are set once in openDevice, before the
  // state is registered.
  std::mutex lock;
  // Built programs by (program name, options); binaries of programs from a tuning cache by
  // (program digest, options).
  std::map<std::pair<std::string, std::string>, cl::Program> programs;
  std::map<std::pair<std::string, std::string>, std::vector<unsigned char>> binaries;
  // Tuned local sizes, keyed by the tuning key string.
  std::map<std::string, std::vector<uint32_t>> tuned;
};

namespace {

// Counts builds from source across all devices; programs made from cached binaries are not
// counted.
std::atomic<uint64_t> gProgramBuilds{0};

std::mutex& registryLock() {
  static std::mutex lock;
  return lock;
}

// Devices by (platform, device) handle; deliberately never destroyed (see DeviceState).
std::map<std::pair<cl_platform_id, cl_device_id>, std::shared_ptr<DeviceState>>& registry() {
  // The map lives on the heap and is never deleted, so it stays valid while static destructors
  // run.
  static auto* devices = new std::map<std::pair<cl_platform_id, cl_device_id>, std::shared_ptr<DeviceState>>();
  return *devices;
}

// Info strings may end in a terminating zero. Stripping trailing zeros and spaces keeps such bytes
// out of the identity.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

// Returns the registered state for this platform and device if there is one; otherwise it creates
// a context and queue, reads the device limits and registers the result. On failure *why is set
// and nothing is registered, so a later call tries again. The registry lock is held throughout, so
// one device is never opened twice.
std::shared_ptr<DeviceState> openDevice(const cl::Platform& platform, const cl::Device& device, std::string* why) {
  std::lock_guard<std::mutex> guard(registryLock());
  const auto key = std::make_pair(platform(), device());
  auto found = registry().find(key);
  if (found != registry().end()) return found->second;

  auto state = std::make_shared<DeviceState>();
  state->platform = platform;
  state->device = device;
  cl_int err = CL_SUCCESS;
  state->context = cl::Context(device, nullptr, nullptr, nullptr, &err);
  if (err != CL_SUCCESS) {
    *why = "cannot create an OpenCL context (error " + std::to_string(err) + ")";
    return nullptr;
  }
  // Properties 0 give an in-order queue, so launches run in the order they are enqueued.
  state->queue = cl::CommandQueue(state->context, device, 0, &err);
  if (err != CL_SUCCESS) {
    *why = "cannot create an OpenCL command queue (error " + std::to_string(err) + ")";
    return nullptr;
  }
  const std::string extensions = device.getInfo<CL_DEVICE_EXTENSIONS>();
  state->fp16 = extensions.find("cl_khr_fp16") != std::string::npos;
  state->maxAlloc = device.getInfo<CL_DEVICE_MAX_MEM_ALLOC_SIZE>();
  state->globalMemory = device.getInfo<CL_DEVICE_GLOBAL_MEM_SIZE>();
  state->maxWorkGroup = static_cast<uint32_t>(std::max<size_t>(1, device.getInfo<CL_DEVICE_MAX_WORK_GROUP_SIZE>()));
  for (size_t v : device.getInfo<CL_DEVICE_MAX_WORK_ITEM_SIZES>()) {
    state->maxItems.push_back(static_cast<uint32_t>(std::min<size_t>(std::max<size_t>(v, 1), UINT32_MAX)));
  }
  while (state->maxItems.size() < 3) state->maxItems.push_back(1);
  state->name = trim(device.getInfo<CL_DEVICE_NAME>());
  state->identity = state->name + "|" + trim(device.getInfo<CL_DEVICE_VENDOR>()) + "|" +
                    trim(device.getInfo<CL_DEVICE_VERSION>()) + "|" + trim(device.getInfo<CL_DRIVER_VERSION>()) +
                    "|" + trim(platform.getInfo<CL_PLATFORM_NAME>()) + "|" +
                    trim(platform.getInfo<CL_PLATFORM_VERSION>());
  registry()[key] = state;
  return state;
}

// A std::set is sorted and unique, so the same options always join to the same string:
// {"-DB","-DA"} gives "-DA -DB".
std::string joinOptions(const std::set<std::string>& options) {
  std::string text;
  for (const std::string& o : options) {
    if (!text.empty()) text += ' ';
    text += o;
  }
  return text;
}

// Little-endian fields of the cache payload.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  // 0x0A0B0C0D is written as the bytes 0D 0C 0B 0A.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putString(std::vector<uint8_t>& out, const std::string& s) {
  // A 4-byte length followed by the raw bytes, with no terminator.
  putU32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
void putBytes(std::vector<uint8_t>& out, const std::vector<unsigned char>& b) {
  putU32(out, static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}

// Reads the fields that putU32, putString and putBytes write. Each read checks the bytes left and
// returns false rather than reading past the end.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
  bool u32(uint32_t* v) {
    // mPos never exceeds mSize, so this subtraction cannot wrap.
    if (mSize - mPos < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(mData[mPos + static_cast<size_t>(i)]) << (8 * i);
    mPos += 4;
    return true;
  }
  bool bytes(std::vector<unsigned char>* out) {
    uint32_t n = 0;
    // A stated length larger than what remains fails, for example 1000 bytes when 10 are left.
    if (!u32(&n) || mSize - mPos < n) return false;
    out->assign(mData + mPos, mData + mPos + n);
    mPos += n;
    return true;
  }
  bool string(std::string* out) {
    std::vector<unsigned char> b;
    if (!bytes(&b)) return false;
    out->assign(b.begin(), b.end());
    return true;
  }
  // loadCache uses this to reject data trailing the last field.
  bool done() const { return mPos == mSize; }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mPos = 0;
};

// Compared and written together with its terminating zero, 8 bytes in all.
constexpr char kCacheMagic[] = "MNNCL01";

}  // namespace

// Precision 1 makes storage and compute types float, and 2 makes both half. Any other value stores
// half and computes in float: precision 0 gives -DFLOAT4=half4 and -DCOMPUTE_FLOAT4=float4.
std::set<std::string> precisionOptions(int precision) {
  if (precision == 1) {
    return {"-DFLOAT=float",
            "-DFLOAT2=float2",
            "-DFLOAT4=float4",
            "-DFLOAT8=float8",
            "-DFLOAT16=float16",
            "-DCOMPUTE_FLOAT=float",
            "-DCOMPUTE_FLOAT2=float2",
            "-DCOMPUTE_FLOAT4=float4",
            "-DCOMPUTE_FLOAT8=float8",
            "-DCOMPUTE_FLOAT16=float16",
            "-DCONVERT_COMPUTE_FLOAT=convert_float",
            "-DCONVERT_COMPUTE_FLOAT2=convert_float2",
            "-DCONVERT_COMPUTE_FLOAT4=convert_float4",
            "-DCONVERT_COMPUTE_FLOAT8=convert_float8",
            "-DCONVERT_COMPUTE_FLOAT16=convert_float16",
            "-DCONVERT_FLOAT=convert_float",
            "-DCONVERT_FLOAT2=convert_float2",
            "-DCONVERT_FLOAT4=convert_float4",
            "-DCONVERT_FLOAT8=convert_float8",
            "-DCONVERT_FLOAT16=convert_float16"};
  }
  const char* compute = precision == 2 ? "half" : "float";
  std::set<std::string> options = {"-DFLOAT=half",
                                   "-DFLOAT2=half2",
                                   "-DFLOAT4=half4",
                                   "-DFLOAT8=half8",
                                   "-DFLOAT16=half16",
                                   "-DCONVERT_FLOAT=convert_half",
                                   "-DCONVERT_FLOAT2=convert_half2",
                                   "-DCONVERT_FLOAT4=convert_half4",
                                   "-DCONVERT_FLOAT8=convert_half8",
                                   "-DCONVERT_FLOAT16=convert_half16",
                                   "-DMNN_SUPPORT_FP16"};
  // The empty width yields the scalar names, such as -DCOMPUTE_FLOAT=float for precision 0.
  for (const char* width : {"", "2", "4", "8", "16"}) {
    options.insert(std::string("-DCOMPUTE_FLOAT") + width + "=" + compute + width);
    options.insert(std::string("-DCONVERT_COMPUTE_FLOAT") + width + "=convert_" + compute + width);
  }
  return options;
}

OpenCLRuntime::OpenCLRuntime(std::shared_ptr<DeviceState> state) : mState(std::move(state)) {}

std::shared_ptr<OpenCLRuntime> OpenCLRuntime::create(const MNNDeviceContext* selection, std::string* why) {
  std::vector<cl::Platform> platforms;
  if (cl::Platform::get(&platforms) != CL_SUCCESS || platforms.empty()) {
    *why = "no OpenCL platform";
    return nullptr;
  }
  // An explicit selection uses exact indices, accepts any device type and skips the availability
  // check. Its failures are reported with no fallback.
  if (selection != nullptr) {
    const int32_t p = selection->platformId;
    const int32_t d = selection->deviceId;
    if (p < 0 || static_cast<size_t>(p) >= platforms.size()) {
      *why = "no OpenCL platform " + std::to_string(p) + " (" + std::to_string(platforms.size()) + " present)";
      return nullptr;
    }
    std::vector<cl::Device> devices;
    platforms[static_cast<size_t>(p)].getDevices(CL_DEVICE_TYPE_ALL, &devices);
    if (d < 0 || static_cast<size_t>(d) >= devices.size()) {
      *why = "no device " + std::to_string(d) + " on OpenCL platform " + std::to_string(p);
      return nullptr;
    }
    auto state = openDevice(platforms[static_cast<size_t>(p)], devices[static_cast<size_t>(d)], why);
    return state ? std::make_shared<OpenCLRuntime>(state) : nullptr;
  }
  // Without a selection, the first available GPU or accelerator that opens is used. Devices that
  // fail to open are passed over, and *why ends with the general message when none opens.
  for (const cl::Platform& platform : platforms) {
    std::vector<cl::Device> devices;
    if (platform.getDevices(CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_ACCELERATOR, &devices) != CL_SUCCESS) continue;
    for (const cl::Device& device : devices) {
      if (device.getInfo<CL_DEVICE_AVAILABLE>() == CL_FALSE) continue;
      auto state = openDevice(platform, device, why);
      if (state) return std::make_shared<OpenCLRuntime>(state);
    }
  }
  *why = "no OpenCL GPU or accelerator device";
  return nullptr;
}

cl::Context& OpenCLRuntime::context() { return mState->context; }
cl::CommandQueue& OpenCLRuntime::commandQueue() { return mState->queue; }
cl::Device& OpenCLRuntime::device() { return mState->device; }
bool OpenCLRuntime::isSupportedFP16() const { return mState->fp16; }
uint64_t OpenCLRuntime::maxAllocSize() const { return mState->maxAlloc; }
uint64_t OpenCLRuntime::globalMemorySize() const { return mState->globalMemory; }
uint32_t OpenCLRuntime::maxWorkGroupSize() const { return mState->maxWorkGroup; }
const std::vector<uint32_t>& OpenCLRuntime::maxWorkItemSizes() const { return mState->maxItems; }
const std::string& OpenCLRuntime::deviceName() const { return mState->name; }
const std::string& OpenCLRuntime::identity() const { return mState->identity; }
uint64_t OpenCLRuntime::programBuildCount() { return gProgramBuilds.load(); }

// Returns 0 for a null kernel or a failed query; otherwise the kernel's own limit, capped by the
// device maximum.
uint32_t OpenCLRuntime::getMaxWorkGroupSize(const std::shared_ptr<KernelWrap>& kernel) {
  if (!kernel) return 0;
  size_t size = 0;
  if (kernel->get().getWorkGroupInfo(mState->device, CL_KERNEL_WORK_GROUP_SIZE, &size) != CL_SUCCESS) return 0;
  return static_cast<uint32_t>(std::min<size_t>(std::min<size_t>(size, mState->maxWorkGroup), UINT32_MAX));
}

std::shared_ptr<KernelWrap> OpenCLRuntime::buildKernel(const std::string& programName, const std::string& kernelName,
                                                       const std::set<std::string>& buildOptions, int precision,
                                                       const Tensor* input, const Tensor* output) {
  return buildKernelWithCache(programName, kernelName, buildOptions, precision, input, output, true);
}

std::shared_ptr<KernelWrap> OpenCLRuntime::buildKernelWithCache(const std::string& programName,
                                                                const std::string& kernelName,
                                                                const std::set<std::string>& buildOptions,
                                                                int precision, const Tensor* input,
                                                                const Tensor* output, bool useCache) {
  (void)input;
  (void)output;
  std::set<std::string> all = precisionOptions(precision);
  // The key uses the joined string, so the same options given in any order share one program.
  all.insert(buildOptions.begin(), buildOptions.end());
  const std::string options = joinOptions(all);
  const auto key = std::make_pair(programName, options);

  // The lock is held for the whole lookup and build, so builds on one device run one at a time.
  std::lock_guard<std::mutex> guard(mState->lock);
  auto found = mState->programs.find(key);
  cl::Program program;
  // With useCache false, an already built program is skipped and the new one is not stored. A
  // binary loaded from a tuning cache is still tried.
  if (useCache && found != mState->programs.end()) {
    program = found->second;
  } else {
    const auto& sources = OpenCLProgramMap();
    auto source = sources.find(programName);
    if (source == sources.end()) {
      std::printf("Can't find kernel source !\n");
      return nullptr;
    }
    // Binaries are keyed by digest, so a changed program text never matches an old binary.
    const std::string& digest = OpenCLProgramMd5Map().at(programName);
    cl_int err = CL_SUCCESS;
    bool built = false;
    auto binary = mState->binaries.find(std::make_pair(digest, options));
    if (binary != mState->binaries.end()) {
      cl::Program::Binaries binaries = {binary->second};
      std::vector<cl_int> status;
      program = cl::Program(mState->context, {mState->device}, binaries, &status, &err);
      built = err == CL_SUCCESS && program.build({mState->device}, options.c_str()) == CL_SUCCESS;
      // A binary that fails to load or build is dropped, so it is not tried again or written by
      // makeCache; the source build follows.
      if (!built) mState->binaries.erase(binary);
    }
    if (!built) {
      program = cl::Program(mState->context, source->second, false, &err);
      if (err != CL_SUCCESS) {
        std::printf("Program Create Failed: %s, error %d\n", programName.c_str(), err);
        return nullptr;
      }
      // The count is taken before building, so failed builds count too.
      gProgramBuilds.fetch_add(1);
      err = program.build({mState->device}, options.c_str());
      if (err != CL_SUCCESS) {
        std::string log;
        program.getBuildInfo(mState->device, CL_PROGRAM_BUILD_LOG, &log);
        std::printf("Program Build Failed: %s, error %d\nBuild log: %s\n", programName.c_str(), err, log.c_str());
        return nullptr;
      }
    }
    if (useCache) mState->programs[key] = program;
  }
  cl_int err = CL_SUCCESS;
  // A new kernel object is made on each call, so argument bindings are not shared between
  // KernelWraps of one program.
  cl::Kernel kernel(program, kernelName.c_str(), &err);
  if (err != CL_SUCCESS) {
    std::printf("Kernel Create Failed: %s in %s, error %d\n", kernelName.c_str(), programName.c_str(), err);
    return nullptr;
  }
  return std::make_shared<KernelWrap>(kernel, programName, kernelName);
}

bool OpenCLRuntime::findTunedLocalSize(const std::string& key, std::vector<uint32_t>* local) const {
  std::lock_guard<std::mutex> guard(mState->lock);
  auto it = mState->tuned.find(key);
  if (it == mState->tuned.end()) return false;
  *local = it->second;
  return true;
}

void OpenCLRuntime::recordTunedLocalSize(const std::string& key, const std::vector<uint32_t>& local) {
  std::lock_guard<std::mutex> guard(mState->lock);
  // Overwrites any earlier entry under the same key.
  mState->tuned[key] = local;
}

std::vector<uint8_t> OpenCLRuntime::makeCache() {
  std::lock_guard<std::mutex> guard(mState->lock);
  std::vector<uint8_t> out(kCacheMagic, kCacheMagic + sizeof(kCacheMagic));
  putString(out, mState->identity);
  // Binaries of every program built from the table, plus those loaded and not rebuilt.
  std::map<std::pair<std::string, std::string>, std::vector<unsigned char>> binaries = mState->binaries;
  const auto& digests = OpenCLProgramMd5Map();
  for (auto& entry : mState->programs) {
    auto digest = digests.find(entry.first.first);
    // Programs whose name has no digest are left out.
    if (digest == digests.end()) continue;
    cl::Program::Binaries built;
    // Only programs with exactly one non-empty binary are written; the rest are skipped.
    if (entry.second.getInfo(CL_PROGRAM_BINARIES, &built) != CL_SUCCESS || built.size() != 1 || built[0].empty()) {
      continue;
    }
    binaries[std::make_pair(digest->second, entry.first.second)] = built[0];
  }
  putU32(out, static_cast<uint32_t>(binaries.size()));
  for (auto& entry : binaries) {
    putString(out, entry.first.first);
    putString(out, entry.first.second);
    putBytes(out, entry.second);
  }
  putU32(out, static_cast<uint32_t>(mState->tuned.size()));
  for (auto& entry : mState->tuned) {
    putString(out, entry.first);
    putU32(out, static_cast<uint32_t>(entry.second.size()));
    for (uint32_t v : entry.second) putU32(out, v);
  }
  return out;
}

bool OpenCLRuntime::loadCache(const void* data, size_t size, std::string* why) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (size < sizeof(kCacheMagic) || std::memcmp(bytes, kCacheMagic, sizeof(kCacheMagic)) != 0) {
    *why = "not an OpenCL tuning cache";
    return false;
  }
  // Parsing fills local maps, and the state is changed only after every check passes, including
  // the trailing-bytes check. A damaged cache therefore adds nothing.
  Reader in(bytes + sizeof(kCacheMagic), size - sizeof(kCacheMagic));
  std::string identity;
  if (!in.string(&identity)) {
    *why = "damaged";
    return false;
  }
  if (identity != mState->identity) {
    *why = "made on another OpenCL device or driver (" + identity + ")";
    return false;
  }
  std::map<std::pair<std::string, std::string>, std::vector<unsigned char>> binaries;
  std::map<std::string, std::vector<uint32_t>> tuned;
  uint32_t count = 0;
  if (!in.u32(&count)) {
    *why = "damaged";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::string digest, options;
    std::vector<unsigned char> binary;
    if (!in.string(&digest) || !in.string(&options) || !in.bytes(&binary)) {
      *why = "damaged";
      return false;
    }
    binaries[std::make_pair(digest, options)] = std::move(binary);
  }
  if (!in.u32(&count)) {
    *why = "damaged";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::string key;
    uint32_t n = 0;
    // A tuned entry with more than three sizes marks the cache as damaged.
    if (!in.string(&key) || !in.u32(&n) || n > 3) {
      *why = "damaged";
      return false;
    }
    std::vector<uint32_t> local(n);
    for (uint32_t& v : local) {
      if (!in.u32(&v)) {
        *why = "damaged";
        return false;
      }
    }
    tuned[key] = local;
  }
  if (!in.done()) {
    *why = "damaged";
    return false;
  }
  std::lock_guard<std::mutex> guard(mState->lock);
  // insert keeps entries already present, so binaries and tunings made or loaded earlier in the
  // process win over those in the cache.
  for (auto& entry : binaries) mState->binaries.insert(entry);
  for (auto& entry : tuned) mState->tuned.insert(entry);
  return true;
}

}  // namespace OpenCL
}  // namespace MNN
