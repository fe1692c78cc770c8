#include "tools/Info.h"

#include <algorithm>
#include <iomanip>
#include <memory>
#include <sstream>
#include <vector>

#include "data/Collection.h"
#include "data/Dataset.h"
#include "data/FileStatus.h"
#include "data/MasterLayout.h"
#include "data/H5File.h"
#include "data/VirtualFrames.h"
#include "data/MaskValue.h"

namespace {

using master_layout::DETECTOR_SPECIFIC;
using master_layout::NXMX_PIXEL_MASK;
using master_layout::PIXEL_MASK;
const char* const FRAMES_IN_MASTER = master_layout::MASTER_FRAMES;
constexpr int MAX_BLOCK = 9999999;

void field(std::ostream& out, const std::string& name, const std::string& value) {
  out << "  " << std::left << std::setw(18) << (name + ":") << value << "\n";
}

std::string number(double value) {
  std::ostringstream text;
  text << std::setprecision(7) << value;
  return text.str();
}

// data_NNNNNN, the last name of data file `block`'s path.
std::string blockName(int block) {
  const std::string path = master_layout::dataFilePath(static_cast<uint64_t>(block));
  return path.substr(path.rfind('/') + 1);
}

std::string frameCount(size_t frames) { return std::to_string(frames) + (frames == 1 ? " frame" : " frames"); }

// One frame data set /entry/data/data_NNNNNN as the master file leads to it.
struct DataFile {
  int block = 0;
  bool linked = false;    // the path resolves in the master file
  std::string fileName;   // the external link's file name as stored; empty when there is none
  std::unique_ptr<Dataset> dataset;  // when it opens
  std::string problem;    // why it does not
};

DataFile findDataFile(const H5File& master, int block) {
  DataFile found;
  found.block = block;
  const std::string path = master_layout::dataFilePath(static_cast<uint64_t>(block));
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

// `notYetWritten`: the file is missing, but a data file before it is still
// being written, so the writer has not come to it yet.
std::string describe(const DataFile& file, size_t expectedFrames, bool notYetWritten) {
  if (!file.linked) return "no link in the master file";
  std::string text = file.fileName.empty() ? "in the master file" : file.fileName;
  if (!file.dataset)
    return text + ", " + (notYetWritten && file.problem == "missing" ? "not written yet" : file.problem);
  return text + ", " + framesText(*file.dataset, expectedFrames);
}

std::string filterText(const Dataset& dataset) {
  const std::vector<FilterDescription>& filters = dataset.filters();
  if (filters.empty()) return "none";
  std::string text;
  for (const FilterDescription& filter : filters) {
    if (!text.empty()) text += ", then ";
    if (filter.id == H5FilterMsg::LZ4) {
      text += "LZ4 (32004)";
    } else if (filter.id == H5FilterMsg::BITSHUFFLE) {
      text += "bitshuffle with LZ4 (32008)";
    } else {
      text += (filter.name.empty() ? std::string("filter") : filter.name) + " (" + std::to_string(filter.id) + ")";
    }
  }
  const bool readable =
      filters.size() == 1 && (filters[0].id == H5FilterMsg::LZ4 || filters[0].id == H5FilterMsg::BITSHUFFLE);
  return readable ? text : text + ", which the plugin cannot decode";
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
  if (dataset.isChunked()) {
    std::string shape;
    for (size_t extent : dataset.chunkShape()) shape += (shape.empty() ? "" : " x ") + std::to_string(extent);
    field(out, "chunk shape", shape);
  }
}

// A virtual frame dataset in short: its sources, the frames each gives and
// the modules (sources) that make one frame.
void describeVirtualFrames(const Dataset& dataset, std::ostream& out) {
  field(out, "stored in", std::string("a virtual dataset (") + FRAMES_IN_MASTER + ")");
  try {
    const VirtualFrames plan(dataset);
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
      if (!fileExists(sources[s].file)) text += ", missing";
      field(out, "source " + std::to_string(s + 1), text);
    }
  } catch (const std::exception& error) {
    field(out, "mappings", std::string("cannot be planned: ") + error.what());
  }
}

// Where the frames are, as the plugin finds them.
struct Storage {
  std::unique_ptr<Dataset> inMaster;  // the master file's own frames, when the first data file cannot be opened
  std::vector<DataFile> files;        // the data files, the first always; empty with inMaster
  size_t perFile = 0;                 // the first data file's frames
  bool firstStillWritten = false;     // and with it perFile only what was flushed so far
};

// Whether the plugin reads the frames from the master itself, as the
// collection's header finds it. Without a header that can be read (the
// plugin could not read it either), the master's frames are shown when the
// first data file's frames do not open.
bool framesInMaster(const H5File& master, const DataFile& first) {
  try {
    Collection collection(master.path());
    collection.readHeader();
    return collection.framesInMaster();
  } catch (const std::exception&) {
    return !first.dataset;
  }
}

Storage findStorage(const H5File& master, const Header* header) {
  Storage storage;
  DataFile first = findDataFile(master, 1);
  if (framesInMaster(master, first)) {
    try {
      storage.inMaster = std::make_unique<Dataset>(master, FRAMES_IN_MASTER);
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
    for (size_t block = 2; block <= blocks && block <= MAX_BLOCK; ++block) {
      storage.files.push_back(findDataFile(master, static_cast<int>(block)));
    }
  } else {
    // Every data file the master links to.
    for (int block = 2; storage.files.back().linked && block <= MAX_BLOCK; ++block) {
      DataFile next = findDataFile(master, block);
      if (!next.linked) break;
      storage.files.push_back(std::move(next));
    }
  }
  return storage;
}

void describeFrames(const H5File& master, const Header* header, std::ostream& out) {
  out << "frames\n";
  const Storage storage = findStorage(master, header);
  const DataFile& first = storage.files[0];
  if (storage.inMaster && storage.inMaster->isVirtual()) return describeVirtualFrames(*storage.inMaster, out);
  if (storage.inMaster) {
    field(out, "stored in", std::string("the master file (") + FRAMES_IN_MASTER + ")");
    field(out, "frames held", framesText(*storage.inMaster, header ? static_cast<size_t>(header->numberOfFrames) : 0));
    describeFrameDataSet(*storage.inMaster, out);
    if (first.linked) field(out, blockName(1), describe(first, 0, false));
    return;
  }
  if (!first.linked) {
    field(out, "stored in", std::string("nowhere: neither /entry/data/") + blockName(1) + " nor " + FRAMES_IN_MASTER +
                                " can be opened (" + first.problem + ")");
    return;
  }
  field(out, "stored in", "data files");
  const size_t perFile = storage.perFile;
  if (first.dataset && !first.dataset->dim().empty()) {
    field(out, "frames per file",
          std::to_string(perFile) +
              (storage.firstStillWritten ? " so far (the first data file is still being written)" : ""));
  }

  const Dataset* firstReadable = nullptr;
  size_t present = 0, written = 0, notYet = 0;
  bool writtenBefore = false;  // a data file before this one is still being written
  for (const DataFile& file : storage.files) {
    if (file.dataset) {
      ++present;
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
  const size_t total = storage.files.size();
  const bool settled = header && !storage.firstStillWritten;
  field(out, "data files",
        std::to_string(total) + (settled ? " expected, " : " linked, ") + std::to_string(present) + " present" +
            (written > 0 ? " (" + std::to_string(written) + " still being written)" : "") + ", " +
            (notYet > 0 ? std::to_string(notYet) + " not written yet, " : "") +
            std::to_string(total - present - notYet) + " missing");
  writtenBefore = false;
  for (const DataFile& file : storage.files) {
    size_t expected = 0;
    if (settled && perFile > 0) {
      const size_t before = static_cast<size_t>(file.block - 1) * perFile;
      expected = std::min(perFile, static_cast<size_t>(header->numberOfFrames) - before);
    }
    field(out, blockName(file.block), describe(file, expected, writtenBefore));
    writtenBefore = writtenBefore || stillWritten(file);
  }
}

void describeMask(const H5File& master, bool nxmx, std::ostream& out) {
  out << "pixel mask\n";
  if (nxmx && !Dataset::find(master, NXMX_PIXEL_MASK)) {
    field(out, "marked", std::string("none: no ") + NXMX_PIXEL_MASK + ", every pixel delivered as measured");
    return;
  }
  try {
    const Dataset mask(master, nxmx ? NXMX_PIXEL_MASK : PIXEL_MASK);
    const std::vector<size_t> dims = mask.dim();
    const size_t size = mask.dataSize();
    size_t pixels = 1;
    for (size_t extent : dims) pixels *= extent;
    if (size < 1 || size > 8 || mask.chunkDataSize() < pixels * size) {
      field(out, "marked", "cannot be counted: the mask is not read whole");
      return;
    }
    std::vector<char> bytes(mask.chunkDataSize());
    mask.read(bytes.data(), {});
    size_t minus1 = 0, minus2 = 0;
    const bool bigEndian = mask.elementType().order == ByteOrder::BIG;
    for (size_t i = 0; i < pixels; ++i) {
      if (bigEndian) std::reverse(&bytes[i * size], &bytes[i * size] + size);
      uint64_t value = 0;
      std::memcpy(&value, &bytes[i * size], size);  // little-endian, like the machine
      const int marked = maskValue(value);
      minus1 += marked == -1;
      minus2 += marked == -2;
    }
    field(out, "marked -1", std::to_string(minus1));
    field(out, "marked -2", std::to_string(minus2));
  } catch (const std::exception& error) {
    field(out, "marked", std::string("cannot be read: ") + error.what());
  }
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

void describeStorage(const std::string& master, const Header* header, std::ostream& out) {
  std::ostringstream text;
  try {
    // The plugin has opened it: it is an HDF5 file.
    const H5File file(master);
    // The plugin reads a master without the detector's own group as NXmx.
    const bool nxmx = !Dataset::find(file, DETECTOR_SPECIFIC);
    text << "master\n";
    field(text, "kind", nxmx ? "NXmx (no detectorSpecific group)" : "detector layout (detectorSpecific)");
    describeFrames(file, header, text);
    describeMask(file, nxmx, text);
  } catch (const std::exception& error) {
    text << "the master file cannot be read: " << error.what() << "\n";
  }
  out << text.str();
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
