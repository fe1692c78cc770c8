// HDF5's scale-offset filter (id 6) for integers: each element is stored as
// its difference from the chunk's smallest value, in the fewest bits that
// hold the largest difference (minbits).
//
// Client data (as the library sets them when a dataset is made): the scale
// type (0 and 1 for floating-point numbers, 2 for integers), the scale
// factor, the number of elements in a chunk, the class (0 integer, 1
// floating-point), the element size, the sign (0 unsigned, 1 signed), the
// byte order (0 little-, 1 big-endian), whether a fill value is defined (1),
// then the fill value's bytes, little-endian, 4 in each value.
//
// A stored chunk starts with a 21-byte header: minbits (4 bytes,
// little-endian), the size M of the smallest value (1 byte, at most 8), the
// smallest value (M bytes, little-endian; a negative one sign-extended).
// Then the differences, each in minbits bits, most significant bit first,
// one after the other across bytes; with a fill value, a difference of all
// ones stands for it. With minbits equal to the element's size in bits the
// elements follow the header as they are, little-endian.

#include <algorithm>
#include <string>

#include "codec/Decode.h"
#include "codec/FilterRows.h"
#include "util/Errors.h"

namespace {

constexpr size_t HEADER = 21;

// The client data values.
constexpr size_t CLASS = 3;
constexpr size_t SIZE = 4;
constexpr size_t ORDER = 6;
constexpr size_t FILL_DEFINED = 7;
constexpr size_t FILL_VALUE = 8;
constexpr size_t VALUES = 9;  // the fewest a reader needs: one value of the fill value
constexpr int INTEGER = 0;
constexpr int BIG_ENDIAN_ORDER = 1;

// A chunk of equal values stores its header alone: no bound.
constexpr uint64_t UNBOUNDED = UINT64_MAX;

uint64_t littleEndian(const char* bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

const FilterRow* settleScaleOffset(const std::vector<int>& values, size_t elementSize, FilterParams&) {
  if (values.size() < VALUES) {
    throw Unsupported("scaleoffset filter with " + std::to_string(values.size()) +
                      " client data values not supported");
  }
  if (values[CLASS] != INTEGER) throw Unsupported("scaleoffset filter of floating-point numbers not supported");
  if (static_cast<size_t>(values[SIZE]) != elementSize || elementSize == 0 || elementSize > 8) {
    throw Unsupported("scaleoffset filter of " + std::to_string(values[SIZE]) + "-byte integers in a dataset of " +
                      std::to_string(elementSize) + "-byte elements");
  }
  return &SCALEOFFSET_ROW;
}

// Only decoding tells the decoded size: the chunk's.
uint64_t expectedSize(const char*, size_t, uint64_t, uint64_t expected) { return expected; }

void decodeScaleOffset(const FilterParams& params, const char* in, size_t inSize, size_t elements,
                       ElementSink& sink, size_t, size_t, const BlockStart*) {
  const std::vector<int>& values = params.clientData;
  const size_t size = params.elementSize;
  if (inSize < HEADER) {
    throw Damaged("scaleoffset chunk of " + std::to_string(inSize) + " bytes is shorter than its header");
  }
  const uint64_t minbits = littleEndian(in, 4);
  const size_t bits = 8 * size;
  if (minbits > bits) {
    throw Damaged("scaleoffset chunk of " + std::to_string(bits) + "-bit integers in " + std::to_string(minbits) +
                  " bits each");
  }
  const uint64_t storedBits = elements * minbits;
  if ((storedBits + 7) / 8 > inSize - HEADER) {
    throw Damaged("scaleoffset chunk of " + std::to_string(inSize) + " bytes is too short for " +
                  std::to_string(elements) + " integers of " + std::to_string(minbits) + " bits");
  }
  if (elements == 0) return;
  const uint64_t smallest = littleEndian(in + 5, std::min<size_t>(static_cast<unsigned char>(in[4]), 8));
  const bool bigEndian = values[ORDER] == BIG_ENDIAN_ORDER;
  const bool filled = values[FILL_DEFINED] == 1;
  const uint64_t fill = static_cast<uint32_t>(values[FILL_VALUE]) |
                        (values.size() > FILL_VALUE + 1 && size > 4
                             ? static_cast<uint64_t>(static_cast<uint32_t>(values[FILL_VALUE + 1])) << 32
                             : 0);
  const uint64_t allOnes = minbits == 64 ? UINT64_MAX : (uint64_t{1} << minbits) - 1;
  const auto* packed = reinterpret_cast<const unsigned char*>(in + HEADER);
  char* room = sink.place(0, elements);
  uint64_t at = 0;  // the next bit
  for (size_t i = 0; i < elements; ++i) {
    uint64_t value;
    if (minbits == bits) {
      value = littleEndian(in + HEADER + i * size, size);
    } else {
      uint64_t difference = 0;
      for (uint64_t left = minbits; left != 0;) {
        const unsigned inByte = 8 - at % 8;
        const unsigned take = static_cast<unsigned>(std::min<uint64_t>(left, inByte));
        const unsigned byte = packed[at / 8];
        difference = difference << take | ((byte >> (inByte - take)) & ((1u << take) - 1));
        at += take;
        left -= take;
      }
      value = filled && difference == allOnes ? fill : difference + smallest;
    }
    for (size_t b = 0; b < size; ++b) {
      room[i * size + (bigEndian ? size - 1 - b : b)] = static_cast<char>(value >> (8 * b));
    }
  }
  sink.put(0, elements, room);
}

}  // namespace

const FilterRow SCALEOFFSET_ROW{6, "scaleoffset", "scale-offset", FilterStage::COMPRESSION, settleScaleOffset,
                                UNBOUNDED, expectedSize, decodeScaleOffset, false, nullptr};
