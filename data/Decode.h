#pragma once
// Decoders of the two chunk formats detector files use: the HDF5 LZ4 filter
// (id 32004) and the bitshuffle filter in its LZ4 mode (id 32008).
//
// Both start with a 12-byte header of big-endian integers: the decoded size D
// of the whole chunk (8 bytes) and a block size B (4 bytes). Then come the
// blocks, each a 4-byte big-endian stored size C and C bytes.
//   LZ4: block k decodes to min(B, D - k B) bytes; a block whose C equals that
//        size is stored plainly, any other is one raw LZ4 block.
//   bitshuffle: blocks of B / E elements of E bytes (the last partial block
//        rounded down to a multiple of 8 elements), each one LZ4 block of
//        bit-transposed elements; the D / E mod 8 elements left over follow
//        the blocks as they are, without a size.
//
// Both read only the `inSize` stored bytes at `in`, write exactly D bytes at
// the start of `out` (never more than the capacity `outSize`, which becomes D)
// and leave the rest of the buffer as it was. Every failure is a
// std::runtime_error; `out` may then hold partly decoded data.

#include <cstddef>
#include <cstdint>

// The decoded size D that a chunk of either filter announces.
uint64_t decodedChunkSize(const char* in, size_t inSize);

void lz4Decode(const char* in, size_t inSize, char* out, size_t& outSize);

// `elementSize` is E, the size of one element in bytes.
void bshufUncompressLz4(const char* in, size_t inSize, char* out, size_t& outSize, size_t elementSize);
