#pragma once
// The mapping object of a virtual dataset, an object of a global heap
// collection (version 0):
//
//   version (1) = 0, number of mappings (8), then per mapping
//     source file name, NUL-terminated ("." = the file holding the dataset)
//     source dataset name, NUL-terminated
//     source selection, virtual selection (H5Selection)
//   lookup3 checksum (4) of every byte before it

#include <cstdint>
#include <string>
#include <vector>

#include "hdf5/H5GlobalHeap.h"
#include "hdf5/H5Selection.h"

struct H5VirtualMapping {
  std::string sourceFile;
  std::string sourceDataset;
  H5Selection sourceSelection;
  H5Selection virtualSelection;
};

// More mappings than this are refused: each costs some hundred bytes decoded
// and planned, whatever few bytes it takes in the file.
constexpr uint64_t MAX_VIRTUAL_MAPPINGS = uint64_t{1} << 19;

// Decodes every mapping of `object`. Throws Damaged for another
// version, a checksum that does not match, a count of mappings the object
// cannot hold, a name without its terminator and a malformed selection;
// Unsupported for more than MAX_VIRTUAL_MAPPINGS mappings.
std::vector<H5VirtualMapping> decodeVirtualMappings(const H5GlobalHeap::HeapObject& object);
