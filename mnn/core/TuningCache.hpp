// The tuning-cache file: what a device runtime learnt by tuning (measured launch sizes, built
// programs), kept between processes. The file carries a header with a magic, a version, the
// model key, the payload length and a checksum; a file that fails any check is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace MNN {

// A key of the model, from its first keySize bytes and its length. Not from its weights: what a
// runtime tunes depends on the network's layers and shapes, and the folds of one ensemble (the
// same network with other weights) share their file.
std::vector<uint8_t> tuningCacheKey(const std::vector<uint8_t>& model, size_t keySize);

// The reason readTuningCache gives when there is no file at the path (no error: the file is
// written after the first tuning).
constexpr const char* kTuningCacheMissing = "no such file";

// Reads the payload of a cache file made for `key`; false (with the reason) when the file is
// missing, not a regular file, too large, damaged or made for another model. Never blocks on a
// pipe and never throws.
bool readTuningCache(const std::string& path, const std::vector<uint8_t>& key, std::vector<uint8_t>* payload,
                     std::string* reason);

// Writes the file through a temporary name in the same folder and renames it into place;
// false (nothing left behind) on any failure.
bool writeTuningCache(const std::string& path, const std::vector<uint8_t>& key, const void* payload,
                      size_t size, std::string* reason);

}  // namespace MNN
