// The OpenCL programs of the native 3-D convolutions, embedded at build time with the MD5 digest
// of each text (32 lowercase hexadecimal digits).
#pragma once

#include <cstddef>

namespace MNN {

struct EmbeddedClProgram {
  const char* name;
  const char* source;  // zero-terminated; `length` bytes without the terminator
  size_t length;
  const char* md5;
};

// "conv_3d_buf" and "deconv_3d_buf".
extern const EmbeddedClProgram kConv3DPrograms[];
extern const size_t kConv3DProgramsCount;

}  // namespace MNN
