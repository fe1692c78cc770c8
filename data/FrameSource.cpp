#include "data/FrameSource.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "data/MasterLayout.h"
#include "hdf5/H5Superblock.h"
#include "util/ShapeText.h"
#include "util/Errors.h"

namespace {

// Why `frames`, of `extents` (frames, rows, columns), cannot give a frame as
// the read of one chunk of one whole frame of elements of `elementSize`
// bytes; empty when it can. A dataset of rank 2 is one frame.
std::string chunkProblem(const Dataset& frames, const std::vector<size_t>& extents, size_t elementSize) {
  const size_t frameBytes = extents[1] * extents[2] * elementSize;
  if (frames.isChunked()) {
    std::vector<size_t> chunk = frames.chunkShape();
    std::vector<size_t> whole{1, extents[1], extents[2]};
    if (frames.dim().size() == 2) whole.erase(whole.begin());
    if (chunk != whole) return "is stored in chunks of " + shapeText(chunk) + ", not one frame per chunk";
  } else if (extents[0] != 1) {
    return "holds " + std::to_string(extents[0]) + " frames unchunked, not one frame per chunk";
  }
  if (frames.chunkDataSize() != frameBytes) {
    return "has frames of " + std::to_string(frames.chunkDataSize()) + " bytes, not the " +
           std::to_string(frameBytes) + " of " + std::to_string(elementSize) + " bytes per pixel";
  }
  return "";
}

// The stored chunk of frame `index` of a frame dataset, once it is known to hold it.
H5DataLayoutMsg::ConstDataPointer frameChunk(const Dataset& frames, size_t index) {
  std::vector<size_t> offset{index, 0, 0};
  if (frames.dim().size() == 2) offset.pop_back();
  return frames.chunk(offset);
}

// Where the elements of a rectangle of a source frame go in the frame.
struct Placement {
  FrameRect from, to;
};

// Takes the elements of one source frame, `sourceColumns` wide, and hands
// those inside the placements' `from` rectangles to `out` at their `to`
// rectangles of a frame `columns` wide. Decoded runs land in a buffer of
// its own first, as most of them do not go to one place of the frame.
class PlacingSink final : public ElementSink {
 public:
  PlacingSink(ElementSink& out, size_t columns, size_t sourceColumns, size_t elementSize,
              const std::vector<Placement>& placements)
      : out_(out), columns_(columns), sourceColumns_(sourceColumns), elementSize_(elementSize),
        placements_(placements) {}

  char* place(size_t /*first*/, size_t count) override {
    if (buffer_.size() < count * elementSize_) buffer_.resize(count * elementSize_);
    return buffer_.data();
  }

  void put(size_t first, size_t count, const char* elements) override {
    if (count == 0) return;
    const size_t firstRow = first / sourceColumns_;
    const size_t lastRow = (first + count - 1) / sourceColumns_;
    for (const Placement& p : placements_) {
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
  ElementSink& out_;
  size_t columns_;
  size_t sourceColumns_;
  size_t elementSize_;
  const std::vector<Placement>& placements_;
  std::vector<char> buffer_;
};

// Whether `r` is the whole of a plane of `rows` x `columns`.
bool isWhole(const FrameRect& r, size_t rows, size_t columns) {
  return r.row == 0 && r.column == 0 && r.rows == rows && r.columns == columns;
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

}  // namespace

// A dataset opened for frames: the path it was opened at, the file the path
// was resolved in and every file its external links led to, in that order.
struct FrameSource::Opened {
  std::string path;
  std::vector<H5File> files;
  std::shared_ptr<const Dataset> dataset;
};

// One source frame of a frame: the dataset, its stored chunk (or, for a
// virtual source, its own frame prepared), and where its rectangles go.
struct FrameSource::Read {
  std::shared_ptr<const Dataset> dataset;
  H5DataLayoutMsg::ConstDataPointer stored{};
  std::unique_ptr<Prepared> nested;  // a source that is itself virtual
  size_t sourceRows = 0, sourceColumns = 0;  // of the source frame
  std::vector<Placement> placements;
};

// Everything a frame of a virtual dataset is made of: the fill value first,
// when its pieces leave pixels uncovered, then each source frame.
struct FrameSource::Prepared {
  size_t rows = 0, columns = 0;
  std::string fill;  // the fill value's bytes; empty when every pixel is covered
  std::vector<Read> reads;
};

FrameSource::FrameSource(const H5File& master, Kind kind, size_t rows, size_t columns, const ElementType& type,
                         FileOpener& opener, std::shared_ptr<const VirtualFrames> plan)
    : kind_(kind), rows_(rows), columns_(columns), type_(type), opener_(opener), plan_(std::move(plan)) {
  if (kind_ != VIRTUAL) return;
  if (!plan_) throw std::invalid_argument("virtual frames without their plan");
  const Dataset frames(master, master_layout::MASTER_FRAMES, opener_);
  key_ = datasetKey(frames.file(), master_layout::MASTER_FRAMES);
  grows_ = plan_->grows();
}

std::shared_ptr<const VirtualFrames> FrameSource::planFor(const H5File& master, size_t frame) const {
  std::shared_ptr<const VirtualFrames> plan = std::atomic_load(&plan_);
  if (frame < plan->frameCount() || !grows_) return plan;
  const std::lock_guard<std::mutex> lock(replanLock_);
  plan = std::atomic_load(&plan_);  // made again by another reader meanwhile
  if (frame < plan->frameCount()) return plan;
  // The master is opened anew: a writer may have changed it since it was mapped.
  const H5File current = opener_.open(master.path());
  const Dataset frames(current, master_layout::MASTER_FRAMES, opener_);
  checkType(frames, master_layout::MASTER_FRAMES);
  plan = std::make_shared<const VirtualFrames>(frames);
  std::atomic_store(&plan_, plan);
  return plan;
}

void FrameSource::read(const H5File& master, size_t framesPerDataset, size_t frame, ElementSink& sink) const {
  if (kind_ == VIRTUAL) {
    const std::shared_ptr<const VirtualFrames> plan = planFor(master, frame);
    if (plan->rows() != rows_ || plan->columns() != columns_) {
      throw Unfit(std::string(master_layout::MASTER_FRAMES) + " has frames of " +
                  shapeText({plan->rows(), plan->columns()}) +
                  " pixels, not the mask's " + shapeText({rows_, columns_}));
    }
    Prepared prepared;
    prepare(*plan, frame, {key_}, prepared);
    write(prepared, sink);
    return;
  }
  const size_t index = frame % framesPerDataset;
  const size_t block = kind_ == DATA_FILES ? frame / framesPerDataset + 1 : 0;
  const std::string path = kind_ == DATA_FILES ? master_layout::dataFilePath(block) : master_layout::MASTER_FRAMES;
  const std::shared_ptr<const Dataset> opened = openDataset(master, path, block);
  const Dataset& frames = *opened;
  const std::vector<size_t> extents = frames.dim();
  if (extents.empty() || index >= extents[0]) throw NotFound("frame_number out of range");
  if (extents.size() != 3 || extents[1] != rows_ || extents[2] != columns_) {
    throw Unfit(path + " has shape " + shapeText(extents) + ", not frames of the mask's " +
                shapeText({rows_, columns_}) + " pixels");
  }
  checkType(frames, path);
  const std::string problem = chunkProblem(frames, extents, type_.size);
  if (!problem.empty()) throw Unfit(path + " " + problem);
  frames.decode(frameChunk(frames, index), sink);
}

void FrameSource::prepare(const VirtualFrames& plan, size_t frame, const std::vector<std::string>& readFor,
                          Prepared& prepared) const {
  if (frame >= plan.frameCount()) throw NotFound("frame_number out of range");
  const std::string problem = plan.problem(frame);
  if (!problem.empty()) throw Unfit(problem);
  prepared.rows = plan.rows();
  prepared.columns = plan.columns();
  const VirtualFrames::Pieces pieces = plan.pieces(frame);
  if (pieces.size() != 1 || !isWhole(pieces.begin()->to, plan.rows(), plan.columns())) {
    prepared.fill = plan.fillValue();
  }

  // One read per source frame, however many rectangles of it the frame takes.
  std::vector<std::pair<size_t, size_t>> sourceFrames;  // (source, sourceFrame) of each read
  for (const FramePiece& piece : pieces) {
    const auto same = std::find(sourceFrames.begin(), sourceFrames.end(), std::make_pair(piece.source, piece.sourceFrame));
    if (same != sourceFrames.end()) {
      prepared.reads[static_cast<size_t>(same - sourceFrames.begin())].placements.push_back({piece.from, piece.to});
      continue;
    }
    const VirtualSource& source = plan.sources()[piece.source];
    const std::string name = source.file + " " + source.dataset;
    std::shared_ptr<const Dataset> opened = openDataset(opener_.open(source.file), source.dataset, piece.source);
    const Dataset& dataset = *opened;
    std::vector<size_t> extents = dataset.dim();
    const bool rankFits = source.rank == 0 ? extents.size() == 3 || (extents.size() == 2 && piece.sourceFrame == 0)
                                           : extents.size() == source.rank;
    if (!rankFits) {
      throw Unfit(name + " has shape " + shapeText(extents) + ", not the " +
                  (source.rank == 2 ? "plane" : "frames") + " its mapping selects");
    }
    if (extents.size() == 2) extents.insert(extents.begin(), 1);
    if (piece.sourceFrame >= extents[0]) throw NotFound("frame_number out of range");
    if (source.rank == 0 && (extents[1] != piece.from.rows || extents[2] != piece.from.columns)) {
      throw Unfit(name + " has frames of " + shapeText({extents[1], extents[2]}) + " pixels, not the " +
                  shapeText({piece.from.rows, piece.from.columns}) + " its mapping selects whole");
    }
    if (piece.from.row + piece.from.rows > extents[1] || piece.from.column + piece.from.columns > extents[2]) {
      throw Unfit(name + " has frames of " + shapeText({extents[1], extents[2]}) + " pixels, too small for the " +
                  shapeText({piece.from.rows, piece.from.columns}) + " at row " + std::to_string(piece.from.row) +
                  ", column " + std::to_string(piece.from.column) + " its mapping selects");
    }
    checkType(dataset, name);
    Read read{std::move(opened), {}, nullptr, extents[1], extents[2], {{piece.from, piece.to}}};
    if (dataset.isVirtual()) {
      const std::string key = datasetKey(dataset.file(), source.dataset);
      if (std::find(readFor.begin(), readFor.end(), key) != readFor.end()) {
        throw Unfit(name + " leads back to a virtual dataset it is read for");
      }
      if (readFor.size() >= MAX_VIRTUAL_DEPTH) {
        throw Unfit(name + " is a virtual dataset more than " + std::to_string(MAX_VIRTUAL_DEPTH) + " deep");
      }
      const std::shared_ptr<const VirtualFrames> nested = nestedPlan(key, dataset);
      if (nested->rows() != extents[1] || nested->columns() != extents[2]) {
        throw Unfit(name + " plans frames of another shape than its own");
      }
      read.nested = std::make_unique<Prepared>();
      std::vector<std::string> deeper = readFor;
      deeper.push_back(key);
      prepare(*nested, piece.sourceFrame, deeper, *read.nested);
    } else {
      const std::string chunk = chunkProblem(dataset, extents, type_.size);
      if (!chunk.empty()) throw Unfit(name + " " + chunk);
      read.stored = frameChunk(dataset, piece.sourceFrame);
    }
    prepared.reads.push_back(std::move(read));
    sourceFrames.emplace_back(piece.source, piece.sourceFrame);
  }
}

void FrameSource::write(const Prepared& prepared, ElementSink& sink) const {
  if (!prepared.fill.empty()) {
    std::string row;
    for (size_t c = 0; c < prepared.columns; ++c) row += prepared.fill;
    for (size_t r = 0; r < prepared.rows; ++r) sink.put(r * prepared.columns, prepared.columns, row.data());
  }
  for (const Read& read : prepared.reads) {
    const Placement& first = read.placements.front();
    const bool straight = read.placements.size() == 1 && read.sourceRows == prepared.rows &&
                          read.sourceColumns == prepared.columns &&
                          isWhole(first.from, prepared.rows, prepared.columns) &&
                          isWhole(first.to, prepared.rows, prepared.columns);
    if (straight && !read.nested) {
      // The whole source frame is the whole frame: decoded straight into the sink.
      read.dataset->decode(read.stored, sink);
      continue;
    }
    PlacingSink placing(sink, prepared.columns, read.sourceColumns, type_.size, read.placements);
    if (read.nested) {
      write(*read.nested, placing);
    } else {
      read.dataset->decode(read.stored, placing);
    }
  }
}

void FrameSource::checkType(const Dataset& dataset, const std::string& name) const {
  const ElementType type = dataset.elementType();
  if (type != type_) throw Unfit(name + " has elements of " + type.text() + ", not the frames' " + type_.text());
}

std::shared_ptr<const VirtualFrames> FrameSource::nestedPlan(const std::string& key, const Dataset& dataset) const {
  {
    const std::lock_guard<std::mutex> hold(nestedLock_);
    const auto found = nested_.find(key);
    if (found != nested_.end()) return found->second;
  }
  auto made = std::make_shared<const VirtualFrames>(dataset);
  const std::lock_guard<std::mutex> hold(nestedLock_);
  return nested_.emplace(key, std::move(made)).first->second;
}

std::shared_ptr<const Dataset> FrameSource::openDataset(const H5File& start, const std::string& path,
                                                        size_t slot) const {
  slot %= KEPT_DATASETS;
  std::shared_ptr<const Opened> kept;
  {
    const std::shared_lock<std::shared_mutex> reading(openedLock_);
    kept = opened_[slot];
  }
  if (kept && kept->path == path && kept->files.front().sameOpening(start) &&
      std::all_of(kept->files.begin() + 1, kept->files.end(),
                  [this](const H5File& file) { return opener_.isCurrent(file); })) {
    return kept->dataset;
  }
  auto opened = std::make_shared<Opened>();
  opened->path = path;
  opened->files.push_back(start);
  ListingOpener listing(opener_, opened->files);
  opened->dataset = std::make_shared<const Dataset>(start, path, listing);
  // What a writer still has open may change in place, at the same size.
  if (std::none_of(opened->files.begin(), opened->files.end(), openBySwmrWriter)) {
    const std::unique_lock<std::shared_mutex> writing(openedLock_);
    opened_[slot] = opened;
  }
  return opened->dataset;
}
