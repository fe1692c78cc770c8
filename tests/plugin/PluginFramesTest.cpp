// Whole collections as the detector writes them, read through the entry
// points: the header and every pixel of every frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "plugin/PluginCalls.h"
#include "support/expected_frames.h"
#include "support/fixtures.h"

namespace {

struct Collection {
  std::string name;
  std::vector<std::string> args;
};

// Reads the header and every frame of an open collection and compares them
// with what the writer wrote. Succeeding calls write nothing to standard
// error, also when the frames are in the master, which lacks the first data
// file's path.
void expectHeaderAndFrames(const fixture::Files& files) {
  Header header;
  CallResult result = getHeader(&header);
  ASSERT_EQ(result.errorFlag, 0) << ::testing::PrintToString(result.output.err);
  EXPECT_EQ(result.output.err, std::vector<std::string>{});
  const std::vector<int> mask = expected::hostMask(files);
  EXPECT_EQ(header.width, std::stoi(files.value("width")));
  EXPECT_EQ(header.height, std::stoi(files.value("height")));
  EXPECT_EQ(static_cast<size_t>(header.width) * static_cast<size_t>(header.height), mask.size());
  EXPECT_EQ(header.bytesPerPixel, std::stoi(files.value("bytes_per_pixel")));
  EXPECT_EQ(header.xPixelSize, static_cast<float>(std::stod(files.value("x_pixel_size"))));
  EXPECT_EQ(header.yPixelSize, static_cast<float>(std::stod(files.value("y_pixel_size"))));
  const int frames = std::stoi(files.value("nframes"));
  EXPECT_EQ(header.numberOfFrames, std::stoi(files.value("nimages")) * std::stoi(files.value("ntrigger")));
  EXPECT_EQ(header.numberOfFrames, frames);

  const std::vector<char> stored = files.bytes("frames.bin");
  for (int n = 1; n <= frames; ++n) {
    std::vector<int> frame(mask.size() + 1, UNTOUCHED);
    result = getData(n, frame);
    ASSERT_EQ(result.errorFlag, 0) << "frame " << n << ": " << ::testing::PrintToString(result.output.err);
    EXPECT_EQ(result.output.err, std::vector<std::string>{});
    EXPECT_EQ(frame.back(), UNTOUCHED) << "frame " << n << " ran past the host's array";
    frame.pop_back();
    EXPECT_EQ(frame, expected::hostFrame(files, stored, mask, n)) << "frame " << n;
  }
}

void expectWholeCollection(const fixture::Files& files) {
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  expectHeaderAndFrames(files);
  closeFile();
}

void PrintTo(const Collection& collection, std::ostream* out) { *out << collection.name; }

class WholeCollection : public ::testing::TestWithParam<Collection> {
 protected:
  void SetUp() override { closeFile(); }
  void TearDown() override { closeFile(); }
};

TEST_P(WholeCollection, EveryFrameArrivesAsWritten) {
  expectWholeCollection(fixture::make(std::string("frames-") + GetParam().name, GetParam().args));
}

std::vector<Collection> collections() {
  std::vector<Collection> all = {
    // superblocks and group storage
    {"superblock0", {"--superblock", "0"}},
    {"superblock2", {"--superblock", "2"}},
    {"superblock3", {"--superblock", "3"}},
    {"superblock2_dense", {"--superblock", "2", "--links", "dense"}},
    {"superblock3_dense", {"--superblock", "3", "--links", "dense"}},
    {"continued_headers", {"--continuation"}},
    // chunk indexes
    {"btree1", {"--index", "btree1"}},
    {"fixed", {"--index", "fixed"}},
    {"extensible", {"--index", "extensible", "--frames", "40", "--frames-per-file", "20"}},
    {"btree2", {"--index", "btree2"}},
    {"single", {"--index", "single"}},
    {"implicit", {"--index", "implicit"}},
    {"btree1_many_chunks",
     {"--superblock", "0", "--frames", "300", "--frames-per-file", "150", "--width", "4", "--height", "3"}},
    // filters and pixel types
    {"lz4_u16", {"--filter", "lz4"}},
    {"bitshuffle_u16", {"--filter", "bitshuffle"}},
    {"u8", {"--pixel", "u8"}},
    {"u32", {"--pixel", "u32"}},
    {"i32", {"--pixel", "i32"}},
    {"bitshuffle_u8", {"--filter", "bitshuffle", "--pixel", "u8"}},
    {"bitshuffle_u32", {"--filter", "bitshuffle", "--pixel", "u32"}},
    {"lz4_i32", {"--filter", "lz4", "--pixel", "i32"}},
    {"lz4_u8", {"--filter", "lz4", "--pixel", "u8"}},
    {"bitshuffle_detector_size", {"--filter", "bitshuffle", "--width", "1030", "--height", "514", "--frames", "3"}},
    {"bitshuffle_none_u16", {"--filter", "bitshuffle-none"}},
    {"bitshuffle_none_u8", {"--filter", "bitshuffle-none", "--pixel", "u8"}},
    {"bitshuffle_none_detector_size", {"--filter", "bitshuffle-none", "--width", "1030", "--height", "514", "--frames", "2"}},
    {"deflate_u16", {"--filter", "deflate"}},
    {"deflate_u32", {"--filter", "deflate", "--pixel", "u32"}},
    {"shuffle_deflate_u8", {"--filter", "shuffle-deflate", "--pixel", "u8"}},
    {"shuffle_deflate_u16", {"--filter", "shuffle-deflate"}},
    {"shuffle_deflate_i32", {"--filter", "shuffle-deflate", "--pixel", "i32"}},
    {"shuffle_deflate_detector_size", {"--filter", "shuffle-deflate", "--width", "1030", "--height", "514", "--frames", "2"}},
    {"shuffle_lz4_u16", {"--filter", "shuffle-lz4"}},
    {"fletcher32_u16", {"--filter", "fletcher32"}},
    {"fletcher32_odd_bytes", {"--filter", "fletcher32", "--pixel", "u8", "--width", "13", "--height", "7"}},
    {"bitshuffle_none_leftover", {"--filter", "bitshuffle-none", "--pixel", "u8", "--width", "13", "--height", "7"}},
    {"shuffle_deflate_fletcher32_u16", {"--filter", "shuffle-deflate-fletcher32", "--pixel", "u16"}},
    {"shuffle_deflate_fletcher32_u32", {"--filter", "shuffle-deflate-fletcher32", "--pixel", "u32"}},
    {"scaleoffset_u16", {"--filter", "scaleoffset"}},
    {"scaleoffset_u8", {"--filter", "scaleoffset", "--pixel", "u8", "--frames", "30"}},
    {"scaleoffset_i32", {"--filter", "scaleoffset", "--pixel", "i32", "--frames", "30"}},
    {"scaleoffset_i16", {"--filter", "scaleoffset", "--pixel", "i16", "--frames", "30"}},
    // values in fewer bits than their type's, the fill value (0) as all ones
    {"scaleoffset_u32_packed", {"--filter", "scaleoffset", "--pixel", "u32", "--no-extremes"}},
    {"scaleoffset_i32_packed_big_endian",
     {"--filter", "scaleoffset", "--pixel", "i32", "--no-extremes", "--byte-order", "big"}},
    {"scaleoffset_u16_diffraction",
     {"--filter", "scaleoffset", "--pattern", "diffraction", "--no-extremes", "--width", "300", "--height", "200"}},
    // 120 pixels: a whole block of 64 converted at once and 56 after it; over
    // 30 frames the extreme values visit every pixel the mask leaves alone
    {"extremes_everywhere_u8", {"--pixel", "u8", "--frames", "30"}},
    {"extremes_everywhere_u16", {"--pixel", "u16", "--frames", "30"}},
    {"extremes_everywhere_u32", {"--pixel", "u32", "--frames", "30"}},
    {"extremes_everywhere_i32", {"--pixel", "i32", "--frames", "30"}},
    // signed, big-endian and floating-point pixels; a big-endian mask and
    // metadata with big-endian frames
    {"extremes_everywhere_i8", {"--pixel", "i8", "--frames", "30"}},
    {"extremes_everywhere_i16", {"--pixel", "i16", "--frames", "30"}},
    {"extremes_everywhere_f32", {"--pixel", "f32", "--frames", "30"}},
    {"extremes_everywhere_f64", {"--pixel", "f64", "--frames", "30"}},
    {"extremes_everywhere_i64", {"--pixel", "i64", "--frames", "30"}},
    {"extremes_everywhere_f16", {"--pixel", "f16", "--frames", "30"}},
    {"big_endian_i64", {"--byte-order", "big", "--pixel", "i64", "--frames", "30"}},
    {"big_endian_f16", {"--byte-order", "big", "--pixel", "f16", "--frames", "30"}},
    {"bitshuffle_i64", {"--filter", "bitshuffle", "--pixel", "i64", "--frames", "4"}},
    {"big_endian_u16", {"--byte-order", "big", "--frames", "30"}},
    {"big_endian_u32", {"--byte-order", "big", "--pixel", "u32", "--frames", "30", "--nimages-type", "i2"}},
    {"big_endian_i16_mask_i32", {"--byte-order", "big", "--pixel", "i16", "--mask", "i32", "--frames", "30"}},
    {"big_endian_i32_mask_u64", {"--byte-order", "big", "--pixel", "i32", "--mask", "u64", "--frames", "30"}},
    {"big_endian_f32", {"--byte-order", "big", "--pixel", "f32", "--frames", "30", "--pixel-size-type", "f8"}},
    {"big_endian_f64_mask_u16", {"--byte-order", "big", "--pixel", "f64", "--mask", "u16", "--frames", "30"}},
    {"bitshuffle_i16", {"--filter", "bitshuffle", "--pixel", "i16"}},
    {"bitshuffle_big_endian_u32", {"--filter", "bitshuffle", "--byte-order", "big", "--pixel", "u32"}},
    {"bitshuffle_f32", {"--filter", "bitshuffle", "--pixel", "f32", "--frames", "30"}},
    {"lz4_big_endian_i16", {"--filter", "lz4", "--byte-order", "big", "--pixel", "i16"}},
    {"lz4_f64", {"--filter", "lz4", "--pixel", "f64", "--frames", "30"}},
    {"big_endian_in_master_superblock0", {"--byte-order", "big", "--pixel", "i16", "--in-master", "--superblock", "0"}},
    {"big_endian_nxmx_in_master_i32", {"--byte-order", "big", "--nxmx", "--in-master", "--pixel", "i32", "--mask", "i32"}},
    {"big_endian_nxmx_i16", {"--byte-order", "big", "--nxmx", "--pixel", "i16", "--frames", "30"}},
    // mask types
    {"mask_u8", {"--mask", "u8"}},
    {"mask_u16", {"--mask", "u16"}},
    {"mask_u64", {"--mask", "u64"}},
    {"mask_i8", {"--mask", "i8"}},
    {"mask_i16", {"--mask", "i16"}},
    {"mask_i32", {"--mask", "i32"}},
    {"mask_i64", {"--mask", "i64"}},
    {"mask_chunked_whole", {"--mask-chunked"}},
    {"compact_metadata", {"--compact-metadata"}},
    {"compact_metadata_superblock0", {"--compact-metadata", "--superblock", "0"}},
    // where the frames are and how they are reached
    {"in_master", {"--in-master"}},
    {"in_master_superblock0", {"--in-master", "--superblock", "0"}},
    {"data_in_subfolder", {"--external", "subdir"}},
    {"data_by_absolute_path", {"--external", "absolute"}},
    {"soft_links", {"--soft-links"}},
    {"soft_links_superblock0", {"--soft-links", "--superblock", "0"}},
    {"one_frame_per_file", {"--frames", "3", "--frames-per-file", "1"}},
    {"contiguous_one_frame_per_file", {"--contiguous", "--frames", "3", "--frames-per-file", "1"}},
    // contiguous stacks of several frames, h5py's default layout: each frame a part of the one stored block
    {"contiguous_stacks", {"--contiguous", "--frames", "7", "--frames-per-file", "3"}},
    {"contiguous_in_master", {"--contiguous", "--in-master", "--frames", "4"}},
    {"contiguous_nxmx_in_master_big_endian_i32",
     {"--contiguous", "--nxmx", "--in-master", "--frames", "4", "--pixel", "i32", "--byte-order", "big"}},
    {"contiguous_detector_size", {"--contiguous", "--width", "1030", "--height", "514", "--frames", "3"}},
    // a user block before the superblock of every file
    {"user_block_512", {"--superblock", "0", "--user-block", "512", "--soft-links"}},
    {"user_block_4096", {"--superblock", "3", "--user-block", "4096", "--links", "dense"}},
    {"user_block_in_master", {"--superblock", "2", "--user-block", "1024", "--in-master", "--compact-metadata"}},
    {"h5jam_512", {"--superblock", "3", "--user-block", "512", "--user-block-by", "h5jam", "--filter", "bitshuffle"}},
    {"h5jam_4096", {"--superblock", "0", "--user-block", "4096", "--user-block-by", "h5jam", "--soft-links"}},
  };
  // Groups that track the creation order of their links (h5py's
  // track_order=True) among groups that do not, nested both ways, at every
  // superblock version: with superblock 0 a plain group keeps a symbol table,
  // a tracked one link messages. Soft links, relative and absolute, lie in
  // groups of every kind.
  const std::pair<const char*, const char*> nestings[] = {
      {"tracked_inside_plain", "plain,tracked,plain,tracked,plain"},
      {"plain_inside_tracked", "tracked,plain,tracked,plain,tracked"},
      {"dense_and_plain", "plain,dense,plain,dense,tracked"},
  };
  for (const char* superblock : {"0", "2", "3"}) {
    for (const auto& nesting : nestings) {
      all.push_back({std::string(nesting.first) + "_superblock" + superblock,
                     {"--superblock", superblock, "--group-kinds", nesting.second, "--soft-links",
                      "--pixel-size-links"}});
    }
  }
  all.push_back({"tracked_in_master_superblock0",
                 {"--superblock", "0", "--group-kinds", "tracked,plain", "--in-master", "--pixel-size-links"}});
  // Extensible arrays of every depth (the index block's own elements, data
  // blocks it names, data blocks behind secondary blocks, paged data blocks)
  // and single-chunk data sets, unfiltered and filtered.
  for (const std::string frames : {"1", "4", "5", "17", "100", "1000", "70000"}) {
    for (const char* filter : {"none", "lz4", "bitshuffle"}) {
      all.push_back({"extensible_" + frames + "_" + filter,
                     {"--index", "extensible", "--filter", filter, "--frames", frames, "--frames-per-file", frames,
                      "--width", "4", "--height", "2"}});
    }
  }
  all.push_back({"single_lz4", {"--index", "single", "--filter", "lz4"}});
  all.push_back({"single_bitshuffle", {"--index", "single", "--filter", "bitshuffle"}});
  // Blosc with each codec and each of its shuffles (BloscLZ in a stream per
  // byte of the elements); with bitshuffle, frames of several blocks and a
  // shorter last one, whose elements are no multiple of 8.
  for (const std::string codec : {"blosclz", "lz4", "zlib", "zstd"}) {
    for (const std::string shuffle : {"", "-bitshuffle", "-noshuffle"}) {
      for (const char* pixel : {"u16", "u32"}) {
        std::string name = "blosc_" + codec + shuffle + "_" + pixel;
        std::replace(name.begin(), name.end(), '-', '_');
        all.push_back({name, {"--filter", "blosc-" + codec + shuffle, "--pixel", pixel, "--width", "103", "--height",
                              "57", "--frames", "3"}});
      }
    }
  }
  all.push_back({"blosc_lz4_bitshuffle_u8", {"--filter", "blosc-lz4-bitshuffle", "--pixel", "u8", "--width", "103",
                                              "--height", "57", "--frames", "2"}});
  // Files of a second HDF5 library: h5wasm's HDF5 1.14 writes each file anew
  // from what h5py wrote (superblock 0, symbol tables, version-1 B-trees).
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"unfiltered_u16", {}},
           {"lz4_u16", {"--filter", "lz4"}},
           {"bitshuffle_u16", {"--filter", "bitshuffle"}},
           {"bitshuffle_u8", {"--filter", "bitshuffle", "--pixel", "u8"}},
           {"bitshuffle_u32", {"--filter", "bitshuffle", "--pixel", "u32"}},
           {"lz4_i32", {"--filter", "lz4", "--pixel", "i32"}},
           {"zstd_u16", {"--filter", "zstd"}},
           {"zstd_u8", {"--filter", "zstd", "--pixel", "u8"}},
           {"zstd_i32", {"--filter", "zstd", "--pixel", "i32"}},
           {"zstd_detector_size", {"--filter", "zstd", "--width", "1030", "--height", "514", "--frames", "2"}},
           {"bitshuffle_zstd_u16", {"--filter", "bitshuffle-zstd"}},
           {"bitshuffle_zstd_u32", {"--filter", "bitshuffle-zstd", "--pixel", "u32"}},
           {"deflate_u16", {"--filter", "deflate"}},
           {"soft_links_in_subfolder", {"--filter", "bitshuffle", "--soft-links", "--external", "subdir"}},
           {"in_master", {"--filter", "lz4", "--in-master"}},
           {"contiguous_one_frame_per_file", {"--contiguous", "--frames", "3", "--frames-per-file", "1"}},
           {"mask_chunked_u16", {"--mask-chunked", "--mask", "u16"}},
           {"tracked_inside_plain",
            {"--group-kinds", "plain,tracked,plain,tracked,plain", "--soft-links", "--pixel-size-links"}},
           {"plain_inside_tracked",
            {"--group-kinds", "tracked,plain,tracked,plain,tracked", "--filter", "bitshuffle", "--soft-links",
             "--pixel-size-links"}},
       }) {
    std::vector<std::string> h5wasm{"--writer", "h5wasm", "--superblock", "0"};
    h5wasm.insert(h5wasm.end(), args.begin(), args.end());
    all.push_back({"h5wasm_" + name, h5wasm});
  }
  // Files h5repack rewrote from h5py's: the latest format, the frames' layout
  // changed, and filters it applied through the library's filter plugins.
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"latest_from_superblock0", {"--superblock", "0", "--filter", "bitshuffle", "--h5repack=--latest"}},
           {"latest_lz4_applied", {"--h5repack=--latest", "--h5repack-filter", "UD=32004,0,0"}},
           {"bitshuffle_applied_superblock0", {"--superblock", "0", "--h5repack-filter", "UD=32008,0,2,0,2"}},
           {"bitshuffle_applied_u32", {"--pixel", "u32", "--h5repack=--latest", "--h5repack-filter", "UD=32008,0,2,0,2"}},
           {"filter_removed", {"--filter", "lz4", "--h5repack-filter", "NONE"}},
           {"lz4_everywhere_latest", {"--superblock", "2", "--h5repack=--latest -f UD=32004,0,0"}},
           {"contiguous_to_chunked_latest",
            {"--contiguous", "--h5repack=--latest", "--h5repack-layout", "CHUNK=1x10x12"}},
           {"contiguous_to_chunked_superblock0",
            {"--contiguous", "--superblock", "0", "--h5repack-layout", "CHUNK=1x10x12", "--h5repack-filter",
             "UD=32004,0,0"}},
           {"chunked_to_contiguous", {"--frames", "3", "--frames-per-file", "1", "--h5repack-layout", "CONTI"}},
           {"chunked_to_compact",
            {"--frames", "3", "--frames-per-file", "1", "--h5repack-layout", "COMPA"}},
       }) {
    std::vector<std::string> h5repack{"--writer", "h5repack"};
    h5repack.insert(h5repack.end(), args.begin(), args.end());
    all.push_back({"h5repack_" + name, h5repack});
  }
  // Chunks stored raw in a filtered dataset, written directly with the filter
  // skipped in their filter mask, in every chunk index that records one.
  const std::vector<std::pair<std::string, std::vector<std::string>>> indexes = {
      {"btree1", {"--superblock", "0"}},  {"btree1_converted", {"--index", "btree1"}},
      {"fixed", {"--index", "fixed"}},    {"extensible", {"--index", "extensible"}},
      {"btree2", {"--index", "btree2"}},  {"single", {"--index", "single"}}};
  for (const auto& [index, args] : indexes) {
    for (const char* filter : {"lz4", "bitshuffle", "shuffle-deflate-fletcher32"}) {
      std::vector<std::string> raw = args;
      raw.insert(raw.end(), {"--filter", filter, "--frames", "6", "--raw-frames", "1,4,5"});
      std::string name = "raw_frames_" + index + "_" + filter;
      std::replace(name.begin(), name.end(), '-', '_');
      all.push_back({name, raw});
    }
  }
  // Frames in chunks of any shape (10 x 12 frames): tiles that divide the
  // frame, edge tiles reaching past it, bands of whole rows, chunks of
  // several frames (the last reaching past the dataset's end), tiles of
  // several frames, and the shape h5py chooses itself (chunks of 10 frames of
  // 24 x 32 tiles of 48 x 64 frames); unfiltered and filtered, in every chunk
  // index of several chunks.
  const std::pair<const char*, std::vector<std::string>> shapes[] = {
      {"tiles", {"--tile", "5", "6"}},
      {"edge_tiles", {"--tile", "4", "5"}},
      {"row_bands", {"--tile", "3", "12"}},
      {"four_frames", {"--frames-per-chunk", "4", "--frames", "10", "--frames-per-file", "10"}},
      // frames of 6000 pixels: bitshuffle blocks of 4096 pixels straddle the frames
      {"four_wide_frames",
       {"--frames-per-chunk", "4", "--width", "200", "--height", "30", "--frames", "9", "--frames-per-file", "9"}},
      {"tiles_of_three_frames", {"--frames-per-chunk", "3", "--tile", "4", "7", "--frames", "8", "--frames-per-file", "8"}},
      {"automatic", {"--auto-chunks", "--width", "64", "--height", "48", "--frames", "40", "--frames-per-file", "40"}},
  };
  for (const auto& [shape, args] : shapes) {
    for (const char* filter : {"none", "lz4", "bitshuffle"}) {
      std::vector<std::string> chunked = args;
      chunked.insert(chunked.end(), {"--filter", filter});
      all.push_back({std::string("chunks_") + shape + "_" + filter, chunked});
    }
  }
  for (const auto& [index, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"btree1", {"--superblock", "0"}}, {"fixed", {"--index", "fixed"}}, {"btree2", {"--index", "btree2"}},
           {"implicit", {"--index", "implicit"}}}) {
    std::vector<std::string> chunked = args;
    chunked.insert(chunked.end(), {"--frames-per-chunk", "3", "--tile", "4", "5", "--frames", "7", "--frames-per-file", "7"});
    if (index != "implicit") chunked.insert(chunked.end(), {"--filter", "bitshuffle"});
    all.push_back({"chunks_tiles_of_three_frames_" + index, chunked});
  }
  all.push_back({"chunks_tiles_in_master", {"--in-master", "--tile", "4", "5", "--filter", "lz4"}});
  // Chunks of several frames and tiles of the other filters: bitshuffle's
  // blocks of one frame decoded alone, the others' whole chunks.
  for (const char* filter : {"bitshuffle-none", "shuffle-deflate-fletcher32", "deflate"}) {
    std::string name = std::string("chunks_four_frames_") + filter;
    std::replace(name.begin(), name.end(), '-', '_');
    all.push_back({name, {"--frames-per-chunk", "4", "--frames", "10", "--frames-per-file", "10", "--filter", filter}});
  }
  all.push_back({"chunks_tiles_of_three_frames_shuffle_deflate",
                 {"--frames-per-chunk", "3", "--tile", "4", "7", "--frames", "8", "--frames-per-file", "8", "--filter",
                  "shuffle-deflate"}});
  all.push_back({"h5wasm_chunks_four_frames_bitshuffle_zstd",
                 {"--writer", "h5wasm", "--superblock", "0", "--frames-per-chunk", "4", "--frames", "10",
                  "--frames-per-file", "10", "--filter", "bitshuffle-zstd"}});
  all.push_back({"h5wasm_chunks_tiles_zstd",
                 {"--writer", "h5wasm", "--superblock", "0", "--tile", "4", "5", "--filter", "zstd"}});
  all.push_back({"chunks_four_frames_unfiltered_edge",
                 {"--frames-per-chunk", "4", "--frames", "6", "--frames-per-file", "6", "--filter", "bitshuffle",
                  "--unfiltered-edge-chunks"}});
  all.push_back({"chunks_virtual_tiles_of_two_frames",
                 {"--nxmx", "--vds", "data-files", "--frames", "6", "--frames-per-file", "3", "--frames-per-chunk", "2",
                  "--tile", "4", "5", "--filter", "bitshuffle"}});
  all.push_back({"chunks_virtual_modules_tiles", {"--nxmx", "--vds", "modules", "--tile", "3", "4", "--filter", "lz4"}});
  // A frame written in part: the chunks never written hold the dataset's fill value.
  all.push_back({"chunks_partly_written",
                 {"--tile", "4", "5", "--partly-written-frames", "2,3", "--fill-value", "9", "--filter", "bitshuffle"}});
  // Masks stored chunked and compressed, in tiles and in rows, at either mask path.
  all.push_back({"mask_tiles_bitshuffle", {"--mask-chunked", "4,5", "--mask-filter", "bitshuffle"}});
  all.push_back({"mask_rows_bitshuffle_u8", {"--mask-chunked", "3", "--mask-filter", "bitshuffle", "--mask", "u8"}});
  all.push_back({"mask_tiles_unfiltered_i16", {"--mask-chunked", "6,7", "--mask", "i16"}});
  all.push_back({"mask_nxmx_tiles_bitshuffle", {"--nxmx", "--mask-chunked", "4,5", "--mask-filter", "bitshuffle"}});
  all.push_back({"mask_nxmx_rows", {"--nxmx", "--mask-chunked", "3"}});
  all.push_back({"mask_tiles_blosc",
                 {"--mask-chunked", "20,50", "--mask-filter", "blosc", "--width", "103", "--height", "57"}});
  all.push_back({"mask_nxmx_blosc", {"--nxmx", "--mask-chunked", "--mask-filter", "blosc", "--width", "103",
                                     "--height", "57", "--frames", "1"}});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Kinds, WholeCollection, ::testing::ValuesIn(collections()),
                         [](const ::testing::TestParamInfo<Collection>& kind) { return std::string(kind.param.name); });

}  // namespace

namespace {

class Reopening : public WholeCollection {};

TEST_F(Reopening, ASecondOpenLeavesTheFirstFileReadable) {
  fixture::Files files = fixture::make("reopen", {"--frames", "3"});
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  EXPECT_EQ(openFile(files.master).errorFlag, -4);
  expectHeaderAndFrames(files);
}

TEST_F(Reopening, TheHeaderCanBeReadAgainAndAFileOpenedAgainAfterClosing) {
  fixture::Files files = fixture::make("reopen", {"--frames", "3"});
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  expectHeaderAndFrames(files);
  closeFile();
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  expectHeaderAndFrames(files);
}

}  // namespace

namespace {

class UnwrittenFrames : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { closeFile(); }
  void TearDown() override { closeFile(); }
};

// A collection in which some chunks were never written: exactly those frames
// fail, with the one line the host shows, and every other frame arrives.
TEST_P(UnwrittenFrames, OnlyTheFramesNeverWrittenFail) {
  const fixture::Files files =
      fixture::make(std::string("unwritten-") + GetParam(),
                    {"--index", GetParam(), "--filter", "bitshuffle", "--frames", "10", "--frames-per-file", "10",
                     "--unwritten-frames", "3,4,8"});
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  const std::vector<int> mask = expected::hostMask(files);
  const std::vector<char> stored = files.bytes("frames.bin");
  for (int n = 1; n <= 10; ++n) {
    std::vector<int> frame(mask.size(), UNTOUCHED);
    const CallResult result = getData(n, frame);
    if (n == 3 || n == 4 || n == 8) {
      EXPECT_EQ(result.errorFlag, -2) << "frame " << n;
      expectLines(result.output.err, {"TARVIC ERROR: CANNOT OPEN FRAME " + std::to_string(n)});
      EXPECT_EQ(frame, std::vector<int>(mask.size(), UNTOUCHED)) << "frame " << n;
    } else {
      ASSERT_EQ(result.errorFlag, 0) << "frame " << n << ": " << ::testing::PrintToString(result.output.err);
      EXPECT_EQ(frame, expected::hostFrame(files, stored, mask, n)) << "frame " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Indexes, UnwrittenFrames, ::testing::Values("extensible", "fixed", "btree2", "btree1"));

}  // namespace

namespace {

// A master reached through a symbolic link in another folder finds the files
// it links to beside the file it really is, else beside the link.
TEST(LinkedMaster, FindsItsFilesBesideTheRealFileThenBesideTheLink) {
  const std::vector<Collection> kinds = {
      {"external-links", {"--frames", "5", "--frames-per-file", "2", "--filter", "bitshuffle"}},
      {"virtual", {"--nxmx", "--vds", "data-files", "--frames", "5", "--frames-per-file", "2"}},
  };
  for (const Collection& kind : kinds) {
    const fixture::Files files = fixture::make("linked-master-" + kind.name, kind.args);
    const std::string masterName = files.master.substr(files.dir.size() + 1);
    for (const bool besideTheLink : {false, true}) {
      SCOPED_TRACE(kind.name + (besideTheLink ? ", files beside the link" : ", files beside the master"));
      closeFile();
      const std::string dir = fixture::scratchDir("linked-master");
      std::filesystem::create_directories(dir + "/proc");
      std::string target = files.master;
      if (besideTheLink) {
        // The master alone in a folder of its own; everything else beside the link.
        std::filesystem::create_directories(dir + "/real");
        target = dir + "/real/" + masterName;
        for (const auto& entry : std::filesystem::directory_iterator(files.dir)) {
          const std::string name = entry.path().filename().string();
          std::filesystem::copy_file(entry.path(), (name == masterName ? target : dir + "/proc/" + name));
        }
      }
      std::filesystem::create_symlink(target, dir + "/proc/y_master.h5");
      ASSERT_EQ(openFile(dir + "/proc/y_master.h5").errorFlag, 0);
      expectHeaderAndFrames(files);
      closeFile();
    }
  }
}

}  // namespace
