#pragma once
// A frame of a virtual dataset assembled through its plan (VirtualFrames)
// the slow and obvious way: the fill value everywhere, then every piece, read
// from its source with Dataset::read of each chunk it touches. Tests compare
// it with what the HDF5 library reads through the virtual dataset.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/Dataset.h"
#include "data/VirtualFrames.h"

namespace virtual_frames {

// The stored bytes of frame `frame` (from 0), row by row. Throws
// std::runtime_error when a source does not have the shape the plan assumes.
inline std::vector<char> assembleFrame(const VirtualFrames& plan, size_t frame) {
  const std::string& fill = plan.fillValue();
  const size_t element = fill.size();
  std::vector<char> out(plan.rows() * plan.columns() * element);
  for (size_t i = 0; i < plan.rows() * plan.columns(); ++i) fill.copy(&out[i * element], element);

  for (const FramePiece& piece : plan.pieces(frame)) {
    const VirtualSource& source = plan.sources()[piece.source];
    const Dataset dataset(H5File(source.file), source.dataset);
    std::vector<size_t> dims = dataset.dim();
    // A whole source ("all") is a stack of frames or one plane.
    const bool rankFits = source.rank == 0 ? dims.size() == 3 || (dims.size() == 2 && piece.sourceFrame == 0)
                                           : dims.size() == source.rank;
    if (!rankFits || dataset.elementSize() != element) {
      throw std::runtime_error(source.file + " " + source.dataset + " is not of the planned rank and element size");
    }
    if (dims.size() == 2) dims.insert(dims.begin(), 1);
    const FrameRect& from = piece.from;
    if (piece.sourceFrame >= dims[0] || from.row + from.rows > dims[1] || from.column + from.columns > dims[2]) {
      throw std::runtime_error(source.file + " " + source.dataset + " does not hold the planned rectangle");
    }
    std::vector<size_t> chunk = dataset.isChunked() ? dataset.chunkShape() : dataset.dim();
    if (chunk.size() == 2) chunk.insert(chunk.begin(), 1);
    std::vector<char> buffer(dataset.chunkDataSize());
    const size_t f0 = piece.sourceFrame - piece.sourceFrame % chunk[0];
    for (size_t r0 = from.row - from.row % chunk[1]; r0 < from.row + from.rows; r0 += chunk[1]) {
      for (size_t c0 = from.column - from.column % chunk[2]; c0 < from.column + from.columns; c0 += chunk[2]) {
        std::vector<size_t> offset{f0, r0, c0};
        if (dataset.dim().size() == 2) offset.erase(offset.begin());
        dataset.read(buffer.data(), dataset.isChunked() ? offset : std::vector<size_t>{});
        for (size_t r = std::max(r0, from.row); r < std::min(r0 + chunk[1], from.row + from.rows); ++r) {
          for (size_t c = std::max(c0, from.column); c < std::min(c0 + chunk[2], from.column + from.columns); ++c) {
            const size_t at = ((piece.sourceFrame - f0) * chunk[1] + (r - r0)) * chunk[2] + (c - c0);
            const size_t row = piece.to.row + (r - from.row);
            const size_t column = piece.to.column + (c - from.column);
            std::memcpy(&out[(row * plan.columns() + column) * element], &buffer[at * element], element);
          }
        }
      }
    }
  }
  return out;
}

}  // namespace virtual_frames
