#pragma once
// Resolving a path from a file's superblock the way a reader of datasets
// does: external links are followed into the files they name, relative
// names from the directory of the file that holds the link.

#include <cstddef>
#include <stdexcept>
#include <string>

#include "data/H5File.h"
#include "hdf5/H5Superblock.h"
#include "path/H5Path.h"
#include "path/PathResolver.h"

namespace fixture {

struct Located {
  std::string file;  // the path of the file that holds the object
  size_t address;    // of its object header
};

inline Located locate(const std::string& startFile, const std::string& path) {
  std::string file = startFile;
  H5Path rest(path);
  for (int files = 0; files < 8; ++files) {
    const H5File mapped(file);
    const ResolvedPath resolved = PathResolver(H5Superblock::find(mapped.reader())).resolve(rest);
    if (!resolved.externalLink) return {file, resolved.objectHeader.offset()};
    const std::string& name = resolved.externalLink->fileName;
    file = !name.empty() && name[0] == '/' ? name : mapped.fileDir() + "/" + name;
    rest = resolved.externalLink->path;
  }
  throw std::runtime_error("external links lead through too many files from " + path);
}

}  // namespace fixture
