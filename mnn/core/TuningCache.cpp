/*
 * Keeps a tuning payload in a file that can be checked before use: a 32-byte header (magic,
 * version, key length, payload length, checksum), then the model key, then the payload.
 * tuningCacheKey builds the key that a reader must present. writeTuningCache lays out the whole
 * file in memory, with a checksum over key and payload, writes it to a fresh temporary file and
 * renames that over the path. readTuningCache checks, in order, that the file is regular, then the
 * header, the version, the exact length, the checksum and finally the key, before it hands out the
 * payload. All integers are little-endian through put and get, and every failure comes back as a
 * reason string rather than an exception.
 */
#include "mnn/core/TuningCache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace MNN {

namespace {

constexpr char kMagic[8] = {'M', 'N', 'N', 'T', 'U', 'N', 'E', '1'};
constexpr uint32_t kVersion = 1;
// 32 bytes; the reader takes the version at offset 8, the key length at 12, the payload length at
// 16 and the checksum at 24.
constexpr size_t kHeader = 8 + 4 + 4 + 8 + 8;  // magic, version, key length, payload length, checksum
// Built programs and launch sizes of one network come to a few MiB; a larger file is not one of
// ours, and is refused before it is read.
constexpr uint64_t kMaxPayload = uint64_t(1) << 28;

// 64-bit FNV-1a: each byte is xored into the hash, which is then multiplied by the prime. The
// checksum hashes key and payload as one run of bytes, in that order.
uint64_t fnv1a(const uint8_t* data, size_t size, uint64_t hash = 1469598103934665603ULL) {
  for (size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Little-endian, low byte first: put(out, 0x0102, 2) appends 0x02 then 0x01. Bits above `bytes`
// bytes are dropped, so a key length is kept only modulo 2^32.
void put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The inverse of put; the caller guarantees that `bytes` bytes are readable at `in`.
uint64_t get(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace

// The key is the first min(keySize, model size) bytes followed by the model's length in 8 bytes. A
// 3-byte model with keySize 16 gives 3 + 8 = 11 bytes, and two models with the same prefix and
// length get the same key.
std::vector<uint8_t> tuningCacheKey(const std::vector<uint8_t>& model, size_t keySize) {
  const size_t prefix = std::min(keySize, model.size());
  std::vector<uint8_t> key(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(prefix));
  put(key, model.size(), 8);
  return key;
}

namespace {

// Reads exactly n bytes; false on an error or an early end.
bool readFully(int fd, uint8_t* out, size_t n) {
  // read may return fewer bytes than asked, so the loop continues until n reaches zero. EINTR is
  // retried, while 0 (end of file) or any other error ends the read as a failure.
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Closes the descriptor on every return from readTuningCache. The -1 from a failed open is
// skipped.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool readTuningCache(const std::string& path, const std::vector<uint8_t>& key, std::vector<uint8_t>* payload,
                     std::string* reason) {
  // Without blocking: a pipe or a device under the cache's name must not hold the caller up.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  // ENOENT gets the fixed kTuningCacheMissing text, so a caller can tell the first run apart from
  // a real error.
  if (file.fd < 0) {
    *reason = errno == ENOENT ? kTuningCacheMissing : std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat status;
  // fstat works on the open descriptor, so the check and the reads refer to the same file even if
  // the path is replaced in between.
  if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    *reason = "not a regular file";
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  uint8_t header[kHeader];
  // The size test comes first, so a file shorter than the header is refused before anything is
  // read.
  if (size < kHeader || !readFully(file.fd, header, kHeader) || std::memcmp(header, kMagic, sizeof(kMagic)) != 0) {
    *reason = "not a tuning-cache file";
    return false;
  }
  if (get(header + 8, 4) != kVersion) {
    *reason = "written by another version";
    return false;
  }
  const uint64_t keyLength = get(header + 12, 4);
  const uint64_t payloadLength = get(header + 16, 8);
  const uint64_t checksum = get(header + 24, 8);
  // Each length is bounded by kMaxPayload, which keeps the sum below overflow and the allocation
  // bounded. The file must be exactly header + key + payload: a 24-byte key and a 1000-byte
  // payload need 1056 bytes.
  if (payloadLength > kMaxPayload || keyLength > kMaxPayload || size != kHeader + keyLength + payloadLength) {
    *reason = "truncated or padded";
    return false;
  }
  std::vector<uint8_t> body;
  // resize can throw bad_alloc; catching it keeps the function from throwing.
  try {
    body.resize(static_cast<size_t>(keyLength + payloadLength));
  } catch (const std::bad_alloc&) {
    *reason = "no memory to read it";
    return false;
  }
  // This can still fail when the file shrank after fstat.
  if (!readFully(file.fd, body.data(), body.size())) {
    *reason = "truncated or padded";
    return false;
  }
  // The checksum is tested before the key, so a damaged file is reported as damaged rather than as
  // made for another model.
  if (fnv1a(body.data(), body.size()) != checksum) {
    *reason = "checksum mismatch";
    return false;
  }
  // The lengths are compared first, so memcmp never reads past the body.
  if (keyLength != key.size() || std::memcmp(body.data(), key.data(), key.size()) != 0) {
    *reason = "made for another model";
    return false;
  }
  payload->assign(body.begin() + static_cast<std::ptrdiff_t>(keyLength), body.end());
  return true;
}

bool writeTuningCache(const std::string& path, const std::vector<uint8_t>& key, const void* payload, size_t size,
                      std::string* reason) {
  std::vector<uint8_t> bytes(kMagic, kMagic + sizeof(kMagic));
  put(bytes, kVersion, 4);
  put(bytes, key.size(), 4);
  put(bytes, size, 8);
  // The same bytes the reader hashes: the key, then the payload.
  std::vector<uint8_t> body(key);
  // With size 0 the payload pointer is never read, so it may be null.
  if (size != 0) body.insert(body.end(), static_cast<const uint8_t*>(payload), static_cast<const uint8_t*>(payload) + size);
  put(bytes, fnv1a(body.data(), body.size()), 8);
  bytes.insert(bytes.end(), body.begin(), body.end());

  if (size > kMaxPayload || key.size() > kMaxPayload) {
    *reason = "the tuning information is larger than a cache file holds";
    return false;
  }
  // A fresh file of a name no one can guess (mkstemp creates it exclusively, never through a
  // link), readable by all like the file it replaces.
  std::string temp = path + ".tmpXXXXXX";
  // mkostemp fills in the XXXXXX of `temp` in place. Because the temporary name sits beside
  // `path`, the rename stays on one file system.
  const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    *reason = std::string("cannot create ") + temp + ": " + std::strerror(errno);
    return false;
  }
  // If fdopen fails, the stream does not own fd, so it is closed here before the file is removed.
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    *reason = std::string("cannot write ") + temp + ": " + std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  const bool readable = ::fchmod(fd, 0644) == 0;
  // All four steps run even after an earlier one fails, and fclose always runs, which also closes
  // fd; the results are combined below.
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fsync pushes the data to disk before the rename makes the name point at it.
  const bool flushed = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
  const bool closed = std::fclose(file) == 0;
  if (!readable || !written || !flushed || !closed) {
    *reason = "cannot write " + temp;
    std::remove(temp.c_str());
    return false;
  }
  // rename replaces the old file in one step, so a reader sees either the old file or the new one,
  // never a partial write.
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    *reason = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace MNN
