#include "data/Collection.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "codec/ContextPool.h"
#include "data/FileStatus.h"
#include "data/MaskValue.h"
#include "data/MasterLayout.h"
#include "data/VirtualFrames.h"
#include "hdf5/H5Checksum.h"
#include "hdf5/H5Superblock.h"
#include "hdf5/H5Value.h"
#include "util/ShapeText.h"

namespace {

using namespace master_layout;

constexpr size_t MAX_INT = static_cast<size_t>(INT_MAX);

// Inside a catch block: whether the exception being handled has something
// to say on the way, itself or through its cause.
bool currentSaysOnTheWay() {
  try {
    throw;
  } catch (const ReadError& error) {
    return saysOnTheWay(error);
  } catch (const CollectionError& error) {
    return error.cause != nullptr;
  } catch (...) {
    return false;
  }
}

// Inside a catch block: `error`, caused by the exception being handled.
template <typename Error>
Error causedBy(Error error) {
  if (currentSaysOnTheWay()) error.cause = std::current_exception();
  return error;
}

// Inside a catch block: whether the exception being handled says that what
// was read is not there, so that a default, a fallback or the line of a
// missing thing applies.
bool notThere() {
  try {
    throw;
  } catch (const std::exception& error) {
    return saysNotThere(error);
  } catch (...) {
    return false;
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
    throw Damaged("the file holds " + std::to_string(stored) + " bytes for a read of " + std::to_string(size));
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

// The bytes of the one value a dataset holds (at least elementSize() of them). A
// pixel size or a count is a single number: a dataset of any other number of
// values is refused rather than read in part, since taking its first value
// would hide a mistake in the file.
std::unique_ptr<char[]> readSingleValue(const Dataset& dataset) {
  for (size_t extent : dataset.dim()) {
    if (extent != 1) throw HeaderError(HeaderError::UNSUPPORTED_DATATYPE);
  }
  // A read delivers chunkDataSize() bytes: a chunk may be larger than the value.
  return readIntoBuffer(dataset, {}, dataset.elementSize());
}

// The one number of class `typeClass` (H5DatatypeMsg::INTEGER or FLOAT) and
// of one of `sizes` bytes that a dataset holds, of either byte order. Any
// other number is refused.
StoredNumber readSingleNumber(const Dataset& dataset, int typeClass, std::initializer_list<size_t> sizes) {
  const ElementType type = dataset.elementType();
  if (type.typeClass != typeClass || std::find(sizes.begin(), sizes.end(), type.size) == sizes.end() ||
      type.order == ByteOrder::OTHER) {
    throw HeaderError(HeaderError::UNSUPPORTED_DATATYPE);
  }
  return *StoredNumber::read(type, readSingleValue(dataset).get());
}

// The metres in one `units`, as NeXus writes units of length; 0 for any other.
double metresPer(const std::string& units) {
  static const std::pair<const char*, double> LENGTHS[] = {
      {"m", 1},   {"metre", 1},  {"meter", 1},     {"cm", 1e-2},   {"mm", 1e-3},          {"um", 1e-6},
      {"\u00b5m", 1e-6}, {"micron", 1e-6}, {"microns", 1e-6}, {"micrometre", 1e-6}, {"micrometer", 1e-6},
      {"nm", 1e-9}};
  for (const auto& [name, metres] : LENGTHS) {
    if (units == name) return metres;
  }
  return 0;
}

double readFloatFromDataset(const Dataset& dataset) {
  return readSingleNumber(dataset, H5DatatypeMsg::FLOAT, {4, 8}).value;
}

double readIntegerFromDataset(const Dataset& dataset) {
  return readSingleNumber(dataset, H5DatatypeMsg::INTEGER, {1, 2, 4, 8}).value;
}

// A count: an integer above 0. Any other value fails as a number of another
// type would, which the reader of the count names.
uint64_t readNonZeroUint(const Dataset& dataset) {
  const StoredNumber number = readSingleNumber(dataset, H5DatatypeMsg::INTEGER, {1, 2, 4, 8});
  if ((dataset.isSigned() && number.negative) || number.magnitude == 0) {
    throw HeaderError(HeaderError::UNSUPPORTED_DATATYPE);
  }
  return number.magnitude;
}

// Maps `count` mask elements of type T, stored big-endian when `bigEndian`,
// into `out` by `rules`; false at the first value outside 0 to 4294967295
// (for floating point: one that is not a whole number in that range).
template <typename T>
bool convertMask(const char* elements, bool bigEndian, size_t count, MaskRules rules, int8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, elements + i * sizeof(T), sizeof bytes);
    if (bigEndian) std::reverse(bytes, bytes + sizeof bytes);
    T v;
    std::memcpy(&v, bytes, sizeof v);
    if constexpr (std::is_floating_point_v<T>) {
      if (!(v >= 0 && v <= 4294967295.0) || v != std::floor(v)) return false;
    } else if constexpr (sizeof(T) == 8) {
      if (static_cast<uint64_t>(v) > 0xFFFFFFFFull) return false;
    } else if constexpr (std::is_signed_v<T>) {
      if (v < 0) return false;
    }
    out[i] = static_cast<int8_t>(maskValue(static_cast<uint64_t>(v), rules));
  }
  return true;
}

// The integers an enumeration's elements are stored as: its base type, which
// the enumeration's datatype message holds from its byte 8 on (HDF5 keeps a
// boolean as an enumeration of FALSE 0 and TRUE 1).
ElementType enumerationBase(const Dataset& dataset) {
  const H5ObjectHeader& header = dataset.objectHeader();
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    if (message.type != H5DatatypeMsg::TYPE) continue;
    const H5DatatypeMsg base(message.object.relative(8));
    return {base.typeId(), base.dataSize(), base.isSigned(), base.byteOrder()};
  }
  return dataset.elementType();
}

// `frames`, when the host can count them.
std::optional<int> countable(size_t frames) {
  if (frames > MAX_INT) return std::nullopt;
  return static_cast<int>(frames);
}

// The number of frames of a frame dataset: its first extent, for a virtual
// dataset the one the HDF5 library computes from its mappings; nothing for a
// dataset of no dimension or of more frames than the host can count, which
// is not a stack of frames.
std::optional<int> frameExtent(const Dataset& frames) {
  if (frames.isVirtual()) return countable(VirtualFrames(frames).frameCount());
  const std::vector<size_t> extents = frames.dim();
  if (extents.empty()) return std::nullopt;
  return countable(extents[0]);
}

FrameError frameNotAvailable(int n) { return FrameError(FrameError::NOT_AVAILABLE, n); }

}  // namespace

bool saysOnTheWay(const ReadError& error) {
  return error.inPathResolution || dynamic_cast<const FileNotOpened*>(&error) != nullptr;
}

bool saysNotThere(const std::exception& error) {
  const auto* read = dynamic_cast<const ReadError*>(&error);
  return read != nullptr && (read->inPathResolution || dynamic_cast<const NotFound*>(read) != nullptr ||
                             dynamic_cast<const OutsideFile*>(read) != nullptr);
}

Collection::Collection(const std::string& fileName, size_t channel)
    : fileName_(fileName), channel_(channel), file_(fileName) {
  H5Superblock::find(file_.reader());  // refuses a file that is not HDF5 at once
}

Collection::~Collection() {
  source_.reset();
  releaseIdleDecoding();
}

// Called inside a catch block while the header is read from `path`, for what
// the reading step does not report itself: a CollectionError passes
// unchanged; anything else (an unsupported filter, a corrupt structure,
// memory running out) fails the header with a line that names the dataset.
void Collection::failReading(const std::string& path) const {
  try {
    throw;
  } catch (const CollectionError&) {
    throw;
  } catch (const H5ChecksumMismatch& error) {
    throw HeaderError(HeaderError::CANNOT_READ, path, fileName_, error.what(),
                      error.inFileOpenBySwmrWriter ? error.file : "");
  } catch (const std::exception& error) {
    throw HeaderError(HeaderError::CANNOT_READ, path, fileName_, error.what());
  } catch (...) {
    throw HeaderError(HeaderError::CANNOT_READ, path, fileName_);
  }
}

void Collection::noteDoneWithout() {
  if (currentSaysOnTheWay()) notes_.emplace_back(std::current_exception());
}

// Whether the master is shorter than its superblock says. The end-of-file
// address counts from the file's first byte, also behind a user block.
bool Collection::isCut() const {
  const H5Superblock superblock = H5Superblock::find(file_.reader());
  return superblock.endOfFileAddress() > file_.fileSize();
}

// Whether the master lacks `path` for certain: the file is as long as its
// superblock says and a member on the way to it is missing from the master
// itself. A path that fails for any other reason (a corrupt or cut file) is
// not taken for absent, so that such a file still fails as it would with the
// path present.
bool Collection::isAbsent(const std::string& path) const {
  try {
    return !isCut() && !Dataset::locate(file_, path);
  } catch (const std::exception&) {
    return false;
  }
}

// The dataset at `path` in the master, or nothing when the master lacks it
// for certain (as isAbsent() finds it).
std::optional<Dataset> Collection::findInMaster(const std::string& path) const {
  if (isCut()) return Dataset(file_, path);
  return Dataset::find(file_, path);
}

// A pixel size in metres; 0 when the dataset is absent. A value with units
// of length is taken to metres, an integer among them; a floating-point
// value without units is taken as it is stored (in metres, as the
// detector's layout stores it), an integer without units refused.
double Collection::readPixelSize(const std::string& path) {
  try {
    const Dataset dataset(file_, path);
    const std::optional<StoredValue> units = h5value::attribute(dataset.objectHeader(), "units");
    if (!units || !units->isText) return readFloatFromDataset(dataset);
    const double metres = metresPer(units->text);
    if (metres == 0) {
      throw HeaderError(HeaderError::CANNOT_READ, path, fileName_,
                        "units \"" + units->text + "\" are not of a length");
    }
    const bool integer = dataset.elementType().typeClass == H5DatatypeMsg::INTEGER;
    return (integer ? readIntegerFromDataset(dataset) : readFloatFromDataset(dataset)) * metres;
  } catch (...) {
    if (!notThere()) failReading(path);
    noteDoneWithout();
    return 0;
  }
}

// An image or trigger count; 0 when the dataset is absent. A count that
// cannot be used fails naming it as `name`.
uint64_t Collection::readCount(const std::string& path, const char* name) {
  try {
    return readNonZeroUint(Dataset(file_, path));
  } catch (const CollectionError&) {
    throw HeaderError(HeaderError::UNSUPPORTED_COUNT, name);
  } catch (...) {
    if (!notThere()) failReading(path);
    noteDoneWithout();
    return 0;
  }
}

void Collection::setPixelMask(const std::string& path, MaskRules rules) {
  auto maskError = [&](const std::string& why = "") {
    return HeaderError(HeaderError::CANNOT_READ_MASK, path, fileName_, why);
  };
  try {
    Dataset mask(file_, path);
    const std::vector<size_t> extents = mask.dim();
    const bool nxmx = rules == MaskRules::NXMX;
    // NXmx allows a mask for each frame: [frames, rows, columns].
    const bool perFrame = nxmx && extents.size() == 3 && extents[0] > 1;
    if (extents.size() != 2 && !(nxmx && extents.size() == 3 && extents[0] >= 1)) {
      throw maskError("a mask of shape " + shapeText(extents) + ", not of rows and columns");
    }
    const size_t frames = perFrame ? extents[0] : 1;
    const size_t height = extents[extents.size() - 2];
    const size_t width = extents[extents.size() - 1];
    // The host indexes the frame with int, so neither a side nor the whole may exceed it.
    if (height == 0 || width == 0 || height > MAX_INT || width > MAX_INT || height * width > MAX_INT) {
      throw maskError("a mask of " + shapeText(extents) + " pixels");
    }
    if (height * width > MAX_MASK_PIXELS / frames) {
      throw maskError("a mask of " + shapeText(extents) + " pixels, more than the " +
                      std::to_string(MAX_MASK_PIXELS) + " pixels the plugin reads");
    }
    // A further mask of an NXmx detector (pixel_mask_N) has the first one's shape.
    if (mask_ && (static_cast<int>(height) != header_.height || static_cast<int>(width) != header_.width ||
                  frames != std::max<size_t>(maskFrames_, 1))) {
      throw maskError("a mask of " + shapeText(extents) + " pixels, not the " +
                      shapeText({static_cast<size_t>(header_.height), static_cast<size_t>(header_.width)}) +
                      " of the first");
    }
    header_.width = static_cast<int>(width);
    header_.height = static_cast<int>(height);

    const ElementType stored = mask.elementType();
    // NXmx allows a mask of booleans (an enumeration) and of floating point.
    const ElementType type = nxmx && stored.typeClass == H5DatatypeMsg::ENUMERATION ? enumerationBase(mask) : stored;
    const bool floating = nxmx && type.typeClass == H5DatatypeMsg::FLOAT;
    if ((type.typeClass != H5DatatypeMsg::INTEGER && !floating) || type.order == ByteOrder::OTHER) {
      throw maskError("a mask of " + stored.text() + ", not of integers");
    }
    const size_t elementSize = type.size;
    if (floating ? elementSize != 4 && elementSize != 8
                 : elementSize != 1 && elementSize != 2 && elementSize != 4 && elementSize != 8) {
      throw HeaderError(HeaderError::UNSUPPORTED_MASK_SIZE);
    }
    // The mask's chunks, of any shape and filter, assembled row by row, a
    // frame's mask after the other.
    const auto dataset = std::make_shared<const Dataset>(std::move(mask));
    const size_t count = height * width;
    std::unique_ptr<int8_t[]> converted(new int8_t[frames * count]);
    const bool bigEndian = type.order == ByteOrder::BIG;
    const bool isSigned = type.isSigned;
    for (size_t frame = 0; frame < frames; ++frame) {
      const std::unique_ptr<char[]> elements = FrameSource::readPlane(dataset, frame);
      auto convert = [&](auto element) {
        return convertMask<decltype(element)>(elements.get(), bigEndian, count, rules, converted.get() + frame * count);
      };
      bool inRange = false;
      if (floating) {
        inRange = elementSize == 4 ? convert(float{}) : convert(double{});
      } else {
        switch (elementSize) {
          case 1: inRange = isSigned ? convert(int8_t{}) : convert(uint8_t{}); break;
          case 2: inRange = isSigned ? convert(int16_t{}) : convert(uint16_t{}); break;
          case 4: inRange = isSigned ? convert(int32_t{}) : convert(uint32_t{}); break;
          default: inRange = isSigned ? convert(int64_t{}) : convert(uint64_t{}); break;
        }
      }
      if (!inRange) throw maskError();
    }
    if (!mask_) {
      mask_ = std::shared_ptr<int8_t>(converted.release(), std::default_delete<int8_t[]>());
      maskFrames_ = perFrame ? frames : 0;
      return;
    }
    int8_t* out = mask_.get();
    for (size_t i = 0; i < frames * count; ++i) out[i] = combinedMaskValue(out[i], converted[i]);
  } catch (...) {
    if (notThere()) throw causedBy(maskError());
    failReading(path);
  }
}

// Takes the number of frames per dataset and the bytes per pixel from the
// frame dataset at `path`; false when there is no such dataset. With
// `quietWhenAbsent`, a path the master itself lacks is noted nowhere.
bool Collection::setNFramesPerDatasetFromPath(const std::string& path, bool quietWhenAbsent) {
  try {
    const std::optional<Dataset> found =
        quietWhenAbsent ? findInMaster(path) : std::optional<Dataset>(Dataset(file_, path));
    if (!found) return false;
    const Dataset& frames = *found;
    virtualFrames_ = frames.isVirtual() ? std::make_shared<const VirtualFrames>(frames, channel_) : nullptr;
    const std::optional<int> extent = virtualFrames_ ? countable(virtualFrames_->frameCount()) : frameExtent(frames);
    if (!extent || frames.elementSize() > MAX_INT) return false;  // not a stack of frames
    // The channel read must be one of the frames'.
    const std::vector<size_t> dims = frames.dim();
    const size_t channels = dims.size() == 4 ? dims[1] : 1;
    if (channel_ >= channels) {
      throw HeaderError(HeaderError::CANNOT_READ, path, fileName_,
                        "frames of shape " + shapeText(dims) + ", of " + std::to_string(channels) + " channel" +
                            (channels == 1 ? "" : "s") + ", none numbered " + std::to_string(channel_ + 1));
    }
    framesPerDataset_ = *extent;
    header_.bytesPerPixel = static_cast<int>(frames.elementSize());
    frameType_ = frames.elementType();
    // The frames of a virtual dataset are those its plan gives at the header.
    stillWrittenAtHeader_ = frames.openBySwmrWriter() && !virtualFrames_;
    settledFramesPerDataset_.store(STILL_WRITTEN);
    return true;
  } catch (...) {
    if (!notThere()) failReading(path);
    noteDoneWithout();
    return false;
  }
}

// The frames in the master: the data dataset of the NXdata group, else the
// dataset its signal attribute names, else the NXdetector's data; the first
// of these the master holds, the first when it holds none of them.
std::string Collection::masterFramesPath() const {
  const std::string usual = groups_.data + "/data";
  for (const std::string& path : {usual, signalOf(file_, groups_.data), groups_.detector + "/data"}) {
    if (!path.empty() && !isAbsent(path)) return path;
  }
  return usual;
}

// The external link at `path` in the master; nothing when there is none.
std::optional<ExternalLink> Collection::externalLinkAt(const std::string& path) const {
  try {
    const std::optional<ResolvedPath> resolved = Dataset::locate(file_, path);
    if (resolved && resolved->externalLink) return *resolved->externalLink;
  } catch (const std::exception&) {
    // a master that cannot be walked there has no link to name
  }
  return std::nullopt;
}

// The numbering of the data links of a master without data_000001: the
// NXdata group's links data_ followed by digits, all of one width (data_0001,
// ...), numbered from 1, or from the first link's number when the frames
// behind it say they are the collection's first (their image_nr_low is 1).
// Sets framePaths_; returns the line of links that cannot be placed without
// guessing (empty when there is none).
std::string Collection::numberDataLinks() {
  std::vector<std::pair<uint64_t, std::string>> links;
  std::vector<size_t> widths;
  for (const std::string& name : membersOf(file_, groups_.data)) {
    const std::string digits = name.substr(std::min<size_t>(5, name.size()));
    if (name.compare(0, 5, "data_") != 0 || digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    links.emplace_back(std::stoull(digits), name);
    if (std::find(widths.begin(), widths.end(), digits.size()) == widths.end()) widths.push_back(digits.size());
  }
  if (links.empty()) return "";
  std::sort(links.begin(), links.end());
  if (widths.size() > 1) return "the data links are numbered with digits of several widths";
  const auto& [first, name] = links.front();
  if (first == 0) return "the data links are numbered from 0";
  framePaths_.digits = static_cast<int>(widths.front());
  if (first == 1) return "";
  std::optional<double> low;
  try {
    const Dataset frames(file_, groups_.data + "/" + name);
    const std::optional<StoredValue> value = h5value::attribute(frames.objectHeader(), "image_nr_low");
    if (value && value->numbers.size() == 1) low = value->numbers.front();
  } catch (const std::exception&) {
    // frames that cannot be opened say nothing of their numbers
  }
  if (low != 1.0) {
    return "the first data link is " + name +
           (low ? ", whose frames start at frame " + std::to_string(static_cast<long long>(*low))
                : ", whose frames do not say which frames they are (image_nr_low)");
  }
  framePaths_.firstNumber = first;
  return "";
}

// The first data file, else the frames in the master; sets
// allFramesInMaster_ and returns the path found. A master that holds its
// frames lacks the first data file's path: that is noted only when the
// master's frames are missing too.
std::string Collection::locateFrames() {
  framePaths_.linkPrefix = groups_.data + "/data_";
  const std::string usualFirstDataFile = framePaths_.dataFile(1);
  std::string firstDataFile = usualFirstDataFile;
  std::string framePath = firstDataFile;
  const size_t probed = notes_.size();
  bool inMaster = !setNFramesPerDatasetFromPath(framePath, true);
  // A master that lacks data_000001 may number its data links otherwise.
  std::string linkProblem;
  if (inMaster && notes_.size() == probed) {
    linkProblem = numberDataLinks();
    if (framePaths_.dataFile(1) != firstDataFile) {
      firstDataFile = framePaths_.dataFile(1);
      framePath = firstDataFile;
      inMaster = !setNFramesPerDatasetFromPath(framePath, true);
    }
  }
  if (inMaster) {
    const bool quiet = notes_.size() == probed;
    framePaths_.inMaster = masterFramesPath();
    framePath = framePaths_.inMaster;
    if (!setNFramesPerDatasetFromPath(framePath, false)) {
      if (quiet) {
        try {
          Dataset(file_, firstDataFile);
        } catch (...) {
          if (currentSaysOnTheWay()) {
            notes_.insert(notes_.begin() + static_cast<std::ptrdiff_t>(probed), HeaderNote(std::current_exception()));
          }
        }
      }
      if (!linkProblem.empty()) throw HeaderError(HeaderError::CANNOT_OPEN, usualFirstDataFile, fileName_, linkProblem);
      // Without frames of its own, a master whose first data link cannot be
      // followed fails for that link.
      const std::optional<ExternalLink> link = isAbsent(framePath) ? externalLinkAt(firstDataFile) : std::nullopt;
      if (link) {
        throw HeaderError(HeaderError::CANNOT_OPEN, firstDataFile, fileName_,
                          "its external link to " + std::string(link->path) + " in " +
                              file_.linkedPath(link->fileName) + " cannot be followed");
      }
      throw HeaderError(HeaderError::CANNOT_OPEN, framePath, fileName_);
    }
  }
  allFramesInMaster_ = inMaster;
  // Frames are found by dividing by this number (a file still written may not
  // hold a frame yet: frames are then not yet available).
  if (framesPerDataset_ == 0 && !stillWrittenAtHeader_) {
    throw HeaderError(HeaderError::NO_FRAMES, framePath, fileName_);
  }
  return framePath;
}

// The frames of an NXmx collection in data files: the extents of
// /entry/data/data_000001, _000002, ... up to the first that is absent, or
// that holds fewer frames than the first (frames are found by dividing by
// that count, so none after a short block can be reached).
uint64_t Collection::countDataFileFrames() {
  const uint64_t perFile = static_cast<uint64_t>(framesPerDataset_);
  uint64_t total = perFile;
  for (uint64_t block = 2; total <= MAX_INT; ++block) {
    const std::string path = framePaths_.dataFile(block);
    std::optional<int> extent;
    try {
      const std::optional<Dataset> dataset = findInMaster(path);
      if (!dataset) break;
      extent = frameExtent(*dataset);
    } catch (...) {
      if (!notThere()) failReading(path);
      noteDoneWithout();
      break;
    }
    if (!extent) break;
    total += static_cast<uint64_t>(*extent);
    if (static_cast<uint64_t>(*extent) < perFile) break;
  }
  return total;
}

// The frame size of an NXmx collection without a mask, from its frame dataset
// (a virtual one's plan, made from it with its mappings decoded).
void Collection::setFrameSizeFromFrames(const std::string& path) {
  std::vector<size_t> extents;
  try {
    extents = virtualFrames_ ? std::vector<size_t>{virtualFrames_->frameCount(), virtualFrames_->rows(),
                                                   virtualFrames_->columns()}
                             : Dataset(file_, path).dim();
  } catch (...) {
    failReading(path);
  }
  // Frames of channels: the frames of one of them.
  if (extents.size() == 4) extents.erase(extents.begin() + 1);
  if (extents.size() != 3 || extents[1] == 0 || extents[2] == 0 || extents[1] > MAX_INT || extents[2] > MAX_INT ||
      extents[1] * extents[2] > MAX_INT) {
    throw HeaderError(HeaderError::CANNOT_READ, path, fileName_,
                      "frames of shape " + shapeText(extents) + ", not of rows and columns");
  }
  header_.height = static_cast<int>(extents[1]);
  header_.width = static_cast<int>(extents[2]);
  // No mask: none is made either, since a shape is all the file says and it
  // can announce frames of gigabytes that no chunk holds.
}

// An NXmx master: the mask of its NXdetector, with every further mask
// (pixel_mask_1, _2, ... up to the first absent after _2) OR-ed into it, by
// the NXmx rules (none: every pixel as measured). The number of frames is
// that of the frames present; with `withCounts` (a master that also has the
// detector's own group), nimages x ntrigger when the files hold that many
// frames, or the first frame dataset is still being written.
int Collection::readNxmxHeader(bool withCounts) {
  std::string maskPath = groups_.detector + "/pixel_mask";
  // Without the detector's mask, frames of channels may have one for each channel.
  if (isAbsent(maskPath) && !isAbsent(groups_.channelPixelMask(channel_))) {
    maskPath = groups_.channelPixelMask(channel_);
  }
  const bool hasMask = !isAbsent(maskPath);
  if (hasMask) {
    setPixelMask(maskPath, MaskRules::NXMX);
    layout_.mask = maskPath + " (NXmx rules: bit 0 -1, bits 1 to 15 -2)";
    for (int k = 1;; ++k) {
      const std::string further = maskPath + "_" + std::to_string(k);
      if (isAbsent(further)) {
        if (k == 1) continue;
        break;
      }
      setPixelMask(further, MaskRules::NXMX);
      layout_.mask += ", OR " + further;
    }
  }
  const std::string framePath = locateFrames();
  const uint64_t present = allFramesInMaster_ ? static_cast<uint64_t>(framesPerDataset_) : countDataFileFrames();
  uint64_t frames = present;
  layout_.counts = std::to_string(present) + " frames present in " +
                   (allFramesInMaster_ ? framePath : framePaths_.dataFile(1) + ", ...");
  if (withCounts) {
    const std::string specific = groups_.detectorSpecific();
    const uint64_t images = readCount(specific + "/nimages", "N_IMAGES");
    const uint64_t triggers =
        std::max<uint64_t>(1, readCount(specific + "/ntrigger", "N_TRIGGER"));
    if (images != 0 && images <= MAX_INT && triggers <= MAX_INT) {
      const uint64_t counted = images * triggers;
      const std::string product =
          "nimages x ntrigger = " + std::to_string(images) + " x " + std::to_string(triggers);
      if (present >= counted || stillWrittenAtHeader_) {
        frames = counted;
        layout_.counts = product + (stillWrittenAtHeader_ ? " (frames still being written)" : "");
      } else {
        layout_.counts += " (fewer than " + product + ")";
      }
    }
  }
  if (!hasMask) {
    setFrameSizeFromFrames(framePath);
    notes_.emplace_back(HeaderNote::NO_MASK, maskPath);
    layout_.mask = "none: no " + maskPath + ", every pixel delivered as measured";
  }
  if (frames > MAX_INT) {
    HeaderError error(HeaderError::TOO_MANY_FRAMES, framePath, fileName_);
    error.counts = {frames};
    throw error;
  }
  return static_cast<int>(frames);
}

// A master of the detector's own layout: the mask in its group, by the
// detector's rules, and the frames its image and trigger counts give.
int Collection::readDetectorHeader() {
  const std::string specific = groups_.detectorSpecific();
  std::string maskPath = specific + "/pixel_mask";
  // Without the detector's mask, frames of channels may have one for each channel.
  if (isAbsent(maskPath) && !isAbsent(groups_.channelPixelMask(channel_))) {
    maskPath = groups_.channelPixelMask(channel_);
  }
  const std::string triggerPath = specific + "/ntrigger";
  setPixelMask(maskPath, MaskRules::DETECTOR);
  layout_.mask = maskPath + " (the detector's rules: bit 0 -1, bits 1 to 4 -2)";
  const uint64_t images = readCount(specific + "/nimages", "N_IMAGES");
  if (images == 0) throw HeaderError(HeaderError::NO_IMAGE_COUNT, "", fileName_);
  uint64_t triggers = readCount(triggerPath, "N_TRIGGER");
  if (triggers == 0) {
    notes_.emplace_back(HeaderNote::NO_TRIGGER_COUNT, triggerPath);
    triggers = 1;
  }
  locateFrames();
  // The host counts frames in an int.
  if (images > MAX_INT || triggers > MAX_INT || images * triggers > MAX_INT) {
    HeaderError error(HeaderError::TOO_MANY_COUNTED_FRAMES);
    error.counts = {images, triggers};
    throw error;
  }
  layout_.counts = "nimages x ntrigger = " + std::to_string(images) + " x " + std::to_string(triggers);
  return static_cast<int>(images * triggers);
}

Collection::Header Collection::readHeader() {
  source_.reset();
  // What was read of a master changed since is not what it holds now.
  if (fileExists(fileName_) && !dataFiles_.isCurrent(file_)) file_ = H5File(fileName_);
  notes_.clear();
  header_ = Header();
  frameType_ = ElementType();
  mask_.reset();
  maskFrames_ = 0;
  groups_ = findGroups(file_);
  framePaths_ = FramePaths();
  layout_ = Layout();
  // The detector's layout where its group holds the mask, or where it has
  // that group and no NXmx mask either (which then fails for the missing mask).
  const std::string specific = groups_.detectorSpecific();
  const bool detectorMask = !isAbsent(specific + "/pixel_mask");
  layout_.hasSpecific = detectorMask || !isAbsent(specific);
  layout_.nxmx = !detectorMask && !(layout_.hasSpecific && isAbsent(groups_.detector + "/pixel_mask"));
  layout_.name = !layout_.nxmx           ? "the detector's own (" + specific + ")"
                 : layout_.hasSpecific ? "NXmx, with the detector's own group (" + specific + ") for its counts"
                                       : "NXmx";
  header_.xPixelSize = static_cast<float>(readPixelSize(groups_.detector + "/x_pixel_size"));
  header_.yPixelSize = static_cast<float>(readPixelSize(groups_.detector + "/y_pixel_size"));
  header_.numberOfFrames = layout_.nxmx ? readNxmxHeader(layout_.hasSpecific) : readDetectorHeader();
  FrameSource::Kind kind = FrameSource::DATA_FILES;
  if (allFramesInMaster_) kind = virtualFrames_ ? FrameSource::VIRTUAL : FrameSource::FRAMES_IN_MASTER;
  try {
    source_ = std::make_unique<const FrameSource>(kind, static_cast<size_t>(header_.height),
                                                  static_cast<size_t>(header_.width), frameType_, dataFiles_,
                                                  kind == FrameSource::VIRTUAL ? virtualFrames_ : nullptr,
                                                  framePaths_, channel_);
  } catch (...) {
    failReading(framePaths_.inMaster);
  }
  return header_;
}

// The master file as it is now. When its frames were still being written at
// the header, it has changed since the collection opened it: it is then
// opened through the kept data files, which open it anew whenever it has
// changed, to see the frames flushed since (also once its writer has closed it).
H5File Collection::currentMaster() const {
  return allFramesInMaster_ && stillWrittenAtHeader_ ? dataFiles_.open(fileName_)
                                                      : file_;
}

namespace {

// Runs `read`, a step of reading frame `n`, and turns what it throws into the
// host's line for that frame: a frame that does not fit, a checksum mismatch
// and bytes that could not be read say so; a frame whose file is not there
// (yet) is not available; any other read error passes as it is.
template <typename Read>
void asFrameErrors(int n, const Read& read) {
  try {
    read();
  } catch (const FrameSource::Unfit& unfit) {
    throw FrameError(FrameError::CANNOT_OPEN, n, unfit.what());
  } catch (const H5ChecksumMismatch& error) {
    throw FrameError(FrameError::CANNOT_OPEN, n, error.what(), error.inFileOpenBySwmrWriter ? error.file : "");
  } catch (const ReadFailed& error) {
    throw FrameError(FrameError::CANNOT_OPEN, n, error.what());
  } catch (const ReadError&) {
    if (notThere()) throw causedBy(frameNotAvailable(n));
    throw;
  }
}

}  // namespace

// The number of frames per data file for frame `n`, when the first frame
// dataset was still written at the header. While its writer has it open, it
// holds every frame written so far (the writer moves on to the next data file
// only once it is full): a frame past its current extent is not yet available,
// and any frame within it lies in the first block. Once the writer has closed
// it, its extent is final and settles the number for good.
int Collection::framesPerDatasetWhileWritten(int n) const {
  const int settled = settledFramesPerDataset_.load();
  if (settled != STILL_WRITTEN) return settled;
  const std::string path = allFramesInMaster_ ? framePaths_.inMaster : framePaths_.dataFile(1);
  int extent = 0;
  bool stillWritten = false;
  asFrameErrors(n, [&] {
    stillWritten = Dataset(currentMaster(), path, dataFiles_).openBySwmrWriter();
    // Opened again after the flag was read: the extent of a file found closed
    // is then its final one, not one read just before the writer's last frame.
    const std::optional<int> frames = frameExtent(Dataset(currentMaster(), path, dataFiles_));
    if (!frames) throw frameNotAvailable(n);
    extent = *frames;
  });
  if (stillWritten) {
    if (n > extent) throw frameNotAvailable(n);
    return extent;
  }
  settledFramesPerDataset_.store(extent);
  return extent;
}

void Collection::readFrame(int n, ElementSink* sink) const {
  if (n < 1) throw FrameError(FrameError::NUMBER_BELOW_ONE, n);
  const int perDataset = stillWrittenAtHeader_ ? framesPerDatasetWhileWritten(n) : framesPerDataset_;
  // A first data file closed without a frame holds none of the frames.
  if (perDataset == 0) throw frameNotAvailable(n);
  // Frames of a virtual dataset that can grow are looked for past its plan.
  if (allFramesInMaster_ && n > perDataset && !source_->grows()) {
    throw FrameError(FrameError::NOT_ALL_IN_MASTER, n);
  }
  if (maskFrames_ != 0 && static_cast<size_t>(n) > maskFrames_) {
    throw FrameError(FrameError::CANNOT_OPEN, n,
                     "the pixel mask holds masks of " + std::to_string(maskFrames_) + " frames");
  }
  if (sink == nullptr) return;
  asFrameErrors(n, [&] {
    source_->read(currentMaster(), static_cast<size_t>(perDataset), static_cast<size_t>(n) - 1, *sink);
  });
}

FramePlan Collection::plan(int n) const {
  FramePlan planned;
  try {
    if (!source_) throw HeaderError(HeaderError::NO_HEADER);
    if (n < 1) throw FrameError(FrameError::NUMBER_BELOW_ONE, n);
    int perDataset = framesPerDataset_;
    if (stillWrittenAtHeader_) {
      try {
        perDataset = framesPerDatasetWhileWritten(n);
      } catch (...) {
        planned.trouble = FramePlan::Trouble::NOT_WRITTEN;
        planned.reason = "frame not written yet";
        throw;
      }
    }
    readFrame(n, nullptr);  // the checks of the frame's number
    const H5File master = currentMaster();
    const size_t frame = static_cast<size_t>(n) - 1;
    asFrameErrors(n, [&] {
      try {
        source_->plan(master, static_cast<size_t>(perDataset), frame, planned);
      } catch (...) {
        source_->explainFailure(master, static_cast<size_t>(perDataset), frame, planned);
        throw;
      }
    });
    source_->nameFile(master, static_cast<size_t>(perDataset), frame, planned);
  } catch (...) {
    if (planned.trouble == FramePlan::Trouble::NONE) planned.trouble = FramePlan::Trouble::UNREADABLE;
    planned.failure = std::current_exception();
  }
  return planned;
}
