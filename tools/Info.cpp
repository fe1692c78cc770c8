#include "tools/Info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <memory>
#include <sstream>
#include <vector>

#include "data/Dataset.h"
#include "data/H5File.h"
#include "data/VirtualFrames.h"
#include "hdf5/H5Superblock.h"
#include "path/PathResolver.h"
#include "plugin/mask_value.h"
#include "tools/OutputCapture.h"

namespace {

const char* const FRAMES_IN_MASTER = "/entry/data/data";
const char* const DETECTOR_SPECIFIC = "/entry/instrument/detector/detectorSpecific";
const char* const PIXEL_MASK = "/entry/instrument/detector/detectorSpecific/pixel_mask";
const char* const NXMX_PIXEL_MASK = "/entry/instrument/detector/pixel_mask";
constexpr int MAX_BLOCK = 9999999;

void field(std::ostream& out, const std::string& name, const std::string& value) {
  out << "  " << std::left << std::setw(18) << (name + ":") << value << "\n";
}

std::string number(double value) {
  std::ostringstream text;
  text << std::setprecision(7) << value;
  return text.str();
}

std::string blockName(int block) {
  char name[32];
  std::snprintf(name, sizeof name, "data_%06d", block);
  return name;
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

bool fileExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

DataFile findDataFile(const H5File& master, int block) {
  DataFile found;
  found.block = block;
  const std::string path = "/entry/data/" + blockName(block);
  try {
    ResolvedPath resolved = PathResolver(H5Superblock::find(master.fileAddress(), master.fileSize())).resolve(H5Path(path));
    found.linked = true;
    if (resolved.externalLink) found.fileName = resolved.externalLink->fileName;
  } catch (const std::exception& error) {
    found.problem = error.what();
    return found;
  }
  try {
    found.dataset = std::make_unique<Dataset>(master, path);
  } catch (const std::exception& error) {
    const std::string& name = found.fileName;
    const bool missing = !name.empty() && !fileExists(name[0] == '/' ? name : master.fileDir() + "/" + name);
    found.problem = missing ? "missing" : std::string("cannot be read: ") + error.what();
  }
  return found;
}

std::string describe(const DataFile& file, size_t expectedFrames) {
  if (!file.linked) return "no link in the master file";
  std::string text = file.fileName.empty() ? "in the master file" : file.fileName;
  if (!file.dataset) return text + ", " + file.problem;
  const std::vector<size_t> dims = file.dataset->dim();
  const size_t frames = dims.empty() ? 0 : dims[0];
  text += ", " + frameCount(frames);
  if (expectedFrames > 0 && frames < expectedFrames) text += " (" + std::to_string(expectedFrames) + " expected)";
  return text;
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

void describeFrames(const H5File& master, const Header* header, std::ostream& out) {
  out << "frames\n";
  DataFile first = findDataFile(master, 1);
  std::unique_ptr<Dataset> inMaster;
  if (!first.dataset) {
    try {
      inMaster = std::make_unique<Dataset>(master, FRAMES_IN_MASTER);
    } catch (const std::exception&) {
    }
  }
  // The plugin reads the frames from the master file when the first data file
  // cannot be opened and the master has frames of its own.
  if (inMaster && inMaster->isVirtual()) return describeVirtualFrames(*inMaster, out);
  if (inMaster) {
    field(out, "stored in", std::string("the master file (") + FRAMES_IN_MASTER + ")");
    const std::vector<size_t> dims = inMaster->dim();
    const size_t held = dims.empty() ? 0 : dims[0];
    const size_t expected = header ? static_cast<size_t>(header->numberOfFrames) : 0;
    field(out, "frames held", frameCount(held) + (held < expected ? " (" + std::to_string(expected) + " expected)" : ""));
    describeFrameDataSet(*inMaster, out);
    if (first.linked) field(out, blockName(1), describe(first, 0));
    return;
  }
  if (!first.linked) {
    field(out, "stored in", std::string("nowhere: neither /entry/data/") + blockName(1) + " nor " + FRAMES_IN_MASTER +
                                " can be opened (" + first.problem + ")");
    return;
  }
  field(out, "stored in", "data files");
  size_t perFile = 0;
  if (first.dataset && !first.dataset->dim().empty()) {
    perFile = first.dataset->dim()[0];
    field(out, "frames per file", std::to_string(perFile));
  }

  std::vector<DataFile> files;
  files.push_back(std::move(first));
  if (header && perFile > 0) {
    const size_t blocks = (static_cast<size_t>(header->numberOfFrames) + perFile - 1) / perFile;
    for (size_t block = 2; block <= blocks && block <= MAX_BLOCK; ++block) {
      files.push_back(findDataFile(master, static_cast<int>(block)));
    }
  } else {
    // Without the header's frame count: every data file the master links to.
    for (int block = 2; files.back().linked && block <= MAX_BLOCK; ++block) {
      DataFile next = findDataFile(master, block);
      if (!next.linked) break;
      files.push_back(std::move(next));
    }
  }

  const Dataset* firstReadable = nullptr;
  size_t present = 0;
  for (const DataFile& file : files) {
    if (file.dataset) {
      ++present;
      if (!firstReadable) firstReadable = file.dataset.get();
    }
  }
  if (firstReadable) describeFrameDataSet(*firstReadable, out);
  const size_t total = files.size();
  field(out, "data files", std::to_string(total) + (header ? " expected, " : " linked, ") + std::to_string(present) +
                               " present, " + std::to_string(total - present) + " missing");
  for (const DataFile& file : files) {
    size_t expected = 0;
    if (header && perFile > 0) {
      const size_t before = static_cast<size_t>(file.block - 1) * perFile;
      expected = std::min(perFile, static_cast<size_t>(header->numberOfFrames) - before);
    }
    field(out, blockName(file.block), describe(file, expected));
  }
}

void describeMask(const H5File& master, bool nxmx, std::ostream& out) {
  out << "pixel mask\n";
  if (nxmx && !Dataset::resolves(master, NXMX_PIXEL_MASK)) {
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
    for (size_t i = 0; i < pixels; ++i) {
      uint64_t value = 0;
      std::memcpy(&value, &bytes[i * size], size);  // little-endian, like the file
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
  {
    OutputCapture dropped(STDERR_FILENO);
    try {
      // The plugin has opened it: it is an HDF5 file.
      const H5File file(master);
      // The plugin reads a master without the detector's own group as NXmx.
      const bool nxmx = !Dataset::resolves(file, DETECTOR_SPECIFIC);
      text << "master\n";
      field(text, "kind", nxmx ? "NXmx (no detectorSpecific group)" : "detector layout (detectorSpecific)");
      describeFrames(file, header, text);
      describeMask(file, nxmx, text);
    } catch (const std::exception& error) {
      text << "the master file cannot be read: " << error.what() << "\n";
    }
  }
  out << text.str();
}
