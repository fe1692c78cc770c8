#pragma once
// A regular file opened read-only, with the reader that reads its bytes
// (util/FileReader.h). Copies share the one reader, and with it the open file
// and the metadata read; it is closed when the last copy goes.
//
// The file is opened without blocking (O_NONBLOCK), so that a FIFO opens at
// once, and anything but a regular file (a FIFO, a directory, a device, a
// socket) is refused before a byte is read: no open and no read can wait for
// a writer that never comes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "data/FileStatus.h"
#include "util/Errors.h"
#include "util/FileReader.h"

// A file that cannot be opened ("Cannot open file", with the system's error
// number) or is not a regular file (what it is, and the error number 0).
class FileNotOpened : public NotFound {
 public:
  FileNotOpened(const std::string& what, int systemError) : NotFound(what), errorNumber(systemError) {}
  int errorNumber;
};

class H5File {
 public:
  H5File() = default;
  // Throws FileNotOpened.
  explicit H5File(const std::string& path);

  // The reader of an opened file.
  const FileReader& reader() const { return *reader_; }
  // The file's size when it was opened: every view is checked against it.
  size_t fileSize() const { return static_cast<size_t>(status_.size); }
  std::string fileDir() const { return directory_; }
  // The file a link stored in this file names `name` (an external link, a
  // virtual dataset's source), as the HDF5 library looks for it: an absolute
  // name as it is; a relative one in the folder of this file's real path
  // (every symbolic link followed), else in the folder of the path it was
  // opened with, there too when it is in neither. An absolute name that is
  // not there is looked for by its last component beside this file (in those
  // two folders) next; the name as it is when it is nowhere. (The library
  // does not shorten a relative name: "raw/data_000001.h5" is not looked for
  // as "data_000001.h5".)
  std::string linkedPath(const std::string& name) const;
  // Where a link's `name` points beside the path the file was opened with:
  // an absolute name as it is, a relative one in that path's folder.
  std::string namedPath(const std::string& name) const;
  // The path the file was opened with.
  const std::string& path() const { return path_; }
  // The file as it was when it was opened: device and inode numbers, size,
  // times of the last change.
  const FileStatus& status() const { return status_; }
  // Whether the open file is no longer as status() describes it: written to,
  // truncated or grown since it was opened (also when its path now names
  // another file, the opened one is looked at). What was read of it before
  // may then be of another version than what is read of it now.
  bool changedSinceOpened() const;
  // Whether a single-writer/multiple-reader writer had the file open when
  // it was opened (the superblock's flag); throws as the superblock's read does.
  bool openBySwmrWriter() const;
  uint64_t device() const { return status_.device; }
  uint64_t inode() const { return status_.inode; }
  // Whether both share one opening of a file (and so one reader).
  bool sameOpening(const H5File& other) const { return reader_ == other.reader_; }

 private:
  // `name` (relative) in the folder of this file's real path when it is
  // there, else in the folder of the path it was opened with.
  std::string besideThis(const std::string& name) const;

  std::shared_ptr<const FileReader> reader_;
  std::string directory_;
  std::string realDirectory_;  // empty when it is directory_
  std::string path_;
  FileStatus status_;
};
