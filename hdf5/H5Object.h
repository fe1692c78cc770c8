#pragma once
// The base of every view of an on-disk structure: one place in a mapped file.
//
// A view knows the mapping's first byte and its length, so every read is
// checked against the end of the file: a truncated or corrupt file throws
// OutsideFile instead of reading past its bytes. A view of a structure
// whose size is known (a header message, a block) is also bounded by that
// structure's end: a read past it, still inside the file, is a structure too
// short for what it claims and throws Damaged. Addresses read from
// the file are offsets from the mapping's first byte; the all-ones address is
// the format's undefined address and is refused. Views own nothing: the H5File
// that the caller holds keeps the mapping alive.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

class H5Object {
 public:
  static constexpr uint64_t UNDEFINED_ADDRESS = 0xFFFFFFFFFFFFFFFFull;

  H5Object() = default;
  // A view bounded by the end of the mapping. Throws NotFound
  // "object pointing to invalid address" for the undefined address (nothing
  // is stored there) and OutsideFile "object outside of file" for an offset
  // at or past the end of the mapping.
  H5Object(const char* fileAddress, size_t fileSize, size_t offset);

  const char* fileAddress() const { return base_; }
  size_t fileSize() const { return size_; }
  size_t offset() const { return offset_; }
  // The bytes the view may read from its first byte on: to the end of its
  // structure, or of the file.
  size_t length() const { return end_ - offset_; }

  // A view of the same mapping at a file address (absolute), bounded by the
  // end of the file.
  H5Object at(uint64_t address) const { return H5Object(base_, size_, address); }
  // A view `delta` bytes after this one, with the same bound; a place past
  // the bound (but inside the file) throws Damaged "object outside
  // of its structure". A view at the bound itself reads nothing.
  H5Object relative(size_t delta) const;
  // This view, bounded by its first `length` bytes: the view of a structure of
  // that size. Throws as pointer(0, length) does when they do not lie inside
  // the current bound.
  H5Object bounded(size_t length) const;

  // The address in the mapping of `length` bytes starting `offset` bytes after
  // the view; throws OutsideFile "read outside of file" unless all of
  // them lie inside the mapping, Damaged "read past the end of the
  // structure" unless they lie inside the view's bound.
  const char* pointer(size_t offset, size_t length) const;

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

  const char* base_ = nullptr;
  size_t size_ = 0;    // of the mapping
  size_t offset_ = 0;
  size_t end_ = 0;     // the bound: offset_ <= end_ <= size_
};
