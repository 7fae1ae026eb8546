#include "models/resolve_model.hpp"

#include <MNN/Interpreter.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "gzipmt/gzip_decode.hpp"
#include "models/curl_runner.hpp"
#include "models/file_io.hpp"
#include "models/model_paths.hpp"
#include "pipeline/interrupt.hpp"
#include "pipeline/log.hpp"

namespace zorp {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTag = "weights";
constexpr StreamFormat kGzip = 1;
// The runtime reads model files of less than 2 GiB: decoding a download stops there.
constexpr uint64_t kMaxModelBytes = uint64_t(1) << 31;

// Whether a path names anything at all (links followed); any failure of the query counts as no.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

// Why the last attempt failed, for the final error.
struct Attempt {
  std::string cause;
};

// Whether the runtime loads the file as a model; the reason in `why` when it does not.
bool loads_as_model(const std::string& path, std::string& why) {
  std::string reason;
  MNN::Interpreter* net = MNN::Interpreter::createFromFile(path.c_str(), &reason);
  if (net == nullptr) {
    why = "the downloaded file does not load as a model (" + reason + ")";
    return false;
  }
  MNN::Interpreter::destroy(net);
  return true;
}

// Downloads url into a fresh temporary file of the model folder. A download counts only when
// curl succeeds and leaves a non-empty file of less than kMaxDownloadBytes: an empty answer is
// never a model, and a larger one is not read into memory.
bool download(TempFile& file, const std::string& folder, const std::string& url, bool verbose,
              Attempt& attempt) {
  if (!file.created() || !file.close_descriptor()) {
    attempt.cause = "no file can be created in the cache folder " + folder + " (" + std::strerror(errno) + ")";
    return false;
  }
  const int status = run_curl(file.path(), url, verbose);
  if (status != 0) {
    attempt.cause = curl_failure_text(status);
    return false;
  }
  const long long size = file.size_on_disk();
  if (size <= 0) {
    attempt.cause = "the server sent an empty file";
    return false;
  }
  // curl refuses a large file only where the server tells its size first.
  if (size >= kMaxDownloadBytes) {
    attempt.cause = "the file is larger than any model (" + std::to_string(size) + " bytes)";
    return false;
  }
  return true;
}

// Decodes a downloaded gzip file, asking the user's interrupt as it goes.
GrowBuffer decode_download(const std::vector<uint8_t>& packed) {
  try {
    return gzip_decode(packed.data(), packed.size(), 0, kGzip, "gzip", kMaxModelBytes - 1, &interrupt_requested);
  } catch (const DecodeStopped&) {
    throw Interrupted{};
  }
}

// Fetches the compressed model and decodes it into place. Returns false (after its console
// line) when anything fails, so that the caller goes on with the plain file.
bool fetch_compressed(const std::string& folder, const std::string& name,
                      const std::string& cache_file, const std::string& url, bool verbose,
                      Attempt& attempt) {
  log_info(kTag, "fetching %s", url.c_str());
  TempFile compressed(folder, name + ".gz");
  if (!download(compressed, folder, url, verbose, attempt)) return false;
  // Each step below can take seconds for a large model: the user's interrupt is checked between
  // them, and the decode and the write check it as they go. Interrupted is not a
  // std::exception, so the handler below lets it through, and the temporary files go with it.
  check_interrupt();
  try {
    const std::vector<uint8_t> packed = read_file_bytes(compressed.path());
    check_interrupt();
    const GrowBuffer model = decode_download(packed);
    TempFile decoded(folder, name);
    if (!decoded.created()) throw std::runtime_error("failed to open " + cache_file + " for writing");
    if (!decoded.write_and_close(model.data, model.size))
      throw std::runtime_error("failed to write " + cache_file + " (" + std::strerror(errno) + ")");
    check_interrupt();
    // Only a file that the runtime loads enters the cache: a proxy's page or a damaged file
    // would otherwise fail every later call.
    std::string why;
    if (!loads_as_model(decoded.path(), why)) throw std::runtime_error(why);
    check_interrupt();
    if (!decoded.commit(cache_file)) throw std::runtime_error("failed to write " + cache_file);
    log_info(kTag, "decompressed %s (%zu -> %zu bytes)", name.c_str(), packed.size(), static_cast<size_t>(model.size));
    return true;
  } catch (const std::exception& e) {
    log_info(kTag, "gzip decode failed: %s", e.what());
    attempt.cause = e.what();
    return false;
  }
}

bool fetch_plain(const std::string& folder, const std::string& name,
                 const std::string& cache_file, const std::string& url, bool verbose,
                 Attempt& attempt) {
  log_info(kTag, "fetching %s -> %s", url.c_str(), cache_file.c_str());
  TempFile plain(folder, name);
  if (!download(plain, folder, url, verbose, attempt)) return false;
  if (!loads_as_model(plain.path(), attempt.cause)) return false;
  if (!plain.commit(cache_file)) {
    attempt.cause = "the file could not be moved into the cache folder (" + std::string(std::strerror(errno)) + ")";
    return false;
  }
  return true;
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
  Attempt compressed, plain;
  if (fetch_compressed(folder, name, cache_file, first_url, verbose, compressed)) return cache_file;
  if (fetch_plain(folder, name, cache_file, second_url, verbose, plain)) return cache_file;

  throw std::runtime_error("could not find or fetch model: " + spec + "\n  looked in: " + folder +
                           "\n  tried URL: " + first_url + "\n  also tried: " + second_url +
                           "\n  first attempt: " + compressed.cause + "\n  second attempt: " + plain.cause +
                           "\nensure `curl` is on PATH, or pre-place the file at the cache path.");
}

}  // namespace zorp
