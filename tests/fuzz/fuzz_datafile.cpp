// The bytes of a data file, behind the valid master file of
// tests/fuzz/collection that links its first frames to data_000001.h5.

#include <cstdint>
#include <cstdlib>

#include "fuzz/scratch_collection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = collection::scratchCollection();
  collection::writeFile(folder + "/data_000001.h5", data, size);
  for (int flag : collection::drive(collection::LINKED, folder + "/master.h5")) {
    if (!collection::validFlag(flag)) std::abort();
  }
  return 0;
}
