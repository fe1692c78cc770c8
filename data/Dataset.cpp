/*
 * Finds a dataset by its path, through external links into other files if need be, and brings its
 * stored bytes, decoded, to a sink. Opening resolves the path, gathers the object header's
 * messages into the fields, and from these builds the chunk index, the filter pipeline and the
 * virtual mappings. A chunk index or a filter that cannot be used does not fail the opening: the
 * failure is kept and thrown when stored data is asked for. A read then goes from storedData(),
 * which says where a chunk lies, past the size check of chunk() to decode() or, with bytes already
 * read, decodeRead(). Data in external raw files takes the same path, as one piece whose addresses
 * count through those files joined end to end.
 */
#include "data/Dataset.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "codec/ContextPool.h"
#include "codec/Decode.h"
#include "hdf5/H5Checksum.h"
#include "hdf5/H5DataspaceMsg.h"
#include "hdf5/H5DatatypeMsg.h"
#include "hdf5/H5ExternalFilesMsg.h"
#include "hdf5/H5Superblock.h"
#include "path/H5Path.h"
#include "path/PathResolver.h"
#include "path/ResolvedPath.h"
#include "util/CheckedMath.h"
#include "util/Errors.h"
#include "util/ShapeText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

ResolvedPath resolve(const H5File& file, const H5Path& path) {
  return PathResolver(H5Superblock::find(file.reader())).resolve(path);
}

// The stored bytes of one chunk, read from the file into a buffer of the
// decodings' pool while it lives: one for each chunk being decoded at the
// same time, so in effect one for each thread that reads frames. Every chunk
// lies inside its file, so the file's size bounds a buffer too.
class StoredBytes {
 public:
  // Reads the whole chunk at once. Should the read throw, buffer_ is already built, so its lease
  // is still given up.
  StoredBytes(const FileReader& reader, const H5DataLayoutMsg::ConstDataPointer& data)
      : buffer_(decodeBuffers(), static_cast<size_t>(data.size)) {
    reader.read(data.address, static_cast<size_t>(data.size), buffer_.data());
  }

  const char* bytes() const { return buffer_.data(); }

 private:
  BufferPool::Lease buffer_;
};

// Reads `length` bytes at `offset` of the plain file `path` into `out`: a
// regular file (a FIFO, a device or a folder would block or mean nothing)
// that holds all of them. Throws ReadFailed saying why not.
void readRawFile(const std::string& path, uint64_t offset, size_t length, char* out) {
  const std::string name = "external raw data file " + path;
  // Not blocking on a FIFO's writer: refused below as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw ReadFailed(name + ": " + std::strerror(errno));
  // Closes the descriptor on each way out, the throws below included.
  struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } closing{fd};
  struct stat status {};
  // Asked of the open descriptor, not of the path, so that the file checked is the file read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &status) != 0) throw ReadFailed(name + ": " + std::strerror(errno));
  if (!S_ISREG(status.st_mode)) throw ReadFailed(name + " is not a regular file");
  // pread() may return fewer bytes than asked, so the loop goes on from where it stopped. For 100
  // bytes at offset 1000, a first read of 60 leaves 40 to read at 1060; if the file ends there,
  // pread() gives 0 and the error says 1060 of 1100 bytes.
  size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ReadFailed(name + ": " + std::strerror(errno));
    if (got == 0) {
      throw ReadFailed(name + " cut short at " + std::to_string(offset + done) + " of " +
                       std::to_string(offset + length) + " bytes");
    }
    done += static_cast<size_t>(got);
  }
}

}  // namespace

H5File FileOpener::open(const std::string& path) { return H5File(path); }

// This opener keeps no file, so it can vouch for none as current; an opener that keeps files
// overrides this along with open().
bool FileOpener::isCurrent(const H5File& /*file*/) { return false; }

namespace {
FileOpener OPENING_ANEW;  // keeps nothing, so all threads may share it
}  // namespace

Dataset::Dataset(const H5File& file, const std::string& path) : Dataset(file, path, OPENING_ANEW) {}

Dataset::Dataset(const H5File& file, const std::string& path, FileOpener& opener) : file_(file) {
  open(path, opener, false);
}

// file_ has to be set before open(), which resolves the path against it. Empty is returned just
// for a path not found in `file` itself; a path missing in a file an external link leads to
// throws.
std::optional<Dataset> Dataset::find(const H5File& file, const std::string& path, FileOpener& opener) {
  Dataset dataset;
  dataset.file_ = file;
  if (!dataset.open(path, opener, true)) return std::nullopt;
  return dataset;
}

std::optional<Dataset> Dataset::find(const H5File& file, const std::string& path) {
  return find(file, path, OPENING_ANEW);
}

// Resolves within `file` alone: an external link at the path comes back as the link in the result,
// and is not followed as open() follows it.
std::optional<ResolvedPath> Dataset::locate(const H5File& file, const std::string& path) {
  try {
    return resolve(file, H5Path(path));
  } catch (const NotFound&) {
    return std::nullopt;
  }
}

bool Dataset::open(const std::string& path, FileOpener& opener, bool absentIsEmpty) {
  try {
    std::optional<ResolvedPath> resolved;
    // This inner try covers the first resolution alone, so that `absentIsEmpty` cannot hide an
    // external link whose target is missing: that is thrown from the loop below.
    try {
      resolved.emplace(resolve(file_, H5Path(path)));
    } catch (const NotFound&) {
      if (absentIsEmpty) return false;
      throw;
    }
    // Follows links until an object is reached. A chain of exactly MAX_EXTERNAL_LINKS still opens;
    // one more throws, which also ends links that lead round in a circle.
    for (int hops = 0; resolved->externalLink; ++hops) {
      if (hops == MAX_EXTERNAL_LINKS) {
        throw Damaged("more than " + std::to_string(MAX_EXTERNAL_LINKS) + " external links in a row");
      }
      const ExternalLink link = *resolved->externalLink;
      // linkedPath() is asked of the file that holds the link, before file_ is replaced. From here
      // on file_ is the linked file, and later reads of this dataset go there.
      file_ = opener.open(file_.linkedPath(link.fileName));
      resolved.emplace(resolve(file_, link.path));
    }
    objectHeader_ = resolved->objectHeader;
  } catch (const H5ChecksumMismatch&) {
    throw;  // a damaged structure on the way, not a missing dataset
  } catch (const ReadFailed&) {
    throw;  // bytes the file holds but the system could not read
  } catch (ReadError& error) {
    // The flag is set on the exception in flight, and the bare throw passes that same object on
    // with its own type. Handlers are tried in order, so the two above must stay first to keep
    // their failures unflagged.
    error.inPathResolution = true;
    throw;
  }
  // The messages come first: the steps after them use the layout, the dimensions, the element size
  // and the filters they fill in.
  readMessages();
  openChunkIndex();
  _initDecoder();
  if (isVirtual()) decodeMappings();
  return true;
}

// Keeps a failure instead of throwing it, so that the shape and type of the dataset can still be
// asked for; storedData() rethrows it when a chunk is wanted.
void Dataset::openChunkIndex() {
  if (!layout_.isChunked()) return;
  try {
    checkChunkShape();
    chunkIndex_ = ChunkIndex::open(layout_, elementSize_, maxDims_);
  } catch (const std::exception&) {
    chunkIndexProblem_ = std::current_exception();
  }
}

void Dataset::checkChunkShape() const {
  // The HDF5 library makes no chunk that reaches past a dimension of fixed
  // size, nor one of 4 GiB or more: a chunk's decoded size is bounded by the
  // dataset's shape before any buffer is made for it.
  const std::vector<size_t> shape = chunkShape();
  for (size_t k = 0; k < shape.size() && k < maxDims_.size(); ++k) {
    if (maxDims_[k] != H5DataspaceMsg::UNLIMITED && shape[k] > maxDims_[k]) {
      std::vector<size_t> most;
      for (uint64_t extent : maxDims_) most.push_back(static_cast<size_t>(extent));
      throw Damaged("chunks of " + shapeText(shape) + " in a dataset of at most " + shapeText(most) +
                    " elements: larger than the dataset in dimension " + std::to_string(k));
    }
  }
  uint64_t bytes = elementSize_;
  for (size_t extent : shape) {
    // Divides before multiplying, so the product cannot overflow. With elements of 4 bytes and
    // chunks of 65536 x 65536, the first extent gives 262144 bytes; that is more than
    // MAX_CHUNK_BYTES / 65536, so the size becomes one past the limit and is refused below.
    if (extent != 0 && bytes > MAX_CHUNK_BYTES / extent) bytes = MAX_CHUNK_BYTES + 1;
    else bytes *= extent;
  }
  if (bytes > MAX_CHUNK_BYTES) {
    throw Damaged("chunks of " + shapeText(shape) + " elements of " + std::to_string(elementSize_) +
                  " bytes: more than the 4 GiB a chunk may hold");
  }
}

// The layout holds just the place of the mappings in a global heap. Their selections are checked
// here, once, against the maximum extents rather than the current ones.
void Dataset::decodeMappings() {
  const H5GlobalHeap heap(layout_.at(layout_.globalHeapAddress()));
  mappings_ = decodeVirtualMappings(heap.object(layout_.globalHeapIndex()));
  for (size_t m = 0; m < mappings_.size(); ++m) {
    const H5Selection& selection = mappings_[m].virtualSelection;
    const std::string which = "virtual dataset mapping " + std::to_string(m) + ": ";
    // A selection of everything has no bounds of its own to check.
    if (selection.type == H5Selection::ALL) continue;
    if (selection.rank != maxDims_.size()) {
      throw Damaged(which + "a selection of rank " + std::to_string(selection.rank) +
                               " in a dataset of rank " + std::to_string(maxDims_.size()));
    }
    for (size_t k = 0; k < selection.rank; ++k) {
      const uint64_t last = selection.last(k);
      if (maxDims_[k] == H5DataspaceMsg::UNLIMITED) continue;
      // In a dimension fixed at 100, a last index of 99 passes and 100 is refused. A selection
      // without an end fits only a dimension without one, which was passed over above.
      if (last == H5Selection::UNLIMITED || last >= maxDims_[k]) {
        throw Damaged(which + "a selection beyond the extent " + std::to_string(maxDims_[k]) +
                                 " of dimension " + std::to_string(k));
      }
    }
  }
}

// A message of the newer type wins over an old one, in whichever order they stand: the first
// message is taken whatever its type, then replaced by each later one of the newer type. Without a
// value the elements are filled with zero bytes.
std::string Dataset::fillValue() const {
  const H5FillValueMsg* chosen = nullptr;
  for (const H5FillValueMsg& message : fillValues_) {
    if (chosen == nullptr || message.type() == H5FillValueMsg::TYPE) chosen = &message;
  }
  const std::string value = chosen ? chosen->value() : "";
  if (value.empty()) return std::string(elementSize_, '\0');
  if (value.size() != elementSize_) {
    throw Damaged("fill value of " + std::to_string(value.size()) + " bytes for elements of " +
                             std::to_string(elementSize_));
  }
  return value;
}

void Dataset::readMessages() {
  for (int i = 0; i < objectHeader_.numberOfMessages(); ++i) {
    const H5HeaderMessage message = objectHeader_.headerMessage(i);
    switch (message.type) {
      case H5DataspaceMsg::TYPE: {
        const H5DataspaceMsg dataspace(message.object);
        // Cleared first, so that a further dataspace message replaces the dimensions instead of
        // adding to them.
        dims_.clear();
        maxDims_.clear();
        for (int k = 0; k < dataspace.rank(); ++k) {
          dims_.push_back(dataspace.dim(k));
          // Without maximum dimensions the dataset cannot grow: its current extent is its
          // greatest.
          maxDims_.push_back(dataspace.maxDims() ? dataspace.maxDim(k) : dataspace.dim(k));
        }
        break;
      }
      case H5DatatypeMsg::TYPE: {
        const H5DatatypeMsg datatype(message.object);
        elementSize_ = datatype.dataSize();
        typeClass_ = datatype.typeId();
        signed_ = datatype.isSigned();
        byteOrder_ = datatype.byteOrder();
        break;
      }
      case H5DataLayoutMsg::TYPE:
        layout_ = H5DataLayoutMsg(message.object);
        hasLayout_ = true;
        break;
      case H5FilterMsg::TYPE: {
        const H5FilterMsg pipeline(message.object);
        if (pipeline.nFilters() == 0) throw Damaged("filter pipeline without a filter");
        filters_.clear();
        for (int f = 0; f < pipeline.nFilters(); ++f) {
          filters_.push_back({pipeline.filterId(f), pipeline.filterName(f), pipeline.clientData(f)});
        }
        break;
      }
      case H5ExternalFilesMsg::TYPE:
        external_ = H5ExternalFilesMsg(message.object).segments();
        break;
      case H5FillValueMsg::OLD_TYPE:
      case H5FillValueMsg::TYPE:
        // Kept with its type and not judged here: fillValue() chooses among them and checks the
        // size, when the element size is known whatever the order of the messages.
        fillValues_.emplace_back(message.object, message.type);
        break;
      default:
        break;
    }
  }
}

bool Dataset::openBySwmrWriter() const {
  return H5Superblock::find(file_.reader()).openBySwmrWriter();
}

std::vector<size_t> Dataset::chunkShape() const {
  const std::vector<uint64_t>& shape = layout_.chunkShape();
  return std::vector<size_t>(shape.begin(), shape.end());
}

// The decoded size of one chunk, or of the whole dataset when it is not chunked. Elements of 2
// bytes in chunks of 1 x 512 x 1024 give 1048576 bytes; a scalar, having no dimensions, gives its
// element size, and a dimension of 0 gives 0.
size_t Dataset::chunkDataSize() const {
  uint64_t size = elementSize_;
  for (size_t extent : isChunked() ? chunkShape() : dims_) size = checkedMul(size, extent);
  return size;
}

std::vector<char> Dataset::chunkHead(const H5DataLayoutMsg::ConstDataPointer& data) const {
  // A chunk that went through no filter announces nothing: none are read.
  const bool filtered = pipeline_.filters(data.filterMask);
  std::vector<char> head(filtered ? std::min<uint64_t>(data.size, FilterPipeline::HEAD_SIZE) : 0);
  file_.reader().read(data.address, head.size(), head.data());
  return head;
}

// Goes by the head of the stored chunk alone, without decoding it.
uint64_t Dataset::readSize(const std::vector<size_t>& chunkOffset) const {
  const H5DataLayoutMsg::ConstDataPointer data = storedData(chunkOffset);
  return pipeline_.decodedSize(chunkHead(data).data(), data.size, data.filterMask, chunkDataSize());
}

// A filter that is not supported is held back for storedData(), so the dataset still opens and can
// be described. Other failures leave open() at once.
void Dataset::_initDecoder() {
  try {
    pipeline_ = FilterPipeline(filters_, elementSize_);
  } catch (const Unsupported& error) {
    filterError_ = std::current_exception();
    filterProblem_ = error.what();
  }
}

// The order of the checks matters. A kept index failure must be thrown before chunkIndex_ is
// looked at, since a null index means a layout read in one piece. The filter failure comes after
// the lookup, so that a chunk that cannot be found is reported as such, not as an unsupported
// filter.
H5DataLayoutMsg::ConstDataPointer Dataset::storedData(const std::vector<size_t>& chunkOffset) const {
  if (!hasLayout_) throw Damaged("dataset has no data layout");
  if (!external_.empty()) return externalData();
  if (chunkIndexProblem_) std::rethrow_exception(chunkIndexProblem_);
  H5DataLayoutMsg::ConstDataPointer data = chunkIndex_ ? chunkIndex_->chunk(chunkOffset) : layout_.getRawData();
  if (filterError_) std::rethrow_exception(filterError_);
  // The index records nothing of such a chunk: its filter mask is 0.
  if (layout_.edgeChunksUnfiltered() && isEdgeChunk(chunkOffset)) data.filterMask = ~uint32_t{0};
  return data;
}

// Whether the chunk reaches past the current extent in some dimension. With an extent of 10 and
// chunks of 4, those at 0 and 4 are whole, while the one at 8 has 2 elements left and is an edge
// chunk. Testing the start first keeps the unsigned subtraction from wrapping.
bool Dataset::isEdgeChunk(const std::vector<size_t>& chunkOffset) const {
  const std::vector<uint64_t>& shape = layout_.chunkShape();
  for (size_t k = 0; k < shape.size() && k < dims_.size(); ++k) {
    const uint64_t start = k < chunkOffset.size() ? chunkOffset[k] : 0;
    if (start >= dims_[k] || shape[k] > dims_[k] - start) return true;
  }
  return false;
}

// Besides finding the chunk, compares the size its head announces with the chunk's decoded size,
// before a caller reads or decodes the rest.
H5DataLayoutMsg::ConstDataPointer Dataset::chunk(const std::vector<size_t>& chunkOffset) const {
  const H5DataLayoutMsg::ConstDataPointer data = storedData(chunkOffset);
  pipeline_.checkSize(chunkHead(data).data(), data.size, data.filterMask, chunkDataSize());
  return data;
}

void Dataset::decode(const H5DataLayoutMsg::ConstDataPointer& stored, ElementSink& sink) const {
  decode(stored, sink, 0, SIZE_MAX);
}

Dataset::Parts Dataset::parts(const H5DataLayoutMsg::ConstDataPointer& stored) const {
  if (!pipeline_.filters(stored.filterMask)) return Parts::UNFILTERED;
  return pipeline_.decodesInBlocks(stored.filterMask) ? Parts::BLOCKS : Parts::WHOLE;
}

void Dataset::decode(const H5DataLayoutMsg::ConstDataPointer& stored, ElementSink& sink, size_t first,
                     size_t count) const {
  // A read of nothing (elements of 0 bytes, or none) hands over nothing.
  if (chunkDataSize() == 0) return;
  if (!pipeline_.filters(stored.filterMask)) {
    // Read straight into the sink's place: the stored bytes are the elements.
    const size_t elements = static_cast<size_t>(stored.size) / elementSize_;
    first = std::min(first, elements);
    count = std::min(count, elements - first);
    char* room = sink.place(first, count);
    readBytes(stored.address + first * elementSize_, count * elementSize_, room);
    sink.put(first, count, room);
    return;
  }
  // Filtered bytes are read whole, even when a part of the elements is wanted.
  const StoredBytes read(file_.reader(), stored);
  decodeRead(read.bytes(), stored, sink, first, count);
}

// `into` needs room for stored.size bytes. They come as stored, still filtered, in the form
// decodeRead(), findBlocks() and blockElements() take.
void Dataset::readStored(const H5DataLayoutMsg::ConstDataPointer& stored, char* into) const {
  readBytes(stored.address, static_cast<size_t>(stored.size), into);
}

// With external files, `address` counts through the segments joined end to end, not through a
// file. For segments of 100 and 50 bytes, 30 bytes at 90 are read as 10 at 90 within the first and
// 20 at 0 within the second, each moved on by the segment's own offset in its file. An unlimited
// segment takes all that remains.
void Dataset::readBytes(uint64_t address, size_t length, char* out) const {
  if (external_.empty()) {
    file_.reader().read(address, length, out);
    return;
  }
  uint64_t start = 0;  // of the segment in the dataset's bytes
  for (const H5ExternalFilesMsg::Segment& segment : external_) {
    if (length == 0) return;
    const uint64_t size = segment.size;
    if (size != H5ExternalFilesMsg::UNLIMITED && address >= start + size) {
      start += size;
      continue;
    }
    const uint64_t within = address - start;
    const size_t part = size == H5ExternalFilesMsg::UNLIMITED
                            ? length
                            : static_cast<size_t>(std::min<uint64_t>(length, size - within));
    readRawFile(externalPath(segment.file), checkedAdd(segment.offset, within), part, out);
    address += part;
    out += part;
    length -= part;
    if (size == H5ExternalFilesMsg::UNLIMITED) return;
    start += size;
  }
  if (length != 0) throw Damaged("read beyond the external data files");
}

std::vector<std::pair<std::string, uint64_t>> Dataset::externalFiles() const {
  std::vector<std::pair<std::string, uint64_t>> files;
  for (const H5ExternalFilesMsg::Segment& segment : external_) files.emplace_back(externalPath(segment.file), segment.offset);
  return files;
}

std::string Dataset::externalPath(const std::string& name) const {
  if (name.front() == '/') return name;
  // As the HDF5 library names them: after the prefix HDF5_EXTFILE_PREFIX
  // gives, where ${ORIGIN} at its start stands for the folder of the file
  // that holds the dataset; without one, from the current directory.
  const char* variable = std::getenv("HDF5_EXTFILE_PREFIX");
  std::string prefix = variable != nullptr ? variable : "";
  const std::string origin = "${ORIGIN}";
  // With the file in /data/run, a prefix of ${ORIGIN}/raw becomes /data/run/raw, and the name
  // a.bin gives /data/run/raw/a.bin. A file path without a slash gives "." as its folder.
  if (prefix.compare(0, origin.size(), origin) == 0) {
    const std::string& path = file_.path();
    const size_t slash = path.rfind('/');
    prefix.replace(0, origin.size(), slash == std::string::npos ? "." : path.substr(0, slash));
  }
  if (prefix.empty()) return name;
  return prefix.back() == '/' ? prefix + name : prefix + "/" + name;
}

// Describes the whole dataset as one piece at address 0, the start of the joined segments as
// readBytes() counts them. The segments must hold enough between them, which one unlimited segment
// settles; that the files really have the bytes is found out when they are read.
H5DataLayoutMsg::ConstDataPointer Dataset::externalData() const {
  if (layout_.isChunked() || isVirtual()) throw Damaged("external data files for a layout that is not contiguous");
  const uint64_t needed = chunkDataSize();
  uint64_t held = 0;
  for (const H5ExternalFilesMsg::Segment& segment : external_) {
    if (segment.size == H5ExternalFilesMsg::UNLIMITED) return {0, needed, 0};
    held = checkedAdd(held, segment.size);
  }
  if (held < needed) {
    throw Damaged("external data files of " + std::to_string(held) + " bytes for a dataset of " +
                  std::to_string(needed));
  }
  return {0, needed, 0};
}

void Dataset::findBlocks(const char* bytes, const H5DataLayoutMsg::ConstDataPointer& stored, const size_t* elements,
                         size_t n, BlockStart* starts) const {
  pipeline_.findBlocks(bytes, static_cast<size_t>(stored.size), stored.filterMask, elements, n, starts);
}

size_t Dataset::blockElements(const char* bytes, const H5DataLayoutMsg::ConstDataPointer& stored) const {
  // With elements of 0 bytes the count is given as 0, to avoid dividing by zero.
  return pipeline_.blockElements(bytes, static_cast<size_t>(stored.size), stored.filterMask,
                                 elementSize_ == 0 ? 0 : chunkDataSize() / elementSize_);
}

void Dataset::decodeRead(const char* bytes, const H5DataLayoutMsg::ConstDataPointer& stored, ElementSink& sink,
                         size_t first, size_t count, const BlockStart* start) const {
  // The pipeline checks the decoded size again: a file changed since chunk()
  // must still decode to what the sink has room for.
  pipeline_.decode(bytes, static_cast<size_t>(stored.size), stored.filterMask, chunkDataSize(), sink, first, count,
                   start);
}

// `out` needs room for chunkDataSize() bytes, also for a chunk at the edge of the dataset, which
// is decoded whole. chunk() refuses a wrong announced size before anything is written there.
void Dataset::read(void* out, const std::vector<size_t>& chunkOffset) const {
  const H5DataLayoutMsg::ConstDataPointer stored = chunk(chunkOffset);
  BufferSink sink(static_cast<char*>(out), elementSize_);
  decode(stored, sink);
}
