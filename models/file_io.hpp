#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorp {

// The whole content of a regular file. Throws std::runtime_error "failed to open <path>" when
// it cannot be opened, or "failed to read <path>" when it is not a regular file or a read fails.
std::vector<uint8_t> read_file_bytes(const std::string& path);

// A file with a unique name in a given folder (made with mkstemp), removed again when the object
// goes away unless it was moved into place with commit(). The model cache is only ever filled
// this way, so a killed process, a full disk or a cut download can never leave a torn model
// under its real name, and concurrent writers of the same model each use their own file.
class TempFile {
 public:
  // Tries to create the file; created() says whether that worked. The name begins with a dot
  // and a shortened hint so that a leftover of a killed process is recognisable.
  TempFile(const std::string& folder, const std::string& hint);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool created() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // Size of the file on disk; -1 when it cannot be examined.
  long long size_on_disk() const;
  // Writes all bytes, flushes them to the device and closes the file; false on any failure.
  // Throws Interrupted between pieces of the write when the user interrupts the call.
  bool write_and_close(const uint8_t* data, std::size_t size);
  // Closes the descriptor (another program will write the file by its path); false on failure.
  bool close_descriptor();
  // Renames the file to target, replacing any file there atomically; false on failure (the
  // temporary file is then still removed by the destructor).
  bool commit(const std::string& target);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace zorp
