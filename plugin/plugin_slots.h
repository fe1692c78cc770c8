#pragma once
// The pool of per-frame slots: how many there are and which one a frame uses.
// Kept apart from the entry points so that the choice can be tested without
// exporting anything from the library.

namespace plugin_slots {

constexpr int NUMBER_OF_SLOTS = 16;

// The slot of a frame: the frame number modulo the number of slots, taking the
// non-negative remainder, so that any int, even a refused one, names a slot.
constexpr int slotForFrame(int frameNumber) {
  return (frameNumber % NUMBER_OF_SLOTS + NUMBER_OF_SLOTS) % NUMBER_OF_SLOTS;
}

}  // namespace plugin_slots
