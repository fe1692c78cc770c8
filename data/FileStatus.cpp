/*
 * Asks the system through stat, fstat or realpath and reports failure as false or an empty string;
 * both fileStatus overloads fill their result through copy, so statuses from a path and a
 * descriptor compare field by field.
 */
#include "data/FileStatus.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace {

// Returns string literals, so FileStatus can keep the bare pointer.
const char* kindOf(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

void copy(const struct stat& result, FileStatus& status) {
  status.device = static_cast<uint64_t>(result.st_dev);
  status.inode = static_cast<uint64_t>(result.st_ino);
  // A negative size becomes 0; cast to unsigned it would be enormous.
  status.size = result.st_size > 0 ? static_cast<uint64_t>(result.st_size) : 0;
  // Widened before multiplying, so the product is 64-bit: 2 s and 5 ns give 2000000005.
  status.modified = static_cast<int64_t>(result.st_mtim.tv_sec) * 1000000000 + result.st_mtim.tv_nsec;
  status.changed = static_cast<int64_t>(result.st_ctim.tv_sec) * 1000000000 + result.st_ctim.tv_nsec;
  status.notRegular = kindOf(result.st_mode);
}

}  // namespace

bool fileStatus(const std::string& path, FileStatus& status) {
  struct stat result {};
  // On failure `status` keeps what it held.
  if (stat(path.c_str(), &result) != 0) return false;
  copy(result, status);
  return true;
}

bool fileStatus(int fd, FileStatus& status) {
  struct stat result {};
  if (fstat(fd, &result) != 0) return false;
  copy(result, status);
  return true;
}

// True for directories and FIFOs too, as notRegular is not looked at.
bool fileExists(const std::string& path) {
  FileStatus status;
  return fileStatus(path, status);
}

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}
