#include "models/resolve_model.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "gzipmt/gzip_decode.hpp"
#include "models/curl_runner.hpp"
#include "models/file_io.hpp"
#include "models/model_paths.hpp"
#include "pipeline/log.hpp"

namespace zorp {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTag = "weights";
constexpr StreamFormat kGzip = 1;

// Whether a path names anything at all (links followed); any failure of the query counts as no.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

// Downloads url into a fresh temporary file of the model folder. A download counts only when
// curl succeeds and leaves a non-empty file: an empty answer is never a model.
bool download(TempFile& file, const std::string& url, bool verbose) {
  if (!file.created() || !file.close_descriptor()) return false;
  if (run_curl(file.path(), url, verbose) != 0) return false;
  return file.size_on_disk() > 0;
}

// Fetches the compressed model and decodes it into place. Returns false (after its console
// line) when anything fails, so that the caller goes on with the plain file.
bool fetch_compressed(const std::string& folder, const std::string& name,
                      const std::string& cache_file, const std::string& url, bool verbose) {
  log_info(kTag, "fetching %s", url.c_str());
  TempFile compressed(folder, name + ".gz");
  if (!download(compressed, url, verbose)) return false;
  try {
    const std::vector<uint8_t> packed = read_file_bytes(compressed.path());
    const GrowBuffer model = gzip_decode(packed.data(), packed.size(), 0, kGzip, "gzip");
    TempFile decoded(folder, name);
    if (!decoded.created()) throw std::runtime_error("failed to open " + cache_file + " for writing");
    if (!decoded.write_and_close(model.data, model.size) || !decoded.commit(cache_file))
      throw std::runtime_error("failed to write " + cache_file);
    log_info(kTag, "decompressed %s (%zu -> %zu bytes)", name.c_str(), packed.size(), static_cast<size_t>(model.size));
    return true;
  } catch (const std::exception& e) {
    log_info(kTag, "gzip decode failed: %s", e.what());
    return false;
  }
}

bool fetch_plain(const std::string& folder, const std::string& name,
                 const std::string& cache_file, const std::string& url, bool verbose) {
  log_info(kTag, "fetching %s -> %s", url.c_str(), cache_file.c_str());
  TempFile plain(folder, name);
  return download(plain, url, verbose) && plain.commit(cache_file);
}

}  // namespace

std::string resolve_model(const std::string& spec, bool verbose, int model_type) {
  if (spec.empty()) throw std::runtime_error("empty model spec");
  if (path_exists(spec)) return spec;

  const std::string name = model_file_name(spec);
  const std::string folder = model_folder(model_type);
  const std::string cache_file = (fs::path(folder) / name).string();
  if (path_exists(cache_file)) {
    log_info(kTag, "cached: %s", cache_file.c_str());
    return cache_file;
  }

  std::error_code ec;
  fs::create_directories(fs::path(folder), ec);  // a failure shows as failed downloads below

  const std::string base = weights_base_url(model_type) + percent_encode(name);
  const std::string first_url = base + ".gz";
  const std::string& second_url = base;
  if (fetch_compressed(folder, name, cache_file, first_url, verbose)) return cache_file;
  if (fetch_plain(folder, name, cache_file, second_url, verbose)) return cache_file;

  throw std::runtime_error("could not find or fetch model: " + spec + "\n  looked in: " + folder +
                           "\n  tried URL: " + first_url + "\n  also tried: " + second_url +
                           "\nensure `curl` is on PATH, or pre-place the file at the cache path.");
}

}  // namespace zorp
