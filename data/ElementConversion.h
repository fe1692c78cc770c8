#pragma once
// Elements of one number type handed on as another, as the HDF5 library
// converts them when a dataset's declared type differs from the stored one
// (a virtual dataset declared of another type than its sources):
//   - integer to integer: the value kept, or clipped to the nearest end of
//     the target's range when it lies outside it;
//   - floating point to integer: truncated toward zero, clipped as above
//     (infinities among them); not a number becomes 0;
//   - to floating point: the nearest value of the target's precision
//     (beyond its range an infinity).
// Either byte order on either side. Half-precision elements are read, not
// written.

#include <cstddef>
#include <vector>

#include "codec/Decode.h"
#include "hdf5/H5DatatypeMsg.h"

class ElementConversion {
 public:
  // Whether elements of `from` can be converted to `to`: both integers of
  // 1, 2, 4 or 8 bytes or floating-point numbers of 2 (read only), 4 or 8
  // bytes, little- or big-endian.
  static bool converts(const ElementType& from, const ElementType& to);

  ElementConversion(const ElementType& from, const ElementType& to) : from_(from), to_(to) {}
  // `count` elements of `from` at `in` into `out`, room for `count` of `to`.
  void convert(const char* in, size_t count, char* out) const;

 private:
  ElementType from_, to_;
};

// Takes elements of `from`, hands them to `out` converted to `to`, at the
// same places.
class ConvertingSink final : public ElementSink {
 public:
  ConvertingSink(ElementSink& out, const ElementType& from, const ElementType& to)
      : out_(out), conversion_(from, to), fromSize_(from.size), toSize_(to.size) {}

  char* place(size_t first, size_t count) override;
  void put(size_t first, size_t count, const char* elements) override;

 private:
  ElementSink& out_;
  ElementConversion conversion_;
  size_t fromSize_, toSize_;
  std::vector<char> in_, out_bytes_;
};
