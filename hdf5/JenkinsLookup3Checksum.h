#pragma once
// Bob Jenkins' lookup3 hash in its hashlittle form: the hash HDF5 uses for
// link names in the name index of a dense group and for its checksums.

#include <cstddef>
#include <cstdint>
#include <string>

// hashlittle over `length` bytes at `key` with the initial value `initval`.
// Reads byte by byte, so neither alignment nor the host's byte order matter.
uint32_t H5_checksum_lookup3(const void* key, size_t length, uint32_t initval);

// H5_checksum_lookup3 over the bytes of `text` (no terminator).
uint32_t JenkinsLookup3Checksum(const std::string& text, uint32_t initval);
