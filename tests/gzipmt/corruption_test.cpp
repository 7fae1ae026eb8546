// Every truncation and every single-bit flip of small gzip, zlib and raw streams: the decoder
// fails cleanly or gives what zlib gives, with either engine.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "gzipmt/system_zlib.hpp"
#include "zlib_oracle.hpp"

namespace zorp::test {
namespace {

void expect_like_zlib(const Bytes& input, Wrapper wrapper, const std::string& what) {
  const Decoded expected = zlib_reference(input, wrapper);
  for (int engine : {kEngineBuiltin, kEngineAutomatic}) {
    const Decoded got = decode(input, wrapper, 1, engine);
    if (expected.ok) {
      // zlib accepts it: so must the decoder, with the same bytes and length.
      ASSERT_TRUE(got.ok) << what << ", engine " << engine;
      ASSERT_EQ(got.consumed, expected.consumed) << what;
      ASSERT_TRUE(got.bytes == expected.bytes) << what;
    }
  }
}

void sweep(Wrapper wrapper, const Bytes& stream) {
  for (size_t keep = 0; keep < stream.size(); ++keep) {
    expect_like_zlib(Bytes(stream.begin(), stream.begin() + static_cast<long>(keep)), wrapper,
                     "cut to " + std::to_string(keep));
  }
  Bytes flipped = stream;
  for (size_t i = 0; i < stream.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      flipped[i] ^= static_cast<uint8_t>(1 << bit);
      expect_like_zlib(flipped, wrapper, "byte " + std::to_string(i) + " bit " + std::to_string(bit));
      flipped[i] = stream[i];
    }
  }
}

// Text with repeats (matches), a stored stretch and a fixed-code stretch: every block kind.
Bytes small_stream(Wrapper wrapper) {
  const Bytes text = text_data(600, 42);
  return zlib_compress(text, wrapper, {6, Z_DEFAULT_STRATEGY, 200, Z_FULL_FLUSH, nullptr});
}

TEST(Corruption, GzipStream) { sweep(Wrapper::kGzip, small_stream(Wrapper::kGzip)); }
TEST(Corruption, ZlibStream) { sweep(Wrapper::kZlib, small_stream(Wrapper::kZlib)); }
TEST(Corruption, RawStream) { sweep(Wrapper::kRaw, small_stream(Wrapper::kRaw)); }
TEST(Corruption, RawFixedAndStoredBlocks) {
  const Bytes text = text_data(300, 43);
  sweep(Wrapper::kRaw, zlib_compress(text, Wrapper::kRaw, {6, Z_FIXED, 0, 0, nullptr}));
  sweep(Wrapper::kRaw, zlib_compress(text_data(40, 44), Wrapper::kRaw, {0, Z_DEFAULT_STRATEGY, 0, 0, nullptr}));
}

}  // namespace
}  // namespace zorp::test
