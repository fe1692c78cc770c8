/*
 * Checks a path from the outside in, first its kind, then opening, size and superblock, and
 * returns the first trouble it meets.
 */
#include "tools/FileTrouble.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "data/H5File.h"
#include "hdf5/H5Superblock.h"
#include "tools/CheckedOutput.h"

std::string fileTrouble(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return errno == ENOENT ? "no such file" : reasonOf(errno);
  if (S_ISDIR(status.st_mode)) return "is a directory";
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  try {
    const H5File file(path);
    if (file.fileSize() == 0) return "empty";
    uint64_t expected = 0;
    // A separate try, so that a superblock that cannot be read is told apart from a file that
    // cannot be opened.
    try {
      expected = H5Superblock::find(file.reader()).endOfFileAddress();
    } catch (const std::exception&) {
      return "not an HDF5 file";
    }
    // Only a shorter file is trouble; extra bytes at the end are accepted.
    if (expected > file.fileSize()) {
      return "cut short at " + std::to_string(file.fileSize()) + " of " + std::to_string(expected) + " bytes";
    }
  } catch (const FileNotOpened& error) {
    return reasonOf(error.errorNumber);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}
