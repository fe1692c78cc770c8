#include "data/FileStatus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's newfstatat, called directly: glibc's stat functions gained new
// symbol versions in 2.33, and the call they made before (__xstat, with a
// layout number that differs between architectures) is gone from its
// headers. On x86-64 and aarch64 the kernel fills in the C library's own
// struct stat.
bool statusAt(int directory, const char* path, int flags, FileStatus& status) {
  struct stat result {};
  if (syscall(SYS_newfstatat, directory, path, &result, flags) != 0) return false;
  status.device = static_cast<uint64_t>(result.st_dev);
  status.inode = static_cast<uint64_t>(result.st_ino);
  status.size = result.st_size > 0 ? static_cast<uint64_t>(result.st_size) : 0;
  return true;
}

}  // namespace

bool fileStatus(const std::string& path, FileStatus& status) {
  return statusAt(AT_FDCWD, path.c_str(), 0, status);
}

bool fileStatus(int fd, FileStatus& status) { return statusAt(fd, "", AT_EMPTY_PATH, status); }
