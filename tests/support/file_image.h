#pragma once
// A file image written byte by byte, for structures the HDF5 writer cannot
// produce (corrupt, truncated or unusual ones).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "hdf5/H5Object.h"
#include "hdf5/JenkinsLookup3Checksum.h"
#include "util/FileReader.h"

class FileImage {
 public:
  // `fill` is the value of every byte not written.
  explicit FileImage(size_t size, char fill = 0) : bytes_(size, fill), fill_(fill) {}

  // A little-endian integer of `width` bytes at `offset`; the image grows to hold it.
  FileImage& put(size_t offset, uint64_t value, size_t width) {
    grow(offset + width);
    for (size_t i = 0; i < width; ++i) bytes_[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return *this;
  }
  FileImage& put8(size_t offset, uint64_t value) { return put(offset, value, 1); }
  FileImage& put16(size_t offset, uint64_t value) { return put(offset, value, 2); }
  FileImage& put32(size_t offset, uint64_t value) { return put(offset, value, 4); }
  FileImage& put64(size_t offset, uint64_t value) { return put(offset, value, 8); }
  FileImage& putBytes(size_t offset, const std::string& text) {
    grow(offset + text.size());
    text.copy(bytes_.data() + offset, text.size());
    return *this;
  }
  FileImage& putBytes(size_t offset, std::initializer_list<uint8_t> bytes) {
    for (uint8_t byte : bytes) put8(offset++, byte);
    return *this;
  }

  // The checksum of a checksummed structure: the lookup3 hash of the
  // `length` bytes at `offset`, written behind them.
  FileImage& seal(size_t offset, size_t length) {
    grow(offset + length + 4);
    return put32(offset + length, H5_checksum_lookup3(bytes_.data() + offset, length, 0));
  }

  // Flips the lowest bit of the byte at `offset`: a byte damaged.
  FileImage& flip(size_t offset) { return put8(offset, static_cast<uint8_t>(bytes_.at(offset)) ^ 0x01); }

  // Cuts the image (a truncated file) or grows it.
  void resize(size_t size) { bytes_.resize(size, fill_); }
  size_t size() const { return bytes_.size(); }
  // A reader of the image's bytes in place, and a view through it; both valid
  // until the image next grows or shrinks.
  const FileReader& reader() const {
    if (!reader_ || readerBytes_ != bytes_.data() || reader_->size() != bytes_.size()) {
      reader_ = std::make_shared<FileReader>(bytes_.data(), bytes_.size());
      readerBytes_ = bytes_.data();
    }
    return *reader_;
  }
  H5Object view(size_t offset = 0) const { return H5Object(reader(), 0, offset); }

 private:
  void grow(size_t size) {
    if (bytes_.size() < size) bytes_.resize(size, fill_);
  }

  std::vector<char> bytes_;
  char fill_;
  mutable std::shared_ptr<FileReader> reader_;  // a copy makes its own
  mutable const char* readerBytes_ = nullptr;
};
