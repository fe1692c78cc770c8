// The filter pipeline: which pipelines it reads, the filters a chunk's mask
// skips, and chunks that do not decode to what they must hold.

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/FilterPipeline.h"
#include "plugin/frame_conversion.h"
#include "util/Errors.h"

namespace {

using Bytes = std::vector<char>;
using Filter = FilterPipeline::Filter;

// Pixel-like 16-bit data: small counts, a few large ones.
Bytes sampleData(size_t pixels, unsigned seed) {
  Bytes data(2 * pixels);
  // The seed fixes the whole sequence, so a failure repeats with the same bytes. The arithmetic
  // wraps at 32 bits, which is well defined for unsigned numbers.
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < pixels; ++i) {
    state = state * 1103515245u + 12345u;
    // About one pixel in eleven takes 16 bits of the state and the others are 0 to 4. The high
    // bits are used because the low bits of such a generator repeat after short periods.
    const auto value = static_cast<uint16_t>((state >> 16) % 11 == 0 ? state >> 8 : (state >> 20) % 5);
    std::memcpy(&data[2 * i], &value, 2);
  }
  return data;
}

// The byte planes of elements of `size` bytes, as the shuffle filter stores them.
Bytes shuffled(const Bytes& data, size_t size) {
  const size_t elements = data.size() / size;
  Bytes planes(data.size());
  for (size_t i = 0; i < elements; ++i) {
    // Byte b of element i goes to plane b at position i. With size 2 and three elements, a0 a1 b0
    // b1 c0 c1 becomes a0 b0 c0 a1 b1 c1.
    for (size_t b = 0; b < size; ++b) planes[b * elements + i] = data[i * size + b];
  }
  return planes;
}

Bytes deflated(const Bytes& data, int level = 4) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_zlib_compress_bound(compressor, data.size()));
  // The buffer is first as large as the worst case needs, then cut to the size the compressor
  // returns, so the chunk carries no trailing bytes.
  out.resize(libdeflate_zlib_compress(compressor, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(compressor);
  return out;
}

Bytes zstdFrame(const Bytes& data, int level = 3) {
  // ZSTD_compress knows the whole input and records its size in the frame header. The tests below
  // rely on this where a frame announces too much or too little.
  Bytes out(ZSTD_compressBound(data.size()));
  const size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

Bytes withChecksum(Bytes data) {
  const uint32_t sum = fletcher32(data.data(), data.size());
  // The sum follows the data with its lowest byte first: 0x01020304 is appended as 04 03 02 01.
  // `data` is a copy, so the caller's chunk stays as it was.
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>(sum >> (8 * i)));
  return data;
}

std::string refusal(const std::vector<Filter>& filters, size_t elementSize) {
  try {
    // Constructing the pipeline is the whole check, as no chunk is decoded here. An exception
    // other than Unsupported is not caught and fails the test.
    FilterPipeline(filters, elementSize);
  } catch (const Unsupported& error) {
    return error.what();
  }
  return "";
}

TEST(FilterPipeline, ReadsTheFilterOrdersWritersApplyAndNamesEveryOtherFilter) {
  const Filter shuffle{FilterPipeline::SHUFFLE, "", {2}};
  const Filter deflate{FilterPipeline::DEFLATE, "", {4}};
  const Filter fletcher{FilterPipeline::FLETCHER32, "", {}};
  const Filter zstd{FilterPipeline::ZSTD, "", {3}};
  const Filter lz4{FilterPipeline::LZ4, "", {0}};
  // The fifth client value selects the compression: 3 is zstd and 2 is LZ4, as the title rows
  // further down show. A row below puts 1 there and expects a refusal.
  const Filter bitshuffleZstd{FilterPipeline::BITSHUFFLE, "", {0, 4, 2, 0, 3, 3}};
  struct Case {
    std::vector<Filter> filters;
    std::string refusal;  // empty: read
  };
  // Filters stand in the order a writer applies them: shuffle, then one compression, then the
  // checksum. The rows that turn this order round or compress twice must be refused by a message
  // naming both filters. Sizes are judged against the 2-byte elements passed to refusal, so a
  // shuffle of 4-byte elements is refused too.
  const std::vector<Case> cases{
      {{shuffle, deflate, fletcher}, ""},
      {{shuffle, lz4}, ""},
      {{bitshuffleZstd, fletcher}, ""},
      {{fletcher}, ""},
      {{{32002, "mafisc", {}}}, "filter 32002 (mafisc) not supported"},
      {{{32001, "blosc", {2, 2, 2, 240, 5, 1, 3}}}, "blosc filter with the Snappy codec not supported"},
      {{{32001, "blosc", {2, 2, 2, 240, 5, 1, 2}}}, ""},  // LZ4HC, read as LZ4
      {{{6, "", {}}}, "scaleoffset filter with 0 client data values not supported"},
      {{{6, "", {0, 0, 100, 1, 4, 1, 0, 0, 0}}}, "scaleoffset filter of floating-point numbers not supported"},
      {{{6, "", {2, 0, 100, 0, 4, 1, 0, 0, 0}}}, "scaleoffset filter of 4-byte integers in a dataset of 2-byte elements"},
      {{{4, "", {}}}, "filter 4 (szip) not supported"},
      {{{40000, "a filter of our own", {}}}, "filter 40000 (a filter of our own) not supported"},
      {{{40000, "", {}}}, "filter 40000 not supported"},
      {{deflate, shuffle}, "filter 2 (shuffle) after filter 1 (deflate) not supported"},
      {{fletcher, deflate}, "filter 1 (deflate) after filter 3 (fletcher32) not supported"},
      {{deflate, zstd}, "filter 32015 (zstd) after filter 1 (deflate) not supported"},
      {{shuffle, bitshuffleZstd}, "filter 32008 (bitshuffle) after filter 2 (shuffle) not supported"},
      {{{FilterPipeline::SHUFFLE, "", {4}}}, "shuffle filter of 4-byte elements in a dataset of 2-byte elements"},
      {{{FilterPipeline::BITSHUFFLE, "", {0, 4, 2, 0, 1}}}, "bitshuffle filter with compression 1 not supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.filters, 2), c.refusal) << c.refusal;
}

// The command's titles of filters, from the same rows: by what the client
// data select where the reader decodes them, else by the filter's row, else
// by the file's name.
TEST(FilterRows, TitleFiltersByTheirRowsAndClientData) {
  // A title does not depend on the filter being decodable: bitshuffle with compression 1, refused
  // above, still gets its plain title. The Blosc row has no codec among its four values and falls
  // back to the row's title, not the file's "blosc".
  const struct {
    Filter filter;
    const char* title;
  } cases[] = {
      {{FilterPipeline::LZ4, "", {0}}, "LZ4 (32004)"},
      {{FilterPipeline::BITSHUFFLE, "", {0, 4, 2, 0, 2}}, "bitshuffle with LZ4 (32008)"},
      {{FilterPipeline::BITSHUFFLE, "", {0, 4, 2, 0, 3, 3}}, "bitshuffle with zstd (32008)"},
      {{FilterPipeline::BITSHUFFLE, "", {0, 4, 2, 0}}, "bitshuffle without compression (32008)"},
      {{FilterPipeline::BITSHUFFLE, "", {0, 4, 2, 0, 1}}, "bitshuffle (32008)"},
      {{FilterPipeline::DEFLATE, "", {4}}, "deflate (1)"},
      {{32001, "blosc", {2, 2, 2, 240}}, "Blosc (32001)"},
      {{40000, "a filter of our own", {}}, "a filter of our own (40000)"},
      {{40000, "", {}}, "filter (40000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(filterTitle(c.filter, 2), c.title);
}

// A chunk's filter mask names the filters a writer skipped for it (an
// optional filter that failed): those are not undone, the others are.
TEST(FilterPipeline, UndoesOnlyTheFiltersAChunkWentThrough) {
  const FilterPipeline pipeline({{FilterPipeline::SHUFFLE, "", {2}}, {FilterPipeline::DEFLATE, "", {4}},
                                 {FilterPipeline::FLETCHER32, "", {}}},
                                2);
  const Bytes data = sampleData(3001, 1);
  // Bit i of the mask stands for filter i of the pipeline, so 0 to 7 covers every combination of
  // the three. The chunk is built in writing order, leaving out the filters whose bit is set: mask
  // 5 gives data that is deflated but neither shuffled nor checksummed.
  for (uint32_t mask = 0; mask < 8; ++mask) {
    Bytes chunk = (mask & 1) ? data : shuffled(data, 2);
    if ((mask & 2) == 0) chunk = deflated(chunk);
    if ((mask & 4) == 0) chunk = withChecksum(chunk);
    Bytes out(data.size());
    BufferSink sink(out.data(), 2);
    // The size is asserted before decoding, so a wrong answer ends the test before the decoder
    // runs into a buffer of data.size() bytes.
    ASSERT_EQ(pipeline.decodedSize(chunk.data(), chunk.size(), mask, data.size()), data.size()) << mask;
    pipeline.decode(chunk.data(), chunk.size(), mask, data.size(), sink);
    EXPECT_EQ(out, data) << "filter mask " << mask;
  }
}

// A chunk of zeros shrinks far more than any other: deflate's and zstd's
// strongest levels, on a frame of 4 Mpixel, are not taken for chunks that
// announce more than they can hold.
TEST(FilterPipeline, TakesChunksOfZerosAtTheStrongestLevels) {
  const Bytes zeros(2 * 2048 * 2048, 0);
  const FilterPipeline deflate({{FilterPipeline::DEFLATE, "", {9}}}, 2);
  const FilterPipeline zstd({{FilterPipeline::ZSTD, "", {19}}}, 2);
  // The pairs hold pointers, so no pipeline is copied. The same zstd pipeline reads levels 19 and
  // 1, although its client data say 19: the level matters to the writer and not to decoding.
  for (const auto& [pipeline, chunk] : {std::make_pair(&deflate, deflated(zeros, 12)),
                                        std::make_pair(&zstd, zstdFrame(zeros, 19)),
                                        std::make_pair(&zstd, zstdFrame(zeros, 1))}) {
    EXPECT_EQ(pipeline->decodedSize(chunk.data(), chunk.size(), 0, zeros.size()), zeros.size()) << chunk.size();
    // Filled with 'x' because the expected result is all zeros; a decoder that wrote nothing would
    // otherwise pass.
    Bytes out(zeros.size(), 'x');
    BufferSink sink(out.data(), 2);
    pipeline->decode(chunk.data(), chunk.size(), 0, zeros.size(), sink);
    EXPECT_EQ(out, zeros);
  }
}

// Chunks that do not decode to what they must hold fail with a line that
// says why, and never write past the host's frame.
TEST(FilterPipeline, ChunksThatDoNotHoldTheirFrameFailAndWriteNothingPastIt) {
  constexpr size_t PIXELS = 100000;
  const Bytes data = sampleData(PIXELS, 2);
  // 64 pixels more make 200128 bytes, the size the zstd message below must name.
  const Bytes longer = sampleData(PIXELS + 64, 3);
  const Bytes zstdChunk = zstdFrame(data);
  const Bytes deflateChunk = deflated(data);
  // PIXELS counts bytes here, so this is the first 100000 of the 200000 bytes. Only the first
  // frame's header counts for the announced size, which is why the chunk is refused though both
  // frames together hold everything.
  Bytes twoFrames = zstdFrame(Bytes(data.begin(), data.begin() + PIXELS));  // announces half the frame...
  const Bytes secondHalf = zstdFrame(Bytes(data.begin() + PIXELS, data.end()));
  twoFrames.insert(twoFrames.end(), secondHalf.begin(), secondHalf.end());  // ...and holds all of it
  // The first frame announces exactly the 200000 bytes expected, so the size check passes and the
  // failure has to come from decoding the extra 64 bytes.
  Bytes runningPast = zstdChunk;
  const Bytes more = zstdFrame(Bytes(64, 1));
  runningPast.insert(runningPast.end(), more.begin(), more.end());  // a second frame past the first
  Bytes mismatch = withChecksum(deflateChunk);
  // One bit is flipped after the checksum was appended. This damages the deflate stream as well,
  // but the failure must be reported as a checksum mismatch.
  mismatch[mismatch.size() / 2] ^= 0x10;

  const FilterPipeline zstd({{FilterPipeline::ZSTD, "", {3}}}, 2);
  const FilterPipeline deflate({{FilterPipeline::DEFLATE, "", {4}}}, 2);
  const FilterPipeline shuffleDeflate({{FilterPipeline::SHUFFLE, "", {2}}, {FilterPipeline::DEFLATE, "", {4}}}, 2);
  const FilterPipeline checked({{FilterPipeline::DEFLATE, "", {4}}, {FilterPipeline::FLETCHER32, "", {}}}, 2);
  // Scale-offset of 2-byte unsigned integers with the fill value 0: a header
  // of minbits, the size of the smallest value and the value, then the bits.
  const FilterPipeline scaleOffset({{6, "", {2, 0, PIXELS, 0, 2, 0, 0, 1, 0}}}, 2);
  auto scaleOffsetChunk = [](uint32_t minbits, size_t packedBytes) {
    // The header takes 21 bytes: minbits in the first four, lowest byte first, the value's size of
    // 8 in the fifth, and the rest left 0. The packed bits start at byte 21, so a chunk of 20
    // bytes is too short even for the header.
    Bytes chunk(21 + packedBytes, 0);
    for (int i = 0; i < 4; ++i) chunk[i] = static_cast<char>(minbits >> (8 * i));
    chunk[4] = 8;
    return chunk;
  };
  struct Case {
    const char* what;
    // A reference, so the pipelines above must outlive the table.
    const FilterPipeline& pipeline;
    Bytes chunk;
    std::string message;  // its start
  };
  // The scale-offset sizes isolate one fault per row. 17 bits for 100000 integers need 212500
  // bytes, which are all there, so only the width is wrong. 3 bits need 37500 bytes; one fewer
  // plus the header gives the 37520 in the message. A deflate stream does not state its decoded
  // size, so its rows must fail while decoding.
  const std::vector<Case> cases{
      {"zstd frame announcing less than the frame", zstd, twoFrames,
       "chunk decodes to 100000 bytes, 200000 bytes expected"},
      {"zstd frame announcing more than the frame", zstd, zstdFrame(longer), "chunk decodes to 200128 bytes, 200000"},
      {"zstd frames running past the frame", zstd, runningPast, "zstd frame of "},
      {"zstd frame cut short", zstd, Bytes(zstdChunk.begin(), zstdChunk.end() - 9), "zstd frame of "},
      {"zstd chunk of no frame", zstd, Bytes(100, 'x'), "zstd chunk does not start with a zstd frame header"},
      {"deflate stream running past the frame", deflate, deflated(longer),
       "deflate stream decodes to more than the chunk's 200000 bytes"},
      {"deflate stream ending before the frame", deflate, deflated(Bytes(data.begin(), data.end() - 2)),
       "deflate stream ends before the chunk's 200000 bytes"},
      {"deflate stream cut short", shuffleDeflate, Bytes(deflateChunk.begin(), deflateChunk.end() - 100),
       "deflate stream of "},
      {"Fletcher-32 mismatch", checked, mismatch, "Fletcher-32 checksum mismatch: the chunk's "},
      {"no room for the checksum", checked, Bytes(3, 0), "chunk of 3 bytes is shorter than its Fletcher-32 checksum"},
      {"scale-offset header cut short", scaleOffset, Bytes(20, 0),
       "scaleoffset chunk of 20 bytes is shorter than its header"},
      {"scale-offset bits wider than the integers", scaleOffset, scaleOffsetChunk(17, 2 * PIXELS + 12500),
       "scaleoffset chunk of 16-bit integers in 17 bits each"},
      {"scale-offset bits past the stored chunk", scaleOffset, scaleOffsetChunk(3, 3 * PIXELS / 8 - 1),
       "scaleoffset chunk of 37520 bytes is too short for 100000 integers of 3 bits"},
      {"scale-offset integers as they are, cut short", scaleOffset, scaleOffsetChunk(16, 2 * PIXELS - 1),
       "scaleoffset chunk of 200020 bytes is too short for 100000 integers of 16 bits"},
  };
  constexpr size_t GUARD = 4096;
  for (const Case& c : cases) {
    // One int per pixel, then 4096 more as a guard. All start as 12345, so a write past the frame
    // shows as a changed guard value.
    std::vector<int> host(PIXELS + GUARD, 12345);
    frame_conversion::FrameSink<frame_conversion::Stored<uint16_t, false>> sink(host.data(), nullptr);
    try {
      c.pipeline.decode(c.chunk.data(), c.chunk.size(), 0, data.size(), sink);
      ADD_FAILURE() << c.what << ": decoded";
    } catch (const Damaged& error) {
      // Only the start is compared, as the table gives some messages up to the point where sizes
      // or checksums follow.
      EXPECT_EQ(std::string(error.what()).substr(0, c.message.size()), c.message) << c.what;
    }
    // Checked after the failure was caught. The pixels before the guard are not compared, since a
    // decoder may have written part of the frame before it failed.
    EXPECT_EQ(std::vector<int>(host.begin() + PIXELS, host.end()), std::vector<int>(GUARD, 12345)) << c.what;
  }
}

}  // namespace
