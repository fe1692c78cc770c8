#pragma once
// A file image built byte by byte, for structures the HDF5 writer cannot
// produce (corrupt or unusual ones). Integers are written little-endian, as
// the file format stores them. Views made with at() point into the image:
// finish building before making them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "hdf5/H5Object.h"

class ByteImage {
 public:
  explicit ByteImage(size_t size = 0) : bytes_(size, 0) {}

  template <typename T>
  ByteImage& put(size_t offset, T value) {
    grow(offset + sizeof(T));
    std::memcpy(bytes_.data() + offset, &value, sizeof(T));
    return *this;
  }
  ByteImage& put(size_t offset, const std::string& text) {
    grow(offset + text.size());
    std::memcpy(bytes_.data() + offset, text.data(), text.size());
    return *this;
  }
  ByteImage& putBytes(size_t offset, std::initializer_list<uint8_t> values) {
    for (uint8_t value : values) put(offset++, value);
    return *this;
  }

  H5Object at(size_t offset) const { return H5Object(bytes_.data(), bytes_.size(), offset); }
  const char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  void grow(size_t size) {
    if (bytes_.size() < size) bytes_.resize(size, 0);
  }

  std::vector<char> bytes_;
};
