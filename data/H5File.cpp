#include "data/H5File.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include "util/Errors.h"

#include "data/FileStatus.h"

namespace {

struct UnMap {
  size_t length;
  void operator()(const char* address) const {
    munmap(const_cast<char*>(address), length);
  }
};

// The directory part of a path: everything before the last '/', where a slash
// in the first position does not count; "." when there is none.
std::string directoryOf(const std::string& path) {
  for (size_t i = path.size(); i-- > 1;) {
    if (path[i] == '/') return path.substr(0, i);
  }
  return ".";
}

}  // namespace

H5File::H5File(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    throw FileNotOpened("Cannot open file", false, errno);
  }
  FileStatus identity;
  fileStatus(fd, identity);
  off_t end = lseek(fd, 0, SEEK_END);
  lseek(fd, 0, SEEK_SET);
  size_t length = end > 0 ? static_cast<size_t>(end) : 0;
  directory_ = directoryOf(path);
  // A file reached through a symbolic link in another folder: the names
  // it links to are looked for beside the real file first.
  const std::string real = realPath(path);
  if (!real.empty() && directoryOf(real) != realPath(directory_)) realDirectory_ = directoryOf(real);
  path_ = path;
  device_ = identity.device;
  inode_ = identity.inode;
  if (length == 0) {
    // Nothing to map: a file of no bytes, which every view refuses and
    // which holds no HDF5 signature.
    close(fd);
    return;
  }
  void* mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  int mapError = errno;
  close(fd);
  if (mapped == MAP_FAILED) {
    throw FileNotOpened("Cannot map file", true, mapError);
  }
  const char* address = static_cast<const char*>(mapped);
  // Should the shared owner fail to allocate, shared_ptr hands the mapping to
  // UnMap before the exception propagates.
  owner_ = std::shared_ptr<const char>(address, UnMap{length});
  address_ = address;
  size_ = length;
}

std::string H5File::linkedPath(const std::string& name) const {
  if (!name.empty() && name[0] == '/') return name;
  const std::string given = directory_ + "/" + name;
  if (realDirectory_.empty()) return given;
  const std::string real = realDirectory_ + "/" + name;
  return fileExists(real) ? real : given;
}
