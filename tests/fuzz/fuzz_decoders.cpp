// The chunk decoders on raw bytes: a selector of the filter and the element
// size, then a stored chunk (structures::decodeInput).

#include "fuzz/structures_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  structures::decodeInput(data, size);
  return 0;
}
