// The engine choice and the system zlib. The library is loaded once per process, so each case
// runs in a process of its own (see CMakeLists.txt): with the real library, with KIRV_NO_LIBZ,
// and with stand-in libraries that report version 2.0.0, lack inflatePrime, or cannot
// initialise a stream. This program does not link zlib, so the stand-ins can take its place.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gzipmt/container.hpp"
#include "gzipmt/gzip_decode.hpp"
#include "gzipmt/inflate_parallel.hpp"
#include "gzipmt/system_zlib.hpp"
#include "zlib_oracle.hpp"

namespace zorp {
namespace {

using test::bytes_of;

using Bytes = std::vector<uint8_t>;

Bytes sample_text() {
  std::string s;
  uint32_t x = 1;
  while (s.size() < 800000) {
    x = x * 1103515245u + 12345u;
    s += "line " + std::to_string(x >> 12) + " of the sample text ";
    for (int i = 0; i < 8; ++i) s += static_cast<char>('a' + (x >> (i * 3)) % 26);  // many literals
    s += '\n';
  }
  return Bytes(s.begin(), s.end());
}

// Compresses with the gzip program; the arguments choose the level.
Bytes gzip_tool(const Bytes& plain, const char* arguments) {
  char name[] = "/tmp/gzipmt_zlib_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "wb");
  std::fwrite(plain.data(), 1, plain.size(), f);
  std::fclose(f);
  const std::string command = std::string("gzip -c ") + arguments + " < " + name;
  FILE* pipe = popen(command.c_str(), "r");
  Bytes out;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
  pclose(pipe);
  std::remove(name);
  return out;
}

void expect_builtin_with(const char* stub_case, const std::string& message) {
  const char* selected = std::getenv("ZORP_ZLIB_STUB");
  if (selected == nullptr || std::strcmp(selected, stub_case) != 0) {
    GTEST_SKIP() << "runs with ZORP_ZLIB_STUB=" << stub_case << " and the stand-in library on the path";
  }
  EXPECT_EQ(choose_inflate_engine(kEngineAutomatic), kEngineBuiltin);
  EXPECT_FALSE(system_zlib().loaded);
  EXPECT_EQ(system_zlib().failure_message, message);
  const Bytes plain = sample_text();
  const Bytes input = gzip_tool(plain, "-6");
  EXPECT_EQ(bytes_of(gzip_decode(input.data(), input.size(), 0, 1, "gzip")), plain);
  // Asked for directly, the unusable library decodes nothing.
  GrowBuffer buffer;
  ByteSink sink;
  sink.owner = &buffer;
  EXPECT_EQ(inflate_range_zlib(input.data() + 10, input.size() - 18, 0, kNoLimit, sink).status, kRangeFailed);
}

TEST(SystemZlib, VersionTwoIsNotUsed) { expect_builtin_with("version2", "system zlib version 2.0.0 is not 1.x"); }
TEST(SystemZlib, LibraryWithoutInflatePrimeIsNotUsed) {
  expect_builtin_with("noprime", "the system zlib lacks inflatePrime");
}
TEST(SystemZlib, LibraryThatCannotInitialiseIsNotUsed) {
  expect_builtin_with("badinit", "system zlib 1.2.13 cannot initialise a stream");
}

// Run in a fresh process: the library must not be loaded while KIRV_NO_LIBZ asks for that.
TEST(SystemZlib, SwitchedOffUntilTheSwitchIsCleared) {
  const Bytes plain = sample_text();
  const Bytes input = gzip_tool(plain, "-6");
  for (const char* value : {"1", "yes"}) {
    setenv("KIRV_NO_LIBZ", value, 1);
    EXPECT_EQ(choose_inflate_engine(kEngineAutomatic), kEngineBuiltin) << value;
    EXPECT_EQ(choose_inflate_engine(kEngineSystemZlib), kEngineBuiltin) << value;
    EXPECT_EQ(bytes_of(gzip_decode(input.data(), input.size(), 0, 1, "gzip")), plain);
    EXPECT_EQ(system_zlib().module, nullptr) << value;
  }
  for (const char* value : {"0", ""}) {
    setenv("KIRV_NO_LIBZ", value, 1);
    EXPECT_EQ(choose_inflate_engine(kEngineAutomatic), kEngineSystemZlib) << value;
    EXPECT_EQ(bytes_of(gzip_decode(input.data(), input.size(), 0, 1, "gzip")), plain);
  }
  unsetenv("KIRV_NO_LIBZ");
  EXPECT_EQ(choose_inflate_engine(kEngineAutomatic), kEngineSystemZlib);
  EXPECT_EQ(choose_inflate_engine(kEngineBuiltin), kEngineBuiltin);
}

class RealZlib : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KIRV_NO_LIBZ");
    if (std::getenv("ZORP_ZLIB_STUB") != nullptr) GTEST_SKIP() << "a stand-in library is on the path";
    ASSERT_EQ(choose_inflate_engine(kEngineAutomatic), kEngineSystemZlib) << system_zlib().failure_message;
  }
};

TEST_F(RealZlib, LoadsTheSystemLibrary) {
  EXPECT_TRUE(system_zlib().loaded);
  EXPECT_EQ(system_zlib().version[0], '1');
  EXPECT_TRUE(system_zlib().failure_message.empty());
}

// The raw deflate data of a gzip member: the bytes after its 10-byte header (no flags set).
Bytes raw_of(const Bytes& member) { return Bytes(member.begin() + 10, member.end() - 8); }

// Ranges that start inside the stream at a block boundary that is not on a byte, with the output
// before them as history, give the bytes of the built-in engine.
TEST_F(RealZlib, RangesFromAnyBlockBoundaryMatchTheBuiltinEngine) {
  const Bytes plain = sample_text();
  const Bytes raw = raw_of(gzip_tool(plain, "-9"));
  // Collect the block boundaries with the built-in engine, stopping after every block.
  std::vector<uint64_t> boundaries;
  {
    GrowBuffer buffer;
    ByteSink sink;
    sink.owner = &buffer;
    uint64_t position = 0;
    for (;;) {
      const RangeResult r = inflate_range(kEngineBuiltin, raw.data(), raw.size(), position, position + 1, sink);
      ASSERT_NE(r.status, kRangeFailed);
      if (r.status == kRangeDone) break;
      boundaries.push_back(position = r.bit_position);
    }
  }
  ASSERT_GE(boundaries.size(), 2u);
  bool unaligned = false;
  for (uint64_t start : boundaries) {
    unaligned = unaligned || start % 8 != 0;
    Bytes outputs[2];
    for (int engine : {kEngineBuiltin, kEngineSystemZlib}) {
      GrowBuffer buffer;
      ByteSink sink;
      sink.owner = &buffer;
      const RangeResult head = inflate_range(kEngineBuiltin, raw.data(), raw.size(), 0, start, sink);
      ASSERT_EQ(head.bit_position, start);
      const RangeResult tail = inflate_range(engine, raw.data(), raw.size(), start, kNoLimit, sink);
      ASSERT_EQ(tail.status, kRangeDone) << "engine " << engine << " from bit " << start;
      EXPECT_EQ((tail.bit_position + 7) / 8, raw.size());
      sink.finish();
      outputs[engine - 1].assign(buffer.data, buffer.data + buffer.size);
    }
    EXPECT_EQ(outputs[0], plain);
    EXPECT_EQ(outputs[1], plain);
  }
  EXPECT_TRUE(unaligned) << "no block of the sample ends inside a byte";
  EXPECT_GE(boundaries.size(), 3u);
}

TEST_F(RealZlib, LimitInsideTheFinalBlockIsDone) {
  const Bytes plain = sample_text();
  const Bytes raw = raw_of(gzip_tool(plain, "-1"));
  GrowBuffer buffer;
  ByteSink sink;
  sink.owner = &buffer;
  const RangeResult r = inflate_range_zlib(raw.data(), raw.size(), 0, raw.size() * 8 - 3, sink);
  EXPECT_EQ(r.status, kRangeDone);
}

TEST_F(RealZlib, FixedOutputMustHaveRoomForEveryByte) {
  const Bytes plain = sample_text();
  const Bytes input = gzip_tool(plain, "-6");
  for (int64_t spare : {0, -1}) {
    Bytes out(plain.size() + static_cast<size_t>(spare));
    ByteSink sink;
    sink.data = out.data();
    sink.capacity = out.size();
    const bool ok = decode_container(input.data(), input.size(), sink, 1, 1, kEngineAutomatic, false);
    EXPECT_EQ(ok, spare == 0);
    if (ok) {
      EXPECT_EQ(out, plain);
    }
  }
}

}  // namespace
}  // namespace zorp
