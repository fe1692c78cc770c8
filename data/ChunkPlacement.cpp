#include "data/ChunkPlacement.h"

#include <algorithm>
#include <exception>

#include "data/ChunkCache.h"
#include "util/ShapeText.h"
#include "util/Errors.h"

namespace {

// The part of `a` that lies inside `b`; no rows when they do not meet.
FrameRect intersection(const FrameRect& a, const FrameRect& b) {
  const size_t row = std::max(a.row, b.row), column = std::max(a.column, b.column);
  const size_t rowEnd = std::min(a.row + a.rows, b.row + b.rows);
  const size_t columnEnd = std::min(a.column + a.columns, b.column + b.columns);
  if (rowEnd <= row || columnEnd <= column) return {row, column, 0, 0};
  return {row, column, rowEnd - row, columnEnd - column};
}

}  // namespace

void placeChunks(SourcePlan& read, const std::string& name, const std::vector<size_t>& extents, size_t sourceFrame) {
  const Dataset& dataset = *read.dataset;
  const size_t rank = dataset.dim().size();
  const bool plane = rank == 2;
  const bool ofChannels = read.channel != FramePiece::NO_CHANNEL;
  // Unchunked, the dataset is one chunk of all its frames (and channels).
  read.chunkFrames = plane ? 1 : extents[0];
  read.chunkChannels = ofChannels ? dataset.dim()[1] : 1;
  read.chunkRows = extents[1];
  read.chunkColumns = extents[2];
  if (dataset.isChunked()) {
    const std::vector<size_t> shape = dataset.chunkShape();
    if (shape.size() != rank) {
      throw Damaged(name + " has chunks of " + std::to_string(shape.size()) + " dimensions in a dataset of " +
                    std::to_string(rank));
    }
    read.chunkFrames = plane ? 1 : shape[0];
    read.chunkChannels = ofChannels ? shape[1] : 1;
    read.chunkRows = shape[rank - 2];
    read.chunkColumns = shape[rank - 1];
  }
  read.chunkPlanes = read.chunkFrames * read.chunkChannels;
  const size_t rows = read.chunkRows, columns = read.chunkColumns;
  const size_t first = sourceFrame / read.chunkFrames * read.chunkFrames;
  const size_t firstChannel = ofChannels ? read.channel / read.chunkChannels * read.chunkChannels : 0;
  read.frames = extents[0];
  read.framesInChunk = std::min(read.chunkFrames, extents[0] - first);
  // Where the source frame's rows begin in the plane of a chunk's elements.
  const size_t down =
      ((sourceFrame - first) * read.chunkChannels + (ofChannels ? read.channel - firstChannel : 0)) * rows;

  // The chunks the rectangles reach into.
  size_t top = extents[1], bottom = 0, left = extents[2], right = 0;
  for (const Placement& p : read.placements) {
    top = std::min(top, p.from.row);
    bottom = std::max(bottom, p.from.row + p.from.rows);
    left = std::min(left, p.from.column);
    right = std::max(right, p.from.column + p.from.columns);
  }
  if (bottom <= top || right <= left) return;
  const size_t across = (right - 1) / columns - left / columns + 1;
  const size_t chunks = ((bottom - 1) / rows - top / rows + 1) * across;
  if (chunks > MAX_CHUNKS_PER_FRAME) {
    throw UnfitFrame(name + " is stored in chunks of " + shapeText(dataset.chunkShape()) + ": " +
                     std::to_string(chunks) + " of them to a frame, more than " + std::to_string(MAX_CHUNKS_PER_FRAME));
  }
  std::exception_ptr notWritten;
  size_t written = 0;
  for (size_t row = top / rows * rows; row < bottom; row += rows) {
    for (size_t column = left / columns * columns; column < right; column += columns) {
      // The chunk's part inside the extent: an edge chunk reaches past it.
      const FrameRect inside{row, column, std::min(rows, extents[1] - row), std::min(columns, extents[2] - column)};
      PlannedChunk chunk;
      for (const Placement& p : read.placements) {
        const FrameRect part = intersection(p.from, inside);
        if (part.rows == 0) continue;
        chunk.placements.push_back({{down + part.row - row, part.column - column, part.rows, part.columns},
                                    {p.to.row + part.row - p.from.row, p.to.column + part.column - p.from.column,
                                     part.rows, part.columns}});
      }
      if (chunk.placements.empty()) continue;
      chunk.offset = plane        ? std::vector<size_t>{row, column}
                     : ofChannels ? std::vector<size_t>{first, firstChannel, row, column}
                                  : std::vector<size_t>{first, row, column};
      try {
        chunk.stored = dataset.chunk(chunk.offset);
        ++written;
      } catch (const NotFound&) {
        chunk.written = false;
        if (!notWritten) notWritten = std::current_exception();
      }
      read.chunks.push_back(std::move(chunk));
    }
  }
  if (read.chunkPlanes > 1) {
    // Such a chunk goes through the collection's chunk cache: decoded whole,
    // or its stored bytes read once for its frames. It must fit the cache's bound.
    for (const PlannedChunk& chunk : read.chunks) {
      if (!chunk.written) continue;
      const Dataset::Parts parts = dataset.parts(chunk.stored);
      if (parts == Dataset::Parts::UNFILTERED) continue;
      const bool whole = parts == Dataset::Parts::WHOLE;
      const uint64_t bytes = whole ? dataset.chunkDataSize() : chunk.stored.size;
      if (bytes > ChunkCache::MAX_BYTES) {
        throw UnfitFrame(name + " is stored in chunks of " + shapeText(dataset.chunkShape()) +
                         (whole ? " that decode only whole, to " : " of ") + std::to_string(bytes) +
                         " bytes, more than the " + std::to_string(ChunkCache::MAX_BYTES >> 20) +
                         " MiB the chunks of a collection may take");
      }
    }
  }
  if (!notWritten) return;
  // A frame of which no chunk was written is a frame not written (yet), as a
  // detector still writing leaves them. Of a frame written in part, the
  // chunks never written hold the fill value, as the HDF5 library reads
  // them, unless a writer still has the file open: they are then yet to come.
  if (written == 0 || dataset.openBySwmrWriter()) std::rethrow_exception(notWritten);
  read.fill = dataset.fillValue();
}
