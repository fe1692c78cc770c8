#pragma once
// The two chunk decoders into a plain buffer, for tests and fuzz targets that
// compare decoded bytes with what was encoded. They write exactly the decoded
// size D at the start of `out` (never more than its capacity `outSize`, which
// becomes D) and leave the rest of the buffer as it was. `elementSize` is E,
// the size of one element. Every failure is a std::runtime_error.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "codec/Decode.h"

namespace buffer_decoders {

// D, once it is known to fit the buffer.
inline size_t decodedSize(const char* in, size_t inSize, size_t outSize) {
  const uint64_t decoded = decodedChunkSize(in, inSize);
  if (decoded > outSize) throw std::runtime_error("DCompression: outBufferSize too small");
  return static_cast<size_t>(decoded);
}

}  // namespace buffer_decoders

inline void lz4Decode(const char* in, size_t inSize, char* out, size_t& outSize) {
  outSize = buffer_decoders::decodedSize(in, inSize, outSize);
  BufferSink sink(out, 1);
  decodeLz4Chunk(in, inSize, 1, sink);
}

inline void bshufUncompressLz4(const char* in, size_t inSize, char* out, size_t& outSize, size_t elementSize) {
  const size_t decoded = buffer_decoders::decodedSize(in, inSize, outSize);
  if (elementSize == 0) throw std::runtime_error("bitshuffle element size of 0");
  outSize = decoded;
  BufferSink sink(out, elementSize);
  decodeBitshuffleChunk(in, inSize, elementSize, sink);
}
