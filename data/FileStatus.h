#pragma once
// What the file system says of a file: the device and inode that name it,
// its size, when its contents and its inode were last changed, and whether
// it is a regular file.
// Every question the reader asks the operating system about a file, other
// than opening and reading it (H5File), goes through here.

#include <cstdint>
#include <string>

struct FileStatus {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified = 0;  // of the contents (mtime), nanoseconds since the epoch
  // Of the inode (ctime): moved by every write and truncation as well, and,
  // unlike the time of the contents, never set back by a program.
  int64_t changed = 0;
  // What the file is when it is not a regular file ("a FIFO", "a directory",
  // ...); empty for a regular file.
  const char* notRegular = "";

  // Whether both describe the same file with the same contents, as far as
  // the file system tells: the same inode of the same device, of the same
  // size, last changed at the same times.
  bool sameAs(const FileStatus& other) const {
    return device == other.device && inode == other.inode && size == other.size && modified == other.modified &&
           changed == other.changed;
  }
};

// The status of the file at `path`, following symbolic links; false when
// there is none or it cannot be looked at.
bool fileStatus(const std::string& path, FileStatus& status);
// The status of an open file descriptor's file.
bool fileStatus(int fd, FileStatus& status);
// Whether there is a file at `path` that can be looked at.
bool fileExists(const std::string& path);
// `path` with every symbolic link followed, absolute; empty when it cannot be.
std::string realPath(const std::string& path);
