// A file image read in place: faster than the entry points, and it reaches the
// structures of any file, master or data. Virtual datasets' mappings are also
// mutated by their structure (fuzz/virtual_mutations.h).

#include "fuzz/structures_driver.h"
#include "fuzz/virtual_mutations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  structures::read(data, size);
  return 0;
}
