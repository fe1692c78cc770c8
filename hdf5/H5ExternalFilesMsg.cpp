/*
 * Decodes the message once, in the constructor: version and slot counts are checked first, then
 * each used slot becomes a Segment named from the local heap.
 */
#include "hdf5/H5ExternalFilesMsg.h"

#include "hdf5/H5LocalHeap.h"
#include "util/Errors.h"

H5ExternalFilesMsg::H5ExternalFilesMsg(const H5Object& obj) : H5Object(obj) {
  if (u8(0) != 1) throw Damaged("external data files message of version " + std::to_string(u8(0)));
  const uint16_t allocated = u16(4), used = u16(6);
  if (used == 0 || used > allocated) {
    throw Damaged("external data files message of " + std::to_string(used) + " slots used of " +
                  std::to_string(allocated));
  }
  const H5LocalHeap heap(at(u64(8)));
  for (uint16_t slot = 0; slot < used; ++slot) {
    // Slot 2 starts at 16 + 24 * 2 = 64; this local hides the member at() within the loop.
    const size_t at = 16 + size_t{24} * slot;
    Segment segment{heap.stringAt(u64(at)), u64(at + 8), u64(at + 16)};
    if (segment.file.empty()) throw Damaged("external data file " + std::to_string(slot) + " without a name");
    // Segments lie end to end, so one without an end leaves its successor no start.
    if (segment.size == UNLIMITED && slot + 1 != used) {
      throw Damaged("external data file " + std::to_string(slot) + " of unlimited size before the last");
    }
    segments_.push_back(std::move(segment));
  }
}
