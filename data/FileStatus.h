#pragma once
// What the file system says of a file: the device and inode that name it and
// its size. Every question the reader asks the operating system about a file,
// other than opening and mapping it (H5File), goes through here.

#include <cstdint>
#include <string>

struct FileStatus {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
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
