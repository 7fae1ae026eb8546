// libFuzzer harness: the first byte chooses the container (its value mod 3: zlib, gzip, raw) and
// the engine (bit 2: the system zlib, else the built-in one); the rest is the input. zlib is the
// reference: whenever it decodes the input, the decoder must decode it to the same bytes and
// length.
//
// The corpus in fuzz_corpus/ is replayed by every build. Longer runs by hand, with the decoder
// instrumented too:
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
//       -DZORP_BUILD_FUZZ=ON -DZORP_BUILD_MEX=OFF
//       -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined"   (one line)
//   cmake --build build-fuzz --target gzipmt_fuzz_replay_fuzzer
//   build-fuzz/tests/gzipmt/gzipmt_fuzz_replay_fuzzer -max_total_time=600 /tmp/corpus tests/gzipmt/fuzz_corpus
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "gzipmt/system_zlib.hpp"
#include "zlib_oracle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorp::test;
  if (size < 1) return 0;
  const Wrapper wrapper = static_cast<Wrapper>(data[0] % 3);
  const int engine = (data[0] & 4) ? zorp::kEngineAutomatic : zorp::kEngineBuiltin;
  const Decoded expected = zlib_reference(data + 1, size - 1, wrapper);
  const Decoded got = decode(data + 1, size - 1, wrapper, 1, engine);
  if (expected.ok && (!got.ok || got.consumed != expected.consumed || got.bytes != expected.bytes)) {
    std::fprintf(stderr, "mismatch: zlib decoded %zu bytes from %llu, the decoder %s %zu from %llu\n",
                 expected.bytes.size(), static_cast<unsigned long long>(expected.consumed),
                 got.ok ? "decoded" : "failed after", got.bytes.size(),
                 static_cast<unsigned long long>(got.consumed));
    std::abort();
  }
  return 0;
}
