#include "tools/Info.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "codec/FilterRows.h"
#include "data/Collection.h"
#include "data/Dataset.h"
#include "data/FileStatus.h"
#include "data/MasterLayout.h"
#include "data/H5File.h"
#include "data/VirtualFrames.h"
#include "plugin/host_lines.h"
#include "tools/FileTrouble.h"
#include "tools/Json.h"
#include "tools/MasterValues.h"

namespace {

constexpr int MAX_BLOCK = 9999999;

void field(std::ostream& out, const std::string& name, const std::string& value) {
  const std::string label = name + ":";
  out << "  " << std::left << std::setw(18) << (label.size() < 18 ? label : label + " ") << value << "\n";
}

std::string number(double value) {
  std::ostringstream text;
  text << std::setprecision(7) << value;
  return text.str();
}

// data_NNNNNN, the last name of data file `block`'s path.
std::string blockName(const master_layout::FramePaths& paths, int block) {
  const std::string path = paths.dataFile(static_cast<uint64_t>(block));
  return path.substr(path.rfind('/') + 1);
}

std::string frameCount(size_t frames) { return std::to_string(frames) + (frames == 1 ? " frame" : " frames"); }

// The channel TARVIC_CHANNEL names (counted from 1), from 0: the first
// without it, none for a value that names no channel (the plugin then
// refuses the collection).
std::optional<size_t> chosenChannel() {
  const char* value = std::getenv("TARVIC_CHANNEL");
  if (value == nullptr || *value == '\0') return 0;
  uint64_t number = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || number > UINT32_MAX) return std::nullopt;
    number = number * 10 + static_cast<uint64_t>(*c - '0');
  }
  if (number == 0 || number > UINT32_MAX) return std::nullopt;
  return static_cast<size_t>(number - 1);
}

// One frame data set /entry/data/data_NNNNNN as the master file leads to it.
struct DataFile {
  int block = 0;
  bool linked = false;    // the path resolves in the master file
  std::string fileName;   // the external link's file name as stored; empty when there is none
  std::unique_ptr<Dataset> dataset;  // when it opens
  std::string problem;    // why it does not
  std::string cut;        // when it opens: "cut short at N of M bytes" when the file is shorter than it needs
};

// Whether the file that holds `dataset` is as long as its superblock says its
// structures need ("cut short at N of M bytes"); empty when it is, or while a
// writer still has it open (and may not have flushed its end yet).
std::string cutShort(const Dataset& dataset) {
  if (dataset.openBySwmrWriter()) return "";
  const std::string trouble = fileTrouble(dataset.file().path());
  return trouble.rfind("cut short", 0) == 0 ? trouble : "";
}

DataFile findDataFile(const H5File& master, const master_layout::FramePaths& paths, int block) {
  DataFile found;
  found.block = block;
  const std::string path = paths.dataFile(static_cast<uint64_t>(block));
  try {
    const std::optional<ResolvedPath> resolved = Dataset::locate(master, path);
    if (!resolved) {
      found.problem = "the master file has no " + path;
      return found;
    }
    found.linked = true;
    if (resolved->externalLink) found.fileName = resolved->externalLink->fileName;
  } catch (const std::exception& error) {
    found.problem = error.what();
    return found;
  }
  try {
    found.dataset = std::make_unique<Dataset>(master, path);
    found.cut = cutShort(*found.dataset);
  } catch (const std::exception& error) {
    const std::string& name = found.fileName;
    const bool missing = !name.empty() && !fileExists(master.linkedPath(name));
    found.problem = missing ? "missing" : std::string("cannot be read: ") + error.what();
  }
  return found;
}

size_t framesHeld(const Dataset& dataset) {
  const std::vector<size_t> dims = dataset.dim();
  return dims.empty() ? 0 : dims[0];
}

bool stillWritten(const DataFile& file) { return file.dataset && file.dataset->openBySwmrWriter(); }

// The frames a dataset holds, "so far" while its writer still has it open.
std::string framesText(const Dataset& dataset, size_t expectedFrames) {
  const size_t frames = framesHeld(dataset);
  const bool written = dataset.openBySwmrWriter();
  std::string text = frameCount(frames) + (written ? " so far" : "");
  if (expectedFrames > 0 && frames < expectedFrames) text += " (" + std::to_string(expectedFrames) + " expected)";
  return written ? text + ", still being written" : text;
}

std::string filterText(const Dataset& dataset);

// `notYetWritten`: the file is missing, but a data file before it is still
// being written, so the writer has not come to it yet. `commonFilter`: the
// filter shown for the frames, which a file stored otherwise names.
std::string describe(const H5File& master, const DataFile& file, size_t expectedFrames, bool notYetWritten,
                     const std::string& commonFilter) {
  if (!file.linked) return "no link in the master file";
  std::string text = file.fileName.empty() ? "in the master file" : file.fileName;
  if (!file.dataset)
    return text + ", " + (notYetWritten && file.problem == "missing" ? "not written yet" : file.problem);
  text += ", " + framesText(*file.dataset, expectedFrames);
  if (!file.cut.empty()) text += ", " + file.cut;
  const std::string filter = filterText(*file.dataset);
  if (filter != commonFilter) text += ", filter " + filter;
  // Where the link led, when it is not where the master's path names it
  // (links are followed from the folder of the master's real path).
  const std::string& found = file.dataset->file().path();
  const std::string& name = file.fileName;
  if (!name.empty() && found != master.namedPath(name)) text += ", found at " + found;
  return text;
}

bool filterReadable(const Dataset& dataset) { return dataset.filterProblem().empty(); }

std::string filterText(const Dataset& dataset) {
  const std::vector<FilterDescription>& filters = dataset.filters();
  if (filters.empty()) return "none";
  std::string text;
  for (const FilterDescription& filter : filters) {
    text += (text.empty() ? "" : ", then ") + filterTitle(filter, dataset.elementSize());
  }
  return filterReadable(dataset) ? text : text + ", which the plugin cannot decode: " + dataset.filterProblem();
}

std::string chunkIndexText(const H5DataLayoutMsg& layout) {
  if (!layout.isChunked()) return layout.layoutClass() == 0 ? "none (compact)" : "none (contiguous)";
  if (layout.version() == 3) return "version-1 B-tree";
  switch (layout.chunkIndexingType()) {
    case 1:
      return "single chunk";
    case 2:
      return "implicit";
    case 3:
      return "fixed array";
    case 4:
      return "extensible array";
    case 5:
      return "version-2 B-tree";
    default:
      return "unknown (type " + std::to_string(layout.chunkIndexingType()) + ")";
  }
}

void describeFrameDataSet(const Dataset& dataset, std::ostream& out) {
  field(out, "filter", filterText(dataset));
  field(out, "chunk index", chunkIndexText(dataset.layout()));
  for (const auto& [file, offset] : dataset.externalFiles()) {
    field(out, "raw data file", file + (offset != 0 ? " from byte " + std::to_string(offset) : ""));
  }
  if (dataset.isChunked()) {
    std::string shape;
    for (size_t extent : dataset.chunkShape()) shape += (shape.empty() ? "" : " x ") + std::to_string(extent);
    field(out, "chunk shape", shape);
  }
}

// Appends a source's filter to `text` when it has one; returns why its
// frames cannot be read (its dataset does not open, or its filter cannot be
// decoded), empty when they can.
std::string sourceFilterTrouble(const VirtualSource& source, std::string& text) {
  try {
    const Dataset dataset(H5File(source.file), source.dataset);
    if (!dataset.filters().empty()) text += ", filter " + filterText(dataset);
    return filterReadable(dataset) ? "" : "filter";
  } catch (const std::exception& error) {
    text += std::string(", cannot be read: ") + error.what();
    return error.what();
  }
}

// A virtual frame dataset in short: its sources, the frames each gives and
// the modules (sources) that make one frame.
// Returns the number of sources whose files are missing.
size_t describeVirtualFrames(const Dataset& dataset, const std::string& path, std::ostream& out) {
  size_t missing = 0;
  field(out, "stored in", "a virtual dataset (" + path + ")");
  try {
    const VirtualFrames plan(dataset, chosenChannel().value_or(0));
    field(out, "virtual frames", frameCount(plan.frameCount()));
    const std::vector<VirtualSource>& sources = plan.sources();
    std::vector<std::vector<size_t>> framesOf(sources.size());  // the frames each source reaches
    size_t modules = 0, unplanned = 0;
    std::string firstProblem;
    for (size_t frame = 0; frame < plan.frameCount(); ++frame) {
      std::vector<size_t> inFrame;
      for (const FramePiece& piece : plan.pieces(frame)) {
        if (std::find(inFrame.begin(), inFrame.end(), piece.source) == inFrame.end()) inFrame.push_back(piece.source);
      }
      for (size_t source : inFrame) framesOf[source].push_back(frame);
      modules = std::max(modules, inFrame.size());
      const std::string problem = plan.problem(frame);
      if (!problem.empty() && unplanned++ == 0) firstProblem = "frame " + std::to_string(frame + 1) + " " + problem;
    }
    field(out, "sources", std::to_string(sources.size()));
    field(out, "modules", std::to_string(modules) + " per frame at most");
    if (unplanned > 0) field(out, "unplanned frames", std::to_string(unplanned) + ", " + firstProblem);
    for (size_t s = 0; s < sources.size(); ++s) {
      const size_t reached = framesOf[s].size();
      std::string text = sources[s].file + " " + sources[s].dataset + ", " + frameCount(reached);
      if (reached > 0) text += " (" + std::to_string(framesOf[s].front()) + " to " + std::to_string(framesOf[s].back()) + ")";
      if (!fileExists(sources[s].file)) {
        text += ", missing";
        ++missing;
      } else {
        const std::string trouble = sourceFilterTrouble(sources[s], text);
        missing += !trouble.empty();
      }
      field(out, "source " + std::to_string(s + 1), text);
    }
  } catch (const std::exception& error) {
    field(out, "mappings", std::string("cannot be planned: ") + error.what());
    ++missing;
  }
  return missing;
}

// Where the frames are, as the plugin finds them.
struct Storage {
  master_layout::FramePaths paths;    // where the plugin looks for the frames
  std::unique_ptr<Dataset> inMaster;  // the master file's own frames, when the first data file cannot be opened
  std::vector<DataFile> files;        // the data files, the first always; empty with inMaster
  size_t perFile = 0;                 // the first data file's frames
  bool firstStillWritten = false;     // and with it perFile only what was flushed so far
  // The data files the header's frame count calls for; files holds them
  // all, or up to a run of UNLINKED_RUN the master has no link to, after
  // which the rest are not looked for one by one.
  size_t expected = 0;
};

// Data files without a link in a row after which no more are looked for.
constexpr size_t UNLINKED_RUN = 64;

// Where the plugin looks for the frames, and whether it reads them from the
// master itself, as the collection's header finds them. Without a header
// that can be read (the plugin could not read it either), the usual paths,
// as far as the header found them, and the master's frames when the first
// data file's frames do not open.
Storage findStorage(const H5File& master, const Header* header) {
  Storage storage;
  std::optional<bool> inMaster;
  try {
    Collection collection(master.path());
    try {
      collection.readHeader();
      inMaster = collection.framesInMaster();
    } catch (const std::exception&) {
    }
    storage.paths = collection.framePaths();
  } catch (const std::exception&) {
  }
  DataFile first = findDataFile(master, storage.paths, 1);
  if (inMaster.value_or(!first.dataset)) {
    try {
      storage.inMaster = std::make_unique<Dataset>(master, storage.paths.inMaster);
    } catch (const std::exception&) {
    }
  }
  storage.files.push_back(std::move(first));
  if (storage.inMaster || !storage.files[0].linked) return storage;
  storage.firstStillWritten = stillWritten(storage.files[0]);
  if (storage.files[0].dataset) storage.perFile = framesHeld(*storage.files[0].dataset);
  // While the first data file is written, its frames tell nothing of how many
  // data files the header's frame count calls for.
  if (header && storage.perFile > 0 && !storage.firstStillWritten) {
    const size_t blocks = (static_cast<size_t>(header->numberOfFrames) + storage.perFile - 1) / storage.perFile;
    storage.expected = std::min<size_t>(blocks, MAX_BLOCK);
    size_t unlinked = 0;
    for (size_t block = 2; block <= storage.expected && unlinked < UNLINKED_RUN; ++block) {
      storage.files.push_back(findDataFile(master, storage.paths, static_cast<int>(block)));
      unlinked = storage.files.back().linked ? 0 : unlinked + 1;
    }
  } else {
    // Every data file the master links to.
    for (int block = 2; storage.files.back().linked && block <= MAX_BLOCK; ++block) {
      DataFile next = findDataFile(master, storage.paths, block);
      if (!next.linked) break;
      storage.files.push_back(std::move(next));
    }
  }
  return storage;
}

// One channel of frames of channels (frames, channels, rows, columns).
struct Channel {
  std::string name;                     // as /entry/data/channel gives it; empty when it names none
  std::optional<double> energy;         // threshold_N_channel/threshold_energy beside the detector
  bool single = false;                  // the energy stored as a 32-bit float
  std::optional<std::string> units;     // the energy's units attribute
  std::string source;                   // the energy's dataset, empty when the master has none
  bool read = false;                    // the channel read: chosenChannel()'s
};

// The channels of the frames, in order; none for frames without channels.
std::vector<Channel> findChannels(const H5File& master, const Header* header) {
  size_t channels = 0;
  try {
    const Storage storage = findStorage(master, header);
    const Dataset* frames = storage.inMaster ? storage.inMaster.get() : storage.files[0].dataset.get();
    if (frames != nullptr && frames->dim().size() == 4) channels = frames->dim()[1];
  } catch (const std::exception&) {
  }
  if (channels == 0) return {};
  const master_layout::Groups groups = master_layout::findGroups(master);
  std::vector<std::string> names;
  try {
    if (const std::optional<MasterDataset> listed = MasterDataset::find(master, groups.data + "/channel")) {
      names = listed->value().texts;
    }
  } catch (const std::exception&) {
    names.clear();  // a damaged list names none
  }
  const std::optional<size_t> read = chosenChannel();
  std::vector<Channel> found(channels);
  for (size_t k = 0; k < channels; ++k) {
    Channel& channel = found[k];
    if (k < names.size()) channel.name = names[k];
    channel.read = read == k;
    const std::string energy = groups.detector + "/threshold_" + std::to_string(k + 1) + "_channel/threshold_energy";
    try {
      if (const std::optional<MasterDataset> stored = MasterDataset::find(master, energy)) {
        channel.source = energy;
        const StoredValue value = stored->value();
        if (!value.numbers.empty()) {
          channel.energy = value.numbers[0];
          channel.single = value.single;
        }
        const std::optional<StoredValue> units = stored->attribute("units");
        if (units && units->isText) channel.units = units->text;
      }
    } catch (const std::exception&) {
    }
  }
  return found;
}

// The channels with their names, threshold energies and the one read.
void describeChannels(const std::vector<Channel>& channels, std::ostream& out) {
  if (channels.empty()) return;
  out << "channels\n";
  for (size_t k = 0; k < channels.size(); ++k) {
    const Channel& channel = channels[k];
    std::string text = channel.name.empty() ? "not named" : channel.name;
    if (channel.energy) text += ", threshold energy " + number(*channel.energy) + (channel.units ? " " + *channel.units : "");
    if (channel.read) text += "  (read)";
    field(out, "channel " + std::to_string(k + 1), text);
  }
}

// Returns the number of frame files that cannot be read: missing, unreadable
// or stored with a filter the plugin cannot decode.
size_t describeFrames(const H5File& master, const Header* header, std::ostream& out) {
  out << "frames\n";
  const Storage storage = findStorage(master, header);
  const DataFile& first = storage.files[0];
  if (storage.inMaster && storage.inMaster->isVirtual()) {
    return describeVirtualFrames(*storage.inMaster, storage.paths.inMaster, out);
  }
  if (storage.inMaster) {
    field(out, "stored in", "the master file (" + storage.paths.inMaster + ")");
    field(out, "frames held", framesText(*storage.inMaster, header ? static_cast<size_t>(header->numberOfFrames) : 0));
    const std::string cut = cutShort(*storage.inMaster);
    if (!cut.empty()) field(out, "master file", cut);
    describeFrameDataSet(*storage.inMaster, out);
    if (first.linked) {
      field(out, blockName(storage.paths, 1), describe(master, first, 0, false, filterText(*storage.inMaster)));
    }
    return filterReadable(*storage.inMaster) && cut.empty() ? 0 : 1;
  }
  if (!first.linked) {
    field(out, "stored in", "nowhere: neither " + storage.paths.dataFile(1) + " nor " + storage.paths.inMaster +
                                " can be opened (" + first.problem + ")");
    return 1;
  }
  field(out, "stored in", "data files");
  const size_t perFile = storage.perFile;
  if (first.dataset && !first.dataset->dim().empty()) {
    field(out, "frames per file",
          std::to_string(perFile) +
              (storage.firstStillWritten ? " so far (the first data file is still being written)" : ""));
  }

  const Dataset* firstReadable = nullptr;
  size_t present = 0, written = 0, notYet = 0, unreadable = 0;
  bool writtenBefore = false;  // a data file before this one is still being written
  for (const DataFile& file : storage.files) {
    if (file.dataset) {
      ++present;
      unreadable += !filterReadable(*file.dataset) || !file.cut.empty();
      if (!firstReadable) firstReadable = file.dataset.get();
    } else if (writtenBefore && file.problem == "missing") {
      ++notYet;
    }
    if (stillWritten(file)) {
      ++written;
      writtenBefore = true;
    }
  }
  if (firstReadable) describeFrameDataSet(*firstReadable, out);
  const size_t looked = storage.files.size();
  const size_t total = std::max(looked, storage.expected);
  const bool settled = header && !storage.firstStillWritten;
  field(out, "data files",
        std::to_string(total) + (settled ? " expected, " : " linked, ") + std::to_string(present) + " present" +
            (written > 0 ? " (" + std::to_string(written) + " still being written)" : "") + ", " +
            (notYet > 0 ? std::to_string(notYet) + " not written yet, " : "") +
            std::to_string(total - present - notYet) + " missing");
  // One line for each data file, a run of files said alike in one line.
  writtenBefore = false;
  std::string runText;
  int runFirst = 0, runLast = 0;
  auto endRun = [&] {
    if (runFirst == 0) return;
    const std::string firstName = blockName(storage.paths, runFirst);
    field(out, runFirst == runLast ? firstName : firstName + " to " + blockName(storage.paths, runLast), runText);
    runFirst = 0;
  };
  for (const DataFile& file : storage.files) {
    size_t expected = 0;
    if (settled && perFile > 0) {
      const size_t before = static_cast<size_t>(file.block - 1) * perFile;
      expected = std::min(perFile, static_cast<size_t>(header->numberOfFrames) - before);
    }
    const std::string text =
        describe(master, file, expected, writtenBefore, firstReadable ? filterText(*firstReadable) : "");
    writtenBefore = writtenBefore || stillWritten(file);
    if (runFirst != 0 && text == runText && file.block == runLast + 1 && !file.dataset) {
      runLast = file.block;
      continue;
    }
    endRun();
    if (file.dataset) {
      field(out, blockName(storage.paths, file.block), text);
    } else {
      runText = text;
      runFirst = runLast = file.block;
    }
  }
  endRun();
  if (total > looked) {
    field(out, blockName(storage.paths, static_cast<int>(looked + 1)) + " to " +
                   blockName(storage.paths, static_cast<int>(total)),
          "not looked for one by one: the " + std::to_string(UNLINKED_RUN) +
              " before them have no link in the master file");
  }
  return unreadable + (total - present - notYet);
}

// What the pixel mask marks, and the layout the library read the master by
// (data/Collection.h): as far as the header got when it cannot be read.
struct MaskCounts {
  bool present = true;
  size_t minus1 = 0;
  size_t minus2 = 0;
  std::string problem;  // why the mask cannot be counted; empty when it was
  Collection::Layout layout;
};

// Counted from the mask the plugin applies (read whole, chunked and
// compressed or not), as the collection's header reads it.
MaskCounts countMask(const H5File& master) {
  MaskCounts counts;
  std::optional<Collection> collection;
  try {
    collection.emplace(master.path());
    const Collection::Header header = collection->readHeader();
    const int8_t* mask = collection->mask();
    counts.present = mask != nullptr;
    const size_t pixels = static_cast<size_t>(header.width) * static_cast<size_t>(header.height);
    for (size_t i = 0; mask != nullptr && i < pixels; ++i) {
      counts.minus1 += mask[i] == -1;
      counts.minus2 += mask[i] == -2;
    }
  } catch (const CollectionError& error) {
    counts.problem = "cannot be read: " + hostLine(error);
  } catch (const std::exception& error) {
    counts.problem = std::string("cannot be read: ") + error.what();
  }
  if (collection) counts.layout = collection->layout();
  return counts;
}

void describeLayout(const Collection::Layout& layout, std::ostream& out) {
  if (!layout.name.empty()) field(out, "layout", layout.name);
  if (!layout.mask.empty()) field(out, "mask", layout.mask);
  if (!layout.counts.empty()) field(out, "counts", layout.counts);
}

std::string kindText(const Collection::Layout& layout) {
  if (!layout.nxmx) return "detector layout (detectorSpecific)";
  return layout.hasSpecific ? "NXmx (detectorSpecific for its counts only)" : "NXmx (no detectorSpecific group)";
}

void describeMask(const MaskCounts& counts, std::ostream& out) {
  out << "pixel mask\n";
  if (!counts.present) {
    field(out, "marked", counts.layout.mask);
  } else if (!counts.problem.empty()) {
    field(out, "marked", counts.problem);
  } else {
    field(out, "marked -1", std::to_string(counts.minus1));
    field(out, "marked -2", std::to_string(counts.minus2));
  }
}

// The geometry's values in the order shown, with their names in words and in JSON.
struct GeometryField {
  const char* label;
  const char* key;
  GeometryValue Geometry::*value;          // or
  GeometryDirection Geometry::*direction;
};
const GeometryField GEOMETRY_FIELDS[] = {
    {"wavelength", "wavelength", &Geometry::wavelength, nullptr},
    {"distance", "detector_distance", &Geometry::detectorDistance, nullptr},
    {"beam centre x", "beam_centre_x", &Geometry::beamCentreX, nullptr},
    {"beam centre y", "beam_centre_y", &Geometry::beamCentreY, nullptr},
    {"pixel size x", "pixel_size_x", &Geometry::pixelSizeX, nullptr},
    {"pixel size y", "pixel_size_y", &Geometry::pixelSizeY, nullptr},
    {"start angle", "start_angle", &Geometry::startAngle, nullptr},
    {"angle increment", "angle_increment", &Geometry::angleIncrement, nullptr},
    {"rotation axis", "rotation_axis", nullptr, &Geometry::rotationAxis},
    {"detector x axis", "detector_x_axis", nullptr, &Geometry::detectorXAxis},
    {"detector y axis", "detector_y_axis", nullptr, &Geometry::detectorYAxis},
    {"sensor thickness", "sensor_thickness", &Geometry::sensorThickness, nullptr},
    {"count time", "count_time", &Geometry::countTime, nullptr},
    {"frame time", "frame_time", &Geometry::frameTime, nullptr},
    {"count cutoff", "count_cutoff", &Geometry::countCutoff, nullptr},
};

std::string geometryText(const GeometryValue& value) {
  if (value) return number(*value.value) + " " + value.unit + "  (" + value.source + ": " + value.stored + ")";
  if (value.source.empty()) return "not in the master";
  return value.source + " " + value.problem;
}

std::string directionText(const GeometryDirection& direction) {
  if (!direction) return direction.source.empty() ? "not in the master" : direction.source + " " + direction.problem;
  const std::array<double, 3>& v = *direction.value;
  return number(v[0]) + " " + number(v[1]) + " " + number(v[2]) + "  (" + direction.source + ")";
}

void geometryJson(Json& json, const char* name, const GeometryValue& value) {
  json.key(name).beginObject().key("value");
  // With the digits of the type it was stored as: a float's (0.97625, not
  // 0.9762499928), or the 15 a double holds for any decimal, so that the
  // conversion into the unit shown adds no digits (0.00045 m is 0.45 mm,
  // not 0.45000000000000007).
  if (!value) {
    json.null();
  } else if (value.single) {
    json.value(static_cast<float>(*value.value));
  } else {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.15g", *value.value);
    json.value(std::strtod(digits, nullptr));
  }
  json.key("units").value(value.unit);
  json.key("source").value(value.source).key("stored").value(value.stored);
  if (!value.problem.empty()) json.key("problem").value(value.problem);
  json.endObject();
}

void geometryJson(Json& json, const char* name, const GeometryDirection& direction) {
  json.key(name).beginObject().key("value");
  if (direction) {
    json.beginArray();
    for (double component : *direction.value) json.value(component);
    json.endArray();
  } else {
    json.null();
  }
  json.key("units").null().key("source").value(direction.source);
  if (!direction.problem.empty()) json.key("problem").value(direction.problem);
  json.endObject();
}

// How a frame dataset is stored: its chunk shape and index, and its filters
// with their parameters (the client data of the filter pipeline).
void storageJson(Json& json, const Dataset& dataset) {
  json.key("chunk_shape");
  if (dataset.isChunked()) {
    json.beginArray();
    for (size_t extent : dataset.chunkShape()) json.value(extent);
    json.endArray();
  } else {
    json.null();
  }
  json.key("chunk_index").value(chunkIndexText(dataset.layout()));
  json.key("filters").beginArray();
  for (const FilterDescription& filter : dataset.filters()) {
    json.beginObject().key("id").value(static_cast<int>(filter.id));
    const FilterRow* row = filterRow(filter.id);
    json.key("name").value(row != nullptr ? std::string(row->name) : filter.name);
    json.key("parameters").beginArray();
    for (int parameter : filter.clientData) json.value(parameter);
    json.endArray().endObject();
  }
  json.endArray();
}

void filesJson(Json& json, const H5File& master, const Header* header, size_t& unreadable) {
  const Storage storage = findStorage(master, header);
  json.key("frames").beginObject();
  if (storage.inMaster && storage.inMaster->isVirtual()) {
    json.key("stored_in").value("virtual dataset").key("sources").beginArray();
    try {
      const VirtualFrames plan(*storage.inMaster, chosenChannel().value_or(0));
      for (const VirtualSource& source : plan.sources()) {
        const bool present = fileExists(source.file);
        unreadable += !present;
        json.beginObject().key("path").value(source.file).key("dataset").value(source.dataset);
        json.key("present").value(present);
        if (present) {
          std::string filter;
          const std::string trouble = sourceFilterTrouble(source, filter);
          unreadable += !trouble.empty();
          json.key("filter").value(filter.empty() ? "none" : filter.substr(2));
        }
        json.endObject();
      }
    } catch (const std::exception& error) {
      ++unreadable;
      json.beginObject().key("problem").value(std::string("cannot be planned: ") + error.what()).endObject();
    }
    json.endArray().endObject();
    return;
  }
  std::vector<std::pair<std::string, const Dataset*>> held;  // name and path, dataset
  json.key("stored_in").value(storage.inMaster ? "master" : "data files");
  json.key("files").beginArray();
  auto fileJson = [&](const std::string& name, const std::string& path, const Dataset* dataset,
                      const std::string& problem) {
    json.beginObject().key("name").value(name).key("path").value(path);
    json.key("present").value(dataset != nullptr);
    if (dataset) {
      json.key("found_at").value(dataset->file().path());
      json.key("frames").value(framesHeld(*dataset)).key("filter").value(filterText(*dataset));
      json.key("still_written").value(dataset->openBySwmrWriter());
      storageJson(json, *dataset);
      const std::string cut = cutShort(*dataset);
      if (!cut.empty()) json.key("problem").value(cut);
      unreadable += !filterReadable(*dataset) || !cut.empty();
    } else {
      json.key("problem").value(problem);
    }
    json.endObject();
  };
  if (storage.inMaster) {
    fileJson(storage.paths.inMaster, master.path(), storage.inMaster.get(), "");
  } else {
    bool writtenBefore = false;
    for (const DataFile& file : storage.files) {
      const std::string path = file.fileName.empty() ? master.path() : master.linkedPath(file.fileName);
      const bool notYet = writtenBefore && file.problem == "missing";
      fileJson(blockName(storage.paths, file.block), path, file.dataset.get(),
               notYet ? "not written yet" : file.problem);
      unreadable += !file.dataset && !notYet;
      writtenBefore = writtenBefore || stillWritten(file);
    }
  }
  json.endArray();
  if (!storage.inMaster) json.key("frames_per_file").value(storage.perFile);
  json.endObject();
}

// The channels as an array, null for frames without channels.
void channelsJson(Json& json, const std::vector<Channel>& channels) {
  json.key("channels");
  if (channels.empty()) {
    json.null();
    return;
  }
  json.beginArray();
  for (size_t k = 0; k < channels.size(); ++k) {
    const Channel& channel = channels[k];
    json.beginObject().key("number").value(k + 1).key("name");
    if (channel.name.empty()) {
      json.null();
    } else {
      json.value(channel.name);
    }
    json.key("threshold_energy").beginObject().key("value");
    if (!channel.energy) {
      json.null();
    } else if (channel.single) {
      json.value(static_cast<float>(*channel.energy));
    } else {
      json.value(*channel.energy);
    }
    json.key("units");
    if (channel.units) {
      json.value(*channel.units);
    } else {
      json.null();
    }
    json.key("source").value(channel.source).endObject();
    json.key("read").value(channel.read).endObject();
  }
  json.endArray();
}

}  // namespace

void describeHeader(const Header* header, int errorFlag, std::ostream& out) {
  out << "header\n";
  if (!header) {
    out << "  the plugin cannot read it (error code " << errorFlag << ")\n";
    return;
  }
  field(out, "width", std::to_string(header->width));
  field(out, "height", std::to_string(header->height));
  field(out, "bytes per pixel", std::to_string(header->bytesPerPixel));
  field(out, "x pixel size", number(header->xPixelSize));
  field(out, "y pixel size", number(header->yPixelSize));
  field(out, "frames", std::to_string(header->numberOfFrames));
}

size_t describeStorage(const std::string& master, const Header* header, std::ostream& out) {
  std::ostringstream text;
  size_t unreadable = 0;
  try {
    // The plugin has opened it: it is an HDF5 file.
    const H5File file(master);
    // The layout the plugin takes, by the library's own reading of the master.
    const MaskCounts read = countMask(file);
    text << "master\n";
    field(text, "kind", kindText(read.layout));
    describeLayout(read.layout, text);
    unreadable = describeFrames(file, header, text);
    describeChannels(findChannels(file, header), text);
    describeMask(read, text);
  } catch (const std::exception& error) {
    text << "the master file cannot be read: " << error.what() << "\n";
    unreadable = 1;
  }
  out << text.str();
  return unreadable;
}

WritingState writingState(const std::string& master, const Header& header) {
  WritingState state;
  bool stillWrittenFound = false;
  try {
    const H5File file(master);
    const Storage storage = findStorage(file, &header);
    if (storage.inMaster) {
      state.framesWritten = framesHeld(*storage.inMaster);
      stillWrittenFound = storage.inMaster->openBySwmrWriter();
    }
    for (const DataFile& dataFile : storage.files) {
      if (dataFile.dataset && !storage.inMaster) state.framesWritten += framesHeld(*dataFile.dataset);
      stillWrittenFound = stillWrittenFound || stillWritten(dataFile);
    }
  } catch (const std::exception&) {
  }
  // Between two data files no file is open: the writer has finished only when
  // the files hold every frame the header announces.
  state.finished = !stillWrittenFound && state.framesWritten >= static_cast<size_t>(header.numberOfFrames);
  return state;
}

void describeGeometry(const Geometry& geometry, std::ostream& out) {
  out << "geometry\n";
  for (const GeometryField& entry : GEOMETRY_FIELDS) {
    field(out, entry.label, entry.value ? geometryText(geometry.*entry.value) : directionText(geometry.*entry.direction));
  }
  field(out, "sensor material", geometry.sensorMaterial.empty() ? "not in the master"
                                                                : geometry.sensorMaterial + "  (" + geometry.sensorMaterialSource + ")");
}

InfoJson infoJson(const std::string& master, const std::string& plugin, const Header* header, int errorFlag) {
  InfoJson result;
  Json json;
  json.beginObject().key("master").value(master).key("plugin").value(plugin);
  json.key("header");
  if (header) {
    json.beginObject().key("width").value(header->width).key("height").value(header->height);
    json.key("bytes_per_pixel").value(header->bytesPerPixel);
    json.key("pixel_size_x").value(header->xPixelSize).key("pixel_size_y").value(header->yPixelSize);
    json.key("pixel_size_units").value("m");
    json.key("frames").value(header->numberOfFrames).endObject();
  } else {
    json.null().key("header_error_code").value(errorFlag);
  }
  try {
    const H5File file(master);
    const MaskCounts read = countMask(file);
    json.key("kind").value(read.layout.nxmx ? "NXmx" : "detector layout");
    json.key("layout").beginObject().key("name").value(read.layout.name).key("mask").value(read.layout.mask);
    json.key("counts").value(read.layout.counts).endObject();
    filesJson(json, file, header, result.unreadable);
    channelsJson(json, findChannels(file, header));
    const MaskCounts& mask = read;
    json.key("mask").beginObject().key("present").value(mask.present);
    if (!mask.problem.empty()) {
      json.key("problem").value(mask.problem);
    } else if (mask.present) {
      json.key("marked_minus_1").value(mask.minus1).key("marked_minus_2").value(mask.minus2);
    }
    json.endObject();
    const Geometry geometry = readGeometry(file);
    json.key("geometry").beginObject();
    for (const GeometryField& entry : GEOMETRY_FIELDS) {
      if (entry.value) {
        geometryJson(json, entry.key, geometry.*entry.value);
      } else {
        geometryJson(json, entry.key, geometry.*entry.direction);
      }
    }
    json.key("sensor_material").beginObject().key("value");
    if (geometry.sensorMaterial.empty()) {
      json.null();
    } else {
      json.value(geometry.sensorMaterial);
    }
    json.key("units").null().key("source").value(geometry.sensorMaterialSource).endObject();
    json.endObject();
  } catch (const std::exception& error) {
    json.key("problem").value(std::string("the master file cannot be read: ") + error.what());
    result.unreadable = 1;
  }
  json.endObject();
  result.text = json.text();
  return result;
}

struct FrameDiagnosis::Files {
  std::unique_ptr<Collection> collection;  // null when its header cannot be read
  Storage storage;  // of the data files, for the run of them not looked for one by one
  bool virtualFrames = false;
  std::map<std::string, std::string> troubles;  // fileTrouble() of each file asked about
};

FrameDiagnosis::FrameDiagnosis(const std::string& master, const Header& header) : files_(std::make_unique<Files>()) {
  try {
    auto collection = std::make_unique<Collection>(master, chosenChannel().value_or(0));
    collection->readHeader();
    files_->collection = std::move(collection);
    files_->storage = findStorage(H5File(master), &header);
    files_->virtualFrames = files_->storage.inMaster && files_->storage.inMaster->isVirtual();
  } catch (const std::exception&) {
    // Without the header, the plugin's lines say why.
  }
}

FrameDiagnosis::~FrameDiagnosis() = default;

const std::string& FrameDiagnosis::trouble(const std::string& path) const {
  const auto found = files_->troubles.find(path);
  if (found != files_->troubles.end()) return found->second;
  return files_->troubles[path] = fileTrouble(path);
}

int FrameDiagnosis::unlinkedFrom() const {
  const Storage& storage = files_->storage;
  if (files_->virtualFrames || storage.inMaster || storage.perFile == 0 || storage.files.size() >= storage.expected) return 0;
  const uint64_t frame = uint64_t{storage.files.size()} * storage.perFile + 1;
  return frame > INT_MAX ? 0 : static_cast<int>(frame);
}

FailureCause FrameDiagnosis::unlinkedCause() const {
  const Storage& storage = files_->storage;
  return {storage.paths.dataFile(storage.files.size() + 1) + " to " +
              blockName(storage.paths, static_cast<int>(storage.expected)),
          "not read: no data file looked for one by one after " + std::to_string(UNLINKED_RUN) +
              " in a row without a link in the master file"};
}

FailureCause FrameDiagnosis::causeOf(int frame) const {
  if (!files_->collection) return {};
  // The frame's plan, as the plugin makes it: its trouble names the file and says why.
  const FramePlan plan = files_->collection->plan(frame);
  if (plan.trouble == FramePlan::Trouble::FILE_NOT_OPENED || plan.trouble == FramePlan::Trouble::FILE_CUT_SHORT) {
    const std::string& words = trouble(plan.troublePath);
    return {plan.troubleFile, words.empty() ? plan.reason : words};
  }
  return {plan.troubleFile, plan.reason};
}
