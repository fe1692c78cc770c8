#pragma once
// A copy of the fixed collection (tests/fuzz/collection) in a folder of this
// process under /dev/shm, removed when the process exits normally. A fuzz
// target overwrites one of its files with each input.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/collection_driver.h"
#include "plugin/plugin_interface.h"

namespace collection {

// The entry points linked into the fuzzer.
constexpr EntryPoints LINKED{plugin_open, plugin_get_header, plugin_get_data, plugin_close};

constexpr const char* COLLECTION_FILES[] = {"master.h5", "data_000001.h5"};

// The folder's name outlives every destructor, for the clean-up at exit.
inline char scratchFolderName[] = "/dev/shm/tarvic-fuzz-XXXXXX";

inline void removeScratchCollection() {
  for (const char* file : COLLECTION_FILES) std::remove((std::string(scratchFolderName) + "/" + file).c_str());
  rmdir(scratchFolderName);
}

inline const std::string& scratchCollection() {
  static const std::string folder = [] {
    if (mkdtemp(scratchFolderName) == nullptr) throw std::runtime_error("cannot create a folder in /dev/shm");
    std::atexit(removeScratchCollection);
    for (const char* file : COLLECTION_FILES) {
      const std::vector<char> bytes = readFile(std::string(TARVIC_FUZZ_DIR) + "/collection/" + file);
      writeFile(std::string(scratchFolderName) + "/" + file, bytes.data(), bytes.size());
    }
    return std::string(scratchFolderName);
  }();
  return folder;
}

}  // namespace collection
