#pragma once
// The checksums of the format's checksummed structures (superblocks of
// version 2 and 3, version-2 object headers and their continuation blocks,
// version-2 B-tree headers and nodes, fractal heap headers and blocks, fixed
// and extensible array headers and blocks): Jenkins' lookup3 with the initial
// value 0 over every byte of the structure before its 4-byte checksum.
//
// A mismatch throws H5ChecksumMismatch: a structure damaged, or caught while a
// writer changes it, is never read for what it seems to say.

#include <cstddef>
#include <stdexcept>
#include <string>

#include "hdf5/H5Object.h"
#include "util/Errors.h"

// A stored checksum that does not match its structure's bytes. Its message
// names the structure and its address.
class H5ChecksumMismatch : public Damaged {
 public:
  using Damaged::Damaged;
  // Whether the structure lies in a file that a single-writer/multiple-reader
  // writer has open. Such a writer rewrites structures in place, so the
  // mismatch may be a read torn by it, and a later read may find the
  // structure whole; in any other file it is damage.
  bool inFileOpenBySwmrWriter = false;
  // The path of that file.
  std::string file;
};

// Checks the checksum stored `length` bytes after the start of `structure`
// against the lookup3 hash of those `length` bytes; `name` says what the
// structure is ("object header"). Throws H5ChecksumMismatch "checksum mismatch
// in NAME at address A" on a mismatch, and as H5Object::pointer does when the
// bytes and the checksum do not lie inside the view.
//
// Builds for fuzzing (FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION) read and hash
// the same bytes but do not compare, so that mutated inputs reach the code
// behind the checksums.
void verifyChecksum(const H5Object& structure, size_t length, const char* name);

// The same for a structure whose checksum field, `checksumAt` bytes after its
// start, counts as zero and whose hash covers all its `length` bytes (a
// fractal heap direct block).
void verifyChecksumOverBlock(const H5Object& structure, size_t length, size_t checksumAt, const char* name);
