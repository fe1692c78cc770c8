#include "data/VirtualFrames.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "data/FileStatus.h"
#include "hdf5/H5DataspaceMsg.h"
#include "util/CheckedMath.h"
#include "util/Errors.h"
#include "util/IntervalTree.h"

namespace {

using Interval = std::pair<uint64_t, uint64_t>;  // first and last coordinate
using Axis = SelectionAxis;

// Sets a list axis's counts of coordinates before each run.
void countBefore(Axis& axis) {
  axis.before.clear();
  uint64_t total = 0;
  for (const Interval& run : axis.list) {
    axis.before.push_back(total);
    total = checkedAdd(total, run.second - run.first + 1);  // ends lie below 2^64 - 1
  }
}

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
    countBefore(axis);
    combinations = checkedMul(combinations, axis.list.size());
  }
  if (combinations != blocks) return false;
  // As many blocks as combinations: they are every one when no block comes twice.
  const auto block = [&](size_t b) { return selection.blocks.begin() + static_cast<std::ptrdiff_t>(b * 2 * rank); };
  std::vector<size_t> sorted(blocks);
  for (size_t b = 0; b < blocks; ++b) sorted[b] = b;
  std::sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
    return std::lexicographical_compare(block(a), block(a + 1), block(b), block(b + 1));
  });
  return std::adjacent_find(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
           return std::equal(block(a), block(a + 1), block(b));
         }) == sorted.end();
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

// Whether every dimension of a regular selection but the frames' is bounded.
bool boundedPlanes(const H5Selection& selection) {
  return std::all_of(selection.dimensions.begin() + 1, selection.dimensions.end(), bounded);
}

// A mapping of one source that grows along its frames: both selections are
// one endless run of frames of a fixed plane (of each channel).
bool isGrowing(const H5Selection& to, const H5Selection& from) {
  return to.regular && from.regular && from.rank == to.rank && endless(to.dimensions[0]) &&
         endless(from.dimensions[0]) && boundedPlanes(to) && boundedPlanes(from);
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

std::pair<uint64_t, uint64_t> SelectionAxis::interval(uint64_t i) const {
  if (!regular) return list[i];
  const uint64_t first = start + i * stride;  // below the last coordinate, which fits
  return {first, first + block - 1};
}

uint64_t SelectionAxis::size() const {
  if (regular) return checkedMul(count, block);
  return list.empty() ? 0 : checkedAdd(before.back(), list.back().second - list.back().first + 1);
}

bool SelectionAxis::position(uint64_t coordinate, uint64_t& place) const {
  if (!regular) {
    auto run = std::upper_bound(list.begin(), list.end(), coordinate,
                                [](uint64_t c, const Interval& r) { return c < r.first; });
    if (run == list.begin() || coordinate > (--run)->second) return false;
    place = before[static_cast<size_t>(run - list.begin())] + (coordinate - run->first);
    return true;
  }
  if (count == 0 || coordinate < start) return false;
  const uint64_t distance = coordinate - start;
  const uint64_t i = count == 1 ? 0 : distance / stride;
  const uint64_t offset = distance - i * stride;
  if (i >= count || offset >= block) return false;
  place = i * block + offset;
  return true;
}

uint64_t SelectionAxis::at(uint64_t place) const {
  if (!regular) {
    const auto run = std::upper_bound(before.begin(), before.end(), place) - 1;
    const size_t i = static_cast<size_t>(run - before.begin());
    return list[i].first + (place - *run);
  }
  return start + (place / block) * stride + place % block;
}

VirtualFrames::VirtualFrames(const Dataset& dataset, size_t channel) : channel_(channel) {
  if (!dataset.isVirtual()) throw Damaged("not a virtual dataset");
  const std::vector<size_t> dims = dataset.dim();
  if (dims.size() != 3 && dims.size() != 4) {
    throw Damaged("a virtual dataset of shape " + shape({dims.begin(), dims.end()}) +
                  ", not of frames of rows and columns");
  }
  rank_ = dims.size();
  frameCount_ = dims[0];
  channels_ = rank_ == 4 ? dims[1] : 1;
  rows_ = dims[rank_ - 2];
  columns_ = dims[rank_ - 1];
  fillValue_ = dataset.fillValue();
  file_ = dataset.file();

  const H5File& file = file_;
  auto resolved = [&](const std::string& name) { return name == "." ? file.path() : file.linkedPath(name); };
  // Sources named alike are one; the blocks of a %b mapping are numbered in a row.
  std::map<std::tuple<std::string, std::string, size_t>, size_t> named;
  auto newSource = [&](const std::string& name, const std::string& path, size_t mapping, size_t rank) {
    spend(1);
    sources_.push_back({name, path, mapping, rank});
    return sources_.size() - 1;
  };
  auto source = [&](const std::string& name, const std::string& path, size_t mapping, size_t rank) {
    const auto found = named.find({name, path, rank});
    if (found != named.end()) return found->second;
    return named[{name, path, rank}] = newSource(name, path, mapping, rank);
  };

  // Every mapping a unit, planned once the frame count is known; those of
  // unlimited mappings with the fixed selections they stand for.
  struct Fixed {
    size_t unit;
    H5Selection to, from;
  };
  std::vector<Fixed> fixed;
  const std::vector<H5VirtualMapping>& mappings = dataset.virtualMappings();
  units_.reserve(mappings.size());
  bool unlimited = false;
  uint64_t computed = 0;  // the frame count the mappings reach
  for (size_t m = 0; m < mappings.size(); ++m) {
    const H5VirtualMapping& mapping = mappings[m];
    const H5Selection& to = mapping.virtualSelection;
    const size_t rank = mapping.sourceSelection.rank;  // 0 for "all"
    Unit unit;
    unit.mapping = m;
    if (!to.isUnlimited()) {
      unit.source = source(resolved(mapping.sourceFile), mapping.sourceDataset, m, rank);
      units_.push_back(std::move(unit));
      computed = std::max<uint64_t>(computed, to.type == H5Selection::ALL ? frameCount_ : checkedAdd(to.last(0), 1));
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
      Fixed grown{units_.size(), to, mapping.sourceSelection};
      grown.to.dimensions[0].block = grown.from.dimensions[0].block = held - first;
      computed = std::max(computed, checkedAdd(frames.start, held - first));
      unit.source = source(name, mapping.sourceDataset, m, rank);
      fixed.push_back(std::move(grown));
      units_.push_back(std::move(unit));
      continue;
    }
    if (!to.regular || !boundedPlanes(to) || frames.count != H5Selection::UNLIMITED ||
        frames.block == H5Selection::UNLIMITED || mapping.sourceSelection.isUnlimited()) {
      throw Damaged("virtual dataset mapping " + std::to_string(m) + " (" + to.text() +
                               ") is unlimited in a form other than one source per block of frames or one growing source");
    }
    unlimited = true;
    // Blocks of frames.block frames, frames.stride apart (at least a block).
    unit.period = frames.block;
    uint64_t blocks = 0;
    const bool perFile = withBlock(mapping.sourceFile, 0) != withBlock(mapping.sourceFile, 1);
    if (!perFile && withBlock(mapping.sourceDataset, 0) == withBlock(mapping.sourceDataset, 1)) {
      // No %b: one source for every block that starts within the current extent.
      if (frames.start >= frameCount_) continue;
      blocks = (frameCount_ - frames.start - 1) / frames.stride + 1;
      unit.source = source(resolved(withBlock(mapping.sourceFile, 0)), withBlock(mapping.sourceDataset, 0), m, rank);
    } else {
      // One source per block, up to the first whose file is missing; with the
      // same file for every block, up to the first missing dataset.
      unit.sourceStep = 1;
      std::unique_ptr<H5File> shared;
      for (;; ++blocks) {
        const std::string name = resolved(withBlock(mapping.sourceFile, blocks));
        const std::string path = withBlock(mapping.sourceDataset, blocks);
        if (perFile) {
          if (!fileExists(name)) break;
        } else {
          if (!shared) shared = std::make_unique<H5File>(mapping.sourceFile == "." ? file : H5File(name));
          if (!Dataset::find(*shared, path)) break;
        }
        const size_t made = newSource(name, path, m, rank);
        if (blocks == 0) unit.source = made;
      }
      if (blocks == 0) continue;
    }
    // The end of the last block: every frame of the run lies below it.
    computed = std::max(computed, checkedAdd(checkedAdd(frames.start, checkedMul(blocks - 1, frames.stride)),
                                             frames.block));
    Fixed run{units_.size(), to, mapping.sourceSelection};
    run.to.dimensions[0].count = blocks;
    fixed.push_back(std::move(run));
    units_.push_back(std::move(unit));
  }
  grows_ = unlimited;
  if (unlimited && dataset.maxDim()[0] == H5DataspaceMsg::UNLIMITED) frameCount_ = computed;

  auto next = fixed.begin();
  for (size_t u = 0; u < units_.size(); ++u) {
    const H5VirtualMapping& mapping = mappings[units_[u].mapping];
    if (next != fixed.end() && next->unit == u) {
      plan(units_[u], next->to, next->from);
      ++next;
    } else {
      plan(units_[u], mapping.virtualSelection, mapping.sourceSelection);
    }
  }
  // The frames each unit reaches, first to last; a unit of none meets no frame.
  std::vector<IntervalTree::Interval> reached;
  reached.reserve(units_.size());
  for (const Unit& unit : units_) {
    const SelectionAxis& to = unit.to;
    reached.push_back(to.intervals() == 0 ? IntervalTree::Interval{1, 0}
                                          : IntervalTree::Interval{to.interval(0).first,
                                                                   to.interval(to.intervals() - 1).second});
  }
  unitFrames_ = IntervalTree(reached);
}

void VirtualFrames::spend(size_t pieces) {
  if (pieces > budget_) throw Damaged("virtual dataset of more pieces than can be planned");
  budget_ -= pieces;
}

void VirtualFrames::plan(Unit& unit, const H5Selection& to, const H5Selection& from) {
  const std::vector<uint64_t> extent = rank_ == 4 ? std::vector<uint64_t>{frameCount_, channels_, rows_, columns_}
                                                  : std::vector<uint64_t>{frameCount_, rows_, columns_};
  std::vector<Axis> toAxes;
  const bool rectangles = selectionAxes(to, extent, toAxes);
  auto fail = [&](const std::string& why) {
    const VirtualSource& source = sources_[unit.source];
    unit.problem = "mapping " + std::to_string(unit.mapping) + " (" + source.file + " " + source.dataset + ") " + why;
  };
  if (!rectangles) {
    // The frames the blocks reach, as runs that do not overlap.
    unit.to.regular = false;
    std::vector<Interval> runs;
    for (size_t b = 0; b < to.numberOfBlocks(); ++b) {
      runs.emplace_back(to.blocks[b * 2 * to.rank], to.blocks[b * 2 * to.rank + to.rank]);
    }
    std::sort(runs.begin(), runs.end());
    for (const Interval& run : runs) {
      if (!unit.to.list.empty() && run.first <= unit.to.list.back().second) {
        unit.to.list.back().second = std::max(unit.to.list.back().second, run.second);
      } else {
        unit.to.list.push_back(run);
      }
    }
    countBefore(unit.to);
    return fail("selects blocks that are not rectangles of whole frames");
  }
  // Of frames of channels, only the planned channel's: a mapping whose
  // virtual selection does not pick it gives none of its frames; one that
  // does gives the source channel that pairs with it.
  uint64_t channelPlace = 0, channelCount = 1;
  if (rank_ == 4) {
    if (!toAxes[1].position(channel_, channelPlace)) {
      unit.to = Axis();
      unit.to.count = 0;
      return;
    }
    channelCount = toAxes[1].size();
    toAxes.erase(toAxes.begin() + 1);
  }
  unit.to = toAxes[0];

  const size_t rank = sources_[unit.source].rank;
  std::vector<Axis> fromAxes;
  if (rank == 1 || rank > 4) return fail("has a source selection of rank " + std::to_string(rank));
  // The frames one source selection serves: a block's, or all the virtual selection picks.
  std::vector<uint64_t> toSizes{unit.period != 0 ? unit.period : toAxes[0].size(), toAxes[1].size(),
                                toAxes[2].size()};
  if (from.type == H5Selection::ALL) {
    for (uint64_t size : toSizes) fromAxes.push_back(wholeExtent(size));
    // Of the virtual dataset's shape: its channels too.
    if (rank_ == 4) fromAxes.insert(fromAxes.begin() + 1, wholeExtent(channelCount));
  } else if (!selectionAxes(from, {}, fromAxes)) {
    return fail("selects source blocks that are not rectangles of whole frames");
  }
  // A plane of a source of rank 2 serves one frame; it is its frame 0.
  if (rank == 2) fromAxes.insert(fromAxes.begin(), wholeExtent(1));
  // A source of channels gives the channel that pairs with the planned one
  // (its only one for a virtual dataset without channels).
  uint64_t sourceChannels = 1;
  const bool ofChannels = fromAxes.size() == 4;
  if (ofChannels) {
    sourceChannels = fromAxes[1].size();
    if (sourceChannels == channelCount) unit.sourceChannel = fromAxes[1].at(channelPlace);
    fromAxes.erase(fromAxes.begin() + 1);
  }
  std::vector<uint64_t> fromSizes;
  for (const Axis& axis : fromAxes) fromSizes.push_back(axis.size());
  if (toSizes != fromSizes || sourceChannels != channelCount) {
    if (rank_ == 4 || ofChannels) {
      fromSizes.insert(fromSizes.begin() + 1, sourceChannels);
      toSizes.insert(toSizes.begin() + 1, channelCount);
    }
    return fail("maps a source selection of " + shape(fromSizes) + " elements onto a virtual one of " +
                shape(toSizes) + ", not plane by plane");
  }
  unit.from = fromAxes[0];
  const std::vector<Segment> rowRuns = segments(toAxes[1], fromAxes[1], rows_, budget_);
  const std::vector<Segment> columnRuns = segments(toAxes[2], fromAxes[2], columns_, budget_);
  spend(checkedMul(rowRuns.size(), columnRuns.size()));
  for (const Segment& rows : rowRuns) {
    for (const Segment& columns : columnRuns) {
      unit.planes.push_back({{rows.from, columns.from, rows.length, columns.length},
                             {rows.to, columns.to, rows.length, columns.length}});
    }
  }
}

std::vector<const VirtualFrames::Unit*> VirtualFrames::unitsAt(size_t frame) const {
  std::vector<const Unit*> found;
  if (frame >= frameCount_) return found;
  std::vector<size_t> meeting;
  unitFrames_.meeting(frame, frame, meeting);
  uint64_t place = 0;
  for (size_t u : meeting) {
    if (units_[u].to.position(frame, place)) found.push_back(&units_[u]);
  }
  return found;
}

std::vector<FramePiece> VirtualFrames::pieces(size_t frame) const {
  std::vector<FramePiece> result;
  for (const Unit* unit : unitsAt(frame)) {
    if (!unit->problem.empty()) continue;
    uint64_t place = 0;
    unit->to.position(frame, place);
    size_t source = unit->source;
    if (unit->period != 0) {
      source += static_cast<size_t>(place / unit->period) * unit->sourceStep;
      place %= unit->period;
    }
    const size_t sourceFrame = unit->from.at(place);
    for (const Placement& plane : unit->planes) {
      result.push_back({frame, source, sourceFrame, unit->sourceChannel, plane.from, plane.to});
    }
  }
  return result;
}

std::string VirtualFrames::problem(size_t frame) const {
  for (const Unit* unit : unitsAt(frame)) {
    if (!unit->problem.empty()) return unit->problem;
  }
  return "";
}
