/*
 * Builds the file path for MNN's tuning cache. The folder comes from the environment and is
 * created on demand. The file name is made from the device name, precision, model size in MiB and,
 * for GPUs, a tag of platform, device and visible CUDA devices, so each such combination gets its
 * own file.
 */
#include "engine/tuning_cache.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/session_config.hpp"

namespace zorp {
namespace {

namespace fs = std::filesystem;

// An empty value counts as unset.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "-" and the GPU identity as a file-name-safe text of at most 27 characters.
std::string gpu_tag(int32_t platform, int32_t device_index) {
  // Example: platform 0, device 1 and CUDA_VISIBLE_DEVICES="2,3" give raw "p0g1v2,3" and tag
  // "-p0g1v2_3".
  std::string raw = "p" + std::to_string(platform) + "g" + std::to_string(device_index);
  if (const char* visible = non_empty_env("CUDA_VISIBLE_DEVICES")) raw += std::string("v") + visible;
  constexpr size_t kMaxTagChars = 27;
  std::string tag = "-";
  // At most 27 raw characters are kept after the leading "-".
  for (size_t i = 0; i < raw.size() && i < kMaxTagChars; ++i) tag += ascii_alnum(raw[i]) ? raw[i] : '_';
  return tag;
}

}  // namespace

std::string tuning_cache_path(int32_t forward_type, int32_t precision, const std::string& model_path,
                              int32_t platform, int32_t device_index) {
  fs::path folder;
  if (const char* dir = non_empty_env("ZORPIZE_CACHE_DIR")) {
    folder = fs::path(dir);
  } else if (const char* home = non_empty_env("HOME")) {
    folder = fs::path(home) / ".cache" / "zorpize";
  } else {
    return std::string();
  }
  folder /= "mnn-tune";
  std::error_code ec;
  // The error_code overload does not throw; a folder that already exists is not an error.
  fs::create_directories(folder, ec);
  if (ec) return std::string();

  std::string name = forward_type_name(forward_type);
  // Only precision 2 is named fp16; 0 and 1 share the fp32 name.
  name += precision == 2 ? "-fp16" : "-fp32";
  if (!model_path.empty()) {
    const std::uintmax_t bytes = fs::file_size(fs::path(model_path), ec);
    // Size in whole MiB: 50,000,000 bytes gives "-47m". A model under 1 MiB gives "-0m"; an
    // unreadable model leaves the size out.
    if (!ec) name += "-" + std::to_string(bytes >> 20) + "m";
  }
  // Example of a full name: "opencl-fp16-47m-p0g0.cache"; a CPU name has no tag.
  if (is_gpu_forward_type(forward_type)) name += gpu_tag(platform, device_index);
  name += ".cache";
  return (folder / name).string();
}

}  // namespace zorp
