#pragma once
// Where the frames of a collection come from: the plan of each frame
// (data/FramePlan.h), made here, carried out by data/FrameDecoder.h, and the
// read of one frame into a sink. Three kinds:
//   - FRAMES_IN_MASTER: a stack of frames at /entry/data/data in the master,
//   - DATA_FILES: stacks of frames behind /entry/data/data_000001, _000002, ...
//     (each as long as the first but the last),
//   - VIRTUAL: a virtual dataset at /entry/data/data whose mappings take each
//     frame from one or more source datasets (a block of frames per data
//     file, a rectangle per detector module). The plan of its frames is made
//     when the source is made, and shared by every reader. When its mappings
//     can grow (an unlimited mapping), a frame beyond the plan makes it again
//     from the master as it is now, which then replaces it for every reader;
//     a frame within the plan never does.
//
// A frame is assembled from the chunks that hold it, of any shape
// (data/ChunkPlacement.h finds them, data/FrameDecoder.h decodes them). An
// unchunked (contiguous or compact) dataset is read as one chunk of all its
// frames: each reader reads only its frame's part.
// Every dataset a frame is read from holds elements of the frames' type
// (class, size, sign and byte order); a virtual dataset planned again must
// have it still. The sources of a virtual dataset may hold numbers of
// another type: they are converted to the virtual dataset's
// (data/ElementConversion.h), a source that is itself virtual to its own
// first.
// A chunk never written in a frame written in part holds the dataset's fill
// value, as the HDF5 library reads it; a frame of which no chunk was written
// (or one not complete in a file a single-writer/multiple-reader writer still
// has open) is not there yet. A source of a virtual dataset is a stack of
// frames or one plane of its own size; of its frame only the rectangles its
// pieces take are kept.
// Pixels no piece covers are the virtual dataset's fill value, handed to the
// sink as a stored value is. A source that is itself virtual is read through
// its own plan (made once, when first needed), at most MAX_VIRTUAL_DEPTH deep;
// one that leads back to a virtual dataset it is read for is refused.
//
// plan() opens, checks and locates every dataset of a frame, so read(), which
// carries the plan out only once it is made, leaves the sink untouched for a
// frame that fails for its sources; only data found corrupt while it is
// decoded fails later. Datasets are opened through the FileOpener (and so
// its kept files) and kept for the frames after them (data/KeptDatasets.h).
// The chunks of a frame are looked up in the chunk index anew for every frame.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/Decode.h"
#include "data/ChunkCache.h"
#include "data/Dataset.h"
#include "data/FramePlan.h"
#include "data/H5File.h"
#include "data/KeptDatasets.h"
#include "data/MasterLayout.h"
#include "data/VirtualFrames.h"
#include "util/Errors.h"

class FrameSource {
 public:
  enum Kind { FRAMES_IN_MASTER, DATA_FILES, VIRTUAL };

  using Unfit = UnfitFrame;

  // Virtual datasets read through one another, the outermost counted.
  static constexpr size_t MAX_VIRTUAL_DEPTH = 8;
  // A frame whose files changed under its read is read this many times at
  // most, over about a second.
  static constexpr size_t MAX_FRAME_READS = 100;

  // Frames of `rows` x `columns` elements of type `type`. VIRTUAL takes the
  // plan of /entry/data/data in the master (`plan`, made from it).
  // The frames lie where `paths` says (data/MasterLayout.h). Of datasets of
  // frames of channels (frames, channels, rows, columns), the frames of
  // channel `channel` are read (a dataset of frames has one).
  FrameSource(Kind kind, size_t rows, size_t columns, const ElementType& type, FileOpener& opener,
              std::shared_ptr<const VirtualFrames> plan = nullptr, master_layout::FramePaths paths = {},
              size_t channel = 0);

  // Whether a VIRTUAL source's frames can grow past its plan; false for the other kinds.
  bool grows() const { return grows_; }

  // Plans frame `frame` (from 0) into `planned`, an empty plan. A stack of
  // frames is found in `master` as it is now, with `framesPerDataset` frames
  // in each data file but the last; a virtual dataset's frames come from its
  // plan (made again from `master` for a frame beyond it, when it grows).
  // Throws NotFound for a frame that is not there (beyond a dataset's
  // frames, a data file or source file missing, no chunk of it written; a
  // path that cannot be resolved throws as Dataset does), Unfit for a
  // dataset that does not hold it as it must; `planned` then lists the files
  // opened so far.
  void plan(const H5File& master, size_t framesPerDataset, size_t frame, FramePlan& planned) const;
  // Inside a catch block for what plan() threw for the same frame: sets
  // `planned`'s trouble, its file and its reason from the exception being
  // handled (not its failure).
  void explainFailure(const H5File& master, size_t framesPerDataset, size_t frame, FramePlan& planned) const;
  // Names the file of `planned`, the plan of that frame, as the collection
  // names it: a data file as the master's link stores its name (a frame
  // whose path does not resolve in the master is NOT_LINKED); the others
  // name it as they plan it.
  void nameFile(const H5File& master, size_t framesPerDataset, size_t frame, FramePlan& planned) const;

  // Hands frame `frame` (from 0) to `sink`, its elements numbered row by
  // row: plans it, then carries the plan out. Throws as plan() does, and
  // Damaged for data it cannot decode.
  // Every element comes from one version of each file: a frame of which a
  // file changed since it was opened (looked at once the frame's last chunk
  // is read, and after a failure) is read again, from the files as they are
  // now, up to MAX_FRAME_READS times; then ReadFailed says which file
  // changed, or the last read's failure stands.
  void read(const H5File& master, size_t framesPerDataset, size_t frame, ElementSink& sink) const;

  // The elements of `plane`, a dataset of rank 2 stored in chunks of any
  // shape (or unchunked), row by row, as stored; of a dataset of rank 3, those
  // of its plane `frame`. Throws NotFound when a chunk was never written, and
  // as Dataset::chunk() and decode() throw. The buffer is made once every
  // chunk is found.
  static std::unique_ptr<char[]> readPlane(const std::shared_ptr<const Dataset>& plane, size_t frame = 0);

 private:
  // Plans frame `frame` of the virtual dataset of `plan` into `planned`,
  // adding the files it reads from to `root`'s, the plan of the frame it is
  // read for (`planned` itself for the outermost). `readFor` lists the
  // virtual datasets it is read for, outermost first ("device:inode dataset").
  void planVirtual(const VirtualFrames& plan, size_t frame, const std::vector<std::string>& readFor,
                   FramePlan& planned, FramePlan& root) const;
  // The plan of the virtual dataset `dataset` (opened as `key`), made once.
  // `channel` of a virtual dataset of channels.
  std::shared_ptr<const VirtualFrames> nestedPlan(const std::string& key, const Dataset& dataset,
                                                  size_t channel) const;
  // The plan for frame `frame`: the current one, or when that ends before it
  // and can grow, one made from the master as it is now.
  std::shared_ptr<const VirtualFrames> planFor(const H5File& master, size_t frame) const;
  // Throws Unfit unless the elements of `dataset` (named `name`) are of the frames' type.
  void checkType(const Dataset& dataset, const std::string& name) const;

  Kind kind_;
  size_t rows_;
  size_t columns_;
  ElementType type_;
  FileOpener& opener_;
  master_layout::FramePaths paths_;
  size_t channel_;
  std::string key_;  // of the virtual dataset, for the cycle check
  // Read and replaced with std::atomic_load / std::atomic_store: readers of
  // frames within it take no lock; only making it again takes replanLock_.
  mutable std::shared_ptr<const VirtualFrames> plan_;
  bool grows_ = false;
  mutable std::mutex replanLock_;
  mutable std::mutex nestedLock_;
  mutable std::map<std::string, std::shared_ptr<const VirtualFrames>> nested_;
  mutable ChunkCache chunks_;  // decoded chunks of several frames
  mutable KeptDatasets kept_{opener_};
};
