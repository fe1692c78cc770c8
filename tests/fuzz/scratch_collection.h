#pragma once
// A copy of the fixed collection (tests/fuzz/collection: a master, its data
// file and the files the master seeds link to) in a folder of this process
// under /dev/shm, removed when the process exits normally. A fuzz target
// overwrites one of its files with each input.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "fuzz/collection_driver.h"
#include "plugin/plugin_interface.h"

namespace collection {

// The entry points linked into the fuzzer.
constexpr EntryPoints LINKED{plugin_open, plugin_get_header, plugin_get_data, plugin_close};

// The folder's name outlives every destructor, for the clean-up at exit.
inline char scratchFolderName[] = "/dev/shm/tarvic-fuzz-XXXXXX";

inline void removeScratchCollection() {
  std::error_code ignored;
  std::filesystem::remove_all(scratchFolderName, ignored);
}

inline const std::string& scratchCollection() {
  static const std::string folder = [] {
    if (mkdtemp(scratchFolderName) == nullptr) throw std::runtime_error("cannot create a folder in /dev/shm");
    std::atexit(removeScratchCollection);
    std::filesystem::copy(std::string(TARVIC_FUZZ_DIR) + "/collection", scratchFolderName,
                          std::filesystem::copy_options::recursive);
    return std::string(scratchFolderName);
  }();
  return folder;
}

}  // namespace collection
