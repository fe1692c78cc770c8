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
// The decoders read only the `inSize` stored bytes at `in` and hand the D / E
// decoded elements to a sink, run by run, first to last. Every block's stored
// size is checked against the stored chunk before the sink sees anything, so
// a chunk whose framing is broken leaves the sink untouched; a block whose LZ4
// payload turns out corrupt fails when it is reached, after the runs before
// it. Every failure is Damaged (util/Errors.h).

#include <cstddef>
#include <cstdint>

// Where decoded elements go. A decoder asks for the room of a run with
// place(), writes the run's elements there as the file stores them, then
// hands them over with put(); elements stored plainly in the chunk are handed
// over where they lie, without place(). The room may lie inside what put()
// writes: put() must read every element of a run before it overwrites it.
class ElementSink {
 public:
  // Room for `count` elements of the chunk's element size, from element `first` on.
  virtual char* place(size_t first, size_t count) = 0;
  // Elements `first` to `first + count - 1`, as stored, at `elements`.
  virtual void put(size_t first, size_t count, const char* elements) = 0;

 protected:
  ~ElementSink() = default;
};

// A sink that keeps the elements as they are, in a buffer.
class BufferSink final : public ElementSink {
 public:
  BufferSink(char* out, size_t elementSize) : out_(out), elementSize_(elementSize) {}
  char* place(size_t first, size_t /*count*/) override { return out_ + first * elementSize_; }
  void put(size_t first, size_t count, const char* elements) override;

 private:
  char* out_;
  size_t elementSize_;
};

// The decoded size D that a chunk of either filter announces.
uint64_t decodedChunkSize(const char* in, size_t inSize);

// Decodes a chunk of elements of `elementSize` bytes into `sink`.
void decodeLz4Chunk(const char* in, size_t inSize, size_t elementSize, ElementSink& sink);
// Bitshuffle blocks decode on their own: only the blocks that hold some of
// the `count` elements from element `from` on are decoded (each whole), the
// framing of those before them checked.
void decodeBitshuffleChunk(const char* in, size_t inSize, size_t elementSize, ElementSink& sink);
void decodeBitshuffleChunkPart(const char* in, size_t inSize, size_t elementSize, ElementSink& sink, size_t from,
                               size_t count);
