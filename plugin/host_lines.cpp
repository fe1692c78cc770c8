/*
 * Turns a failure or a header note into the one line of text the host sees. The overload for
 * errors picks a formatter by the error's dynamic type, and the formatter picks the wording by
 * kind, adding paths, counts or the reason from what(). Nothing here prints or keeps state.
 * Building the strings can allocate and so throw, which is why writeHostLine in
 * plugin_interface.cpp wraps the call in a catch.
 */
#include "plugin/host_lines.h"

#include <cstdint>
#include <string>

#include "data/MasterLayout.h"

namespace {

// ": " and the reason, when there is one.
std::string because(const CollectionError& error) {
  const std::string reason = error.what();
  return reason.empty() ? "" : ": " + reason;
}

// An index past the end of counts yields "0" instead of an out-of-range read: with counts {7},
// index 0 gives "7" and index 1 gives "0".
std::string count(const HeaderError& error, size_t i) {
  return i < error.counts.size() ? std::to_string(error.counts[i]) : "0";
}

std::string headerLine(const HeaderError& error) {
  const std::string from = " FROM " + error.file;
  switch (error.kind) {
    case HeaderError::UNSUPPORTED_DATATYPE:
      return "TARVIC ERROR: UNSUPPORTED DATATYPE";
    case HeaderError::UNSUPPORTED_COUNT:
      return "TARVIC ERROR: UNSUPPORTED DATATYPE FOR " + error.path;
    case HeaderError::NO_IMAGE_COUNT:
      return "TARVIC ERROR: CANNOT READ N_IMAGES" + from;
    case HeaderError::CANNOT_READ:
      return "TARVIC ERROR: CANNOT READ " + error.path + from + because(error);
    case HeaderError::CANNOT_READ_MASK:
      // The detector's own mask by its name alone, any other with its path.
      return "TARVIC ERROR: CANNOT READ PIXEL MASK" +
             (error.path == master_layout::PIXEL_MASK ? std::string() : " " + error.path) + from + because(error);
    case HeaderError::UNSUPPORTED_MASK_SIZE:
      return "TARVIC ERROR: UNSUPPORTED DATASIZE FOR PIXEL MASK";
    case HeaderError::CANNOT_OPEN:
      return "TARVIC ERROR: CANNOT OPEN " + error.path + from + because(error);
    case HeaderError::NO_FRAMES:
      return "TARVIC ERROR: NO FRAMES IN " + error.path + from;
    case HeaderError::TOO_MANY_FRAMES:
      return "TARVIC ERROR: TOO MANY FRAMES: " + count(error, 0) + " IN " + error.path + from;
    // The order of counts matters: images first, triggers second, so {5000, 4} reads "5000 IMAGES
    // x 4 TRIGGERS".
    case HeaderError::TOO_MANY_COUNTED_FRAMES:
      return "TARVIC ERROR: TOO MANY FRAMES: " + count(error, 0) + " IMAGES x " + count(error, 1) + " TRIGGERS";
    // Leaves the switch for the final return, which also gives a line for a kind outside the
    // listed ones.
    case HeaderError::NO_HEADER:
      break;
  }
  return "TARVIC ERROR: NO HEADER HAS BEEN READ YET";
}

std::string frameLine(const FrameError& error) {
  switch (error.kind) {
    case FrameError::NUMBER_BELOW_ONE:
      return "TARVIC ERROR: Framenumbers start from 1";
    case FrameError::NOT_ALL_IN_MASTER:
      return "TARVIC ERROR: Not all frames in master but data_000001 not available";
    case FrameError::NOT_AVAILABLE:
      return "TARVIC ERROR: CANNOT OPEN FRAME " + std::to_string(error.frame);
    case FrameError::CANNOT_OPEN:
      break;
  }
  return "TARVIC ERROR: CANNOT OPEN FRAME " + std::to_string(error.frame) + ": " + error.what();
}

}  // namespace

std::string hostLine(const CollectionError& error) {
  // The pointer form of dynamic_cast gives null on a mismatch, so an error of another type falls
  // through to the next test.
  if (const auto* header = dynamic_cast<const HeaderError*>(&error)) return headerLine(*header);
  if (const auto* frame = dynamic_cast<const FrameError*>(&error)) return frameLine(*frame);
  return error.what();
}

std::string hostLine(const HeaderNote& note) {
  switch (note.kind) {
    case HeaderNote::NO_MASK:
      return "TARVIC WARNING: " + note.path + " not found, every pixel delivered as measured";
    case HeaderNote::NO_TRIGGER_COUNT:
      return "TARVIC WARNING: " + note.path + " not found, using ntrigger = 1";
    // linesOf in plugin_interface.cpp handles this kind before calling here, taking its lines from
    // the stored exception.
    case HeaderNote::DONE_WITHOUT:
      break;
  }
  return "";
}
