/*
 * Serves byte ranges of a file or memory image, either as pointers into extents that are kept or
 * as copies. extent() looks up the first block asked for, and if the extent found there is too
 * short, keep() loads a new one through read(). Lookup and loading share one hold of the lock,
 * while read() changes no member and takes none.
 */
#include "util/FileReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/Errors.h"

FileReader::FileReader(int fd, uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}

FileReader::FileReader(const char* image, size_t size) : size_(size), path_("file image"), image_{0, size, image} {}

FileReader::~FileReader() {
  if (fd_ >= 0) close(fd_);
}

const FileReader::Extent& FileReader::extent(uint64_t offset, size_t length) const {
  if (fd_ < 0) return image_;
  const uint64_t first = offset / BLOCK;
  // A length of 0 counts as 1, so offset 0 does not wrap below zero. Ten bytes from 65530 end at
  // 65539, so blocks 0 and 1 are loaded together.
  const uint64_t last = (offset + std::max<size_t>(length, 1) - 1) / BLOCK;
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = byBlock_.find(first);
  if (found != byBlock_.end() && found->second->holds(offset, length)) return *found->second;
  const uint64_t start = first * BLOCK;
  const uint64_t end = std::min(size_, (last + 1) * BLOCK);
  try {
    const Extent& whole = keep(start, end);
    // Blocks loaded earlier now lead to this extent; the older one stays in extents_, so pointers
    // into it remain valid.
    for (uint64_t block = first; block <= last; ++block) byBlock_[block] = &whole;
    return whole;
  } catch (const ReadFailed&) {
    // Bytes of the blocks that were not asked for may be what cannot be read
    // (a bad sector further on, a file cut short since): the bytes asked for
    // alone, in an extent no block leads to.
    if (start == offset && end == offset + length) throw;
    return keep(offset, offset + length);
  }
}

const FileReader::Extent& FileReader::keep(uint64_t start, uint64_t end) const {
  const size_t bytes = static_cast<size_t>(end - start);
  if (bytes > MAX_METADATA - held_) {
    throw Unsupported(path_ + ": metadata of more than " + std::to_string(MAX_METADATA >> 20) + " MiB");
  }
  std::unique_ptr<char[]> buffer(new char[bytes]);
  // Reading comes before any bookkeeping: if it throws, held_ is unchanged and extent() can retry
  // with fewer bytes.
  read(start, bytes, buffer.get());
  extents_.push_back(std::unique_ptr<Extent>(new Extent{start, end, buffer.get()}));
  bytes_.push_back(std::move(buffer));
  held_ += bytes;
  return *extents_.back();
}

void FileReader::read(uint64_t offset, size_t length, char* out) const {
  if (fd_ < 0) {
    std::memcpy(out, image_.bytes + offset, length);
    return;
  }
  size_t done = 0;
  while (done < length) {
    // pread() may return fewer bytes than asked, so the loop continues from `done`; an interrupted
    // call is repeated.
    const ssize_t got = pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0) {
      throw ReadFailed(path_ + " cut short at " + std::to_string(offset + done) + " of " + std::to_string(size_) +
                       " bytes");
    } else if (errno != EINTR) {
      char words[256];
      throw ReadFailed(path_ + ": read at byte " + std::to_string(offset + done) + ": " +
                       strerror_r(errno, words, sizeof words));
    }
  }
}
