#pragma once
// The bytes of one open file, read with pread() into memory the reader owns.
//
// Metadata (the superblock, object headers, heaps, trees, arrays) is read in
// aligned blocks of BLOCK bytes into extents that stay until the reader goes,
// so a pointer into one stays valid while the reader lives; a read that
// spans blocks gets one contiguous extent of its own. The extents of one
// reader hold at most MAX_METADATA bytes: a file whose metadata would need
// more is refused (Unsupported) rather than read into unbounded memory. When
// blocks cannot be read whole (an I/O error past the bytes asked for, a file
// cut short since it was opened), the bytes asked for are read alone.
// Raw data is not metadata: read() copies it into the caller's memory and
// keeps nothing.
//
// A read that fails is an error, never a signal: ReadFailed, with strerror's
// words for an I/O error and "cut short at N of M bytes" for a file that now
// ends at byte N of the M it held when it was opened. A hole in a sparse file
// reads as zeros, as read(2) gives it.
//
// A reader over bytes in memory (a file image, a fuzzer's input) serves them
// in place, as one extent.
//
// Any number of threads may read at once; only a block not read yet takes
// the lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class FileReader {
 public:
  static constexpr size_t BLOCK = 64 * 1024;
  static constexpr size_t MAX_METADATA = 64 * 1024 * 1024;

  // Bytes `start` to `end` - 1 of the file, at `bytes`.
  struct Extent {
    uint64_t start;
    uint64_t end;
    const char* bytes;
    bool holds(uint64_t offset, size_t length) const {
      return offset >= start && offset <= end && end - offset >= length;
    }
  };

  // Reads the open file `fd` (closed with the reader), of `size` bytes,
  // named `path` in messages.
  FileReader(int fd, uint64_t size, std::string path);
  // Reads `size` bytes at `image`, which must outlive the reader.
  FileReader(const char* image, size_t size);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The file's size when it was opened: every view is checked against it.
  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }
  // The open file's descriptor; -1 for a reader over memory.
  int descriptor() const { return fd_; }

  // An extent that holds the `length` bytes from `offset` on, which lie
  // inside size(). Throws ReadFailed, and Unsupported once the metadata read
  // would exceed MAX_METADATA.
  const Extent& extent(uint64_t offset, size_t length) const;
  // Copies the `length` bytes from `offset` on into `out`; throws ReadFailed.
  void read(uint64_t offset, size_t length, char* out) const;

 private:
  // Reads bytes `start` to `end` - 1 into a new extent, kept while the reader
  // lives; called with lock_ held.
  const Extent& keep(uint64_t start, uint64_t end) const;

  int fd_ = -1;
  uint64_t size_;
  std::string path_;
  Extent image_{0, 0, nullptr};  // of a reader over memory

  mutable std::mutex lock_;
  // Each block read (its offset / BLOCK), to the extent read last that holds it.
  mutable std::unordered_map<uint64_t, const Extent*> byBlock_;
  mutable std::vector<std::unique_ptr<Extent>> extents_;
  mutable std::vector<std::unique_ptr<char[]>> bytes_;
  mutable size_t held_ = 0;
};
