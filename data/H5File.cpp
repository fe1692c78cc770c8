#include "data/H5File.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "hdf5/H5Superblock.h"

namespace {

// The directory part of a path: everything before the last '/', where a slash
// in the first position does not count; "." when there is none.
std::string directoryOf(const std::string& path) {
  for (size_t i = path.size(); i-- > 1;) {
    if (path[i] == '/') return path.substr(0, i);
  }
  return ".";
}

}  // namespace

H5File::H5File(const std::string& path) : directory_(directoryOf(path)), path_(path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw FileNotOpened("Cannot open file", errno);
  if (!fileStatus(fd, status_)) {
    const int error = errno;
    close(fd);
    throw FileNotOpened("Cannot open file", error);
  }
  if (*status_.notRegular != '\0') {
    close(fd);
    throw FileNotOpened(path + " is " + status_.notRegular + ", not a regular file", 0);
  }
  // Reads of a regular file never wait for a writer; the flag is cleared all
  // the same, so that no file system takes it to mean otherwise.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Should the reader or its share fail to allocate, the descriptor is closed
  // before the exception propagates.
  std::unique_ptr<FileReader> reader;
  try {
    reader.reset(new FileReader(fd, status_.size, path));
  } catch (...) {
    close(fd);
    throw;
  }
  reader_ = std::move(reader);
  // A file reached through a symbolic link in another folder: the names it
  // links to are looked for beside the real file first.
  const std::string real = realPath(path);
  if (!real.empty() && directoryOf(real) != realPath(directory_)) realDirectory_ = directoryOf(real);
}

bool H5File::changedSinceOpened() const {
  FileStatus now;
  return !fileStatus(reader_->descriptor(), now) || !now.sameAs(status_);
}

bool H5File::openBySwmrWriter() const { return H5Superblock::find(*reader_).openBySwmrWriter(); }

std::string H5File::namedPath(const std::string& name) const {
  return !name.empty() && name[0] == '/' ? name : directory_ + "/" + name;
}

std::string H5File::besideThis(const std::string& name) const {
  const std::string given = directory_ + "/" + name;
  if (realDirectory_.empty()) return given;
  const std::string real = realDirectory_ + "/" + name;
  return fileExists(real) ? real : given;
}

std::string H5File::linkedPath(const std::string& name) const {
  if (name.empty() || name[0] != '/') return besideThis(name);
  if (fileExists(name)) return name;
  // Data copied or moved with its master: the file by its own name beside this one.
  const size_t slash = name.find_last_of('/');
  if (slash + 1 == name.size()) return name;
  const std::string beside = besideThis(name.substr(slash + 1));
  return fileExists(beside) ? beside : name;
}
