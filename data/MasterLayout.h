#pragma once
// Where a master file keeps what the plugin reads: the NeXus groups under
// which the detector's metadata and the frames lie, the paths of the
// detector's own layout and of NeXus NXmx in them, and the names of the
// frame datasets in numbered data files. The plugin and the command read
// masters by these alone.
//
// The groups are found by their usual names first (/entry,
// /entry/instrument, /entry/instrument/detector, /entry/data, and for the
// geometry /entry/instrument/beam and /entry/sample); a group not there
// under its usual name is the first member of its parent, in the order of
// their names, whose NX_class attribute names its class (NXentry,
// NXinstrument, NXdetector, NXdata, NXbeam, NXsample). A group found
// neither way keeps its usual name, so that what is missing is named as it
// always was.

#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

class H5File;

namespace master_layout {

// A master whose mask is in the detector's own group (detectorSpecific) is
// read by the detector's layout.
constexpr const char* PIXEL_MASK = "/entry/instrument/detector/detectorSpecific/pixel_mask";
constexpr const char* N_IMAGES = "/entry/instrument/detector/detectorSpecific/nimages";
constexpr const char* N_TRIGGER = "/entry/instrument/detector/detectorSpecific/ntrigger";
constexpr const char* NXMX_PIXEL_MASK = "/entry/instrument/detector/pixel_mask";
// The frames in the master: a stack of frames or a virtual dataset.
constexpr const char* MASTER_FRAMES = "/entry/data/data";

// The frame datasets: the one in the master, and the links to those of the
// data files, `linkPrefix` followed by the file's number written with at
// least `digits` digits (more where the number needs them), the first data
// file numbered `firstNumber`.
struct FramePaths {
  std::string inMaster = MASTER_FRAMES;
  std::string linkPrefix = "/entry/data/data_";
  int digits = 6;
  uint64_t firstNumber = 1;

  // The link to the frames of data file `block` (from 1).
  std::string dataFile(uint64_t block) const {
    std::ostringstream name;
    name << linkPrefix << std::setw(digits) << std::setfill('0') << block - 1 + firstNumber;
    return name.str();
  }
};

// /entry/data/data_NNNNNN, the frames of data file `block` (from 1) under the
// usual names.
inline std::string dataFilePath(uint64_t block) { return FramePaths().dataFile(block); }

// The NeXus groups of a master, as found (see above).
struct Groups {
  std::string entry = "/entry";
  std::string instrument = "/entry/instrument";
  std::string detector = "/entry/instrument/detector";
  std::string data = "/entry/data";
  std::string beam = "/entry/instrument/beam";
  std::string sample = "/entry/sample";

  std::string detectorSpecific() const { return detector + "/detectorSpecific"; }
  // The mask of channel `channel` (from 0) of frames of channels: in the
  // NXdetector_channel group threshold_N_channel of the detector, N counted
  // from 1.
  std::string channelPixelMask(size_t channel) const {
    return detector + "/threshold_" + std::to_string(channel + 1) + "_channel/pixel_mask";
  }
};

// Finds the groups in `master`; reads nothing past what a group's lookup
// needs and throws nothing: a group whose members cannot be read keeps its
// usual name. The frames and the mask need the entry, instrument, detector
// and data groups alone; the beam and the sample groups are looked for
// with `withGeometry`.
Groups findGroups(const H5File& master, bool withGeometry = false);

// The names of the members of the group at `path` in `master`; none when it
// is not there or its members cannot be read.
std::vector<std::string> membersOf(const H5File& master, const std::string& path);

// The dataset the NXdata group `data` names by its `signal` attribute (a
// path under it), or nothing when it has none.
std::string signalOf(const H5File& master, const std::string& data);

}  // namespace master_layout
