#include "data/VirtualFrames.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

#include "data/FileStatus.h"
#include "hdf5/H5DataspaceMsg.h"
#include "util/CheckedMath.h"
#include "util/Errors.h"

namespace {

using Interval = std::pair<uint64_t, uint64_t>;  // first and last coordinate

// The coordinates a selection picks along one dimension, in increasing
// order: `count` runs of `block`, `stride` apart from `start`, or a list of runs.
struct Axis {
  bool regular = true;
  uint64_t start = 0, stride = 1, count = 0, block = 1;
  std::vector<Interval> list;

  uint64_t intervals() const { return regular ? count : list.size(); }
  Interval interval(uint64_t i) const {
    if (!regular) return list[i];
    const uint64_t first = start + i * stride;  // inside the extent checked at opening
    return {first, first + block - 1};
  }
  uint64_t size() const {
    if (regular) return checkedMul(count, block);
    uint64_t total = 0;
    for (const Interval& run : list) total = checkedAdd(total, run.second - run.first + 1);
    return total;
  }
};

Axis wholeExtent(uint64_t extent) {
  Axis axis;
  axis.count = extent == 0 ? 0 : 1;
  axis.block = std::max<uint64_t>(extent, 1);
  return axis;
}

Axis regularAxis(const H5Selection::Regular& d) {
  Axis axis;
  axis.start = d.start;
  axis.stride = d.stride;
  axis.count = d.count;
  axis.block = d.block;
  if (d.count > 1 && d.stride == d.block) {  // runs that touch: one run
    axis.block = checkedMul(d.count, d.block);
    axis.count = 1;
  }
  return axis;
}

// The per-dimension coordinates of a hyperslab of blocks, when the blocks
// are exactly every combination of them; false otherwise.
bool blockAxes(const H5Selection& selection, std::vector<Axis>& axes) {
  const size_t rank = selection.rank;
  const size_t blocks = selection.numberOfBlocks();
  axes.assign(rank, Axis());
  uint64_t combinations = 1;
  for (size_t k = 0; k < rank; ++k) {
    Axis& axis = axes[k];
    axis.regular = false;
    for (size_t b = 0; b < blocks; ++b) {
      const uint64_t* block = &selection.blocks[b * 2 * rank];
      axis.list.emplace_back(block[k], block[rank + k]);
    }
    std::sort(axis.list.begin(), axis.list.end());
    axis.list.erase(std::unique(axis.list.begin(), axis.list.end()), axis.list.end());
    for (size_t i = 1; i < axis.list.size(); ++i) {
      if (axis.list[i].first <= axis.list[i - 1].second) return false;  // runs that overlap
    }
    combinations = checkedMul(combinations, axis.list.size());
  }
  if (combinations != blocks) return false;
  std::vector<std::vector<uint64_t>> sorted;
  sorted.reserve(blocks);
  for (size_t b = 0; b < blocks; ++b) {
    sorted.emplace_back(selection.blocks.begin() + b * 2 * rank, selection.blocks.begin() + (b + 1) * 2 * rank);
  }
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// The axes of a bounded selection; `extent` gives those of "all". False for
// blocks that are not a product of per-dimension runs.
bool selectionAxes(const H5Selection& selection, const std::vector<uint64_t>& extent, std::vector<Axis>& axes) {
  axes.clear();
  if (selection.type == H5Selection::ALL) {
    for (uint64_t size : extent) axes.push_back(wholeExtent(size));
    return true;
  }
  if (selection.regular) {
    for (const H5Selection::Regular& d : selection.dimensions) axes.push_back(regularAxis(d));
    return true;
  }
  return blockAxes(selection, axes);
}

// Runs where a virtual axis and a source axis are both contiguous: the n-th
// coordinate of one pairs with the n-th of the other. Stops at a virtual
// coordinate of `limit` or more.
struct Segment {
  uint64_t to, from, length;
};

std::vector<Segment> segments(const Axis& to, const Axis& from, uint64_t limit, size_t& budget) {
  std::vector<Segment> result;
  uint64_t i = 0, j = 0, usedTo = 0, usedFrom = 0;
  while (i < to.intervals() && j < from.intervals()) {
    const Interval a = to.interval(i);
    const Interval b = from.interval(j);
    const uint64_t at = a.first + usedTo;
    if (at >= limit) break;
    const uint64_t length = std::min({a.second - at + 1, b.second - (b.first + usedFrom) + 1, limit - at});
    if (budget == 0) throw Damaged("virtual dataset of more pieces than can be planned");
    --budget;
    result.push_back({at, b.first + usedFrom, length});
    usedTo += length;
    usedFrom += length;
    if (a.first + usedTo > a.second || a.first + usedTo >= limit) {
      ++i;
      usedTo = 0;
    }
    if (b.first + usedFrom > b.second) {
      ++j;
      usedFrom = 0;
    }
  }
  return result;
}

std::string shape(const std::vector<uint64_t>& sizes) {
  std::string text;
  for (uint64_t size : sizes) text += (text.empty() ? "" : " x ") + std::to_string(size);
  return text;
}

// Whether a dimension is one run from `start` without end.
bool endless(const H5Selection::Regular& d) { return d.count == 1 && d.block == H5Selection::UNLIMITED; }

bool bounded(const H5Selection::Regular& d) {
  return d.count != H5Selection::UNLIMITED && d.block != H5Selection::UNLIMITED;
}

// A mapping of one source that grows along its frames: both selections are
// one endless run of frames of a fixed plane.
bool isGrowing(const H5Selection& to, const H5Selection& from) {
  return to.regular && from.regular && from.rank == 3 && endless(to.dimensions[0]) &&
         endless(from.dimensions[0]) && bounded(to.dimensions[1]) && bounded(to.dimensions[2]) &&
         bounded(from.dimensions[1]) && bounded(from.dimensions[2]);
}

// The first extent of the dataset `path` in the file `name` (`open` when it
// is a file already open), 0 when it cannot be opened; no line is written
// for a file or path that is absent.
uint64_t framesHeld(const H5File* open, const std::string& name, const std::string& path) {
  try {
    if (open == nullptr && !fileExists(name)) return 0;
    const std::optional<Dataset> source = Dataset::find(open != nullptr ? *open : H5File(name), path);
    const std::vector<size_t> dims = source ? source->dim() : std::vector<size_t>{};
    return dims.empty() ? 0 : dims[0];
  } catch (const ReadError&) {
    return 0;
  }
}

}  // namespace

std::string VirtualFrames::withBlock(const std::string& name, uint64_t block) {
  std::string result;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      result += name[i];
    } else if (i + 1 < name.size() && name[i + 1] == 'b') {
      result += std::to_string(block);
      ++i;
    } else if (i + 1 < name.size() && name[i + 1] == '%') {
      result += '%';
      ++i;
    } else {
      throw Damaged("source name \"" + name + "\" with a % other than %b and %%");
    }
  }
  return result;
}

VirtualFrames::VirtualFrames(const Dataset& dataset) {
  if (!dataset.isVirtual()) throw Damaged("not a virtual dataset");
  const std::vector<size_t> dims = dataset.dim();
  if (dims.size() != 3) throw Damaged("a virtual dataset of shape " + shape({dims.begin(), dims.end()}) +
                                                 ", not of frames of rows and columns");
  frameCount_ = dims[0];
  rows_ = dims[1];
  columns_ = dims[2];
  fillValue_ = dataset.fillValue();

  const H5File& file = dataset.file();
  auto resolved = [&](const std::string& name) { return name == "." ? file.path() : file.linkedPath(name); };

  // Every mapping as fixed selections: an unlimited %b mapping gives one per block.
  struct Unit {
    H5Selection to;
    H5Selection from;
    size_t source;
  };
  std::vector<Unit> units;
  bool unlimited = false;
  uint64_t computed = 0;  // the frame count the mappings reach
  const std::vector<H5VirtualMapping>& mappings = dataset.virtualMappings();
  for (size_t m = 0; m < mappings.size(); ++m) {
    const H5VirtualMapping& mapping = mappings[m];
    const H5Selection& to = mapping.virtualSelection;
    const size_t rank = mapping.sourceSelection.rank;  // 0 for "all"
    if (!to.isUnlimited()) {
      sources_.push_back({resolved(mapping.sourceFile), mapping.sourceDataset, m, rank});
      units.push_back({to, mapping.sourceSelection, sources_.size() - 1});
      computed = std::max<uint64_t>(computed, to.type == H5Selection::ALL ? frameCount_ : to.last(0) + 1);
      continue;
    }
    const H5Selection::Regular& frames = to.dimensions[0];
    if (isGrowing(to, mapping.sourceSelection)) {
      // One source that grows along its frames: the frames it holds from
      // its start on, none when it cannot be opened.
      unlimited = true;
      const std::string name = resolved(mapping.sourceFile);
      const uint64_t first = mapping.sourceSelection.dimensions[0].start;
      const uint64_t held = framesHeld(name == file.path() ? &file : nullptr, name, mapping.sourceDataset);
      if (held <= first) continue;
      Unit unit{to, mapping.sourceSelection, 0};
      unit.to.dimensions[0].block = unit.from.dimensions[0].block = held - first;
      computed = std::max(computed, checkedAdd(frames.start, held - first));
      sources_.push_back({name, mapping.sourceDataset, m, rank});
      unit.source = sources_.size() - 1;
      units.push_back(unit);
      continue;
    }
    if (!to.regular || to.dimensions[1].count == H5Selection::UNLIMITED ||
        to.dimensions[1].block == H5Selection::UNLIMITED || to.dimensions[2].count == H5Selection::UNLIMITED ||
        to.dimensions[2].block == H5Selection::UNLIMITED || frames.count != H5Selection::UNLIMITED ||
        frames.block == H5Selection::UNLIMITED || mapping.sourceSelection.isUnlimited()) {
      throw Damaged("virtual dataset mapping " + std::to_string(m) + " (" + to.text() +
                               ") is unlimited in a form other than one source per block of frames or one growing source");
    }
    unlimited = true;
    // One source per block, up to the first whose file is missing; with the
    // same file for every block, up to the first missing dataset.
    const bool perFile = withBlock(mapping.sourceFile, 0) != withBlock(mapping.sourceFile, 1);
    std::unique_ptr<H5File> shared;
    for (uint64_t block = 0;; ++block) {
      if (block >= MAX_PIECES) throw Damaged("virtual dataset of more blocks than can be planned");
      const std::string name = resolved(withBlock(mapping.sourceFile, block));
      const std::string path = withBlock(mapping.sourceDataset, block);
      if (perFile) {
        if (!fileExists(name)) break;
      } else {
        if (!shared) shared = std::make_unique<H5File>(mapping.sourceFile == "." ? file : H5File(name));
        if (!Dataset::find(*shared, path)) break;
      }
      sources_.push_back({name, path, m, rank});
      H5Selection one = to;
      one.dimensions[0] = {checkedAdd(frames.start, checkedMul(block, frames.stride)), 1, 1, frames.block};
      computed = std::max(computed, checkedAdd(one.dimensions[0].start, frames.block));
      units.push_back({one, mapping.sourceSelection, sources_.size() - 1});
    }
  }
  grows_ = unlimited;
  if (unlimited && dataset.maxDim()[0] == H5DataspaceMsg::UNLIMITED) frameCount_ = computed;

  for (const Unit& unit : units) plan(dataset, unit.to, unit.from, unit.source);
  std::stable_sort(pieces_.begin(), pieces_.end(),
                   [](const FramePiece& a, const FramePiece& b) { return a.frame < b.frame; });
}

void VirtualFrames::plan(const Dataset& dataset, const H5Selection& to, const H5Selection& from, size_t source) {
  size_t budget = MAX_PIECES - pieces_.size();
  const std::vector<size_t> dims = dataset.dim();
  const std::vector<uint64_t> extent{frameCount_, rows_, columns_};
  std::vector<Axis> toAxes;
  const bool rectangles = selectionAxes(to, extent, toAxes);

  auto fail = [&](const std::string& why) {
    // The frames the virtual selection reaches, as runs.
    std::vector<Interval> frames;
    if (rectangles) {
      for (uint64_t i = 0; i < toAxes[0].intervals() && toAxes[0].interval(i).first < frameCount_; ++i) {
        if (budget-- == 0) throw Damaged("virtual dataset of more pieces than can be planned");
        frames.push_back(toAxes[0].interval(i));
      }
    } else {
      for (size_t b = 0; b < to.numberOfBlocks(); ++b) {
        frames.emplace_back(to.blocks[b * 2 * to.rank], to.blocks[b * 2 * to.rank + to.rank]);
      }
    }
    problems_.emplace_back(std::move(frames), "mapping " + std::to_string(sources_[source].mapping) + " (" +
                                                  sources_[source].file + " " + sources_[source].dataset + ") " + why);
  };
  if (!rectangles) return fail("selects blocks that are not rectangles of whole frames");

  const size_t rank = sources_[source].rank;
  std::vector<Axis> fromAxes;
  if (rank == 1 || rank > 3) return fail("has a source selection of rank " + std::to_string(rank));
  if (from.type == H5Selection::ALL) {
    for (const Axis& axis : toAxes) fromAxes.push_back(wholeExtent(axis.size()));
  } else if (!selectionAxes(from, {}, fromAxes)) {
    return fail("selects source blocks that are not rectangles of whole frames");
  }
  if (rank == 2) fromAxes.insert(fromAxes.begin(), wholeExtent(1));
  std::vector<uint64_t> toSizes, fromSizes;
  for (size_t k = 0; k < 3; ++k) {
    toSizes.push_back(toAxes[k].size());
    fromSizes.push_back(fromAxes[k].size());
  }
  // A plane of a source of rank 2 serves one frame; it is its frame 0.
  if (toSizes != fromSizes) {
    return fail("maps a source selection of " + shape(fromSizes) + " elements onto a virtual one of " +
                shape(toSizes) + ", not plane by plane");
  }
  const std::vector<Segment> rowRuns = segments(toAxes[1], fromAxes[1], rows_, budget);
  const std::vector<Segment> columnRuns = segments(toAxes[2], fromAxes[2], columns_, budget);
  for (const Segment& frames : segments(toAxes[0], fromAxes[0], frameCount_, budget)) {
    for (uint64_t f = 0; f < frames.length; ++f) {
      for (const Segment& rows : rowRuns) {
        for (const Segment& columns : columnRuns) {
          if (budget == 0) throw Damaged("virtual dataset of more pieces than can be planned");
          --budget;
          pieces_.push_back({frames.to + f, source, frames.from + f, {rows.from, columns.from, rows.length, columns.length},
                             {rows.to, columns.to, rows.length, columns.length}});
        }
      }
    }
  }
}

VirtualFrames::Pieces VirtualFrames::pieces(size_t frame) const {
  auto range = std::equal_range(pieces_.begin(), pieces_.end(), FramePiece{frame, 0, 0, {}, {}},
                                [](const FramePiece& a, const FramePiece& b) { return a.frame < b.frame; });
  return {pieces_.data() + (range.first - pieces_.begin()), pieces_.data() + (range.second - pieces_.begin())};
}

std::string VirtualFrames::problem(size_t frame) const {
  for (const auto& entry : problems_) {
    for (const Interval& run : entry.first) {
      if (run.first <= frame && frame <= run.second) return entry.second;
    }
  }
  return "";
}
