#pragma once
// An open collection: the master file, opened once, and what its header
// says (the geometry, the pixel sizes, the mask, the number of frames and
// where they are stored), with everything frames are read through: the frame
// source, the data files kept open, and the live number of frames per data
// file while the first one is still being written. One Collection serves
// every thread that reads frames.
//
// The master is read by the paths of data/MasterLayout.h, under the NeXus
// groups found there, by where things are: a master whose detector's own
// group (detectorSpecific) holds the mask is read by the detector's layout
// (that mask by its rules, the frames its image and trigger counts give);
// any other is read as NeXus NXmx (the mask of its NXdetector by the NXmx
// rules, none: every pixel as measured; the frames present, or the
// detector's group's nimages x ntrigger when it has one and the files hold
// that many frames). The frames are in /entry/data/data_000001, _000002, ...
// when the first of them opens, else in the master (/entry/data/data, the
// dataset /entry/data's signal names, or the NXdetector's data: a stack of
// frames or a virtual dataset).
//
// What fails is said by HeaderError for the header and by FrameError for a
// frame, each its kind and facts, which plugin/ words as the host's line;
// what it did without on the way is in notes().

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codec/Decode.h"
#include "data/DataFileCache.h"
#include "data/Dataset.h"
#include "data/FrameSource.h"
#include "data/H5File.h"
#include "data/MaskValue.h"
#include "data/MasterLayout.h"

// A header or a frame that cannot be read: a HeaderError or a FrameError,
// whose kind and facts plugin/ words as the host's line; what() is the
// reason, when there is one. `cause` the failure behind it, whose lines (a
// file that could not be opened, a path that could not be resolved) plugin/
// writes before it; null when there is none. `tornIn`: the path of a file a
// single-writer/multiple-reader writer has open, in which a checksum did not
// match, most likely a read torn by the writer rewriting the structure in
// place, which a later read may find whole; empty otherwise.
class CollectionError : public std::runtime_error {
 public:
  explicit CollectionError(const std::string& reason, std::string tornFile = "")
      : std::runtime_error(reason), tornIn(std::move(tornFile)) {}
  std::exception_ptr cause;
  std::string tornIn;
};

// A header that cannot be read, by kind, with its facts: the `path` of the
// dataset (of a count, its name: N_IMAGES, N_TRIGGER), the master's `file`,
// the `counts` of too many frames and the reason (what(), empty when there is
// none). Its cause and tornIn as for any CollectionError.
class HeaderError : public CollectionError {
 public:
  enum Kind {
    UNSUPPORTED_DATATYPE,     // a single number of another type, or more than one value
    UNSUPPORTED_COUNT,        // the count named `path` cannot be used
    NO_IMAGE_COUNT,           // the detector's layout without its image count
    CANNOT_READ,              // the dataset at `path` cannot be read
    CANNOT_READ_MASK,         // the pixel mask at `path` cannot be read
    UNSUPPORTED_MASK_SIZE,    // a mask of integers of another size
    CANNOT_OPEN,              // the frames at `path` cannot be opened
    NO_FRAMES,                // the frames at `path` hold none
    TOO_MANY_FRAMES,          // the counts[0] frames at `path`, more than the host counts
    TOO_MANY_COUNTED_FRAMES,  // counts[0] images x counts[1] triggers, more than the host counts
    NO_HEADER,                // frames asked for before a header was read
  };
  explicit HeaderError(Kind errorKind, std::string atPath = "", std::string inFile = "",
                       const std::string& reason = "", std::string tornFile = "")
      : CollectionError(reason, std::move(tornFile)),
        kind(errorKind),
        path(std::move(atPath)),
        file(std::move(inFile)) {}
  Kind kind;
  std::string path;
  std::string file;
  std::vector<uint64_t> counts;
};

// A frame that cannot be read, by kind, with its facts: its number and, for
// CANNOT_OPEN, the reason (what()); plugin/ words each kind as the host's
// line. Its cause and tornIn as for any CollectionError.
class FrameError : public CollectionError {
 public:
  enum Kind {
    NUMBER_BELOW_ONE,   // frames are numbered from 1
    NOT_ALL_IN_MASTER,  // past the frames in the master, and no data files
    NOT_AVAILABLE,      // not there (yet): its file, its dataset or its chunks missing
    CANNOT_OPEN,        // there, but it cannot be read: the reason says why
  };
  FrameError(Kind errorKind, int frameNumber, const std::string& reason = "", std::string tornFile = "")
      : CollectionError(reason, std::move(tornFile)), kind(errorKind), frame(frameNumber) {}
  Kind kind;
  int frame;
};

// Whether `error` has something to say on the way, before the line of what
// it made fail: a file that could not be opened, a path that could not be
// resolved.
bool saysOnTheWay(const ReadError& error);

// A note of readHeader(), in order: a warning, by kind, of the dataset at
// `path` it did without, which plugin/ words as the host's line; or, for
// DONE_WITHOUT, what the header did without (a pixel size, a data file past
// the last one): the failure it went on after, whose lines plugin/ writes.
struct HeaderNote {
  enum Kind {
    NO_MASK,           // no mask at `path`: every pixel delivered as measured
    NO_TRIGGER_COUNT,  // no trigger count at `path`: one trigger
    DONE_WITHOUT,      // the failure `doneWithout`
  };
  HeaderNote(Kind noteKind, std::string atPath) : kind(noteKind), path(std::move(atPath)) {}
  explicit HeaderNote(std::exception_ptr failure) : kind(DONE_WITHOUT), doneWithout(std::move(failure)) {}
  Kind kind;
  std::string path;
  std::exception_ptr doneWithout;
};

// Whether `error` says that what was read is not there: a dataset whose path
// cannot be resolved, a file that cannot be opened, a chunk not stored, a
// structure past the end of the file.
bool saysNotThere(const std::exception& error);

class Collection {
 public:
  // A pixel mask of more pixels than this is refused: it is read whole, for
  // the header.
  static constexpr size_t MAX_MASK_PIXELS = size_t{1} << 27;

  // What plugin_get_header hands to the host.
  struct Header {
    int width = 0;
    int height = 0;
    int bytesPerPixel = 0;
    float xPixelSize = 0;
    float yPixelSize = 0;
    int numberOfFrames = 0;
  };

  // Opens the master file `fileName`, whose frames of channels (rank 4:
  // frames, channels, rows, columns) are read as the frames of channel
  // `channel` (from 0); frames without channels have channel 0 alone. Throws
  // FileNotOpened, and what H5Superblock::find throws for a file that is not
  // HDF5.
  explicit Collection(const std::string& fileName, size_t channel = 0);
  // Frees, with the collection's frames, the buffers and contexts the
  // decodings keep (codec/ContextPool.h).
  ~Collection();
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  const std::string& fileName() const { return fileName_; }
  // Reads the header anew from the master, opened again first when it has
  // changed since it was opened. Throws HeaderError; the collection then
  // has no header until one is read.
  Header readHeader();
  bool hasHeader() const { return source_ != nullptr; }
  // The last header read.
  const Header& header() const { return header_; }
  // Whether the header found the frames in the master (/entry/data/data)
  // rather than in data files.
  bool framesInMaster() const { return allFramesInMaster_; }
  // The notes of the last readHeader(), in order.
  const std::vector<HeaderNote>& notes() const { return notes_; }
  // The header's mask: width x height values (data/MaskValue.h: 0 for a
  // pixel delivered as measured, -1 or -2), one byte each, so that a frame's
  // conversion reads a quarter of what values of the host's size would take;
  // null when the master has none (every pixel as measured).
  const int8_t* mask() const { return mask_.get(); }
  // The mask of frame `n` (from 1): the header's, or that frame's of an NXmx
  // mask of one for each frame; null without one. A frame past such a mask's
  // frames has none, and readFrame() refuses it.
  const int8_t* mask(int n) const {
    if (maskFrames_ == 0 || n < 1 || static_cast<size_t>(n) > maskFrames_) return maskFrames_ == 0 ? mask_.get() : nullptr;
    return mask_.get() + static_cast<size_t>(n - 1) * static_cast<size_t>(header_.width) *
                             static_cast<size_t>(header_.height);
  }
  // Which layout the last header read the master by, and why, in words (for
  // `tarvic info`): the layout, the mask's path and rules (or why there is
  // none) and where the number of frames came from.
  struct Layout {
    bool nxmx = false;         // read as NeXus NXmx, not by the detector's own layout
    bool hasSpecific = false;  // the master has the detector's own group
    std::string name;
    std::string mask;
    std::string counts;
  };
  const Layout& layout() const { return layout_; }
  // Where the last header looked for the frames (data/MasterLayout.h).
  const master_layout::FramePaths& framePaths() const { return framePaths_; }
  // The NeXus groups the last header found (data/MasterLayout.h).
  const master_layout::Groups& groups() const { return groups_; }
  // The element type of the header's frames (of header().bytesPerPixel
  // bytes), which every frame is read as.
  const ElementType& frameType() const { return frameType_; }

  // Hands frame `n` (from 1) to `sink`, its elements row by row, of the
  // header's bytes per pixel. Without a sink, only finds that the frame is
  // there to be read. Throws CollectionError for a frame that is not there or
  // cannot be read. Many threads may read frames at once.
  void readFrame(int n, ElementSink* sink) const;
  // The plan of frame `n` (from 1), made as readFrame() makes it, with the
  // files as they are now: what readFrame() decodes, or, for a frame that
  // cannot be read, its trouble, with the failure readFrame() throws for it
  // (a CollectionError). Many threads may plan frames at once.
  FramePlan plan(int n) const;

 private:
  // The steps of readHeader().
  double readPixelSize(const std::string& path);
  std::string masterFramesPath() const;
  std::string numberDataLinks();
  std::optional<ExternalLink> externalLinkAt(const std::string& path) const;
  uint64_t readCount(const std::string& path, const char* name);
  void setPixelMask(const std::string& path, MaskRules rules);
  std::string locateFrames();
  bool setNFramesPerDatasetFromPath(const std::string& path, bool quietWhenAbsent);
  uint64_t countDataFileFrames();
  void setFrameSizeFromFrames(const std::string& path);
  int readNxmxHeader(bool withCounts);
  int readDetectorHeader();
  std::optional<Dataset> findInMaster(const std::string& path) const;
  bool isAbsent(const std::string& path) const;
  bool isCut() const;
  void noteDoneWithout();
  [[noreturn]] void failReading(const std::string& path) const;

  H5File currentMaster() const;
  int framesPerDatasetWhileWritten(int n) const;

  std::string fileName_;
  size_t channel_;
  H5File file_;
  mutable DataFileCache dataFiles_;  // the data files, kept for every thread
  std::vector<HeaderNote> notes_;
  Header header_;
  std::shared_ptr<int8_t> mask_;
  size_t maskFrames_ = 0;  // the frames of a mask for each frame; 0 for one mask of all
  master_layout::Groups groups_;
  master_layout::FramePaths framePaths_;
  Layout layout_;
  int framesPerDataset_ = 0;
  ElementType frameType_;
  bool allFramesInMaster_ = false;
  std::shared_ptr<const VirtualFrames> virtualFrames_;
  // Set when a single-writer/multiple-reader writer still had the first
  // frame dataset's file open at the header: its extent, and with it
  // framesPerDataset_, was then only what had been flushed. STILL_WRITTEN
  // until a frame read finds the file closed, then its final extent, which
  // numbers the frames from then on. Frames are read on many threads at
  // once: one atomic value, written only with that final extent.
  static constexpr int STILL_WRITTEN = -1;
  bool stillWrittenAtHeader_ = false;
  mutable std::atomic<int> settledFramesPerDataset_{STILL_WRITTEN};
  std::unique_ptr<const FrameSource> source_;
};
