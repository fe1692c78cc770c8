#include "data/FrameDecoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "data/ElementConversion.h"
#include "util/CheckedMath.h"
#include "util/IntervalTree.h"
#include "util/Errors.h"

namespace {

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

// What the chunk cache keeps of a chunk of several frames whose frames
// decode on their own (Dataset::Parts::BLOCKS): its stored bytes, then where
// the blocks of each of its frames start in them, found once, so that no
// reader walks the blocks of the frames before its own.
class StoredWithBlockStarts {
 public:
  static constexpr size_t MAX_SMALL_BLOCK = size_t{1} << 20;

  StoredWithBlockStarts(const Dataset& dataset, const H5DataLayoutMsg::ConstDataPointer& stored, size_t frames,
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
    if (block > frameElements_ && block * dataset_.elementSize() > MAX_SMALL_BLOCK) {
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

// Decodes (or reads, of frames that decode on their own) into `cache` the
// chunks after `chunk` (of several frames) along the frames that it does
// not hold yet, up to the first it has no room for.
void readAhead(const SourcePlan& read, const PlannedChunk& chunk, ChunkCache& cache) {
  const Dataset& dataset = *read.dataset;
  const size_t bytes = dataset.chunkDataSize();
  const size_t elementSize = dataset.elementSize();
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
    const StoredWithBlockStarts kept(dataset, stored, frames * read.chunkChannels, read.chunkRows * read.chunkColumns);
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

// Hands the rectangles of one chunk of `read` to `sink`, a frame of
// `prepared`'s size; a chunk of several frames through `cache`.
void decodeChunk(const SourcePlan& read, const PlannedChunk& chunk, const FramePlan& prepared, ChunkCache& cache,
                 ElementSink& sink) {
  if (!chunk.written) {
    for (const Placement& p : chunk.placements) fill(sink, prepared.columns, p.to, read.fill);
    return;
  }
  const Dataset& dataset = *read.dataset;
  const size_t elementSize = dataset.elementSize();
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
    const StoredWithBlockStarts kept(dataset, chunk.stored, read.framesInChunk * read.chunkChannels,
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

}  // namespace

void decodeFrame(const FramePlan& prepared, ChunkCache& cache, ElementSink& sink) {
  if (!prepared.fill.empty()) fill(sink, prepared.columns, {0, 0, prepared.rows, prepared.columns}, prepared.fill);
  for (const SourcePlan& read : prepared.sources) {
    // A source of another type than the virtual dataset's: converted on the way.
    const ElementType type = read.dataset->elementType();
    std::optional<ConvertingSink> converting;
    ElementSink& out = type == prepared.type ? sink : converting.emplace(sink, type, prepared.type);
    if (read.nested) {
      PlacingSink placing(out, prepared.columns, read.sourceColumns, type.size, read.placements);
      decodeFrame(*read.nested, cache, placing);
      continue;
    }
    for (const PlannedChunk& chunk : read.chunks) decodeChunk(read, chunk, prepared, cache, out);
  }
}

