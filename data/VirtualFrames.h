#pragma once
// Where each frame of a virtual dataset of frames (frames, rows, columns),
// or of one channel of frames of channels (frames, channels, rows,
// columns), comes from: for every virtual frame, the source datasets that cover parts
// of its plane, and which rectangle of which source frame lands where.
//
// The plan is worked out once from the mappings (Dataset::virtualMappings):
// a mapping's virtual and source selections pick coordinates along each
// dimension (a product of per-dimension coordinate sets: "all", a regular
// hyperslab, or blocks that form such a product); the i-th frame the virtual
// selection picks takes the i-th frame the source selection picks, and
// within the planes rows pair with rows and columns with columns in order.
// A source selection "all" is taken to have the virtual selection's shape:
// a source of rank 3 (4 for a virtual dataset of channels), or of rank 2
// (one plane) when the mapping gives one frame. A source selection of rank 4
// picks channels of a source of channels: one, or as many as the virtual
// selection picks (the planned channel's place among them gives the
// source's); whether the source really has it is known only when it is opened,
// and checked by its reader. An unlimited mapping whose source
// names hold %b has one source per block b (the names with %b replaced by b)
// for the blocks up to the first whose source file is missing, and the frame
// count is then the one the HDF5 library computes when it opens the dataset.
// An unlimited mapping whose names hold no %b names one source for every
// block: its blocks that start within the dataset's current extent repeat
// that source's selection (and the frame count reaches the last one's end).
// An unlimited mapping of one growing source (both selections an endless run
// of frames) gives the frames that source holds when the plan is made.
//
// The plan keeps, per mapping (per run of %b blocks), its frames as the
// selections give them (a regular run stays four numbers, whatever it
// covers) and the rectangles of one frame's plane; the pieces of a frame are
// found when it is asked for, in time logarithmic in the number of mappings
// plus that of the pieces found. Sources named alike (file, dataset and the
// rank of the selection) are one source.
//
// A mapping that cannot be taken plane by plane (source and virtual shapes
// that differ, blocks that do not form rectangles, a source of another rank)
// leaves a reason for each frame it reaches, so that only those frames fail.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "data/Dataset.h"
#include "util/IntervalTree.h"

// Rows and columns of a rectangle in a frame's plane.
struct FrameRect {
  size_t row, column, rows, columns;
};

struct VirtualSource {
  std::string file;     // the path to open: "." resolved to the virtual dataset's file, a
                        // relative name as H5File::linkedPath finds it, an absolute one as stored
  std::string dataset;  // the path inside it (%b replaced for a block of an unlimited mapping)
  size_t mapping;       // the index of the first mapping that names it in Dataset::virtualMappings()
  size_t rank;          // of the source selection (2, 3, or 4 of channels); 0 when it selects "all"
};

struct FramePiece {
  static constexpr size_t NO_CHANNEL = SIZE_MAX;

  size_t frame;        // the virtual frame, from 0
  size_t source;       // index into VirtualFrames::sources()
  size_t sourceFrame;  // index along a source's first dimension; 0 for a plane (rank 2)
  size_t channel;      // index along the second dimension of a source of channels (rank 4), else NO_CHANNEL
  FrameRect from;      // in the source frame's plane
  FrameRect to;        // in the virtual frame
};

// The coordinates a selection picks along one dimension, in increasing
// order: `count` runs of `block`, `stride` apart from `start`, or a list of
// runs (first and last coordinate) that do not overlap. Every coordinate
// lies below 2^64 - 1.
struct SelectionAxis {
  bool regular = true;
  uint64_t start = 0, stride = 1, count = 0, block = 1;
  std::vector<std::pair<uint64_t, uint64_t>> list;
  std::vector<uint64_t> before;  // of a list: the coordinates in the runs before each

  uint64_t intervals() const { return regular ? count : list.size(); }
  std::pair<uint64_t, uint64_t> interval(uint64_t i) const;
  uint64_t size() const;
  // Whether `coordinate` is picked, and if so its place among those picked.
  bool position(uint64_t coordinate, uint64_t& place) const;
  // The coordinate picked at `place` (below size()).
  uint64_t at(uint64_t place) const;
};

class VirtualFrames {
 public:
  // A plan of more pieces than this is refused: a piece is a mapping (a run
  // of %b blocks), a source or one rectangle of a mapping's plane.
  static constexpr size_t MAX_PIECES = size_t{1} << 22;

  // Plans the frames of `dataset`: of rank 3 (frames, rows, columns), or of
  // rank 4 (frames, channels, rows, columns), whose frames of channel
  // `channel` it plans. Throws Damaged for a dataset
  // that is not virtual or not of rank 3 or 4, an unlimited mapping of any other
  // form than a %b one or one growing source along the frames, a source name with a % other than
  // %b and %%, and a plan of more than MAX_PIECES pieces.
  explicit VirtualFrames(const Dataset& dataset, size_t channel = 0);

  // The number of frames: the dataset's first extent, or for unlimited
  // mappings the extent the HDF5 library computes.
  size_t frameCount() const { return frameCount_; }
  // Whether a mapping is unlimited: the frames then depend on the source
  // files present (or the frames a growing source holds) when it is planned.
  bool grows() const { return grows_; }
  // The channels of a virtual dataset of rank 4, else 1; the one planned.
  size_t channels() const { return channels_; }
  size_t channel() const { return channel_; }
  size_t rows() const { return rows_; }
  size_t columns() const { return columns_; }
  // The file that holds the virtual dataset.
  const H5File& file() const { return file_; }
  const std::vector<VirtualSource>& sources() const { return sources_; }

  // The pieces of frame `frame` (from 0), in the order of their mappings;
  // pixels no piece covers hold the fill value.
  std::vector<FramePiece> pieces(size_t frame) const;
  // Why frame `frame` cannot be read plane by plane; empty when it can.
  std::string problem(size_t frame) const;
  // The bytes of one element for pixels no mapping covers.
  const std::string& fillValue() const { return fillValue_; }

  // `name` with %b replaced by `block` and %% by %; Damaged for any other %.
  static std::string withBlock(const std::string& name, uint64_t block);

 private:
  // Where a rectangle of a source frame lands in a virtual frame.
  struct Placement {
    FrameRect from, to;
  };
  // A mapping, or the run of blocks of an unlimited one: the frames its
  // virtual selection picks (`to`) take the source's frames (`from`) in
  // order, with the rectangles of `planes`. Blocks of `period` frames each
  // repeat `from` (0: no blocks), block b from source `source + b * sourceStep`.
  struct Unit {
    size_t mapping;  // its index in Dataset::virtualMappings()
    size_t source;
    size_t sourceStep = 0;
    uint64_t period = 0;
    SelectionAxis to, from;
    std::vector<Placement> planes;
    size_t sourceChannel = FramePiece::NO_CHANNEL;  // of a source of channels
    std::string problem;  // why its frames cannot be read; `to` then picks the frames it reaches
  };

  // Plans `unit` from its selections, or leaves the reason it cannot be.
  void plan(Unit& unit, const H5Selection& to, const H5Selection& from);
  // The units whose frames reach `frame`, in their order.
  std::vector<const Unit*> unitsAt(size_t frame) const;
  void spend(size_t pieces);

  size_t frameCount_ = 0;
  size_t rank_ = 3;
  size_t channels_ = 1;
  size_t channel_ = 0;
  bool grows_ = false;
  size_t rows_ = 0;
  size_t columns_ = 0;
  std::vector<VirtualSource> sources_;
  std::vector<Unit> units_;         // in the order of the mappings
  IntervalTree unitFrames_;  // of units_: the first to the last frame each reaches
  size_t budget_ = MAX_PIECES;
  std::string fillValue_;
  H5File file_;
};
