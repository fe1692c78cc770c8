#pragma once
// Carries out a frame's plan (data/FramePlan.h): hands its elements to a
// sink, row by row, decoding every planned chunk. The fill value goes first
// when the plan leaves pixels uncovered, then each source frame's chunks: a
// chunk of one whole frame is decoded straight into the sink; tiles, edge
// chunks (which reach past the extent: decoded whole, only their part inside
// it delivered) and chunks of several frames are decoded a run at a time
// and their rows placed. Of a chunk of several frames each reader reads
// only its frame's part when unfiltered, and decodes only its frame's blocks
// with bitshuffle, from stored bytes read once for all its frames; a chunk
// of another filter is decoded once for all its frames. Both go through
// `cache`, which the collection's readers share (data/ChunkCache.h), and a
// reader that would wait there for another's decoding decodes the chunks
// after it meanwhile.
// Throws Damaged for data it cannot decode, and as the reads of the stored
// chunks throw.

#include "codec/Decode.h"
#include "data/ChunkCache.h"
#include "data/FramePlan.h"

void decodeFrame(const FramePlan& plan, ChunkCache& cache, ElementSink& sink);
