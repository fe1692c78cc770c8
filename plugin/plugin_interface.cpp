#include "plugin/plugin_interface.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "data/DataFileCache.h"
#include "data/Dataset.h"
#include "data/FrameSource.h"
#include "data/H5File.h"
#include "data/VirtualFrames.h"
#include "hdf5/H5Checksum.h"
#include "hdf5/H5Superblock.h"
#include "plugin/frame_conversion.h"
#include "plugin/mask_value.h"
#include "plugin/plugin_slots.h"
#include "util/Errors.h"
#include "util/H5Error.h"
#include "util/ShapeText.h"

namespace {

using plugin_slots::NUMBER_OF_SLOTS;

struct H5DataCache {
  std::string fileName;
  H5File file;
  int width = 0;
  int height = 0;
  int bytesPerPixel = 0;
  int nFramesPerDataset = 0;
  std::shared_ptr<int> pixelMask;
  float xPixelSize = 0;
  float yPixelSize = 0;
  bool allFramesInMaster = false;
  // The plan of the frames when the frame dataset found is virtual.
  std::shared_ptr<const VirtualFrames> virtualFrames;
  // Set, and shared by all slots, when a single-writer/multiple-reader writer
  // still had the first frame dataset's file open at the header: its extent,
  // and with it nFramesPerDataset, was then only what had been flushed.
  // STILL_WRITTEN until a frame read finds the file closed, then its final
  // extent, which numbers the frames from then on. Frames are read on many
  // threads at once: one atomic value, written only with that final extent.
  std::shared_ptr<std::atomic<int>> settledFramesPerDataset;
};

constexpr int STILL_WRITTEN = -1;

std::vector<std::unique_ptr<H5DataCache>> GLOBAL_POOL;
// The data files of the open collection, kept for all slots and threads from
// plugin_open to plugin_close.
std::unique_ptr<DataFileCache> GLOBAL_DATA_FILES;
// Where the frames come from, made by plugin_get_header for all slots.
std::unique_ptr<const FrameSource> GLOBAL_FRAMES;
// True from a successful plugin_get_header until the pool changes again: only
// then does every slot hold a complete geometry and a filled mask.
bool GLOBAL_POOL_READY = false;

void fillInfoArray(int info[]) {
  info[0] = 1;
  info[1] = 0;
  info[2] = 5;
  info[3] = 3;
  info[4] = -1;
}

// One line on standard error from message pieces, written with one write()
// so that the lines of threads reading frames at the same time never run
// into each other. It never throws: it runs in the entry points' handlers,
// where even running out of memory must not let an exception reach the host.
template <typename... Pieces>
void writeErrorLine(const Pieces&... pieces) noexcept {
  try {
    std::ostringstream stream;
    (stream << ... << pieces) << '\n';
    const std::string line = stream.str();
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) return;  // nowhere else to say it
  } catch (...) {
  }
}

void writeErrorLines(const std::vector<std::string>& lines) noexcept {
  for (const std::string& line : lines) writeErrorLine(line);
}

// The lines the host is shown for a read error before the line of the step
// it failed: the file that could not be opened or mapped, with the system's
// error number, and the path that could not be resolved.
std::vector<std::string> linesOf(const ReadError& error) {
  std::vector<std::string> lines;
  if (const auto* file = dynamic_cast<const FileNotOpened*>(&error)) {
    lines.push_back(std::string("TARVIC ERROR: ") + (file->mapping ? "MAPPING" : "OPENING") +
                    " FILE RETURNED ERROR CODE: " + std::to_string(file->errorNumber));
  }
  if (error.inPathResolution) lines.push_back(std::string("exception during path resolve: ") + error.what());
  return lines;
}

// Inside a catch block: the lines of the exception being handled.
std::vector<std::string> currentLines() {
  try {
    throw;
  } catch (const ReadError& error) {
    return linesOf(error);
  } catch (const H5Error& error) {
    return error.linesBefore;
  } catch (...) {
    return {};
  }
}

// Inside a catch block: `error`, caused by the exception being handled.
H5Error causedBy(H5Error error) {
  error.linesBefore = currentLines();
  return error;
}

// The lines plugin_get_header shows the host before its result: the
// warnings, and those of the datasets it looked for and did without.
std::vector<std::string> HEADER_NOTES;

// Inside a catch block: the exception being handled, done without, noted.
void noteDoneWithout() {
  const std::vector<std::string> lines = currentLines();
  HEADER_NOTES.insert(HEADER_NOTES.end(), lines.begin(), lines.end());
}

const std::string X_PIXEL_SIZE_PATH = "/entry/instrument/detector/x_pixel_size";
const std::string Y_PIXEL_SIZE_PATH = "/entry/instrument/detector/y_pixel_size";
const std::string PIXEL_MASK_PATH = "/entry/instrument/detector/detectorSpecific/pixel_mask";
const std::string N_IMAGES_PATH = "/entry/instrument/detector/detectorSpecific/nimages";
const std::string N_TRIGGER_PATH = "/entry/instrument/detector/detectorSpecific/ntrigger";
// A master without the detector's own group is read as NeXus NXmx.
const std::string DETECTOR_SPECIFIC_PATH = "/entry/instrument/detector/detectorSpecific";
const std::string NXMX_PIXEL_MASK_PATH = "/entry/instrument/detector/pixel_mask";
const std::string FIRST_DATA_FILE_PATH = "/entry/data/data_000001";
const std::string MASTER_DATA_PATH = FrameSource::MASTER_DATA_PATH;

constexpr size_t MAX_INT = static_cast<size_t>(INT_MAX);

// The error of a checksum mismatch in a file a single-writer/multiple-reader
// writer has open: most likely a read torn by the writer rewriting the
// structure in place, so what failed is read again (retryTornReads).
struct TornReadError : H5Error {
  using H5Error::H5Error;
};

// The error of a checksum mismatch, its message after `pieces`.
template <typename... Pieces>
[[noreturn]] void throwChecksumError(const H5ChecksumMismatch& mismatch, int code, const Pieces&... pieces) {
  if (mismatch.inFileOpenBySwmrWriter) throw TornReadError(code, pieces..., mismatch.what());
  throw H5Error(code, pieces..., mismatch.what());
}

// Reads with `read` (a header, a frame) again while it fails with a
// TornReadError: up to TORN_READ_ATTEMPTS times, as the HDF5 library's SWMR
// readers read a structure by default, TORN_READ_PAUSE apart, about a second
// in all, which lets a writer descheduled in the middle of a rewrite finish
// it. A torn structure is never used; the last error propagates.
constexpr int TORN_READ_ATTEMPTS = 100;
constexpr std::chrono::milliseconds TORN_READ_PAUSE{10};

template <typename Read>
auto retryTornReads(const Read& read) {
  for (int attempt = 1;; ++attempt) {
    try {
      return read();
    } catch (const TornReadError&) {
      if (attempt == TORN_READ_ATTEMPTS) throw;
    }
    std::this_thread::sleep_for(TORN_READ_PAUSE);
  }
}

// Called inside a catch block: whether the exception being handled says that
// what was read is not there (a dataset whose path cannot be resolved, a
// chunk not stored, a structure past the end of the file), so that a
// default, a fallback or the line of a missing thing applies.
bool notThere() {
  try {
    throw;
  } catch (const ReadError& error) {
    return error.inPathResolution || dynamic_cast<const NotFound*>(&error) != nullptr ||
           dynamic_cast<const OutsideFile*>(&error) != nullptr;
  } catch (...) {
    return false;
  }
}

// Called inside a catch block while the header is read from `path`, for what
// the reading step does not report itself: an H5Error passes unchanged;
// anything else (an unsupported filter, a corrupt structure, memory running
// out) fails the header with a line that names the dataset.
[[noreturn]] void failReading(const H5DataCache* slot, const std::string& path) {
  try {
    throw;
  } catch (const H5Error&) {
    throw;
  } catch (const H5ChecksumMismatch& error) {
    throwChecksumError(error, -4, "TARVIC ERROR: CANNOT READ " + path + " FROM " + slot->fileName + ": ");
  } catch (const std::exception& error) {
    throw H5Error(-4, "TARVIC ERROR: CANNOT READ " + path + " FROM " + slot->fileName + ": ", error.what());
  } catch (...) {
    throw H5Error(-4, "TARVIC ERROR: CANNOT READ " + path + " FROM ", slot->fileName);
  }
}

// Refuses a read at `chunkOffset` unless the file holds its chunkDataSize()
// bytes. A buffer for a read is allocated only after this check: the messages
// of a corrupt file can announce any size, and a buffer of it would exhaust
// the host's memory.
void checkReadSize(const Dataset& dataset, const std::vector<size_t>& chunkOffset) {
  const size_t size = dataset.chunkDataSize();
  const uint64_t stored = dataset.readSize(chunkOffset);
  if (stored != size) {
    throw Damaged("the file holds " + std::to_string(stored) + " bytes for a read of " +
                             std::to_string(size));
  }
}

// One read at `chunkOffset` into a new buffer of chunkDataSize() bytes, or of
// `minimum` when that is more, allocated once checkReadSize() has passed. The
// buffer is not cleared first: the read fills it.
std::unique_ptr<char[]> readIntoBuffer(const Dataset& dataset, const std::vector<size_t>& chunkOffset,
                                       size_t minimum = 0) {
  checkReadSize(dataset, chunkOffset);
  const size_t size = dataset.chunkDataSize();
  std::unique_ptr<char[]> buffer(new char[std::max(size, minimum)]);
  if (minimum > size) std::memset(buffer.get() + size, 0, minimum - size);
  dataset.read(buffer.get(), chunkOffset);
  return buffer;
}

// The bytes of the one value a dataset holds (at least dataSize() of them). A
// pixel size or a count is a single number: a dataset of any other number of
// values is refused rather than read in part, since taking its first value
// would hide a mistake in the file.
std::unique_ptr<char[]> readSingleValue(const Dataset& dataset) {
  for (size_t extent : dataset.dim()) {
    if (extent != 1) throw H5Error(-4, "TARVIC ERROR: UNSUPPORTED DATATYPE");
  }
  // A read delivers chunkDataSize() bytes: a chunk may be larger than the value.
  return readIntoBuffer(dataset, {}, dataset.dataSize());
}

double readFloatFromDataset(const Dataset& dataset) {
  const size_t size = dataset.dataSize();
  if (size != 4 && size != 8) throw H5Error(-4, "TARVIC ERROR: UNSUPPORTED DATATYPE");
  const std::unique_ptr<char[]> value = readSingleValue(dataset);
  if (size == 4) {
    float single;
    std::memcpy(&single, value.get(), sizeof single);
    return single;
  }
  double result;
  std::memcpy(&result, value.get(), sizeof result);
  return result;
}

uint64_t readNonZeroUint(const Dataset& dataset) {
  const size_t size = dataset.dataSize();
  if (size != 1 && size != 2 && size != 4 && size != 8) throw H5Error(-4, "TARVIC ERROR: UNSUPPORTED DATATYPE");
  const std::unique_ptr<char[]> value = readSingleValue(dataset);
  uint64_t bits = 0;
  std::memcpy(&bits, value.get(), size);  // little-endian, like the file
  if (dataset.isSigned()) {
    const unsigned unused = static_cast<unsigned>(64 - 8 * size);
    const int64_t number = static_cast<int64_t>(bits << unused) >> unused;
    if (number <= 0) throw H5Error(-4, "TARVIC ERROR: VALUE ZERO OR NEGATIVE");
    return static_cast<uint64_t>(number);
  }
  if (bits == 0) throw H5Error(-4, "TARVIC ERROR: VALUE MUST BE NON-ZERO");
  return bits;
}

// A pixel size; 0 when the dataset is absent.
double readPixelSize(const H5DataCache* slot, const std::string& path) {
  try {
    return readFloatFromDataset(Dataset(slot->file, path));
  } catch (...) {
    if (!notThere()) failReading(slot, path);
    noteDoneWithout();
    return 0;
  }
}

// An image or trigger count; 0 when the dataset is absent. A count that
// cannot be used fails with `unsupported`.
uint64_t readCount(const H5DataCache* slot, const std::string& path, const char* unsupported) {
  try {
    return readNonZeroUint(Dataset(slot->file, path));
  } catch (const H5Error&) {
    throw H5Error(-4, unsupported);
  } catch (...) {
    if (!notThere()) failReading(slot, path);
    noteDoneWithout();
    return 0;
  }
}

// Maps `height` rows of `width` mask elements of type T, `rowStride` elements
// apart, into `out`; false at the first value outside 0 to 4294967295.
template <typename T>
bool convertMask(const char* elements, size_t rowStride, size_t height, size_t width, int* out) {
  for (size_t row = 0; row < height; ++row) {
    const char* rowElements = elements + row * rowStride * sizeof(T);
    for (size_t column = 0; column < width; ++column) {
      T v;
      std::memcpy(&v, rowElements + column * sizeof(T), sizeof v);
      if constexpr (sizeof(T) == 8) {
        if (static_cast<uint64_t>(v) > 0xFFFFFFFFull) return false;
      } else if constexpr (std::is_signed_v<T>) {
        if (v < 0) return false;
      }
      *out++ = maskValue(static_cast<uint64_t>(v));
    }
  }
  return true;
}

// "PIXEL MASK", and for the NXmx mask its path.
std::string maskName(const std::string& path) { return path == PIXEL_MASK_PATH ? "PIXEL MASK" : "PIXEL MASK " + path; }

void setPixelMask(H5DataCache* slot, const std::string& path) {
  auto maskError = [&](const std::string& why) {
    return H5Error(-4, "TARVIC ERROR: CANNOT READ " + maskName(path) + " FROM " + slot->fileName + ": ", why);
  };
  try {
    Dataset mask(slot->file, path);
    const std::vector<size_t> extents = mask.dim();
    if (extents.size() != 2)
      throw maskError("a mask of shape " + shapeText(extents) + ", not of rows and columns");
    const size_t height = extents[0];
    const size_t width = extents[1];
    // The host indexes the frame with int, so neither a side nor the whole may exceed it.
    if (height == 0 || width == 0 || height > MAX_INT || width > MAX_INT || height * width > MAX_INT) {
      throw maskError("a mask of " + shapeText(extents) + " pixels");
    }
    slot->width = static_cast<int>(width);
    slot->height = static_cast<int>(height);

    const size_t elementSize = mask.dataSize();
    if (elementSize != 1 && elementSize != 2 && elementSize != 4 && elementSize != 8) {
      throw H5Error(-4, "TARVIC ERROR: UNSUPPORTED DATASIZE FOR PIXEL MASK");
    }
    // One read gives the whole mask only when one chunk holds it; that chunk's
    // rows are as long as the chunk is wide.
    size_t rows = height;
    size_t rowStride = width;
    if (mask.isChunked()) {
      const std::vector<size_t> chunk = mask.chunkShape();
      if (chunk.size() != 2 || chunk[0] < height || chunk[1] < width || chunk[0] > MAX_INT || chunk[1] > MAX_INT ||
          chunk[0] * chunk[1] > MAX_INT) {
        throw maskError("a mask of " + shapeText(extents) + " pixels in chunks of " + shapeText(chunk));
      }
      rows = chunk[0];
      rowStride = chunk[1];
    }
    if (mask.chunkDataSize() != rows * rowStride * elementSize) {
      throw maskError("a read of " + std::to_string(mask.chunkDataSize()) + " bytes does not hold " +
                                shapeText({rows, rowStride}) + " elements of " + std::to_string(elementSize) +
                                " bytes");
    }
    const std::unique_ptr<char[]> elements = readIntoBuffer(mask, {});

    slot->pixelMask = std::shared_ptr<int>(new int[height * width], std::default_delete<int[]>());
    int* out = slot->pixelMask.get();
    auto convert = [&](auto type) {
      return convertMask<decltype(type)>(elements.get(), rowStride, height, width, out);
    };
    const bool isSigned = mask.isSigned();
    bool inRange = false;
    switch (elementSize) {
      case 1: inRange = isSigned ? convert(int8_t{}) : convert(uint8_t{}); break;
      case 2: inRange = isSigned ? convert(int16_t{}) : convert(uint16_t{}); break;
      case 4: inRange = isSigned ? convert(int32_t{}) : convert(uint32_t{}); break;
      default: inRange = isSigned ? convert(int64_t{}) : convert(uint64_t{}); break;
    }
    if (!inRange) throw H5Error(-4, "TARVIC ERROR: CANNOT READ " + maskName(path) + " FROM ", slot->fileName);
  } catch (...) {
    if (notThere()) throw causedBy(H5Error(-4, "TARVIC ERROR: CANNOT READ " + maskName(path) + " FROM ", slot->fileName));
    failReading(slot, path);
  }
}

// Whether the master file lacks `path` for certain: the file is as long as
// its superblock says and a member on the way to it is missing from the
// master itself. A path that fails for any other reason
// (a corrupt or cut file) is not taken for absent, so that such a file still
// fails as it would with the path present. Writes no line, unlike Dataset.
// Whether the master is shorter than its superblock says. The end-of-file
// address counts from the file's first byte, also behind a user block.
bool isCut(const H5DataCache* slot) {
  const H5Superblock superblock = H5Superblock::find(slot->file.fileAddress(), slot->file.fileSize());
  return superblock.endOfFileAddress() > slot->file.fileSize();
}

bool isAbsent(const H5DataCache* slot, const std::string& path) {
  try {
    return !isCut(slot) && !Dataset::find(slot->file, path);
  } catch (const std::exception&) {
    return false;
  }
}

// The dataset at `path` in the master, or nothing when the master lacks it
// for certain (as isAbsent() finds it).
std::optional<Dataset> findInMaster(const H5DataCache* slot, const std::string& path) {
  if (isCut(slot)) return Dataset(slot->file, path);
  return Dataset::find(slot->file, path);
}

// The number of frames of a frame dataset: its first extent, for a virtual
// dataset the one the HDF5 library computes from its mappings; nothing for a
// dataset of no dimension or of more frames than the host can count, which
// is not a stack of frames.
std::optional<int> countable(size_t frames) {
  if (frames > MAX_INT) return std::nullopt;
  return static_cast<int>(frames);
}

std::optional<int> frameExtent(const Dataset& frames) {
  if (frames.isVirtual()) return countable(VirtualFrames(frames).frameCount());
  const std::vector<size_t> extents = frames.dim();
  if (extents.empty()) return std::nullopt;
  return countable(extents[0]);
}

// Takes the number of frames per dataset and the bytes per pixel from the
// frame dataset at `path`; false when there is no such dataset. With
// `quietWhenAbsent`, a path the master itself lacks is noted nowhere.
bool setNFramesPerDatasetFromPath(H5DataCache* slot, const std::string& path, bool quietWhenAbsent) {
  try {
    const std::optional<Dataset> found =
        quietWhenAbsent ? findInMaster(slot, path) : std::optional<Dataset>(Dataset(slot->file, path));
    if (!found) return false;
    const Dataset& frames = *found;
    slot->virtualFrames = frames.isVirtual() ? std::make_shared<const VirtualFrames>(frames) : nullptr;
    const std::optional<int> extent =
        slot->virtualFrames ? countable(slot->virtualFrames->frameCount()) : frameExtent(frames);
    if (!extent || frames.dataSize() > MAX_INT) return false;  // not a stack of frames
    slot->nFramesPerDataset = *extent;
    slot->bytesPerPixel = static_cast<int>(frames.dataSize());
    // The frames of a virtual dataset are those its plan gives at the header.
    slot->settledFramesPerDataset = frames.openBySwmrWriter() && !slot->virtualFrames
                                        ? std::make_shared<std::atomic<int>>(STILL_WRITTEN)
                                        : nullptr;
    return true;
  } catch (...) {
    if (!notThere()) failReading(slot, path);
    noteDoneWithout();
    return false;
  }
}

// The first data file, else the frames in the master; sets allFramesInMaster
// and returns the path found. A master that holds its frames lacks the first
// data file's path: that is noted only when the master's frames are missing
// too.
std::string locateFrames(H5DataCache* slot) {
  std::string framePath = FIRST_DATA_FILE_PATH;
  const size_t probed = HEADER_NOTES.size();
  bool inMaster = !setNFramesPerDatasetFromPath(slot, framePath, true);
  if (inMaster) {
    const bool quiet = HEADER_NOTES.size() == probed;
    framePath = MASTER_DATA_PATH;
    if (!setNFramesPerDatasetFromPath(slot, framePath, false)) {
      if (quiet) {
        try {
          Dataset(slot->file, FIRST_DATA_FILE_PATH);
        } catch (...) {
          const std::vector<std::string> lines = currentLines();
          HEADER_NOTES.insert(HEADER_NOTES.begin() + static_cast<std::ptrdiff_t>(probed), lines.begin(), lines.end());
        }
      }
      throw H5Error(-4, "TARVIC ERROR: CANNOT OPEN " + framePath + " FROM ", slot->fileName);
    }
  }
  slot->allFramesInMaster = inMaster;
  // Frames are found by dividing by this number (a file still written may not
  // hold a frame yet: frames are then not yet available).
  if (slot->nFramesPerDataset == 0 && !slot->settledFramesPerDataset) {
    throw H5Error(-4, "TARVIC ERROR: NO FRAMES IN " + framePath + " FROM ", slot->fileName);
  }
  return framePath;
}

// The frames of an NXmx collection in data files: the extents of
// /entry/data/data_000001, _000002, ... up to the first that is absent, or
// that holds fewer frames than the first (frames are found by dividing by
// that count, so none after a short block can be reached).
uint64_t countDataFileFrames(const H5DataCache* slot) {
  const uint64_t perFile = static_cast<uint64_t>(slot->nFramesPerDataset);
  uint64_t total = perFile;
  for (uint64_t block = 2; total <= MAX_INT; ++block) {
    const std::string path = FrameSource::dataFilePath(block);
    std::optional<int> extent;
    try {
      const std::optional<Dataset> dataset = findInMaster(slot, path);
      if (!dataset) break;
      extent = frameExtent(*dataset);
    } catch (...) {
      if (!notThere()) failReading(slot, path);
      noteDoneWithout();
      break;
    }
    if (!extent) break;
    total += static_cast<uint64_t>(*extent);
    if (static_cast<uint64_t>(*extent) < perFile) break;
  }
  return total;
}

// The frame size of an NXmx collection without a mask, from its frame dataset.
void setFrameSizeFromFrames(H5DataCache* slot, const std::string& path) {
  std::vector<size_t> extents;
  try {
    extents = Dataset(slot->file, path).dim();
  } catch (...) {
    failReading(slot, path);
  }
  if (extents.size() != 3 || extents[1] == 0 || extents[2] == 0 || extents[1] > MAX_INT || extents[2] > MAX_INT ||
      extents[1] * extents[2] > MAX_INT) {
    throw H5Error(-4, "TARVIC ERROR: CANNOT READ " + path + " FROM " + slot->fileName + ": ",
                  "frames of shape " + shapeText(extents) + ", not of rows and columns");
  }
  slot->height = static_cast<int>(extents[1]);
  slot->width = static_cast<int>(extents[2]);
  slot->pixelMask = std::shared_ptr<int>(new int[extents[1] * extents[2]](), std::default_delete<int[]>());
}

// An NXmx master: the mask at its NXmx path (none: every pixel as measured),
// the number of frames from the frames themselves.
int readNxmxHeader(H5DataCache* slot) {
  const bool hasMask = !isAbsent(slot, NXMX_PIXEL_MASK_PATH);
  if (hasMask) setPixelMask(slot, NXMX_PIXEL_MASK_PATH);
  const std::string framePath = locateFrames(slot);
  const uint64_t frames =
      slot->allFramesInMaster ? static_cast<uint64_t>(slot->nFramesPerDataset) : countDataFileFrames(slot);
  if (!hasMask) {
    setFrameSizeFromFrames(slot, framePath);
    HEADER_NOTES.push_back("TARVIC WARNING: " + NXMX_PIXEL_MASK_PATH + " not found, every pixel delivered as measured");
  }
  if (frames > MAX_INT) {
    throw H5Error(-4, "TARVIC ERROR: TOO MANY FRAMES: " + std::to_string(frames) + " IN " + framePath + " FROM ",
                  slot->fileName);
  }
  return static_cast<int>(frames);
}

// Fills the slot from the master file; returns the number of frames.
int readHeader(H5DataCache* slot) {
  slot->xPixelSize = static_cast<float>(readPixelSize(slot, X_PIXEL_SIZE_PATH));
  slot->yPixelSize = static_cast<float>(readPixelSize(slot, Y_PIXEL_SIZE_PATH));
  if (isAbsent(slot, DETECTOR_SPECIFIC_PATH)) return readNxmxHeader(slot);
  setPixelMask(slot, PIXEL_MASK_PATH);

  const uint64_t images = readCount(slot, N_IMAGES_PATH, "TARVIC ERROR: UNSUPPORTED DATATYPE FOR N_IMAGES");
  if (images == 0) throw H5Error(-4, "TARVIC ERROR: CANNOT READ N_IMAGES FROM ", slot->fileName);
  uint64_t triggers = readCount(slot, N_TRIGGER_PATH, "TARVIC ERROR: UNSUPPORTED DATATYPE FOR N_TRIGGER");
  if (triggers == 0) {
    HEADER_NOTES.push_back("TARVIC WARNING: " + N_TRIGGER_PATH + " not found, using ntrigger = 1");
    triggers = 1;
  }

  locateFrames(slot);
  // The host counts frames in an int.
  if (images > MAX_INT || triggers > MAX_INT || images * triggers > MAX_INT) {
    throw H5Error(-4, "TARVIC ERROR: TOO MANY FRAMES: " + std::to_string(images) + " IMAGES x ",
                  std::to_string(triggers) + " TRIGGERS");
  }
  return static_cast<int>(images * triggers);
}

// The frames of the collection whose header `slot` holds.
std::unique_ptr<const FrameSource> makeFrameSource(const H5DataCache* slot) {
  FrameSource::Kind kind = FrameSource::DATA_FILES;
  if (slot->allFramesInMaster) kind = slot->virtualFrames ? FrameSource::VIRTUAL : FrameSource::FRAMES_IN_MASTER;
  try {
    return std::make_unique<const FrameSource>(slot->file, kind, static_cast<size_t>(slot->height),
                                               static_cast<size_t>(slot->width),
                                               static_cast<size_t>(slot->bytesPerPixel), *GLOBAL_DATA_FILES,
                                               kind == FrameSource::VIRTUAL ? slot->virtualFrames : nullptr);
  } catch (...) {
    failReading(slot, MASTER_DATA_PATH);
  }
}

H5Error frameNotAvailable(int n) { return H5Error(-2, "TARVIC ERROR: CANNOT OPEN FRAME ", n); }

// The master file as it is now. When its frames were still being written at
// the header, it has grown past what plugin_open mapped: it is then opened
// through the kept data files, which map it anew whenever it has grown, to
// see the frames flushed since (also once its writer has closed it).
H5File currentMaster(const H5DataCache* slot) {
  return slot->allFramesInMaster && slot->settledFramesPerDataset ? GLOBAL_DATA_FILES->open(slot->fileName)
                                                                   : slot->file;
}

// The number of frames per data file for frame `n`, when the first frame
// dataset was still written at the header. While its writer has it open, it
// holds every frame written so far (the writer moves on to the next data file
// only once it is full): a frame past its current extent is not yet available,
// and any frame within it lies in the first block. Once the writer has closed
// it, its extent is final and settles the number for good.
int framesPerDatasetWhileWritten(int n, const H5DataCache* slot) {
  const int settled = slot->settledFramesPerDataset->load();
  if (settled != STILL_WRITTEN) return settled;
  const std::string& path = slot->allFramesInMaster ? MASTER_DATA_PATH : FIRST_DATA_FILE_PATH;
  int extent = 0;
  bool stillWritten = false;
  try {
    stillWritten = Dataset(currentMaster(slot), path, *GLOBAL_DATA_FILES).openBySwmrWriter();
    // Opened again after the flag was read: the extent of a file found closed
    // is then its final one, not one read just before the writer's last frame.
    const std::optional<int> frames = frameExtent(Dataset(currentMaster(slot), path, *GLOBAL_DATA_FILES));
    if (!frames) throw frameNotAvailable(n);
    extent = *frames;
  } catch (const H5ChecksumMismatch& error) {
    throwChecksumError(error, -2, "TARVIC ERROR: CANNOT OPEN FRAME " + std::to_string(n) + ": ");
  } catch (const ReadError&) {
    if (notThere()) throw causedBy(frameNotAvailable(n));
    throw;
  }
  if (stillWritten) {
    if (n > extent) throw frameNotAvailable(n);
    return extent;
  }
  slot->settledFramesPerDataset->store(extent);
  return extent;
}

// Frame `n` into the host's array, in one attempt.
void readFrame(int n, int* dataArray, const H5DataCache* slot) {
  const int perDataset =
      slot->settledFramesPerDataset ? framesPerDatasetWhileWritten(n, slot) : slot->nFramesPerDataset;
  // A first data file closed without a frame holds none of the frames.
  if (perDataset == 0) throw frameNotAvailable(n);
  // Frames of a virtual dataset that can grow are looked for past its plan.
  if (slot->allFramesInMaster && n > perDataset && !GLOBAL_FRAMES->grows()) {
    throw H5Error(-2, "TARVIC ERROR: Not all frames in master but data_000001 not available");
  }
  try {
    // The frame is decoded straight into the host's array, block by block.
    const int* mask = slot->pixelMask.get();
    auto readAs = [&](auto pixel) {
      frame_conversion::FrameSink<decltype(pixel)> sink(dataArray, mask);
      GLOBAL_FRAMES->read(currentMaster(slot), static_cast<size_t>(perDataset), static_cast<size_t>(n) - 1, sink);
    };
    switch (slot->bytesPerPixel) {
      case 1: readAs(uint8_t{}); break;
      case 2: readAs(uint16_t{}); break;
      case 4: readAs(int32_t{}); break;
      default: throw H5Error(-3, "TARVIC ERROR: DATATYPE NOT SUPPORTED");
    }
  } catch (const FrameSource::Unfit& unfit) {
    throw H5Error(-2, "TARVIC ERROR: CANNOT OPEN FRAME " + std::to_string(n) + ": ", unfit.what());
  } catch (const H5ChecksumMismatch& error) {
    throwChecksumError(error, -2, "TARVIC ERROR: CANNOT OPEN FRAME " + std::to_string(n) + ": ");
  } catch (const ReadError&) {
    if (notThere()) throw causedBy(frameNotAvailable(n));
    throw;
  }
}

void readDataset(int* frameNumber, int* dataArray, const H5DataCache* slot) {
  const int n = *frameNumber;
  if (n < 1) throw H5Error(-2, "TARVIC ERROR: Framenumbers start from 1");
  retryTornReads([&] { readFrame(n, dataArray, slot); });
}

}  // namespace

extern "C" {

void plugin_open(const char* fileName, int info[], int* errorFlag) {
  fillInfoArray(info);
  *errorFlag = 0;
  std::cout << "This is tarvic " TARVIC_VERSION << std::endl;
  if (!GLOBAL_POOL.empty()) {
    writeErrorLine("TARVIC ERROR: CAN ONLY OPEN ONE FILE AT A TIME ");
    *errorFlag = -4;
    return;
  }
  const char* path = fileName != nullptr ? fileName : "";  // a null name opens nothing, like an empty one
  try {
    GLOBAL_POOL.reserve(NUMBER_OF_SLOTS);
    GLOBAL_DATA_FILES = std::make_unique<DataFileCache>();
    H5File file{std::string(path)};
    H5Superblock::find(file.fileAddress(), file.fileSize());  // refuses a file that is not HDF5 at once
    for (int i = 0; i < NUMBER_OF_SLOTS; ++i) {
      auto slot = std::make_unique<H5DataCache>();
      slot->fileName = path;
      slot->file = file;
      GLOBAL_POOL.push_back(std::move(slot));
    }
  } catch (const std::exception& error) {
    GLOBAL_POOL.clear();
    GLOBAL_DATA_FILES.reset();
    writeErrorLines(currentLines());
    if (notThere()) {
      writeErrorLine("TARVIC ERROR: CANNOT OPEN ", path);
    } else {
      writeErrorLine("TARVIC ERROR: CANNOT OPEN ", path, ": ", error.what());
    }
    *errorFlag = -4;
  } catch (...) {
    GLOBAL_POOL.clear();
    GLOBAL_DATA_FILES.reset();
    writeErrorLine("TARVIC ERROR: CANNOT OPEN ", path, ": unknown failure");
    *errorFlag = -4;
  }
}

void plugin_get_header(int* width, int* height, int* bytesPerPixel, float* xPixelSize, float* yPixelSize,
                       int* numberOfFrames, int info[], int* errorFlag) {
  fillInfoArray(info);
  try {
    if (GLOBAL_POOL.empty()) throw H5Error(-2, "TARVIC ERROR: NO FILE HAS BEEN OPENED YET");
    GLOBAL_POOL_READY = false;
    GLOBAL_FRAMES.reset();
    HEADER_NOTES.clear();
    H5DataCache* first = GLOBAL_POOL[0].get();
    const int frames = retryTornReads([&] { return readHeader(first); });
    GLOBAL_FRAMES = makeFrameSource(first);
    for (size_t i = 1; i < GLOBAL_POOL.size(); ++i) {
      H5DataCache* slot = GLOBAL_POOL[i].get();
      slot->width = first->width;
      slot->height = first->height;
      slot->bytesPerPixel = first->bytesPerPixel;
      slot->nFramesPerDataset = first->nFramesPerDataset;
      slot->xPixelSize = first->xPixelSize;
      slot->yPixelSize = first->yPixelSize;
      slot->allFramesInMaster = first->allFramesInMaster;
      slot->pixelMask = first->pixelMask;
      slot->settledFramesPerDataset = first->settledFramesPerDataset;
    }
    GLOBAL_POOL_READY = true;
    *width = first->width;
    *height = first->height;
    *bytesPerPixel = first->bytesPerPixel;
    *xPixelSize = first->xPixelSize;
    *yPixelSize = first->yPixelSize;
    *numberOfFrames = frames;
    *errorFlag = 0;
    writeErrorLines(HEADER_NOTES);
  } catch (const H5Error& error) {
    writeErrorLines(HEADER_NOTES);
    writeErrorLines(error.linesBefore);
    writeErrorLine(error.what());
    *errorFlag = error.code;
  } catch (const std::exception& error) {
    writeErrorLines(HEADER_NOTES);
    writeErrorLines(currentLines());
    writeErrorLine("TARVIC ERROR: CANNOT READ HEADER: ", error.what());
    *errorFlag = -4;
  } catch (...) {
    writeErrorLines(HEADER_NOTES);
    writeErrorLine("TARVIC ERROR: CANNOT READ HEADER: unknown failure");
    *errorFlag = -4;
  }
}

void plugin_get_data(int* frameNumber, int* /*unusedX*/, int* /*unusedY*/, int* dataArray, int info[], int* errorFlag) {
  fillInfoArray(info);
  try {
    if (GLOBAL_POOL.empty()) throw H5Error(-2, "TARVIC ERROR: NO FILE HAS BEEN OPENED YET");
    if (!GLOBAL_POOL_READY) throw H5Error(-2, "TARVIC ERROR: NO HEADER HAS BEEN READ YET");
    readDataset(frameNumber, dataArray, GLOBAL_POOL[plugin_slots::slotForFrame(*frameNumber)].get());
    *errorFlag = 0;
  } catch (const H5Error& error) {
    writeErrorLines(error.linesBefore);
    writeErrorLine(error.what());
    *errorFlag = error.code;
  } catch (const std::exception& error) {
    writeErrorLines(currentLines());
    writeErrorLine("TARVIC ERROR: CANNOT READ FRAME ", *frameNumber, ": ", error.what());
    *errorFlag = -2;
  } catch (...) {
    writeErrorLine("TARVIC ERROR: CANNOT READ FRAME ", *frameNumber, ": unknown failure");
    *errorFlag = -2;
  }
}

void plugin_close() {
  GLOBAL_POOL.clear();
  GLOBAL_FRAMES.reset();
  GLOBAL_DATA_FILES.reset();
  GLOBAL_POOL_READY = false;
}

}  // extern "C"
