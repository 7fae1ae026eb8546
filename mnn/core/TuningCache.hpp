// The tuning-cache file: what a device runtime learnt by tuning (measured launch sizes, built
// programs), kept between processes. The file carries a header with a magic, a version, the
// model key, the payload length and a checksum; a file that fails any check is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace MNN {

// A key of the model, from its first keySize bytes and its whole length and checksum.
std::vector<uint8_t> tuningCacheKey(const std::vector<uint8_t>& model, size_t keySize);

// Reads the payload of a cache file made for `key`; false (with the reason) when the file is
// missing, damaged or made for another model.
bool readTuningCache(const std::string& path, const std::vector<uint8_t>& key, std::vector<uint8_t>* payload,
                     std::string* reason);

// Writes the file through a temporary name in the same folder and renames it into place;
// false (nothing left behind) on any failure.
bool writeTuningCache(const std::string& path, const std::vector<uint8_t>& key, const void* payload,
                      size_t size, std::string* reason);

}  // namespace MNN
