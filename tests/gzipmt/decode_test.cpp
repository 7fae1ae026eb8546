// The decoder on real streams: every kind of stream that gzip, pigz and zlib write, decoded on 1,
// 2 and 8 threads with both engines, must give zlib's bytes; and the container rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "gzipmt/checksum.hpp"
#include "gzipmt/container.hpp"
#include "gzipmt/gzip_decode.hpp"
#include "gzipmt/inflate_parallel.hpp"
#include "gzipmt/parallel_for.hpp"
#include "zlib_oracle.hpp"

namespace zorp::test {
namespace {

constexpr int kBuiltin = kEngineBuiltin;
constexpr int kAutomatic = kEngineAutomatic;  // the system zlib, which this machine has

// Large enough, compressed, for the parallel path (4 MiB and more): mostly incompressible noise
// with text in between, so that there are matches to reach across flush points.
Bytes large_plain(uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  const size_t piece = 48 << 10;
  while (out.size() < (6u << 20)) {
    if (out.size() / piece % 4 == 3) {
      const Bytes text = text_data(piece, rng());
      out.insert(out.end(), text.begin(), text.end());
    } else {
      for (size_t i = 0; i < piece; ++i) out.push_back(static_cast<uint8_t>(rng() >> 11));
    }
  }
  return out;
}

// Stored data holding the bytes of a flush marker: the split search finds them inside blocks.
Bytes false_marker_plain() {
  Bytes out = large_plain(7);
  for (size_t i = 1000; i + 4 < out.size(); i += 70001) {
    const uint8_t marker[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(out.data() + i, marker, 4);
  }
  return out;
}

// A stop query for the tests: says yes from its yes_from-th call on (0: never), counts its
// calls, and notes a call on any thread but the one that armed it.
struct StopQueryLog {
  std::atomic<int> calls{0};
  int yes_from = 0;
  std::thread::id thread;
  std::atomic<bool> asked_elsewhere{false};
};
StopQueryLog g_stop_query;

bool logged_stop_query() {
  if (std::this_thread::get_id() != g_stop_query.thread) g_stop_query.asked_elsewhere = true;
  const int call = ++g_stop_query.calls;
  return g_stop_query.yes_from > 0 && call >= g_stop_query.yes_from;
}

void arm_stop_query(int yes_from) {
  g_stop_query.calls = 0;
  g_stop_query.yes_from = yes_from;
  g_stop_query.thread = std::this_thread::get_id();
  g_stop_query.asked_elsewhere = false;
}

struct StreamCase {
  const char* name;
  Wrapper wrapper;
  Bytes (*make)();
};

Bytes with_zlib(Wrapper w, DeflateOptions o, uint32_t seed = 1) { return zlib_compress(large_plain(seed), w, o); }

const StreamCase kStreams[] = {
    {"gzip_tool", Wrapper::kGzip, [] { return run_compressor("gzip -6 -c", large_plain(1)); }},
    {"pigz", Wrapper::kGzip, [] { return run_compressor("pigz -6 -c -b 128", large_plain(2)); }},
    {"pigz_independent", Wrapper::kGzip, [] { return run_compressor("pigz -6 -i -c -b 128", large_plain(3)); }},
    {"zlib_full_flush", Wrapper::kZlib,
     [] { return with_zlib(Wrapper::kZlib, {6, Z_DEFAULT_STRATEGY, 100000, Z_FULL_FLUSH, nullptr}); }},
    {"raw_sync_flush", Wrapper::kRaw,
     [] { return with_zlib(Wrapper::kRaw, {6, Z_DEFAULT_STRATEGY, 100000, Z_SYNC_FLUSH, nullptr}); }},
    {"gzip_fixed_full_flush", Wrapper::kGzip,
     [] { return with_zlib(Wrapper::kGzip, {6, Z_FIXED, 300000, Z_FULL_FLUSH, nullptr}); }},
    {"gzip_huffman_only", Wrapper::kGzip,
     [] { return with_zlib(Wrapper::kGzip, {6, Z_HUFFMAN_ONLY, 200000, Z_FULL_FLUSH, nullptr}); }},
    {"zlib_rle", Wrapper::kZlib, [] { return with_zlib(Wrapper::kZlib, {6, Z_RLE, 0, 0, nullptr}); }},
    {"gzip_stored", Wrapper::kGzip,
     [] { return with_zlib(Wrapper::kGzip, {0, Z_DEFAULT_STRATEGY, 250000, Z_FULL_FLUSH, nullptr}); }},
    {"raw_false_markers", Wrapper::kRaw,
     [] { return zlib_compress(false_marker_plain(), Wrapper::kRaw, {0, Z_DEFAULT_STRATEGY, 0, 0, nullptr}); }},
    {"gzip_members", Wrapper::kGzip,
     [] {
       Bytes a = run_compressor("pigz -6 -i -c -b 128", large_plain(4));
       const Bytes b = with_zlib(Wrapper::kGzip, {6, Z_DEFAULT_STRATEGY, 0, 0, nullptr}, 5);
       const Bytes c = run_compressor("gzip -1 -c", text_data(3000, 6));
       a.insert(a.end(), b.begin(), b.end());
       a.insert(a.end(), c.begin(), c.end());
       return a;
     }},
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamKinds : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamKinds, EveryThreadCountAndEngineGivesZlibsBytes) {
  const StreamCase& c = GetParam();
  const Bytes input = c.make();
  ASSERT_GE(input.size(), size_t{4} << 20) << "too small for the parallel path";
  const Decoded expected = zlib_reference(input, c.wrapper);
  ASSERT_TRUE(expected.ok);
  for (int engine : {kBuiltin, kAutomatic}) {
    for (int threads : {1, 2, 8}) {
      SCOPED_TRACE("engine " + std::to_string(engine) + ", threads " + std::to_string(threads));
      const Decoded got = decode(input, c.wrapper, threads, engine);
      ASSERT_TRUE(got.ok);
      EXPECT_EQ(got.consumed, expected.consumed);
      ASSERT_EQ(got.bytes.size(), expected.bytes.size());
      EXPECT_TRUE(got.bytes == expected.bytes);
    }
  }
  // gzip_decode's output is never zeroed before the decode writes it: filled first with a byte
  // that the decode must overwrite, it still holds exactly zlib's bytes, with the size given or
  // not, on either engine and thread count.
  testing_hooks::set_output_fill(0xA5);
  for (const char* builtin : {"1", "0"}) {
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(std::string("KIRV_NO_LIBZ=") + builtin + ", ZLIBMT_THREADS=" + threads);
      setenv("KIRV_NO_LIBZ", builtin, 1);
      setenv("ZLIBMT_THREADS", threads, 1);
      for (size_t size : {size_t{0}, expected.bytes.size()}) {
        EXPECT_TRUE(bytes_of(gzip_decode(input.data(), input.size(), size, static_cast<StreamFormat>(c.wrapper),
                                         "gzip")) == expected.bytes)
            << "expected size " << size;
        // A stop query that never says yes changes nothing, wherever the decode pauses to ask it;
        // it is asked only on this thread.
        arm_stop_query(0);
        EXPECT_TRUE(bytes_of(gzip_decode(input.data(), input.size(), size, static_cast<StreamFormat>(c.wrapper),
                                         "gzip", kNoLimit, logged_stop_query)) == expected.bytes)
            << "expected size " << size << ", with a stop query";
        EXPECT_FALSE(g_stop_query.asked_elsewhere);
      }
    }
  }
  testing_hooks::set_output_fill(0);
  unsetenv("KIRV_NO_LIBZ");
  unsetenv("ZLIBMT_THREADS");
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamKinds, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& p) { return p.param.name; });

// Segments that start at a flush point after which nothing refers back (full flushes, pigz -i)
// are taken as decoded, with no second decode; after sync flushes matches reach back across the
// markers, so the segments fail and their ranges are decoded again.
TEST(ParallelInflate, IndependentBlocksAreDecodedSpeculatively) {
  const Bytes plain = large_plain(8);
  struct Case {
    const char* name;
    Wrapper wrapper;
    Bytes input;
    bool independent;
  } cases[] = {
      {"pigz -i", Wrapper::kGzip, run_compressor("pigz -6 -i -c -b 128", plain), true},
      {"full flush", Wrapper::kZlib,
       zlib_compress(plain, Wrapper::kZlib, {6, Z_DEFAULT_STRATEGY, 100000, Z_FULL_FLUSH, nullptr}), true},
      {"sync flush", Wrapper::kRaw,
       zlib_compress(plain, Wrapper::kRaw, {6, Z_DEFAULT_STRATEGY, 100000, Z_SYNC_FLUSH, nullptr}), false},
  };
  for (const Case& c : cases) {
    for (int engine : {kBuiltin, kAutomatic}) {
      SCOPED_TRACE(std::string(c.name) + ", engine " + std::to_string(engine));
      const uint64_t speculated = testing_hooks::speculative_bytes();
      const uint64_t redecoded = testing_hooks::redecoded_ranges();
      const Decoded got = decode(c.input, c.wrapper, 8, engine);
      ASSERT_TRUE(got.ok);
      EXPECT_TRUE(got.bytes == plain);
      EXPECT_GT(testing_hooks::speculative_bytes(), speculated);
      if (c.independent) {
        EXPECT_EQ(testing_hooks::redecoded_ranges(), redecoded);
      } else {
        EXPECT_GT(testing_hooks::redecoded_ranges(), redecoded);
      }
    }
  }
}

// A fixed output with exactly the room for the stream, or one byte less, on the parallel path:
// the merge must refuse a segment's output that does not fit rather than write past the end.
TEST(ParallelInflate, FixedOutputMustHaveRoomForEveryByte) {
  const Bytes plain = large_plain(13);
  const Bytes input = run_compressor("pigz -6 -i -c -b 128", plain);
  for (int engine : {kBuiltin, kAutomatic}) {
    for (int threads : {1, 8}) {
      for (size_t room : {plain.size(), plain.size() - 1}) {
        SCOPED_TRACE("engine " + std::to_string(engine) + ", threads " + std::to_string(threads) + ", room " +
                     std::to_string(room));
        Bytes out(room);
        ByteSink sink;
        sink.data = out.data();
        sink.capacity = out.size();
        const bool ok = decode_container(input.data(), input.size(), sink, kFormatGzip, threads, engine, false);
        EXPECT_EQ(ok, room == plain.size());
        EXPECT_LE(sink.size, room);
        if (ok) {
          EXPECT_TRUE(out == plain);
        }
      }
    }
  }
}

// A worker that throws while decoding the first segment (into the caller's output) must not make
// the stream look corrupt: that range is decoded again on the calling thread.
TEST(ParallelInflate, SegmentThatThrowsIsDecodedAgain) {
  const Bytes input = run_compressor("pigz -6 -i -c -b 128", large_plain(9));
  const Decoded expected = zlib_reference(input, Wrapper::kGzip);
  for (int engine : {kBuiltin, kAutomatic}) {
    for (int segment : {0, 1, 3}) {
      SCOPED_TRACE("engine " + std::to_string(engine) + ", segment " + std::to_string(segment));
      testing_hooks::set_failing_segment(segment);
      const Decoded got = decode(input, Wrapper::kGzip, 8, engine);
      testing_hooks::set_failing_segment(-1);
      ASSERT_TRUE(got.ok);
      EXPECT_TRUE(got.bytes == expected.bytes);
    }
  }
}

TEST(ParallelInflate, ThreadsThatCannotStartLeaveTheWorkToTheOthers) {
  const Bytes input = run_compressor("pigz -6 -i -c -b 128", large_plain(10));
  const Decoded expected = zlib_reference(input, Wrapper::kGzip);
  for (int limit : {0, 1, 3}) {
    testing_hooks::set_thread_start_limit(limit);
    const Decoded got = decode(input, Wrapper::kGzip, 8, kBuiltin);
    testing_hooks::set_thread_start_limit(-1);
    ASSERT_TRUE(got.ok) << "limit " << limit;
    EXPECT_TRUE(got.bytes == expected.bytes);
  }
}

// A stream that expands far past the room of its output (flush points all along, runs of zeros
// between them), decoded on 8 threads: beyond their first guesses (three times their input and a
// little), the speculative segments together grow by no more than the output has room for, with
// a growing output under a limit and with a fixed one, so that a small download cannot fill the
// memory through the threads that decode it ahead.
TEST(ParallelInflate, SpeculationStaysWithinTheOutputsRoom) {
  std::mt19937 rng(21);
  Bytes plain;
  auto noise = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) plain.push_back(static_cast<uint8_t>(rng() >> 11));
  };
  noise(2u << 20);
  for (int unit = 0; unit < 110; ++unit) {
    noise(32u << 10);
    plain.insert(plain.end(), 1u << 20, 0);
  }
  const Bytes input = zlib_compress(plain, Wrapper::kRaw, {6, Z_DEFAULT_STRATEGY, 256u << 10, Z_FULL_FLUSH, nullptr});
  ASSERT_GT(input.size(), 5u << 20);
  const uint64_t room = 8u << 20;
  for (int engine : {kBuiltin, choose_inflate_engine(kAutomatic)}) {
    for (bool fixed : {false, true}) {
      SCOPED_TRACE("engine " + std::to_string(engine) + (fixed ? ", fixed output" : ", growing output"));
      GrowBuffer buffer;
      Bytes out(fixed ? room : 0);
      ByteSink sink;
      if (fixed) {
        sink.data = out.data();
        sink.capacity = room;
      } else {
        sink.owner = &buffer;
        sink.limit = room;
      }
      const uint64_t speculated = testing_hooks::speculative_bytes();
      testing_hooks::speculative_peak_bytes();
      uint64_t end_bit = 0;
      EXPECT_FALSE(inflate_parallel(input.data(), input.size(), sink, 8, engine, end_bit));
      EXPECT_GT(testing_hooks::speculative_bytes(), speculated);
      const uint64_t guesses = 3 * input.size() + (8u << 20);
      EXPECT_LE(testing_hooks::speculative_peak_bytes(), guesses + (fixed ? room : room + (16u << 20)));
      EXPECT_LE(sink.size, fixed ? room : room + (16u << 20));
    }
  }
}

// A sink with a limit stops the decode at the first block boundary past it, also on the parallel
// path, instead of decoding ranges of no length forever.
TEST(ParallelInflate, SinkLimitEndsTheDecode) {
  const Bytes input = run_compressor("pigz -6 -i -c -b 128", large_plain(12));
  const Bytes raw(input.begin() + 10, input.end() - 8);
  for (int engine : {kBuiltin, choose_inflate_engine(kAutomatic)}) {
    for (int threads : {1, 8}) {
      GrowBuffer buffer;
      ByteSink sink;
      sink.owner = &buffer;
      sink.limit = 3 << 20;
      uint64_t end_bit = 0;
      EXPECT_FALSE(inflate_parallel(raw.data(), raw.size(), sink, threads, engine, end_bit));
      EXPECT_GE(sink.size, sink.limit);
      EXPECT_LE(sink.size, sink.limit + (16 << 20));
      EXPECT_LT(end_bit, raw.size() * 8);
    }
  }
}

// Many small members: the speculative work of each member stays near its own data, instead of
// covering all the input after it (which made such files quadratic).
TEST(ParallelInflate, ManyMembersCostSpeculativeWorkLinearInTheInput) {
  Bytes input;
  const Bytes plain = large_plain(11);
  for (size_t at = 0; at < plain.size(); at += 16 << 10) {
    const Bytes piece(plain.begin() + static_cast<long>(at),
                      plain.begin() + static_cast<long>(std::min(plain.size(), at + (16 << 10))));
    const Bytes member = zlib_compress(piece, Wrapper::kGzip, {6, Z_DEFAULT_STRATEGY, 4096, Z_FULL_FLUSH, nullptr});
    input.insert(input.end(), member.begin(), member.end());
  }
  const uint64_t before = testing_hooks::speculative_bytes();
  const Decoded got = decode(input, Wrapper::kGzip, 8, kBuiltin);
  ASSERT_TRUE(got.ok);
  EXPECT_TRUE(got.bytes == plain);
  EXPECT_LE(testing_hooks::speculative_bytes() - before, 2 * input.size());
}

// ---------------------------------------------------------------------------------------------
// gzip container

void append_le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A gzip member built by hand around zlib's raw deflate data.
Bytes gzip_member(const Bytes& plain, uint8_t flags = 0, const Bytes* dictionary = nullptr) {
  Bytes out = {0x1F, 0x8B, 8, flags, 1, 2, 3, 4, 0, 3};
  if (flags & 4) {
    out.insert(out.end(), {5, 0, 'x', 'x', 'x', 'x', 'x'});
  }
  if (flags & 8) out.insert(out.end(), {'f', 'o', 'l', 'd', '.', 'm', 'n', 'n', 0});
  if (flags & 16) out.insert(out.end(), {'c', 'o', 'm', 'm', 'e', 'n', 't', 0});
  if (flags & 2) out.insert(out.end(), {0xAB, 0xCD});  // a header CRC16 that is wrong
  DeflateOptions o;
  o.dictionary = dictionary;
  const Bytes deflated = zlib_compress(plain, Wrapper::kRaw, o);
  out.insert(out.end(), deflated.begin(), deflated.end());
  append_le32(out, static_cast<uint32_t>(crc32(0, plain.data(), static_cast<uInt>(plain.size()))));
  append_le32(out, static_cast<uint32_t>(plain.size()));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string decode_error(const Bytes& input, size_t expected_size = 0, StreamFormat format = kFormatGzip) {
  try {
    gzip_decode(input.data(), input.size(), expected_size, format, "gzip");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(GzipContainer, HeaderFieldsAreSkippedAndTheNameIsReported) {
  const Bytes plain = text_data(5000, 1);
  const Bytes input = gzip_member(plain, 2 | 4 | 8 | 16);
  for (int engine : {kBuiltin, kAutomatic}) {
    GrowBuffer buffer;
    ByteSink sink;
    sink.owner = &buffer;
    std::string name = "unchanged";
    uint64_t consumed = 0;
    ASSERT_TRUE(decode_container(input.data(), input.size(), sink, kFormatGzip, 1, engine, false, &consumed, &name));
    sink.finish();
    EXPECT_EQ(Bytes(buffer.data, buffer.data + buffer.size), plain);
    EXPECT_EQ(name, "fold.mnn");
    EXPECT_EQ(consumed, input.size());
  }
  // Without FNAME the name output is left alone.
  const Bytes plain_member = gzip_member(plain);
  GrowBuffer buffer;
  ByteSink sink;
  sink.owner = &buffer;
  std::string name = "unchanged";
  ASSERT_TRUE(decode_container(plain_member.data(), plain_member.size(), sink, kFormatGzip, 1, 0, false, nullptr, &name));
  EXPECT_EQ(name, "unchanged");
}

TEST(GzipContainer, MembersAreConcatenatedAndTrailingBytesIgnored) {
  const Bytes a = text_data(3000, 2);
  const Bytes b = text_data(7000, 3);
  const Bytes both = concat({a, b});
  struct Case {
    const char* what;
    Bytes tail;
  } cases[] = {
      {"nothing", {}},
      {"17 bytes", Bytes(17, 0x55)},
      {"1F alone", {0x1F}},
      {"many bytes not starting 1F 8B", Bytes(1000, 0x1F)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes input = concat({gzip_member(a), gzip_member(b, 8), c.tail});
    EXPECT_EQ(bytes_of(gzip_decode(input.data(), input.size(), 0, kFormatGzip, "gzip")), both);
    const Decoded d = decode(input, Wrapper::kGzip, 1, kBuiltin);
    EXPECT_EQ(d.consumed, input.size() - c.tail.size());
  }
}

// A remainder that begins like a member is decoded as one, and a short one fails instead of
// being dropped silently.
TEST(GzipContainer, CutFollowingMemberFails) {
  const Bytes first = gzip_member(text_data(3000, 4));
  const Bytes second = gzip_member(text_data(3000, 5));
  for (size_t keep : {size_t{2}, size_t{10}, size_t{17}, size_t{18}, second.size() - 1}) {
    const Bytes input = concat({first, Bytes(second.begin(), second.begin() + static_cast<long>(keep))});
    EXPECT_EQ(decode_error(input), "gzip decode failed (corrupt stream)") << keep << " bytes kept";
  }
}

// Each member starts its own history: a member whose data refers back into the previous
// member's output (valid only with that output as a preset dictionary) is corrupt.
TEST(GzipContainer, MemberCannotReachIntoThePreviousMember) {
  const Bytes a = text_data(20000, 6);
  const Bytes b = text_data(20000, 6);  // the same text: matches into `a` all along
  const Bytes input = concat({gzip_member(a), gzip_member(b, 0, &a)});
  ASSERT_FALSE(zlib_reference(input, Wrapper::kGzip).ok);
  for (int engine : {kBuiltin, kAutomatic}) {
    EXPECT_FALSE(decode(input, Wrapper::kGzip, 1, engine).ok) << "engine " << engine;
  }
}

TEST(GzipContainer, BadInputFailsWithTheStreamMessage) {
  const Bytes good = gzip_member(text_data(2000, 7));
  Bytes bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 1;
  Bytes bad_size = good;
  bad_size[bad_size.size() - 4] ^= 1;
  Bytes bad_method = good;
  bad_method[2] = 7;
  const Bytes cases[] = {{}, Bytes(good.begin(), good.begin() + 17), bad_crc, bad_size, bad_method,
                         Bytes(good.begin(), good.end() - 1)};
  for (const Bytes& input : cases) {
    EXPECT_EQ(decode_error(input), "gzip decode failed (corrupt stream)") << input.size() << " bytes";
  }
}

TEST(GzipDecode, FixedSizeMustMatchExactly) {
  const Bytes plain = text_data(100000, 8);
  const Bytes input = gzip_member(plain);
  EXPECT_EQ(bytes_of(gzip_decode(input.data(), input.size(), plain.size(), kFormatGzip, "gzip")), plain);
  for (size_t n : {plain.size() - 1, plain.size() + 1}) {
    EXPECT_EQ(decode_error(input, n), "gzip decode failed (corrupt, or not " + std::to_string(n) + " bytes)");
  }
}

TEST(GzipDecode, OneMemberOfMoreThanAMegabyteUsesItsSizeAndStillChecksIt) {
  const Bytes plain = mixed_data(3 << 20, 9);
  const Bytes input = gzip_member(plain);
  EXPECT_TRUE(bytes_of(gzip_decode(input.data(), input.size(), 0, kFormatGzip, "gzip")) == plain);
  // The last bytes claim a size the data does not have: trailing bytes after the member.
  Bytes tail(4, 0);
  const uint32_t claimed = static_cast<uint32_t>(plain.size() + 5000);
  std::memcpy(tail.data(), &claimed, 4);
  const Bytes padded = concat({input, tail});
  EXPECT_TRUE(bytes_of(gzip_decode(padded.data(), padded.size(), 0, kFormatGzip, "gzip")) == plain);
  // Two members of the same size: the hint is too small, the decode still succeeds.
  const Bytes two = concat({input, input});
  EXPECT_TRUE(bytes_of(gzip_decode(two.data(), two.size(), 0, kFormatGzip, "gzip")) == concat({plain, plain}));
  Bytes corrupt = input;
  corrupt[corrupt.size() / 2] ^= 0x10;
  EXPECT_EQ(decode_error(corrupt), "gzip decode failed (corrupt stream)");
}

// Data from outside (a download) is decoded with a bound: a small input that expands beyond it
// fails instead of filling memory, whichever path the decode takes (the size hint of one
// member, or the growing buffer of several members). Data within the bound is decoded whole.
TEST(GzipDecode, BoundedDecodeStopsAtItsLimit) {
  const Bytes zeros(6u << 20, 0);  // 6 MiB of zeros, a few KB compressed
  const Bytes one = gzip_member(zeros);
  const Bytes several = concat({one, one, one});
  const uint64_t bound = 4u << 20;
  for (const Bytes* input : {&one, &several}) {
    try {
      gzip_decode(input->data(), input->size(), 0, kFormatGzip, "gzip", bound);
      ADD_FAILURE() << "decoded beyond the bound";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "gzip decode failed (the data expands beyond 4194304 bytes)");
    }
  }
  EXPECT_TRUE(bytes_of(gzip_decode(one.data(), one.size(), 0, kFormatGzip, "gzip", zeros.size())) == zeros);
  EXPECT_TRUE(bytes_of(gzip_decode(several.data(), several.size(), 0, kFormatGzip, "gzip", 3 * zeros.size())) ==
              concat({zeros, zeros, zeros}));
}

// ---------------------------------------------------------------------------------------------
// Stopping a decode

// A gzip member of `size` zero bytes in one fixed-code block: a literal zero, then matches of
// 258 bytes at distance 1 (13 bits each, deflate's largest expansion), then literal zeros. There
// is no block boundary to pause at until the end.
Bytes zeros_in_one_block(uint64_t size) {
  Bytes out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  uint64_t bits = 0;
  int count = 0;
  auto put = [&](uint32_t value, int n) {  // n bits, least significant first
    bits |= uint64_t{value} << count;
    count += n;
    while (count >= 8) {
      out.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
      count -= 8;
    }
  };
  // Fixed codes are sent most significant bit first; these are their reversed forms.
  constexpr uint32_t kLiteralZero = 0x0C;  // 00110000, 8 bits
  constexpr uint32_t kLength258 = 0xA3;    // symbol 285: 11000101, 8 bits; no extra bits
  put(1, 1);                               // final block
  put(1, 2);                               // fixed codes
  put(kLiteralZero, 8);
  uint64_t left = size - 1;
  for (; left >= 258; left -= 258) {
    put(kLength258, 8);
    put(0, 5);  // distance code 0: distance 1
  }
  for (; left > 0; --left) put(kLiteralZero, 8);
  put(0, 7);  // end of block
  if (count > 0) put(0, 8 - count);
  const Bytes zeros(1 << 20, 0);
  uLong crc = crc32(0, nullptr, 0);
  for (uint64_t done = 0; done < size; done += zeros.size()) {
    crc = crc32(crc, zeros.data(), static_cast<uInt>(std::min<uint64_t>(zeros.size(), size - done)));
  }
  append_le32(out, static_cast<uint32_t>(crc));
  append_le32(out, static_cast<uint32_t>(size));
  return out;
}

// Stored data with full flushes all along, compressed at level 0: long enough for the parallel
// path, whose segments then all decode independently.
Bytes stored_with_flushes(uint64_t size, Bytes& plain) {
  std::mt19937_64 rng(31);
  plain.resize(size);
  for (uint64_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = rng();
    std::memcpy(plain.data() + i, &v, 8);
  }
  return zlib_compress(plain, Wrapper::kGzip, {0, Z_DEFAULT_STRATEGY, 256u << 10, Z_FULL_FLUSH, nullptr});
}

// A stop query that says yes ends the decode within a few MiB of output, on one thread and on
// the parallel path, with either engine, for a growing output and for gzip_decode (whose output
// is sized from the member's trailer), and its workers never ask the query themselves.
TEST(StopQuery, EndsTheDecodeWithinAFewMegabytesOfItsYes) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  Bytes stored_plain;
  const struct {
    const char* name;
    Bytes input;
    uint64_t size;
  } cases[] = {
      {"one block of zeros", zeros_in_one_block(64 * kMiB), 64 * kMiB},
      {"stored, full flushes", stored_with_flushes(48 * kMiB, stored_plain), 48 * kMiB},
  };
  ASSERT_GE(cases[1].input.size(), 4 * kMiB) << "too small for the parallel path";
  for (const auto& c : cases) {
    for (int engine : {kBuiltin, kAutomatic}) {
      for (int threads : {1, 8}) {
        SCOPED_TRACE(std::string(c.name) + ", engine " + std::to_string(engine) + ", threads " +
                     std::to_string(threads));
        GrowBuffer buffer;
        ByteSink sink;
        sink.owner = &buffer;
        StopSignal signal;
        signal.query = logged_stop_query;
        sink.watch(&signal);
        arm_stop_query(2);
        EXPECT_FALSE(decode_container(c.input.data(), c.input.size(), sink, kFormatGzip, threads, engine, false));
        EXPECT_TRUE(signal.seen());
        EXPECT_LE(sink.size, 12 * kMiB) << "of " << c.size;
        EXPECT_FALSE(g_stop_query.asked_elsewhere);

        setenv("KIRV_NO_LIBZ", engine == kBuiltin ? "1" : "0", 1);
        setenv("ZLIBMT_THREADS", std::to_string(threads).c_str(), 1);
        arm_stop_query(2);
        EXPECT_THROW(gzip_decode(c.input.data(), c.input.size(), 0, kFormatGzip, "gzip", kNoLimit, logged_stop_query),
                     DecodeStopped);
        EXPECT_FALSE(g_stop_query.asked_elsewhere);
      }
    }
  }
  unsetenv("KIRV_NO_LIBZ");
  unsetenv("ZLIBMT_THREADS");
}

// Without a yes the single long block decodes whole, and the query is asked regularly through
// it, yet rarely: between once per MiB and once per 8 MiB of output.
TEST(StopQuery, IsAskedEveryFewMegabytesOfOneLongBlock) {
  constexpr uint64_t kSize = uint64_t{64} << 20;
  const Bytes input = zeros_in_one_block(kSize);
  for (const char* builtin : {"1", "0"}) {
    SCOPED_TRACE(std::string("KIRV_NO_LIBZ=") + builtin);
    setenv("KIRV_NO_LIBZ", builtin, 1);
    arm_stop_query(0);
    const GrowBuffer out = gzip_decode(input.data(), input.size(), 0, kFormatGzip, "gzip", kNoLimit, logged_stop_query);
    ASSERT_EQ(out.size, kSize);
    EXPECT_TRUE(bytes_of(out) == Bytes(kSize, 0));
    EXPECT_GE(g_stop_query.calls.load(), static_cast<int>(kSize >> 23));
    EXPECT_LE(g_stop_query.calls.load(), static_cast<int>(kSize >> 20));
  }
  unsetenv("KIRV_NO_LIBZ");
}

// ---------------------------------------------------------------------------------------------
// zlib and raw containers

TEST(ZlibContainer, HeaderChecksAndTrailer) {
  const Bytes plain = text_data(4000, 10);
  const Bytes good = zlib_compress(plain, Wrapper::kZlib);
  auto run = [](const Bytes& input, bool accept_missing, uint64_t* consumed = nullptr) {
    GrowBuffer buffer;
    ByteSink sink;
    sink.owner = &buffer;
    return decode_container(input.data(), input.size(), sink, kFormatZlib, 1, kBuiltin, accept_missing, consumed);
  };
  uint64_t consumed = 0;
  EXPECT_TRUE(run(concat({good, Bytes(9, 7)}), false, &consumed));
  EXPECT_EQ(consumed, good.size());

  Bytes fdict = good;
  fdict[1] = static_cast<uint8_t>((fdict[1] | 0x20) & 0xE0);
  fdict[1] = static_cast<uint8_t>(fdict[1] + (31 - ((fdict[0] << 8) | fdict[1]) % 31) % 31);
  Bytes cinfo8 = good;
  cinfo8[0] = 0x88;
  cinfo8[1] = static_cast<uint8_t>(cinfo8[1] & 0xE0);
  cinfo8[1] = static_cast<uint8_t>(cinfo8[1] + (31 - ((cinfo8[0] << 8) | cinfo8[1]) % 31) % 31);
  Bytes fcheck = good;
  fcheck[1] ^= 1;
  Bytes adler = good;
  adler.back() ^= 1;
  for (const Bytes& bad : {fdict, cinfo8, fcheck, adler, Bytes{0x78}}) EXPECT_FALSE(run(bad, false));

  const Bytes cut(good.begin(), good.end() - 4);
  EXPECT_FALSE(run(cut, false));
  EXPECT_TRUE(run(cut, true, &consumed));
  EXPECT_EQ(consumed, cut.size());
  EXPECT_EQ(bytes_of(gzip_decode(good.data(), good.size(), 0, kFormatZlib, "zlib")), plain);
}

TEST(RawContainer, ConsumesTheStreamAndIgnoresWhatFollows) {
  const Bytes plain = text_data(4000, 11);
  const Bytes raw = zlib_compress(plain, Wrapper::kRaw);
  const Bytes input = concat({raw, Bytes(100, 0xEE)});
  for (int engine : {kBuiltin, kAutomatic}) {
    const Decoded d = decode(input, Wrapper::kRaw, 1, engine);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, plain);
    EXPECT_EQ(d.consumed, raw.size());
  }
}

// ---------------------------------------------------------------------------------------------
// ZLIBMT_THREADS

TEST(DecodeThreads, EnvironmentIsParsedAndBounded) {
  struct Case {
    const char* value;
    int threads;
  } cases[] = {{nullptr, 0}, {"", 0},   {"0", 0},     {"-3", 0},     {"abc", 0},
               {"1", 1},     {"8", 8}, {"4x", 4},    {"300", 256}, {"99999999999999999999999", 256}};
  for (const Case& c : cases) {
    if (c.value) {
      setenv("ZLIBMT_THREADS", c.value, 1);
    } else {
      unsetenv("ZLIBMT_THREADS");
    }
    EXPECT_EQ(decode_threads_from_environment(), c.threads) << (c.value ? c.value : "unset");
  }
  // Every setting decodes.
  const Bytes plain = text_data(50000, 12);
  const Bytes input = gzip_member(plain);
  for (const char* value : {"1", "2", "0", "-1", "junk", "100000"}) {
    setenv("ZLIBMT_THREADS", value, 1);
    EXPECT_EQ(bytes_of(gzip_decode(input.data(), input.size(), 0, kFormatGzip, "gzip")), plain) << value;
  }
  unsetenv("ZLIBMT_THREADS");
}

}  // namespace
}  // namespace zorp::test
