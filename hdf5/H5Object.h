#pragma once
// The base of every view of an on-disk structure: one place in a file.
//
// A view reads through its file's reader (util/FileReader.h) and knows the
// file's length, so every read is checked against the end of the file: a
// truncated or corrupt file throws OutsideFile instead of reading past its
// bytes. A view of a structure whose size is known (a header message, a
// block) is also bounded by that structure's end: a read past it, still
// inside the file, is a structure too short for what it claims and throws
// Damaged. Addresses read from the file are offsets from the superblock's
// first byte (the view's base); the all-ones address is the format's
// undefined address and is refused. Views own nothing: the H5File that the
// caller holds keeps the reader, and the bytes it has read, alive.
//
// A view remembers the extent of the reader that holds its first byte (or,
// for a bounded view, its whole structure), and the views made from it keep
// it while it holds them, so most reads take no lock and look nothing up.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/FileReader.h"

class H5Object {
 public:
  static constexpr uint64_t UNDEFINED_ADDRESS = 0xFFFFFFFFFFFFFFFFull;

  H5Object() = default;
  // A view of the file `reader` reads, whose addresses count from its byte
  // `base`, at address `offset`, bounded by the end of the file. Throws
  // NotFound "object pointing to invalid address" for the undefined address
  // (nothing is stored there) and OutsideFile "object outside of file" for
  // an offset at or past the end of the file.
  H5Object(const FileReader& reader, uint64_t base, size_t offset);

  const FileReader* reader() const { return reader_; }
  // Where address 0 lies in the file: the superblock's first byte.
  uint64_t base() const { return base_; }
  // The bytes from address 0 to the end of the file.
  size_t fileSize() const { return size_; }
  size_t offset() const { return offset_; }
  // The bytes the view may read from its first byte on: to the end of its
  // structure, or of the file.
  size_t length() const { return end_ - offset_; }

  // A view of the same file at a file address (absolute), bounded by the
  // end of the file.
  H5Object at(uint64_t address) const;
  // A view `delta` bytes after this one, with the same bound; a place past
  // the bound (but inside the file) throws Damaged "object outside
  // of its structure". A view at the bound itself reads nothing.
  H5Object relative(size_t delta) const;
  // This view, bounded by its first `length` bytes: the view of a structure of
  // that size. Throws as pointer(0, length) does when they do not lie inside
  // the current bound.
  H5Object bounded(size_t length) const;

  // `length` bytes starting `offset` bytes after the view, held by the reader
  // while it lives; throws OutsideFile "read outside of file" unless all of
  // them lie inside the file, Damaged "read past the end of the structure"
  // unless they lie inside the view's bound, and as FileReader::extent()
  // does when they cannot be read.
  const char* pointer(size_t offset, size_t length) const;
  // Where in the file (from its first byte) the `length` bytes of raw data at
  // file address `address` lie, reading none of them: throws as at() does
  // for an address outside the file, OutsideFile "read outside of file" for
  // bytes that reach past its end.
  uint64_t dataPosition(uint64_t address, uint64_t length) const;

  // Little-endian unsigned integer of `size` bytes (1 to 8) at `offset`;
  // bytes above `size` are zero. A size above 8 throws Damaged.
  uint64_t readIntegerAt(size_t offset, size_t size) const;

  uint8_t u8(size_t offset) const { return load<uint8_t>(offset); }
  uint16_t u16(size_t offset) const { return load<uint16_t>(offset); }
  uint32_t u32(size_t offset) const { return load<uint32_t>(offset); }
  uint64_t u64(size_t offset) const { return load<uint64_t>(offset); }

  // `length` bytes at `offset` as a string.
  std::string readBytes(size_t offset, size_t length) const;

 private:
  template <typename T>
  T load(size_t offset) const {
    T value;
    std::memcpy(&value, pointer(offset, sizeof(T)), sizeof(T));
    return value;  // the host is little-endian, like the file
  }
  // The file position of the `length` bytes `offset` bytes after the view,
  // checked as pointer() checks them.
  uint64_t position(size_t offset, size_t length) const;
  // The extent that holds the `length` bytes at file position `at`: the view's own when it does.
  const FileReader::Extent& extentOf(uint64_t at, size_t length) const {
    return extent_->holds(at, length) ? *extent_ : reader_->extent(at, length);
  }

  const FileReader* reader_ = nullptr;
  const FileReader::Extent* extent_ = nullptr;  // holds the view's first byte; set with reader_
  uint64_t base_ = 0;
  size_t size_ = 0;    // from address 0 to the end of the file
  size_t offset_ = 0;
  size_t end_ = 0;     // the bound: offset_ <= end_ <= size_
};
