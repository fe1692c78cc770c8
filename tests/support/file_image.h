#pragma once
// A hand-built file image: bytes placed at chosen offsets, for structures the
// HDF5 writer cannot produce (corrupt, truncated or unusual ones).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hdf5/H5Object.h"

class FileImage {
 public:
  explicit FileImage(size_t size, char fill = 0) : bytes_(size, fill) {}

  // Writes `value` little-endian in `width` bytes at `offset`, growing the
  // image when needed; returns the offset behind the field.
  size_t put(size_t offset, uint64_t value, size_t width) {
    if (bytes_.size() < offset + width) bytes_.resize(offset + width);
    for (size_t i = 0; i < width; ++i) bytes_[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return offset + width;
  }
  size_t put8(size_t offset, uint64_t value) { return put(offset, value, 1); }
  size_t put16(size_t offset, uint64_t value) { return put(offset, value, 2); }
  size_t put32(size_t offset, uint64_t value) { return put(offset, value, 4); }
  size_t put64(size_t offset, uint64_t value) { return put(offset, value, 8); }
  // The bytes of `text` (without a terminator).
  size_t putText(size_t offset, const std::string& text) {
    if (bytes_.size() < offset + text.size()) bytes_.resize(offset + text.size());
    text.copy(bytes_.data() + offset, text.size());
    return offset + text.size();
  }

  void resize(size_t size) { bytes_.resize(size); }
  size_t size() const { return bytes_.size(); }

  // A view of the image at `offset`; take it after the last write.
  H5Object view(size_t offset = 0) const { return H5Object(bytes_.data(), bytes_.size(), offset); }

 private:
  std::vector<char> bytes_;
};
