#pragma once
// Where a master file keeps what the plugin reads: the paths under /entry, of
// the detector's own layout and of NeXus NXmx, and the names of the frame
// datasets in numbered data files. The plugin and the command read masters
// by these alone.

#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

namespace master_layout {

constexpr const char* X_PIXEL_SIZE = "/entry/instrument/detector/x_pixel_size";
constexpr const char* Y_PIXEL_SIZE = "/entry/instrument/detector/y_pixel_size";
// A master without the detector's own group is read as NeXus NXmx.
constexpr const char* DETECTOR_SPECIFIC = "/entry/instrument/detector/detectorSpecific";
constexpr const char* PIXEL_MASK = "/entry/instrument/detector/detectorSpecific/pixel_mask";
constexpr const char* N_IMAGES = "/entry/instrument/detector/detectorSpecific/nimages";
constexpr const char* N_TRIGGER = "/entry/instrument/detector/detectorSpecific/ntrigger";
constexpr const char* NXMX_PIXEL_MASK = "/entry/instrument/detector/pixel_mask";
// The frames in the master: a stack of frames or a virtual dataset.
constexpr const char* MASTER_FRAMES = "/entry/data/data";

// The mask of channel `channel` (from 0) of frames of channels: of the
// NXdetector_channel group threshold_N_channel, N counted from 1.
inline std::string channelPixelMask(size_t channel) {
  return "/entry/instrument/detector/threshold_" + std::to_string(channel + 1) + "_channel/pixel_mask";
}

// /entry/data/data_NNNNNN, the frames of data file `block` (from 1): at least
// six digits, more where the number needs them.
inline std::string dataFilePath(uint64_t block) {
  std::ostringstream name;
  name << "/entry/data/data_" << std::setw(6) << std::setfill('0') << block;
  return name.str();
}

}  // namespace master_layout
