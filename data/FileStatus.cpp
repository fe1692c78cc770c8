#include "data/FileStatus.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace {

void copy(const struct stat& result, FileStatus& status) {
  status.device = static_cast<uint64_t>(result.st_dev);
  status.inode = static_cast<uint64_t>(result.st_ino);
  status.size = result.st_size > 0 ? static_cast<uint64_t>(result.st_size) : 0;
}

}  // namespace

bool fileStatus(const std::string& path, FileStatus& status) {
  struct stat result {};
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

bool fileExists(const std::string& path) {
  FileStatus status;
  return fileStatus(path, status);
}

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}
