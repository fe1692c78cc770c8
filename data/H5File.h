#pragma once
// A file opened read-only and mapped whole. Copies share the one mapping; it is
// unmapped when the last copy goes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/Errors.h"

// A file that cannot be opened ("Cannot open file") or mapped ("Cannot map
// file"), with the system's error number.
class FileNotOpened : public NotFound {
 public:
  FileNotOpened(const char* what, bool mappingFailed, int systemError)
      : NotFound(what), mapping(mappingFailed), errorNumber(systemError) {}
  bool mapping;
  int errorNumber;
};

class H5File {
 public:
  H5File() = default;
  // Throws FileNotOpened. An empty file is not mapped: its address is null
  // and its size 0.
  explicit H5File(const std::string& path);

  const char* fileAddress() const { return address_; }
  // Length of the mapping in bytes: every view is checked against it.
  size_t fileSize() const { return size_; }
  std::string fileDir() const { return directory_; }
  // The file a link stored in this file names `name` (an external link, a
  // virtual dataset's source), as the HDF5 library looks for it: an absolute
  // name as it is; a relative one in the folder of this file's real path
  // (every symbolic link followed), else in the folder of the path it was
  // opened with, there too when it is in neither.
  std::string linkedPath(const std::string& name) const;
  // The path the file was opened with.
  const std::string& path() const { return path_; }
  // The file the mapping was made of: device and inode numbers at opening.
  uint64_t device() const { return device_; }
  uint64_t inode() const { return inode_; }

 private:
  const char* address_ = nullptr;
  std::shared_ptr<const char> owner_;
  std::string directory_;
  std::string realDirectory_;  // empty when it is directory_
  std::string path_;
  size_t size_ = 0;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};
