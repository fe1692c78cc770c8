#pragma once
// Decoders of the chunk formats HDF5 filters write, one stored chunk at a
// time (codec/FilterPipeline.h chooses them and chains them).
//
// The HDF5 LZ4 filter (id 32004) and the bitshuffle filter (id 32008) with
// LZ4 or zstd start with a 12-byte header of big-endian integers: the decoded
// size D of the whole chunk (8 bytes) and a block size B (4 bytes). Then come
// the blocks, each a 4-byte big-endian stored size C and C bytes.
//   LZ4: block k decodes to min(B, D - k B) bytes; a block whose C equals that
//        size is stored plainly, any other is one raw LZ4 block.
//   bitshuffle: blocks of B / E elements of E bytes (the last partial block
//        rounded down to a multiple of 8 elements), each one LZ4 block or one
//        zstd frame of bit-transposed elements; the D / E mod 8 elements left
//        over follow the blocks as they are, without a size.
// Bitshuffle without compression has neither header nor sizes: the blocks of
// transposed elements (of the filter's block size), then the elements left
// over, D bytes in all.
// The zstd filter (id 32015) stores one zstd frame that announces its decoded
// size; deflate (id 1) one zlib stream, whose decoded size only decoding
// tells; the byte shuffle (id 2) the E planes of the elements' bytes: byte 0
// of every element, then byte 1, and so on.
//
// The decoders read only the `inSize` stored bytes at `in` and hand the
// decoded elements to a sink, run by run, first to last. The framing of the
// block formats is checked against the stored chunk before the sink sees
// anything, so a chunk whose framing is broken leaves the sink untouched; a
// block whose payload turns out corrupt fails when it is reached, after the
// runs before it. Every failure is Damaged (util/Errors.h).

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

// The decoded size D that a chunk of the LZ4 filter or of bitshuffle with
// LZ4 or zstd announces.
uint64_t decodedChunkSize(const char* in, size_t inSize);
// The decoded size the zstd frame of a zstd-filter chunk announces.
uint64_t zstdContentSize(const char* in, size_t inSize);

// Where the walk over the blocks of a bitshuffle chunk with a header may
// begin instead of at the first block: the stored offset of a block's size
// and the first element the block holds, the framing of every block before
// it checked (findBitshuffleBlocks).
struct BlockStart {
  size_t offset;
  size_t element;
};

// Decodes a chunk of elements of `elementSize` bytes into `sink`.
void decodeLz4Chunk(const char* in, size_t inSize, size_t elementSize, ElementSink& sink);
// Bitshuffle with LZ4 blocks. Bitshuffle blocks decode on their own: the
// parts decode only the blocks that hold some of the `count` elements from
// element `from` on (each whole), the framing of those before them checked;
// with zstd blocks, and without compression in blocks of `blockElements`
// (0: the default). With a `start` of these bytes at or before element
// `from`, the walk over the blocks begins there.
void decodeBitshuffleChunk(const char* in, size_t inSize, size_t elementSize, ElementSink& sink);
void decodeBitshuffleChunkPart(const char* in, size_t inSize, size_t elementSize, ElementSink& sink, size_t from,
                               size_t count, const BlockStart* start = nullptr);
void decodeBitshuffleZstdChunkPart(const char* in, size_t inSize, size_t elementSize, ElementSink& sink, size_t from,
                                   size_t count, const BlockStart* start = nullptr);
// For each of the `n` ascending `elements` of a bitshuffle chunk with a
// header (LZ4 or zstd blocks), the start of the block that holds it (or of
// the elements left over after the blocks), in one walk over the framing.
// Where the framing is broken before an element's block, its start is the
// first block's, so that a part decoded from it meets the fault itself.
// Throws nothing.
void findBitshuffleBlocks(const char* in, size_t inSize, size_t elementSize, const size_t* elements, size_t n,
                          BlockStart* starts);
void decodeBitshuffleRawChunkPart(const char* in, size_t inSize, size_t elementSize, size_t blockElements,
                                  ElementSink& sink, size_t from, size_t count);
void decodeZstdChunk(const char* in, size_t inSize, size_t elementSize, ElementSink& sink);
// A deflate chunk that must decode to exactly `elements` elements.
void decodeDeflateChunk(const char* in, size_t inSize, size_t elementSize, size_t elements, ElementSink& sink);
// The `elements` elements whose byte planes lie at `planes`, one after the other.
void decodeShuffledChunk(const char* planes, size_t elements, size_t elementSize, ElementSink& sink);

// One raw LZ4 block, one zstd frame, one zlib stream of `storedSize` bytes
// at `in`, decoded into exactly `size` bytes at `out`.
void decodeLz4Block(const char* in, size_t storedSize, char* out, size_t size);
void decodeZstdFrame(const char* in, size_t storedSize, char* out, size_t size);
void inflateZlibStream(const char* in, size_t storedSize, char* out, size_t size);

// The Fletcher-32 checksum of HDF5's filter 3: over big-endian 16-bit words
// (an odd last byte as the high byte of a word), both sums folded to 16 bits,
// the second in the high half.
uint32_t fletcher32(const char* data, size_t size);
