#include "models/file_io.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "pipeline/interrupt.hpp"

namespace zorp {
namespace {

// What write_and_close writes between two checks of the user's interrupt: a fraction of a second.
constexpr std::size_t kWritePiece = std::size_t{64} << 20;

// The process's file-creation mask, read without changing it (umask() would have to set it
// for a moment, racing with other threads of the host). Falls back to the common 022.
mode_t current_umask() {
  mode_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned int value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value & 0777);
        break;
      }
    }
    std::fclose(f);
  }
  return mask;
}

}  // namespace

std::vector<uint8_t> read_file_bytes(const std::string& path) {
  // Only regular files are read: a folder opens like a file and reports a meaningless size, and
  // opening a named pipe would wait for a writer, so both are refused before the open.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    throw std::runtime_error("failed to read " + path);
  std::ifstream in(path, std::ios::in | std::ios::binary | std::ios::ate);
  if (in.fail() || in.bad()) throw std::runtime_error("failed to open " + path);
  const std::streamoff end = in.tellg();
  if (end < 0) throw std::runtime_error("failed to read " + path);
  in.seekg(0, std::ios::beg);
  std::vector<uint8_t> bytes(static_cast<std::size_t>(end), 0);
  if (!bytes.empty()) {
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.fail() || in.bad()) throw std::runtime_error("failed to read " + path);
  }
  in.close();
  return bytes;
}

TempFile::TempFile(const std::string& folder, const std::string& hint) {
  std::string name = "." + hint.substr(0, 64) + ".part-XXXXXX";
  std::string templ = (std::filesystem::path(folder) / name).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const int fd = ::mkstemp(buf.data());
  if (fd < 0) return;
  fd_ = fd;
  path_.assign(buf.data());
  // mkstemp makes the file private; give it the mode an ordinarily created file would have, so
  // a cache folder shared between accounts keeps working.
  (void)::fchmod(fd_, 0666 & ~current_umask());
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

long long TempFile::size_on_disk() const {
  struct stat st;
  if (path_.empty() || ::stat(path_.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool TempFile::write_and_close(const uint8_t* data, std::size_t size) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    // A piece at a time, each sent on to the device as soon as it is written (so that the final
    // flush is short), with the user's interrupt checked between pieces.
    const std::size_t start = done;
    const std::size_t end = std::min(size, start + kWritePiece);
    while (done < end) {
      const ssize_t n = ::write(fd_, data + done, end - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return false;
      done += static_cast<std::size_t>(n);
    }
    // Only a hint to start the write-back: the fsync below is what makes the data durable.
    (void)::sync_file_range(fd_, static_cast<off_t>(start), static_cast<off_t>(end - start), SYNC_FILE_RANGE_WRITE);
    check_interrupt();
  }
  if (::fsync(fd_) != 0) return false;
  return close_descriptor();
}

bool TempFile::close_descriptor() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  // A failed close can report a delayed write error; the descriptor is gone either way.
  return ::close(fd) == 0;
}

bool TempFile::commit(const std::string& target) {
  if (path_.empty() || !close_descriptor()) return false;
  // The data reach the disk before the name does (a file another program wrote by its path
  // included): after a crash the cache holds the whole file or none.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return false;
  if (::rename(path_.c_str(), target.c_str()) != 0) return false;
  path_.clear();
  return true;
}

}  // namespace zorp
