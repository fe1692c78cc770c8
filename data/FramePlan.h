#pragma once
// A frame's plan: everything one frame is made of, found before any element
// is decoded. Its source frames (one stored frame of a dataset each: the
// frame itself for a stack of frames, every source frame a virtual
// dataset's mapping takes), of each the stored chunks that hold its pixels,
// and where the rectangles of each chunk go in the frame; the files its
// elements are read from, to be looked at again once they are read; and,
// when the frame cannot be read, why.
//
// data/FrameSource.h makes plans, data/FrameDecoder.h carries them out.

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "data/Dataset.h"
#include "data/H5File.h"
#include "data/VirtualFrames.h"
#include "util/Errors.h"

// A frame that a dataset does not hold in a form that can be read: what()
// names the dataset and says why.
struct UnfitFrame : Unsupported {
  using Unsupported::Unsupported;
};

// Where the elements of a rectangle of a source frame go in the frame.
struct Placement {
  FrameRect from, to;
};

// A stored chunk that holds pixels of a source frame, and where they go: its
// elements seen as a plane of `columns` elements a row (its frames one
// below the other, each of its rows by its columns), the placements' `from`
// in that plane.
struct PlannedChunk {
  std::vector<size_t> offset;  // of its first element in the dataset
  H5DataLayoutMsg::ConstDataPointer stored{};
  bool written = true;  // false: never written, its placements take the fill value
  std::vector<Placement> placements;
};

// Whether `r` is the whole of a plane of `rows` x `columns`.
inline bool isWhole(const FrameRect& r, size_t rows, size_t columns) {
  return r.row == 0 && r.column == 0 && r.rows == rows && r.columns == columns;
}

struct FramePlan;

// One source frame of a frame: the dataset, the chunks of it that the frame
// takes (or, for a virtual source, its own frame planned), and where its
// rectangles go.
struct SourcePlan {
  SourcePlan(std::shared_ptr<const Dataset> source, size_t rows, size_t columns, const Placement& placement)
      : dataset(std::move(source)), sourceRows(rows), sourceColumns(columns), placements{placement} {}

  std::shared_ptr<const Dataset> dataset;
  std::unique_ptr<FramePlan> nested;  // a source that is itself virtual
  size_t sourceRows = 0, sourceColumns = 0;  // of the source frame
  std::vector<Placement> placements;
  // How the dataset is chunked: frames, rows and columns of each chunk (an
  // unchunked frame is one chunk), and the frames of the chunks that hold
  // its source frame, counted to the dataset's end.
  size_t frames = 1, chunkFrames = 1, chunkRows = 0, chunkColumns = 0, framesInChunk = 1;
  // Of a dataset of frames of channels (rank 4): the channel read, the
  // channels of a chunk, and the planes of a chunk (its frames times its
  // channels, one below the other), of which the frame's is one.
  size_t channel = FramePiece::NO_CHANNEL, chunkChannels = 1, chunkPlanes = 1;
  std::vector<PlannedChunk> chunks;
  std::string fill;  // the dataset's fill value, for the chunks never written
};

struct FramePlan {
  // Why a frame cannot be read, by kind.
  enum class Trouble {
    NONE,
    NOT_LINKED,       // its dataset's path does not resolve in the master
    FILE_NOT_OPENED,  // its file cannot be opened (missing, not a regular file, ...)
    FILE_CUT_SHORT,   // a structure reaches past the end of its file
    PAST_FRAMES,      // its dataset holds fewer frames
    NOT_WRITTEN,      // none of its chunks written (yet)
    UNFIT,            // its dataset does not hold it as a frame (UnfitFrame)
    DAMAGED,          // bytes that contradict the format, a checksum that does not match
    UNREADABLE,       // bytes the system could not read, or beyond what is read
  };

  ElementType type;  // of the frame's elements: those of sources of another type are converted to it
  size_t rows = 0, columns = 0;
  std::string fill;  // the fill value's bytes; empty when every pixel is covered
  std::vector<SourcePlan> sources;
  // Every file the frame's elements are read from: a dataset's own file,
  // those its links led to and the external raw data files it keeps its
  // elements in, not the master of data files, whose links only name them.
  // Also when planning failed, as far as it came.
  std::vector<H5File> files;

  // Set by Collection::plan() for a frame that cannot be read: the kind; the
  // file it concerns as the collection names it (the master, a data file as
  // its link stores the name, a virtual dataset's source file, or the path
  // in the master that does not resolve) and the path it was looked for at;
  // the reason in words, frame by frame the same (empty for UNFIT, whose
  // line says it); and what a read of the frame throws, the host's line.
  Trouble trouble = Trouble::NONE;
  std::string troubleFile;
  std::string troublePath;
  std::string reason;
  std::exception_ptr failure;

  // Adds `file` to files, once.
  void readsFrom(const H5File& file) {
    for (const H5File& listed : files) {
      if (listed.sameOpening(file)) return;
    }
    files.push_back(file);
  }
};
