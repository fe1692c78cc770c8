#include "data/FrameSource.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "data/ElementConversion.h"
#include "data/MasterLayout.h"
#include "hdf5/H5Superblock.h"
#include "util/CheckedMath.h"
#include "util/IntervalTree.h"
#include "util/ShapeText.h"
#include "util/Errors.h"

namespace {

// Why `frames` cannot give frames; empty when it can. Unchunked (compact or
// contiguous), its frames are read as the parts of one chunk of them all.
std::string frameProblem(const Dataset& frames) {
  if (frames.isChunked() && frames.chunkShape().size() != frames.dim().size()) {
    return "is stored in chunks of " + shapeText(frames.chunkShape()) + ", not of its own rank";
  }
  return "";
}

// Where the elements of a rectangle of a source frame go in the frame.
struct Placement {
  FrameRect from, to;
};

// Takes the elements of one source frame, `sourceColumns` wide, and hands
// those inside the placements' `from` rectangles to `out` at their `to`
// rectangles of a frame `columns` wide. Decoded runs land in a buffer of
// its own first, as most of them do not go to one place of the frame. The
// placements a run meets are found by the source rows they cover.
class PlacingSink final : public ElementSink {
 public:
  PlacingSink(ElementSink& out, size_t columns, size_t sourceColumns, size_t elementSize,
              const std::vector<Placement>& placements)
      : out_(out), columns_(columns), sourceColumns_(sourceColumns), elementSize_(elementSize),
        placements_(placements), rows_(sourceRows(placements)) {}

  char* place(size_t /*first*/, size_t count) override {
    if (buffer_.size() < count * elementSize_) buffer_.resize(count * elementSize_);
    return buffer_.data();
  }

  void put(size_t first, size_t count, const char* elements) override {
    if (count == 0) return;
    const size_t firstRow = first / sourceColumns_;
    const size_t lastRow = (first + count - 1) / sourceColumns_;
    rows_.meeting(firstRow, lastRow, met_);
    for (size_t i : met_) {
      const Placement& p = placements_[i];
      if (p.from.column == 0 && p.from.columns == sourceColumns_ && p.to.column == 0 && p.to.columns == columns_) {
        // Whole rows on both sides: the part of the run inside them goes as one.
        const size_t start = p.from.row * sourceColumns_;
        const size_t a = std::max(first, start);
        const size_t b = std::min(first + count, start + p.from.rows * sourceColumns_);
        if (a < b) out_.put(p.to.row * columns_ + (a - start), b - a, elements + (a - first) * elementSize_);
        continue;
      }
      const size_t end = std::min(lastRow + 1, p.from.row + p.from.rows);
      for (size_t row = std::max(firstRow, p.from.row); row < end; ++row) {
        const size_t left = row * sourceColumns_ + p.from.column;
        const size_t a = std::max(first, left);
        const size_t b = std::min(first + count, left + p.from.columns);
        if (a >= b) continue;
        const size_t at = (p.to.row + row - p.from.row) * columns_ + p.to.column + (a - left);
        out_.put(at, b - a, elements + (a - first) * elementSize_);
      }
    }
  }

 private:
  static IntervalTree sourceRows(const std::vector<Placement>& placements) {
    std::vector<IntervalTree::Interval> rows;
    rows.reserve(placements.size());
    for (const Placement& p : placements) rows.emplace_back(p.from.row, p.from.row + p.from.rows - 1);
    return IntervalTree(rows);
  }

  ElementSink& out_;
  size_t columns_;
  size_t sourceColumns_;
  size_t elementSize_;
  const std::vector<Placement>& placements_;
  IntervalTree rows_;
  std::vector<size_t> met_;
  std::vector<char> buffer_;
};

// Whether `r` is the whole of a plane of `rows` x `columns`.
bool isWhole(const FrameRect& r, size_t rows, size_t columns) {
  return r.row == 0 && r.column == 0 && r.rows == rows && r.columns == columns;
}

// What the chunk cache keeps of a chunk of several frames whose frames
// decode on their own (Dataset::Parts::BLOCKS): its stored bytes, then where
// the blocks of each of its frames start in them, found once, so that no
// reader walks the blocks of the frames before its own.
class KeptStored {
 public:
  static constexpr size_t MAX_SMALL_BLOCK = size_t{1} << 20;

  KeptStored(const Dataset& dataset, const H5DataLayoutMsg::ConstDataPointer& stored, size_t frames,
             size_t frameElements)
      : dataset_(dataset),
        stored_(stored),
        frames_(frames),
        frameElements_(frameElements),
        startsAt_(checkedAdd(stored.size, alignof(BlockStart) - 1) / alignof(BlockStart) * alignof(BlockStart)) {}

  size_t bytes() const { return static_cast<size_t>(checkedAdd(startsAt_, checkedMul(frames_, sizeof(BlockStart)))); }
  // Reads the stored bytes into `buffer`, of bytes() bytes, and finds the starts.
  void fill(char* buffer) const {
    dataset_.readStored(stored_, buffer);
    // Each reader decodes its frame's blocks whole: a block of more than a
    // frame (and more than MAX_SMALL_BLOCK) would make every reader decode
    // and hold much of the chunk.
    const size_t block = dataset_.blockElements(buffer, stored_);
    if (block > frameElements_ && block * dataset_.dataSize() > MAX_SMALL_BLOCK) {
      throw Damaged("bitshuffle blocks of " + std::to_string(block) + " elements in chunks of frames of " +
                    std::to_string(frameElements_) + " pixels: more than one frame to a block");
    }
    std::vector<size_t> firsts(frames_);
    for (size_t k = 0; k < frames_; ++k) firsts[k] = k * frameElements_;
    dataset_.findBlocks(buffer, stored_, firsts.data(), frames_, reinterpret_cast<BlockStart*>(buffer + startsAt_));
  }
  // Where the blocks of frame `frame` (of the chunk's frames) start, in a filled `buffer`.
  const BlockStart* start(const char* buffer, size_t frame) const {
    return reinterpret_cast<const BlockStart*>(buffer + startsAt_) + frame;
  }

 private:
  const Dataset& dataset_;
  const H5DataLayoutMsg::ConstDataPointer& stored_;
  size_t frames_;
  size_t frameElements_;
  size_t startsAt_;
};

// Keeps the decoded elements of a chunk of `elements` elements in `buffer`,
// as they come, and hands them on to `out` (if any).
class KeepingSink final : public ElementSink {
 public:
  KeepingSink(char* buffer, size_t elements, size_t elementSize, ElementSink* out)
      : buffer_(buffer), elements_(elements), elementSize_(elementSize), out_(out) {}

  char* place(size_t first, size_t count) override {
    check(first, count);
    return buffer_ + first * elementSize_;
  }
  void put(size_t first, size_t count, const char* elements) override {
    check(first, count);
    char* at = buffer_ + first * elementSize_;
    if (elements != at) std::memcpy(at, elements, count * elementSize_);  // handed over where they lie
    delivered_ += count;
    if (out_ != nullptr) out_->put(first, count, at);
  }
  // Every element of the chunk came, as other readers take the buffer for the whole chunk.
  void checkWhole() const {
    if (delivered_ != elements_) throw Damaged("chunk decoded to fewer elements than it holds");
  }

 private:
  void check(size_t first, size_t count) const {
    if (first > elements_ || count > elements_ - first) throw Damaged("chunk decodes past its size");
  }

  char* buffer_;
  size_t elements_;
  size_t elementSize_;
  ElementSink* out_;
  size_t delivered_ = 0;
};

// Hands `value`, the bytes of one element, to every element of `rect` in a
// frame `columns` wide.
void fill(ElementSink& sink, size_t columns, const FrameRect& rect, const std::string& value) {
  std::string row;
  for (size_t c = 0; c < rect.columns; ++c) row += value;
  for (size_t r = 0; r < rect.rows; ++r) sink.put((rect.row + r) * columns + rect.column, rect.columns, row.data());
}

// The part of `a` that lies inside `b`; no rows when they do not meet.
FrameRect intersection(const FrameRect& a, const FrameRect& b) {
  const size_t row = std::max(a.row, b.row), column = std::max(a.column, b.column);
  const size_t rowEnd = std::min(a.row + a.rows, b.row + b.rows);
  const size_t columnEnd = std::min(a.column + a.columns, b.column + b.columns);
  if (rowEnd <= row || columnEnd <= column) return {row, column, 0, 0};
  return {row, column, rowEnd - row, columnEnd - column};
}

// "device:inode dataset": one virtual dataset, however its file is named.
std::string datasetKey(const H5File& file, const std::string& dataset) {
  return std::to_string(file.device()) + ":" + std::to_string(file.inode()) + " " + dataset;
}

// The files of an opener, handed out and listed.
class ListingOpener final : public FileOpener {
 public:
  ListingOpener(FileOpener& opener, std::vector<H5File>& files) : opener_(opener), files_(files) {}

  H5File open(const std::string& path) override {
    files_.push_back(opener_.open(path));
    return files_.back();
  }

 private:
  FileOpener& opener_;
  std::vector<H5File>& files_;
};

bool openBySwmrWriter(const H5File& file) {
  return H5Superblock::find(file.reader()).openBySwmrWriter();
}

// Adds `file` to the files a frame is read from, once.
void noteReadFrom(const H5File& file, std::vector<H5File>& readFrom) {
  for (const H5File& listed : readFrom) {
    if (listed.sameOpening(file)) return;
  }
  readFrom.push_back(file);
}

// The first of `readFrom` that changed since it was opened, null when none
// did. A file a single-writer/multiple-reader writer has open changes all
// the time, but such a writer writes a chunk before the index names it and
// never moves it, so a frame read through its index is of one version: it
// does not count.
const H5File* changedUnder(const std::vector<H5File>& readFrom) {
  for (const H5File& file : readFrom) {
    if (!file.changedSinceOpened()) continue;
    try {
      if (openBySwmrWriter(file)) continue;
    } catch (const ReadError&) {
    }
    return &file;
  }
  return nullptr;
}

// Waits before read `attempt` of a frame whose file changed under the read
// before: the second at once (a change is mostly over when it is seen), then
// 1, 2, 4, ... ms, so that a writer in the middle of a copy can finish it.
void pauseBefore(size_t attempt) {
  if (attempt > 2) std::this_thread::sleep_for(std::chrono::milliseconds(1 << (attempt - 3)));
}

}  // namespace

// A dataset opened for frames: the path it was opened at, the file the path
// was resolved in and every file its external links led to, in that order.
struct FrameSource::Opened {
  std::string path;
  std::vector<H5File> files;
  std::shared_ptr<const Dataset> dataset;
};

// A stored chunk that holds pixels of a source frame, and where they go: its
// elements seen as a plane of `columns` elements a row (its frames one
// below the other, each of its rows by its columns), the placements' `from`
// in that plane.
struct FrameSource::ChunkRead {
  std::vector<size_t> offset;  // of its first element in the dataset
  H5DataLayoutMsg::ConstDataPointer stored{};
  bool written = true;  // false: never written, its placements take the fill value
  std::vector<Placement> placements;
};

// One source frame of a frame: the dataset, the chunks of it that the frame
// takes (or, for a virtual source, its own frame prepared), and where its
// rectangles go.
struct FrameSource::Read {
  Read(std::shared_ptr<const Dataset> source, size_t rows, size_t columns, const Placement& placement)
      : dataset(std::move(source)), sourceRows(rows), sourceColumns(columns), placements{placement} {}

  std::shared_ptr<const Dataset> dataset;
  std::unique_ptr<Prepared> nested;  // a source that is itself virtual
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
  std::vector<ChunkRead> chunks;
  std::string fill;  // the dataset's fill value, for the chunks never written
};

// Everything a frame of a virtual dataset is made of: the fill value first,
// when its pieces leave pixels uncovered, then each source frame.
struct FrameSource::Prepared {
  explicit Prepared(const ElementType& elements) : type(elements) {}

  ElementType type;  // of the frame's elements: those of sources of another type are converted to it
  size_t rows = 0, columns = 0;
  std::string fill;  // the fill value's bytes; empty when every pixel is covered
  std::vector<Read> reads;
};

FrameSource::FrameSource(Kind kind, size_t rows, size_t columns, const ElementType& type, FileOpener& opener,
                         std::shared_ptr<const VirtualFrames> plan, size_t channel)
    : kind_(kind), rows_(rows), columns_(columns), type_(type), opener_(opener), channel_(channel),
      plan_(std::move(plan)) {
  if (kind_ != VIRTUAL) return;
  if (!plan_) throw std::invalid_argument("virtual frames without their plan");
  key_ = datasetKey(plan_->file(), master_layout::MASTER_FRAMES);
  grows_ = plan_->grows();
}

std::shared_ptr<const VirtualFrames> FrameSource::planFor(const H5File& master, size_t frame) const {
  std::shared_ptr<const VirtualFrames> plan = std::atomic_load(&plan_);
  if (frame < plan->frameCount() || !grows_) return plan;
  const std::lock_guard<std::mutex> lock(replanLock_);
  plan = std::atomic_load(&plan_);  // made again by another reader meanwhile
  if (frame < plan->frameCount()) return plan;
  // The master is opened anew: a writer may have changed it since it was opened.
  const H5File current = opener_.open(master.path());
  const Dataset frames(current, master_layout::MASTER_FRAMES, opener_);
  checkType(frames, master_layout::MASTER_FRAMES);
  plan = std::make_shared<const VirtualFrames>(frames, channel_);
  std::atomic_store(&plan_, plan);
  return plan;
}

void FrameSource::read(const H5File& master, size_t framesPerDataset, size_t frame, ElementSink& sink) const {
  for (size_t attempt = 1;; ++attempt) {
    std::vector<H5File> readFrom;
    // A stack of frames in a master that changed since it was opened is read
    // from the master as it is now.
    const H5File start = attempt > 1 && kind_ == FRAMES_IN_MASTER ? opener_.open(master.path()) : master;
    try {
      readOnce(start, framesPerDataset, frame, sink, readFrom);
    } catch (const ReadError&) {
      // What failed may have been read from a file changing under the read.
      if (attempt == MAX_FRAME_READS || changedUnder(readFrom) == nullptr) throw;
      pauseBefore(attempt + 1);
      continue;
    }
    const H5File* changed = changedUnder(readFrom);
    if (changed == nullptr) return;
    if (attempt == MAX_FRAME_READS) {
      throw ReadFailed(changed->path() + " changed while the frame was read, " + std::to_string(attempt) + " times");
    }
    pauseBefore(attempt + 1);
  }
}

void FrameSource::readOnce(const H5File& master, size_t framesPerDataset, size_t frame, ElementSink& sink,
                           std::vector<H5File>& readFrom) const {
  if (kind_ == VIRTUAL) {
    const std::shared_ptr<const VirtualFrames> plan = planFor(master, frame);
    if (plan->rows() != rows_ || plan->columns() != columns_) {
      throw Unfit(std::string(master_layout::MASTER_FRAMES) + " has frames of " +
                  shapeText({plan->rows(), plan->columns()}) +
                  " pixels, not the mask's " + shapeText({rows_, columns_}));
    }
    Prepared prepared(type_);
    prepare(*plan, frame, {key_}, prepared, readFrom);
    write(prepared, sink);
    return;
  }
  const size_t index = frame % framesPerDataset;
  const size_t block = kind_ == DATA_FILES ? frame / framesPerDataset + 1 : 0;
  const std::string path = kind_ == DATA_FILES ? master_layout::dataFilePath(block) : master_layout::MASTER_FRAMES;
  if (kind_ == FRAMES_IN_MASTER) noteReadFrom(master, readFrom);
  const std::shared_ptr<const Dataset> opened = openDataset(master, path, block, readFrom);
  const Dataset& frames = *opened;
  std::vector<size_t> extents = frames.dim();
  if (extents.empty() || index >= extents[0]) throw NotFound("frame_number out of range");
  const bool ofChannels = extents.size() == 4;
  if ((extents.size() != 3 && !ofChannels) || extents.back() != columns_ || extents[extents.size() - 2] != rows_) {
    throw Unfit(path + " has shape " + shapeText(extents) + ", not frames of the mask's " +
                shapeText({rows_, columns_}) + " pixels");
  }
  // Frames of channels give their frames of the channel read; others are of one channel.
  if ((ofChannels ? extents[1] : 1) <= channel_) {
    throw Unfit(path + " has shape " + shapeText(extents) + ": " + std::to_string(ofChannels ? extents[1] : 1) +
                (ofChannels && extents[1] != 1 ? " channels" : " channel") + ", none numbered " +
                std::to_string(channel_));
  }
  if (ofChannels) extents.erase(extents.begin() + 1);
  checkType(frames, path);
  const std::string problem = frameProblem(frames);
  if (!problem.empty()) throw Unfit(path + " " + problem);
  Prepared prepared(type_);
  prepared.rows = rows_;
  prepared.columns = columns_;
  const FrameRect whole{0, 0, rows_, columns_};
  prepared.reads.emplace_back(opened, rows_, columns_, Placement{whole, whole});
  if (ofChannels) prepared.reads.back().channel = channel_;
  locate(prepared.reads.back(), path, extents, index);
  write(prepared, sink);
}

void FrameSource::prepare(const VirtualFrames& plan, size_t frame, const std::vector<std::string>& readFor,
                          Prepared& prepared, std::vector<H5File>& readFrom) const {
  if (frame >= plan.frameCount()) throw NotFound("frame_number out of range");
  const std::string problem = plan.problem(frame);
  if (!problem.empty()) throw Unfit(problem);
  prepared.rows = plan.rows();
  prepared.columns = plan.columns();
  const std::vector<FramePiece> pieces = plan.pieces(frame);
  if (pieces.size() != 1 || !isWhole(pieces.front().to, plan.rows(), plan.columns())) {
    prepared.fill = plan.fillValue();
  }

  // One read per source frame, however many rectangles of it the frame takes.
  std::map<std::pair<size_t, size_t>, size_t> readOf;  // (source, sourceFrame) to its read
  std::vector<std::pair<size_t, size_t>> sourceFrames;  // (source, sourceFrame) of each read
  std::vector<std::vector<size_t>> sourceExtents;       // (frames, rows, columns) of each stack read
  for (const FramePiece& piece : pieces) {
    const auto same = readOf.find({piece.source, piece.sourceFrame});
    if (same != readOf.end()) {
      prepared.reads[same->second].placements.push_back({piece.from, piece.to});
      continue;
    }
    const VirtualSource& source = plan.sources()[piece.source];
    const std::string name = source.file + " " + source.dataset;
    const H5File sourceFile = opener_.open(source.file);
    noteReadFrom(sourceFile, readFrom);
    std::shared_ptr<const Dataset> opened = openDataset(sourceFile, source.dataset, piece.source, readFrom);
    const Dataset& dataset = *opened;
    std::vector<size_t> extents = dataset.dim();
    const bool ofChannels = piece.channel != FramePiece::NO_CHANNEL;
    const bool rankFits = ofChannels        ? extents.size() == 4
                          : source.rank == 0 ? extents.size() == 3 || (extents.size() == 2 && piece.sourceFrame == 0)
                                             : extents.size() == source.rank;
    if (!rankFits) {
      throw Unfit(name + " has shape " + shapeText(extents) + ", not the " +
                  (ofChannels ? "frames of channels" : source.rank == 2 ? "plane" : "frames") + " its mapping selects");
    }
    if (ofChannels) {
      if (piece.channel >= extents[1]) {
        throw Unfit(name + " has shape " + shapeText(extents) + ", not the channel " + std::to_string(piece.channel) +
                    " its mapping selects");
      }
      extents.erase(extents.begin() + 1);
    }
    if (extents.size() == 2) extents.insert(extents.begin(), 1);
    if (piece.sourceFrame >= extents[0]) throw NotFound("frame_number out of range");
    if (source.rank == 0 && (extents[1] != piece.from.rows || extents[2] != piece.from.columns)) {
      throw Unfit(name + " has frames of " + shapeText({extents[1], extents[2]}) + " pixels, not the " +
                  shapeText({piece.from.rows, piece.from.columns}) + " its mapping selects whole");
    }
    if (!liesWithin(piece.from.row, piece.from.rows, extents[1]) ||
        !liesWithin(piece.from.column, piece.from.columns, extents[2])) {
      throw Unfit(name + " has frames of " + shapeText({extents[1], extents[2]}) + " pixels, too small for the " +
                  shapeText({piece.from.rows, piece.from.columns}) + " at row " + std::to_string(piece.from.row) +
                  ", column " + std::to_string(piece.from.column) + " its mapping selects");
    }
    const ElementType type = dataset.elementType();
    if (type != prepared.type && !ElementConversion::converts(type, prepared.type)) {
      throw Unfit(name + " has elements of " + type.text() + ", not the frames' " + prepared.type.text());
    }
    Read read(std::move(opened), extents[1], extents[2], {piece.from, piece.to});
    read.channel = piece.channel;
    if (dataset.isVirtual()) {
      const std::string key = datasetKey(dataset.file(), source.dataset);
      if (std::find(readFor.begin(), readFor.end(), key) != readFor.end()) {
        throw Unfit(name + " leads back to a virtual dataset it is read for");
      }
      if (readFor.size() >= MAX_VIRTUAL_DEPTH) {
        throw Unfit(name + " is a virtual dataset more than " + std::to_string(MAX_VIRTUAL_DEPTH) + " deep");
      }
      const std::shared_ptr<const VirtualFrames> nested = nestedPlan(key, dataset, ofChannels ? piece.channel : 0);
      if (nested->rows() != extents[1] || nested->columns() != extents[2]) {
        throw Unfit(name + " plans frames of another shape than its own");
      }
      read.nested = std::make_unique<Prepared>(type);
      std::vector<std::string> deeper = readFor;
      deeper.push_back(key);
      prepare(*nested, piece.sourceFrame, deeper, *read.nested, readFrom);
    } else {
      const std::string unfit = frameProblem(dataset);
      if (!unfit.empty()) throw Unfit(name + " " + unfit);
      sourceExtents.push_back(extents);
    }
    readOf.emplace(std::make_pair(piece.source, piece.sourceFrame), prepared.reads.size());
    prepared.reads.push_back(std::move(read));
    sourceFrames.emplace_back(piece.source, piece.sourceFrame);
  }
  // The chunks of each source frame, once all its rectangles are known.
  for (size_t r = 0, stack = 0; r < prepared.reads.size(); ++r) {
    Read& read = prepared.reads[r];
    if (read.nested) continue;
    const VirtualSource& source = plan.sources()[sourceFrames[r].first];
    locate(read, source.file + " " + source.dataset, sourceExtents[stack++], sourceFrames[r].second);
  }
}

std::unique_ptr<char[]> FrameSource::readPlane(const std::shared_ptr<const Dataset>& plane) {
  const std::vector<size_t> extents{1, plane->dim()[0], plane->dim()[1]};
  Prepared prepared(plane->elementType());
  prepared.rows = extents[1];
  prepared.columns = extents[2];
  const FrameRect whole{0, 0, extents[1], extents[2]};
  prepared.reads.emplace_back(plane, extents[1], extents[2], Placement{whole, whole});
  Read& read = prepared.reads.back();
  locate(read, "", extents, 0);
  if (!read.fill.empty()) throw NotFound("chunk never written");
  std::unique_ptr<char[]> elements(new char[extents[1] * extents[2] * plane->dataSize()]);
  BufferSink sink(elements.get(), plane->dataSize());
  ChunkCache unused;  // a plane has no chunk of several frames
  for (const ChunkRead& chunk : read.chunks) write(read, chunk, prepared, unused, sink);
  return elements;
}

void FrameSource::locate(Read& read, const std::string& name, const std::vector<size_t>& extents,
                         size_t sourceFrame) {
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
    throw Unfit(name + " is stored in chunks of " + shapeText(dataset.chunkShape()) + ": " + std::to_string(chunks) +
                " of them to a frame, more than " + std::to_string(MAX_CHUNKS_PER_FRAME));
  }
  std::exception_ptr notWritten;
  size_t written = 0;
  for (size_t row = top / rows * rows; row < bottom; row += rows) {
    for (size_t column = left / columns * columns; column < right; column += columns) {
      // The chunk's part inside the extent: an edge chunk reaches past it.
      const FrameRect inside{row, column, std::min(rows, extents[1] - row), std::min(columns, extents[2] - column)};
      ChunkRead chunk;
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
    for (const ChunkRead& chunk : read.chunks) {
      if (!chunk.written) continue;
      const Dataset::Parts parts = dataset.parts(chunk.stored);
      if (parts == Dataset::Parts::UNFILTERED) continue;
      const bool whole = parts == Dataset::Parts::WHOLE;
      const uint64_t bytes = whole ? dataset.chunkDataSize() : chunk.stored.size;
      if (bytes > ChunkCache::MAX_BYTES) {
        throw Unfit(name + " is stored in chunks of " + shapeText(dataset.chunkShape()) +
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

void FrameSource::write(const Prepared& prepared, ElementSink& sink) const {
  if (!prepared.fill.empty()) fill(sink, prepared.columns, {0, 0, prepared.rows, prepared.columns}, prepared.fill);
  for (const Read& read : prepared.reads) {
    // A source of another type than the virtual dataset's: converted on the way.
    const ElementType type = read.dataset->elementType();
    std::optional<ConvertingSink> converting;
    ElementSink& out = type == prepared.type ? sink : converting.emplace(sink, type, prepared.type);
    if (read.nested) {
      PlacingSink placing(out, prepared.columns, read.sourceColumns, type.size, read.placements);
      write(*read.nested, placing);
      continue;
    }
    for (const ChunkRead& chunk : read.chunks) write(read, chunk, prepared, chunks_, out);
  }
}

void FrameSource::write(const Read& read, const ChunkRead& chunk, const Prepared& prepared, ChunkCache& cache,
                        ElementSink& sink) {
  if (!chunk.written) {
    for (const Placement& p : chunk.placements) fill(sink, prepared.columns, p.to, read.fill);
    return;
  }
  const Dataset& dataset = *read.dataset;
  const size_t elementSize = dataset.dataSize();
  const Placement& only = chunk.placements.front();
  if (read.chunkPlanes == 1 && chunk.placements.size() == 1 && isWhole(only.from, read.chunkRows, read.chunkColumns) &&
      isWhole(only.to, prepared.rows, prepared.columns)) {
    // The chunk is the whole frame: decoded straight into the sink.
    dataset.decode(chunk.stored, sink);
    return;
  }
  PlacingSink placing(sink, prepared.columns, read.chunkColumns, elementSize, chunk.placements);
  if (read.chunkPlanes == 1) {
    dataset.decode(chunk.stored, placing);
    return;
  }
  const Dataset::Parts parts = dataset.parts(chunk.stored);
  if (parts != Dataset::Parts::WHOLE) {
    // Only the rows the placements take, of one of its frames: each reader
    // decodes its own, however many threads read the chunk's frames at once;
    // the stored bytes of a filtered chunk are read once for all of them.
    size_t top = SIZE_MAX, bottom = 0;
    for (const Placement& p : chunk.placements) {
      top = std::min(top, p.from.row);
      bottom = std::max(bottom, p.from.row + p.from.rows);
    }
    const size_t first = top * read.chunkColumns, count = (bottom - top) * read.chunkColumns;
    if (parts == Dataset::Parts::UNFILTERED) {
      dataset.decode(chunk.stored, placing, first, count);
      return;
    }
    // A reader that would wait for another's read reads the next chunks meanwhile.
    if (cache.busy(read.dataset, chunk.offset)) readAhead(read, chunk, cache);
    const KeptStored kept(dataset, chunk.stored, read.framesInChunk * read.chunkChannels,
                          read.chunkRows * read.chunkColumns);
    cache.read(
        read.dataset, chunk.offset, kept.bytes(), read.framesInChunk,
        [&](char* buffer) {
          kept.fill(buffer);
          return false;  // decoded by each reader, this one too, once the others may start theirs
        },
        [&](const char* bytes) {
          dataset.decodeRead(bytes, chunk.stored, placing, first, count, kept.start(bytes, top / read.chunkRows));
        });
    return;
  }
  // A chunk of several frames, decoded once for all of them: the first
  // reader takes its frame's rows as they are decoded, the others from the
  // cache, and a reader that would wait for it decodes the next chunks first.
  if (cache.busy(read.dataset, chunk.offset)) readAhead(read, chunk, cache);
  const size_t bytes = dataset.chunkDataSize();
  const size_t elements = bytes / elementSize;
  cache.read(
      read.dataset, chunk.offset, bytes, read.framesInChunk,
      [&](char* buffer) {
        KeepingSink keeping(buffer, elements, elementSize, &placing);
        dataset.decode(chunk.stored, keeping);
        keeping.checkWhole();
        return true;
      },
      [&](const char* decoded) { placing.put(0, elements, decoded); });
}

void FrameSource::readAhead(const Read& read, const ChunkRead& chunk, ChunkCache& cache) {
  const Dataset& dataset = *read.dataset;
  const size_t bytes = dataset.chunkDataSize();
  const size_t elementSize = dataset.dataSize();
  std::vector<size_t> offset = chunk.offset;
  for (offset[0] += read.chunkFrames; offset[0] < read.frames; offset[0] += read.chunkFrames) {
    H5DataLayoutMsg::ConstDataPointer stored;
    try {
      stored = dataset.chunk(offset);
    } catch (const ReadError&) {
      return;  // the reads of its frames say why
    }
    const size_t frames = std::min(read.chunkFrames, read.frames - offset[0]);
    const Dataset::Parts parts = dataset.parts(stored);
    if (parts == Dataset::Parts::UNFILTERED) return;
    const KeptStored kept(dataset, stored, frames * read.chunkChannels, read.chunkRows * read.chunkColumns);
    const ChunkCache::Ahead ahead =
        parts == Dataset::Parts::BLOCKS
            ? cache.decodeAhead(read.dataset, offset, kept.bytes(), frames, [&](char* buffer) { kept.fill(buffer); })
            : cache.decodeAhead(read.dataset, offset, bytes, frames, [&](char* buffer) {
                KeepingSink keeping(buffer, bytes / elementSize, elementSize, nullptr);
                dataset.decode(stored, keeping);
                keeping.checkWhole();
              });
    if (ahead != ChunkCache::KEPT) return;
  }
}

void FrameSource::checkType(const Dataset& dataset, const std::string& name) const {
  const ElementType type = dataset.elementType();
  if (type != type_) throw Unfit(name + " has elements of " + type.text() + ", not the frames' " + type_.text());
}

std::shared_ptr<const VirtualFrames> FrameSource::nestedPlan(const std::string& datasetKey, const Dataset& dataset,
                                                             size_t channel) const {
  const std::string key = datasetKey + " " + std::to_string(channel);
  // Made under the lock: threads that need it meanwhile wait for the one plan.
  const std::lock_guard<std::mutex> hold(nestedLock_);
  const auto found = nested_.find(key);
  if (found != nested_.end()) return found->second;
  return nested_.emplace(key, std::make_shared<const VirtualFrames>(dataset)).first->second;
}

std::shared_ptr<const Dataset> FrameSource::openDataset(const H5File& start, const std::string& path, size_t slot,
                                                        std::vector<H5File>& readFrom) const {
  slot %= KEPT_DATASETS;
  std::shared_ptr<const Opened> kept;
  {
    const std::shared_lock<std::shared_mutex> reading(openedLock_);
    kept = opened_[slot];
  }
  if (kept && kept->path == path && kept->files.front().sameOpening(start) &&
      std::all_of(kept->files.begin() + 1, kept->files.end(),
                  [this](const H5File& file) { return opener_.isCurrent(file); })) {
    for (auto file = kept->files.begin() + 1; file != kept->files.end(); ++file) noteReadFrom(*file, readFrom);
    return kept->dataset;
  }
  auto opened = std::make_shared<Opened>();
  opened->path = path;
  opened->files.push_back(start);
  ListingOpener listing(opener_, opened->files);
  try {
    opened->dataset = std::make_shared<const Dataset>(start, path, listing);
  } catch (...) {
    for (auto file = opened->files.begin() + 1; file != opened->files.end(); ++file) noteReadFrom(*file, readFrom);
    throw;
  }
  for (auto file = opened->files.begin() + 1; file != opened->files.end(); ++file) noteReadFrom(*file, readFrom);
  // What a writer still has open may change in place, at the same size.
  if (std::none_of(opened->files.begin(), opened->files.end(), openBySwmrWriter)) {
    const std::unique_lock<std::shared_mutex> writing(openedLock_);
    opened_[slot] = opened;
  }
  return opened->dataset;
}
