#include "data/FrameSource.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "data/ChunkPlacement.h"
#include "data/ElementConversion.h"
#include "data/FrameDecoder.h"
#include "data/MasterLayout.h"
#include "util/CheckedMath.h"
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

// "device:inode dataset": one virtual dataset, however its file is named.
std::string datasetKey(const H5File& file, const std::string& dataset) {
  return std::to_string(file.device()) + ":" + std::to_string(file.inode()) + " " + dataset;
}

// The first of `files` that changed since it was opened, null when none
// did. A file a single-writer/multiple-reader writer has open changes all
// the time, but such a writer writes a chunk before the index names it and
// never moves it, so a frame read through its index is of one version: it
// does not count.
const H5File* changedUnder(const std::vector<H5File>& files) {
  for (const H5File& file : files) {
    if (!file.changedSinceOpened()) continue;
    try {
      if (file.openBySwmrWriter()) continue;
    } catch (const ReadError&) {
    }
    return &file;
  }
  return nullptr;
}

// Waits before read `attempt` of a frame whose file changed under the read
// before: the second at once (a change is mostly over when it is seen), then
// 1, 2, 4 and 8 ms, then 10 ms each, so that a writer in the middle of a
// copy can finish it. A file whose time of last change only moves (a
// `touch`, a writer's flush elsewhere in it) cannot be told from one
// rewritten: its frames are read again until one read sees it unchanged.
void pauseBefore(size_t attempt) {
  if (attempt > 2) std::this_thread::sleep_for(std::chrono::milliseconds(attempt > 6 ? 10 : 1 << (attempt - 3)));
}

}  // namespace

FrameSource::FrameSource(Kind kind, size_t rows, size_t columns, const ElementType& type, FileOpener& opener,
                         std::shared_ptr<const VirtualFrames> plan, master_layout::FramePaths paths, size_t channel)
    : kind_(kind), rows_(rows), columns_(columns), type_(type), opener_(opener), paths_(std::move(paths)),
      channel_(channel), plan_(std::move(plan)) {
  if (kind_ != VIRTUAL) return;
  if (!plan_) throw std::invalid_argument("virtual frames without their plan");
  key_ = datasetKey(plan_->file(), paths_.inMaster);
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
  const Dataset frames(current, paths_.inMaster, opener_);
  checkType(frames, paths_.inMaster);
  plan = std::make_shared<const VirtualFrames>(frames, channel_);
  std::atomic_store(&plan_, plan);
  return plan;
}

void FrameSource::read(const H5File& master, size_t framesPerDataset, size_t frame, ElementSink& sink) const {
  for (size_t attempt = 1;; ++attempt) {
    FramePlan planned;
    // A stack of frames in a master that changed since it was opened is read
    // from the master as it is now.
    const H5File start = attempt > 1 && kind_ == FRAMES_IN_MASTER ? opener_.open(master.path()) : master;
    try {
      plan(start, framesPerDataset, frame, planned);
      decodeFrame(planned, chunks_, sink);
    } catch (const ReadError&) {
      // What failed may have been read from a file changing under the read.
      if (attempt == MAX_FRAME_READS || changedUnder(planned.files) == nullptr) throw;
      pauseBefore(attempt + 1);
      continue;
    }
    const H5File* changed = changedUnder(planned.files);
    if (changed == nullptr) return;
    if (attempt == MAX_FRAME_READS) {
      throw ReadFailed(changed->path() + " changed while the frame was read, " + std::to_string(attempt) + " times");
    }
    pauseBefore(attempt + 1);
  }
}

void FrameSource::plan(const H5File& master, size_t framesPerDataset, size_t frame, FramePlan& planned) const {
  planned.type = type_;
  planned.troubleFile = planned.troublePath = master.path();
  if (kind_ == VIRTUAL) {
    const std::shared_ptr<const VirtualFrames> plan = planFor(master, frame);
    if (plan->rows() != rows_ || plan->columns() != columns_) {
      throw UnfitFrame(paths_.inMaster + " has frames of " +
                  shapeText({plan->rows(), plan->columns()}) +
                  " pixels, not the mask's " + shapeText({rows_, columns_}));
    }
    planVirtual(*plan, frame, {key_}, planned, planned);
    return;
  }
  const size_t index = frame % framesPerDataset;
  const size_t block = kind_ == DATA_FILES ? frame / framesPerDataset + 1 : 0;
  const std::string path = kind_ == DATA_FILES ? paths_.dataFile(block) : paths_.inMaster;
  if (kind_ == FRAMES_IN_MASTER) planned.readsFrom(master);
  const std::shared_ptr<const Dataset> opened = kept_.open(master, path, block, planned);
  const Dataset& frames = *opened;
  std::vector<size_t> extents = frames.dim();
  if (extents.empty() || index >= extents[0]) {
    planned.trouble = frames.openBySwmrWriter() ? FramePlan::Trouble::NOT_WRITTEN : FramePlan::Trouble::PAST_FRAMES;
    planned.reason = planned.trouble == FramePlan::Trouble::NOT_WRITTEN
                         ? "frame not written yet"
                         : "the file holds " + std::to_string(extents.empty() ? 0 : extents[0]) +
                               (!extents.empty() && extents[0] == 1 ? " frame" : " frames");
    throw NotFound("frame_number out of range");
  }
  const bool ofChannels = extents.size() == 4;
  if ((extents.size() != 3 && !ofChannels) || extents.back() != columns_ || extents[extents.size() - 2] != rows_) {
    throw UnfitFrame(path + " has shape " + shapeText(extents) + ", not frames of the mask's " +
                shapeText({rows_, columns_}) + " pixels");
  }
  // Frames of channels give their frames of the channel read; others are of one channel.
  if ((ofChannels ? extents[1] : 1) <= channel_) {
    throw UnfitFrame(path + " has shape " + shapeText(extents) + ": " +
                     std::to_string(ofChannels ? extents[1] : 1) +
                     (ofChannels && extents[1] != 1 ? " channels" : " channel") + ", none numbered " +
                     std::to_string(channel_ + 1));
  }
  if (ofChannels) extents.erase(extents.begin() + 1);
  checkType(frames, path);
  const std::string problem = frameProblem(frames);
  if (!problem.empty()) throw UnfitFrame(path + " " + problem);
  planned.rows = rows_;
  planned.columns = columns_;
  const FrameRect whole{0, 0, rows_, columns_};
  planned.sources.emplace_back(opened, rows_, columns_, Placement{whole, whole});
  if (ofChannels) planned.sources.back().channel = channel_;
  placeChunks(planned.sources.back(), path, extents, index);
}

void FrameSource::nameFile(const H5File& master, size_t framesPerDataset, size_t frame, FramePlan& planned) const {
  if (kind_ != DATA_FILES) return;
  // The data file as the master's link names it.
  const std::string path = paths_.dataFile(frame / framesPerDataset + 1);
  try {
    const std::optional<ResolvedPath> resolved = Dataset::locate(master, path);
    if (!resolved) {
      planned.trouble = FramePlan::Trouble::NOT_LINKED;
      planned.troubleFile = planned.troublePath = path;
      planned.reason = "no link in the master file";
      return;
    }
    if (resolved->externalLink) {
      planned.troubleFile = resolved->externalLink->fileName;
      planned.troublePath = master.linkedPath(planned.troubleFile);
    }
  } catch (const std::exception&) {
    // The master's own trouble, which a read of the frame says.
  }
}

void FrameSource::explainFailure(const H5File& master, size_t framesPerDataset, size_t frame,
                                 FramePlan& planned) const {
  using Trouble = FramePlan::Trouble;
  nameFile(master, framesPerDataset, frame, planned);
  if (planned.trouble != Trouble::NONE) return;  // said where it was found
  try {
    throw;
  } catch (const FileNotOpened& error) {
    planned.trouble = Trouble::FILE_NOT_OPENED;
    planned.reason = error.what();
  } catch (const OutsideFile& error) {
    planned.trouble = Trouble::FILE_CUT_SHORT;
    planned.reason = error.what();
  } catch (const UnfitFrame&) {
    planned.trouble = Trouble::UNFIT;
  } catch (const Damaged& error) {
    planned.trouble = Trouble::DAMAGED;
    planned.reason = error.what();
  } catch (const NotFound& error) {
    // A chunk the index does not store; a path that does not resolve in a data file.
    planned.trouble = error.inPathResolution ? Trouble::UNREADABLE : Trouble::NOT_WRITTEN;
    planned.reason = error.inPathResolution ? std::string("cannot be read: ") + error.what() : "frame not written yet";
  } catch (const std::exception& error) {
    planned.trouble = Trouble::UNREADABLE;
    planned.reason = error.what();
  }
}

void FrameSource::planVirtual(const VirtualFrames& plan, size_t frame, const std::vector<std::string>& readFor,
                              FramePlan& prepared, FramePlan& root) const {
  if (frame >= plan.frameCount()) {
    root.trouble = FramePlan::Trouble::PAST_FRAMES;
    root.reason = "beyond the virtual dataset's frames";
    throw NotFound("frame_number out of range");
  }
  const std::string problem = plan.problem(frame);
  if (!problem.empty()) throw UnfitFrame(problem);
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
      prepared.sources[same->second].placements.push_back({piece.from, piece.to});
      continue;
    }
    const VirtualSource& source = plan.sources()[piece.source];
    const std::string name = source.file + " " + source.dataset;
    root.troubleFile = root.troublePath = source.file;
    const H5File sourceFile = opener_.open(source.file);
    root.readsFrom(sourceFile);
    std::shared_ptr<const Dataset> opened = kept_.open(sourceFile, source.dataset, piece.source, root);
    const Dataset& dataset = *opened;
    std::vector<size_t> extents = dataset.dim();
    const bool ofChannels = piece.channel != FramePiece::NO_CHANNEL;
    const bool rankFits = ofChannels        ? extents.size() == 4
                          : source.rank == 0 ? extents.size() == 3 || (extents.size() == 2 && piece.sourceFrame == 0)
                                             : extents.size() == source.rank;
    if (!rankFits) {
      throw UnfitFrame(name + " has shape " + shapeText(extents) + ", not the " +
                       (ofChannels ? "frames of channels" : source.rank == 2 ? "plane" : "frames") +
                       " its mapping selects");
    }
    if (ofChannels) {
      if (piece.channel >= extents[1]) {
        throw UnfitFrame(name + " has shape " + shapeText(extents) + ", not the channel " +
                         std::to_string(piece.channel) + " its mapping selects");
      }
      extents.erase(extents.begin() + 1);
    }
    if (extents.size() == 2) extents.insert(extents.begin(), 1);
    if (piece.sourceFrame >= extents[0]) throw NotFound("frame_number out of range");
    if (source.rank == 0 && (extents[1] != piece.from.rows || extents[2] != piece.from.columns)) {
      throw UnfitFrame(name + " has frames of " + shapeText({extents[1], extents[2]}) + " pixels, not the " +
                  shapeText({piece.from.rows, piece.from.columns}) + " its mapping selects whole");
    }
    if (!liesWithin(piece.from.row, piece.from.rows, extents[1]) ||
        !liesWithin(piece.from.column, piece.from.columns, extents[2])) {
      throw UnfitFrame(name + " has frames of " + shapeText({extents[1], extents[2]}) + " pixels, too small for the " +
                  shapeText({piece.from.rows, piece.from.columns}) + " at row " + std::to_string(piece.from.row) +
                  ", column " + std::to_string(piece.from.column) + " its mapping selects");
    }
    const ElementType type = dataset.elementType();
    if (type != prepared.type && !ElementConversion::converts(type, prepared.type)) {
      throw UnfitFrame(name + " has elements of " + type.text() + ", not the frames' " + prepared.type.text());
    }
    SourcePlan read(std::move(opened), extents[1], extents[2], {piece.from, piece.to});
    read.channel = piece.channel;
    if (dataset.isVirtual()) {
      const std::string key = datasetKey(dataset.file(), source.dataset);
      if (std::find(readFor.begin(), readFor.end(), key) != readFor.end()) {
        throw UnfitFrame(name + " leads back to a virtual dataset it is read for");
      }
      if (readFor.size() >= MAX_VIRTUAL_DEPTH) {
        throw UnfitFrame(name + " is a virtual dataset more than " + std::to_string(MAX_VIRTUAL_DEPTH) + " deep");
      }
      const std::shared_ptr<const VirtualFrames> nested = nestedPlan(key, dataset, ofChannels ? piece.channel : 0);
      if (nested->rows() != extents[1] || nested->columns() != extents[2]) {
        throw UnfitFrame(name + " plans frames of another shape than its own");
      }
      read.nested = std::make_unique<FramePlan>();
      read.nested->type = type;
      std::vector<std::string> deeper = readFor;
      deeper.push_back(key);
      planVirtual(*nested, piece.sourceFrame, deeper, *read.nested, root);
    } else {
      const std::string unfit = frameProblem(dataset);
      if (!unfit.empty()) throw UnfitFrame(name + " " + unfit);
      sourceExtents.push_back(extents);
    }
    readOf.emplace(std::make_pair(piece.source, piece.sourceFrame), prepared.sources.size());
    prepared.sources.push_back(std::move(read));
    sourceFrames.emplace_back(piece.source, piece.sourceFrame);
  }
  // The chunks of each source frame, once all its rectangles are known.
  for (size_t r = 0, stack = 0; r < prepared.sources.size(); ++r) {
    SourcePlan& read = prepared.sources[r];
    if (read.nested) continue;
    const VirtualSource& source = plan.sources()[sourceFrames[r].first];
    placeChunks(read, source.file + " " + source.dataset, sourceExtents[stack++], sourceFrames[r].second);
  }
}

std::unique_ptr<char[]> FrameSource::readPlane(const std::shared_ptr<const Dataset>& plane, size_t frame) {
  const std::vector<size_t> dims = plane->dim();
  const bool stack = dims.size() == 3;
  const std::vector<size_t> extents = stack ? dims : std::vector<size_t>{1, dims[0], dims[1]};
  FramePlan prepared;
  prepared.type = plane->elementType();
  prepared.rows = extents[1];
  prepared.columns = extents[2];
  const FrameRect whole{0, 0, extents[1], extents[2]};
  prepared.sources.emplace_back(plane, extents[1], extents[2], Placement{whole, whole});
  SourcePlan& read = prepared.sources.back();
  placeChunks(read, "", extents, stack ? frame : 0);
  if (!read.fill.empty()) throw NotFound("chunk never written");
  std::unique_ptr<char[]> elements(new char[extents[1] * extents[2] * plane->elementSize()]);
  BufferSink sink(elements.get(), plane->elementSize());
  ChunkCache unused;  // a plane has no chunk of several frames
  decodeFrame(prepared, unused, sink);
  return elements;
}

void FrameSource::checkType(const Dataset& dataset, const std::string& name) const {
  const ElementType type = dataset.elementType();
  if (type != type_) throw UnfitFrame(name + " has elements of " + type.text() + ", not the frames' " + type_.text());
}

std::shared_ptr<const VirtualFrames> FrameSource::nestedPlan(const std::string& datasetId, const Dataset& dataset,
                                                             size_t channel) const {
  const std::string key = datasetId + " " + std::to_string(channel);
  // Made under the lock: threads that need it meanwhile wait for the one plan.
  const std::lock_guard<std::mutex> hold(nestedLock_);
  const auto found = nested_.find(key);
  if (found != nested_.end()) return found->second;
  return nested_.emplace(key, std::make_shared<const VirtualFrames>(dataset, channel)).first->second;
}

