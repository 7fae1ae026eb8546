/*
 * Turns the generated program table into two lookups by program name, one for source text and one
 * for MD5 digest. Each is built once, on first use, as a function-local static. Text is copied
 * with its stored size, and for a repeated name emplace keeps the first entry.
 */
#include "mnn/opencl/OpenCLPrograms.hpp"

namespace MNN {
namespace OpenCL {

const std::map<std::string, std::string>& OpenCLProgramMap() {
  static const std::map<std::string, std::string> map = [] {
    std::map<std::string, std::string> m;
    size_t count = 0;
    const ProgramEntry* entries = programEntries(&count);
    for (size_t i = 0; i < count; ++i) m.emplace(entries[i].name, std::string(entries[i].text, entries[i].size));
    return m;
  }();
  return map;
}

const std::map<std::string, std::string>& OpenCLProgramMd5Map() {
  static const std::map<std::string, std::string> map = [] {
    std::map<std::string, std::string> m;
    size_t count = 0;
    const ProgramEntry* entries = programEntries(&count);
    for (size_t i = 0; i < count; ++i) m.emplace(entries[i].name, entries[i].md5);
    return m;
  }();
  return map;
}

}  // namespace OpenCL
}  // namespace MNN
