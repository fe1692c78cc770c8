/*
 * Decodes a virtual dataset mapping's selection into a regular pattern or a list of blocks, and
 * answers questions about the result. decode() chooses the layout by type and version and passes
 * one FieldReader through readRank() and then readRegular() or readBlocks(). Each call consumes
 * fields, so the calls must keep the order on disk, and the rank must be known before the numbers
 * it sizes. last(), isUnlimited() and text() work from the stored numbers alone.
 */
#include "hdf5/H5Selection.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "util/CheckedMath.h"
#include "util/Errors.h"

namespace {

// decode() recognizes these types only to refuse them by name, so H5Selection::Type has no values
// for them.
enum SelectionType { NONE = 0, POINTS = 1 };
constexpr uint32_t REGULAR = 0x01;
// Far beyond the rank of any dataspace (32); a larger one is corrupt.
constexpr uint32_t MAX_RANK = 32;

// Reads fields in order from `position` on, never at or past `end`.
class FieldReader {
 public:
  FieldReader(const H5Object& obj, size_t position, size_t end) : obj_(obj), position_(position), end_(end) {}

  uint64_t next(size_t width) {
    need(width);
    const uint64_t value = obj_.readIntegerAt(position_, width);
    position_ += width;
    return value;
  }
  // Refuses `count` items of `width` bytes that the bytes left cannot hold,
  // before anything of that size is allocated.
  void need(uint64_t count, uint64_t width = 1) const {
    // The subtraction relies on position_ <= end_: the constructor's caller must provide it, and
    // next() keeps it by calling need() before it advances.
    if (checkedMul(count, width) > end_ - position_) throw Damaged("selection reaches past its mapping");
  }
  size_t position() const { return position_; }

 private:
  // Held by reference, so the object must outlive the reader.
  const H5Object& obj_;
  size_t position_;
  size_t end_;
};

uint64_t widened(uint64_t value, size_t width) {
  // An unlimited count or block is all ones in the field's width.
  return width < 8 && value == (uint64_t{1} << (8 * width)) - 1 ? H5Selection::UNLIMITED : value;
}

void readRank(FieldReader& fields, H5Selection& selection) {
  const uint64_t rank = fields.next(4);
  // Rank 0 is kept for ALL, and numberOfBlocks() reports no blocks for it.
  if (rank == 0 || rank > MAX_RANK) throw Damaged("selection of rank " + std::to_string(rank));
  selection.rank = rank;
}

void readRegular(FieldReader& fields, H5Selection& selection, size_t width) {
  // Four numbers per dimension: rank 2 with 8-byte numbers needs 64 bytes.
  fields.need(selection.rank, 4 * width);
  for (size_t k = 0; k < selection.rank; ++k) {
    H5Selection::Regular dimension{};
    // Start and stride are not widened: all ones in a narrow field is an ordinary number there.
    dimension.start = fields.next(width);
    dimension.stride = fields.next(width);
    dimension.count = widened(fields.next(width), width);
    dimension.block = widened(fields.next(width), width);
    if (dimension.count == 0 || dimension.block == 0) throw Damaged("regular selection of no elements");
    // A smaller stride would make neighbouring blocks overlap. A single block has no neighbour, so
    // its stride is not tested.
    if (dimension.count > 1 && dimension.block != H5Selection::UNLIMITED && dimension.stride < dimension.block) {
      throw Damaged("regular selection with a stride below its block");
    }
    // Every coordinate lies below the largest extent, 2^64 - 1: a bounded
    // dimension's last one too (a sum that overflows is refused), an
    // unlimited one's first.
    const bool bounded = dimension.count != H5Selection::UNLIMITED && dimension.block != H5Selection::UNLIMITED;
    // Start 2, stride 10, count 3 and block 4 select 2-5, 12-15 and 22-25, so last is 2 + 2 * 10 +
    // 3 = 25.
    const uint64_t last =
        bounded ? checkedAdd(dimension.start, checkedAdd(checkedMul(dimension.count - 1, dimension.stride),
                                                         dimension.block - 1))
                : dimension.start;
    if (last == H5Selection::UNLIMITED) throw Damaged("regular selection reaching past the largest extent");
    selection.dimensions.push_back(dimension);
  }
  selection.regular = true;
}

void readBlocks(FieldReader& fields, H5Selection& selection, uint64_t count, size_t width) {
  fields.need(count, checkedMul(2 * selection.rank, width));
  // need() has shown that this many numbers fit the bytes left, so a corrupt count can neither
  // overflow the product nor reserve more numbers than there are bytes.
  selection.blocks.reserve(count * 2 * selection.rank);
  for (uint64_t b = 0; b < count; ++b) {
    for (size_t k = 0; k < 2 * selection.rank; ++k) selection.blocks.push_back(fields.next(width));
    // Points at the block just appended: its `rank` starts, then its `rank` ends. It is taken
    // after the appends, which would invalidate it if they reallocated.
    const uint64_t* block = &selection.blocks[selection.blocks.size() - 2 * selection.rank];
    for (size_t k = 0; k < selection.rank; ++k) {
      // Ends are inclusive, so an end equal to its start is a block one element wide.
      if (block[selection.rank + k] < block[k]) throw Damaged("selection block ends before it starts");
      // Keeps UNLIMITED free as a distinct answer from last(). Coordinates are not widened, so
      // only an 8-byte one can match.
      if (block[selection.rank + k] == H5Selection::UNLIMITED) throw Damaged("selection block past the largest extent");
    }
  }
}

}  // namespace

// `k` must be below rank. An ALL selection has no blocks and gives 0, which says nothing about its
// extent, so callers need to check the type first.
uint64_t H5Selection::last(size_t k) const {
  if (regular) {
    const Regular& d = dimensions[k];
    if (d.count == UNLIMITED || d.block == UNLIMITED) return UNLIMITED;
    return checkedAdd(d.start, checkedAdd(checkedMul(d.count - 1, d.stride), d.block - 1));
  }
  uint64_t result = 0;
  // Blocks may come in any order, so all are searched. With rank 2, the end of block 1 along
  // dimension 0 is at index 1 * 4 + 2 + 0 = 6.
  for (size_t b = 0; b < numberOfBlocks(); ++b) result = std::max(result, blocks[b * 2 * rank + rank + k]);
  return result;
}

// An irregular hyperslab has no dimensions and therefore gives false.
bool H5Selection::isUnlimited() const {
  for (const Regular& dimension : dimensions) {
    if (dimension.count == UNLIMITED || dimension.block == UNLIMITED) return true;
  }
  return false;
}

// A regular dimension prints as start:stride:count:block, with commas between dimensions: "regular
// 0:10:U:5" is blocks of 5 every 10 elements without end.
std::string H5Selection::text() const {
  if (type == ALL) return "all";
  std::ostringstream out;
  auto number = [&](uint64_t value) {
    if (value == UNLIMITED) {
      out << "U";
    } else {
      out << value;
    }
  };
  if (regular) {
    out << "regular";
    for (size_t k = 0; k < dimensions.size(); ++k) {
      out << (k == 0 ? " " : ",");
      number(dimensions[k].start);
      out << ":";
      number(dimensions[k].stride);
      out << ":";
      number(dimensions[k].count);
      out << ":";
      number(dimensions[k].block);
    }
    return out.str();
  }
  out << numberOfBlocks() << (numberOfBlocks() == 1 ? " block" : " blocks");
  return out.str();
}

H5Selection H5Selection::decode(const H5Object& obj, size_t offset, size_t end, size_t& next) {
  FieldReader fields(obj, offset, end);
  const uint64_t type = fields.next(4);
  const uint64_t version = fields.next(4);
  H5Selection selection;
  switch (type) {
    case ALL:
      if (version != 1) throw Unsupported("all-selection version " + std::to_string(version) + " not supported.");
      // Both fields are consumed though unused, so that `next` lands behind them.
      fields.next(4);  // reserved
      fields.next(4);  // length, 0
      break;
    case HYPERSLAB: {
      selection.type = HYPERSLAB;
      if (version == 1) {
        fields.next(4);  // reserved
        // The stored length is skipped; `end` is what limits the reads.
        fields.next(4);  // length
        readRank(fields, selection);
        // The count is an argument, so it is read before readBlocks() starts on the coordinates
        // behind it.
        readBlocks(fields, selection, fields.next(4), 4);
      } else if (version == 2 || version == 3) {
        const uint64_t flags = fields.next(1);
        size_t width = 8;
        if (version == 2) {
          fields.next(4);  // length
        } else {
          width = fields.next(1);
          // This must precede the counts: a width of 0 would consume nothing and let need() accept
          // any number of blocks.
          if (width != 2 && width != 4 && width != 8) {
            throw Damaged("hyperslab selection with numbers of " + std::to_string(width) + " bytes");
          }
        }
        readRank(fields, selection);
        if (flags & REGULAR) {
          readRegular(fields, selection, width);
        } else {
          readBlocks(fields, selection, fields.next(width), width);
        }
      } else {
        throw Unsupported("hyperslab selection version " + std::to_string(version) + " not supported.");
      }
      // Without blocks last() would return 0, the same as for a block that ends at coordinate 0.
      if (!selection.regular && selection.blocks.empty()) throw Damaged("hyperslab selection of no blocks");
      break;
    }
    case POINTS:
      throw Unsupported("point selections not supported in virtual dataset mappings");
    case NONE:
      throw Unsupported("empty selections not supported in virtual dataset mappings");
    default:
      throw Unsupported("selection type " + std::to_string(type) + " not supported.");
  }
  // Set only on success; a throw leaves the caller's value as it was.
  next = fields.position();
  return selection;
}
