#pragma once
// The filters a pipeline may meet, one row each (FilterRows.cpp lists them):
// what a filter is called, where it stands in a pipeline and, for those the
// reader decodes, how its chunks decode. A filter the reader decodes is a row
// and the file of its format that defines the row and its decoder (Decode.cpp
// for LZ4, bitshuffle and zstd, Hdf5Filters.cpp for the filters HDF5 defines
// itself, ScaleOffset.cpp for HDF5's scale-offset filter, Blosc.cpp for Blosc).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/Decode.h"
#include "hdf5/H5FilterMsg.h"

// Where a filter stands in a pipeline, in the order applied.
enum class FilterStage {
  SHUFFLE,      // rearranges the elements' bytes, before any compression
  COMPRESSION,  // at most one
  CHECKSUM,     // last: verified before anything is decoded
  UNREAD,       // a filter the reader knows by name only
};

// What a compression's decoder takes from the filter: the element size, the
// filter's client data, and what its row's settle() found in them.
struct FilterParams {
  size_t elementSize = 0;
  std::vector<int> clientData;
  size_t blockElements = 0;  // of bitshuffle without compression; 0: the default
};

struct FilterRow {
  uint16_t id;
  const char* name;   // in error lines: "filter 32002 (mafisc) not supported"
  const char* title;  // in the command's description of a dataset: "LZ4 (32004)"
  FilterStage stage;
  // The row that decodes chunks of this filter with `clientData`, for elements
  // of `elementSize` bytes (the row itself where the client data select
  // nothing), and its parameters; throws Unsupported for client data it does
  // not read. Null: the row itself, with no client data to check.
  const FilterRow* (*settle)(const std::vector<int>& clientData, size_t elementSize, FilterParams& params);
  // Of a compression: the most one stored byte can decode to (1: as stored),
  // the decoded size the first bytes `head` (`headSize` of them, at most
  // FilterPipeline::HEAD_SIZE) of a stored chunk of `storedSize` bytes
  // announce (`expected` where only decoding can tell), and the decoder,
  // which hands `elements` elements to `sink` (where the chunk decodes in
  // blocks, those of the blocks that hold elements `from` to `from + count -
  // 1`, walking its blocks from `start` where given).
  uint64_t ratioBound;
  uint64_t (*announcedSize)(const char* head, size_t headSize, uint64_t storedSize, uint64_t expected);
  void (*decode)(const FilterParams& params, const char* in, size_t inSize, size_t elements, ElementSink& sink,
                 size_t from, size_t count, const BlockStart* start);
  bool decodesInBlocks;
  // Of a compression whose blocks are framed by their sizes: finds where
  // decode() may start walking them (findBitshuffleBlocks); null for others.
  void (*findBlocks)(const char* in, size_t inSize, size_t elementSize, const size_t* elements, size_t n,
                     BlockStart* starts);
};

// The row of filter `id`; null for an id the table lacks.
const FilterRow* filterRow(uint16_t id);

// "bitshuffle with LZ4 (32008)", "deflate (1)": the title of the row that
// decodes `filter` for elements of `elementSize` bytes, else of the filter's
// row, else the file's name for it, with its id.
std::string filterTitle(const FilterDescription& filter, size_t elementSize);

// The rows the formats' files define.
extern const FilterRow DEFLATE_ROW, SHUFFLE_ROW, FLETCHER32_ROW, SCALEOFFSET_ROW, LZ4_ROW, BITSHUFFLE_ROW, ZSTD_ROW,
    BLOSC_ROW;
