// The bytes of a master file, through the entry points as the host calls
// them. The master sits next to a valid data file (tests/fuzz/collection), so
// external links that name data_000001.h5 lead somewhere. Virtual datasets'
// mappings are also mutated by their structure (fuzz/virtual_mutations.h).
// Each input is read as the frames of the first channel, then of the second.

#include <cstdint>
#include <cstdlib>

#include "fuzz/scratch_collection.h"
#include "fuzz/virtual_mutations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string master = collection::scratchCollection() + "/master.h5";
  collection::writeFile(master, data, size);
  // The first channel, then the second of frames of channels (past the
  // channels of frames without them), as TARVIC_CHANNEL chooses it.
  for (const char* channel : {"1", "2"}) {
    setenv("TARVIC_CHANNEL", channel, 1);
    for (int flag : collection::drive(collection::LINKED, master)) {
      if (!collection::validFlag(flag)) std::abort();
    }
  }
  unsetenv("TARVIC_CHANNEL");
  return 0;
}
