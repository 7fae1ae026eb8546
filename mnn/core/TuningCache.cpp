#include "mnn/core/TuningCache.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace MNN {

namespace {

constexpr char kMagic[8] = {'M', 'N', 'N', 'T', 'U', 'N', 'E', '1'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeader = 8 + 4 + 4 + 8 + 8;  // magic, version, key length, payload length, checksum
constexpr uint64_t kMaxPayload = uint64_t(1) << 32;

uint64_t fnv1a(const uint8_t* data, size_t size, uint64_t hash = 1469598103934665603ULL) {
  for (size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 1099511628211ULL;
  }
  return hash;
}

void put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t get(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace

std::vector<uint8_t> tuningCacheKey(const std::vector<uint8_t>& model, size_t keySize) {
  const size_t prefix = std::min(keySize, model.size());
  std::vector<uint8_t> key(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(prefix));
  put(key, model.size(), 8);
  put(key, fnv1a(model.data(), model.size()), 8);
  return key;
}

bool readTuningCache(const std::string& path, const std::vector<uint8_t>& key, std::vector<uint8_t>* payload,
                     std::string* reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *reason = "no such file";
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < kHeader || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) {
    *reason = "not a tuning-cache file";
    return false;
  }
  const uint8_t* p = bytes.data() + sizeof(kMagic);
  if (get(p, 4) != kVersion) {
    *reason = "written by another version";
    return false;
  }
  const uint64_t keyLength = get(p + 4, 4);
  const uint64_t payloadLength = get(p + 8, 8);
  const uint64_t checksum = get(p + 16, 8);
  if (payloadLength > kMaxPayload || keyLength > kMaxPayload ||
      bytes.size() != kHeader + keyLength + payloadLength) {
    *reason = "truncated or padded";
    return false;
  }
  const uint8_t* body = bytes.data() + kHeader;
  if (fnv1a(body, static_cast<size_t>(keyLength + payloadLength)) != checksum) {
    *reason = "checksum mismatch";
    return false;
  }
  if (keyLength != key.size() || std::memcmp(body, key.data(), key.size()) != 0) {
    *reason = "made for another model";
    return false;
  }
  payload->assign(body + keyLength, body + keyLength + payloadLength);
  return true;
}

bool writeTuningCache(const std::string& path, const std::vector<uint8_t>& key, const void* payload, size_t size,
                      std::string* reason) {
  std::vector<uint8_t> bytes(kMagic, kMagic + sizeof(kMagic));
  put(bytes, kVersion, 4);
  put(bytes, key.size(), 4);
  put(bytes, size, 8);
  std::vector<uint8_t> body(key);
  if (size != 0) body.insert(body.end(), static_cast<const uint8_t*>(payload), static_cast<const uint8_t*>(payload) + size);
  put(bytes, fnv1a(body.data(), body.size()), 8);
  bytes.insert(bytes.end(), body.begin(), body.end());

  const std::string temp = path + ".tmp" + std::to_string(static_cast<long long>(getpid()));
  std::FILE* file = std::fopen(temp.c_str(), "wb");
  if (file == nullptr) {
    *reason = std::string("cannot create ") + temp + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool flushed = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
  const bool closed = std::fclose(file) == 0;
  if (!written || !flushed || !closed) {
    *reason = "cannot write " + temp;
    std::remove(temp.c_str());
    return false;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    *reason = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace MNN
