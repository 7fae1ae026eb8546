// The program-source and program-digest tables: every OpenCL program of the runtime and of its
// additions, by name. The texts are embedded at build time from the .cl files that CMake lists
// (cmake/OpenCLPrograms.cmake: zorp_add_cl_program, zorp_append_cl_program); the digest of a
// program is the MD5 of its exact text, 32 lowercase hex digits, made at the same time.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace MNN {
namespace OpenCL {

struct ProgramEntry {
  const char* name;
  const char* text;  // `size` bytes, followed by a terminating zero
  size_t size;
  const char* md5;
};

// The generated table (the entry after the last has a null name).
const ProgramEntry* programEntries(size_t* count);

// Program name -> program text.
const std::map<std::string, std::string>& OpenCLProgramMap();
// Program name -> MD5 digest of the program text.
const std::map<std::string, std::string>& OpenCLProgramMd5Map();

}  // namespace OpenCL
}  // namespace MNN
