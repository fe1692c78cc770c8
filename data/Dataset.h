#pragma once
// A dataset opened by path: its shape, element type and raw data.
//
// Opening resolves the path from the file's superblock, following external
// links into the files they name, decodes the object header's dataspace,
// datatype, data layout and filter pipeline messages once and chooses the
// chunk index of a chunked layout (data/ChunkIndex.h). A Dataset holds a
// share of the file it reads from (its H5File), so its views stay valid while
// it lives. Stored bytes are read from the file when they are decoded; a
// contiguous dataset may keep them in external raw data files instead
// (header message 7), opened for each read.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/Decode.h"
#include "codec/FilterPipeline.h"
#include "data/ChunkIndex.h"
#include "data/H5File.h"
#include "hdf5/H5DataLayoutMsg.h"
#include "hdf5/H5DatatypeMsg.h"
#include "hdf5/H5ExternalFilesMsg.h"
#include "hdf5/H5FillValueMsg.h"
#include "hdf5/H5FilterMsg.h"
#include "hdf5/H5ObjectHeader.h"
#include "hdf5/H5VirtualMappings.h"
#include "path/ResolvedPath.h"

// Opens the files that external links name. The default opens the file
// anew; a cache of open files stands behind it where files are opened
// again and again.
class FileOpener {
 public:
  // Throws as H5File(path) does.
  virtual H5File open(const std::string& path);
  // Whether `file`, opened through this opener, is still the file at its
  // path, unchanged since it was opened, so that what was read from it holds; this
  // one keeps nothing and never says so. Writes nothing, throws nothing.
  virtual bool isCurrent(const H5File& file);
  virtual ~FileOpener() = default;
};

class Dataset {
 public:
  // A chain of external links longer than this is taken for a cycle.
  static constexpr int MAX_EXTERNAL_LINKS = 16;
  // The most bytes a chunk's elements may take: the HDF5 library's bound.
  static constexpr uint64_t MAX_CHUNK_BYTES = 0xFFFFFFFFu;

  Dataset() = default;
  // Opens the dataset at the absolute HDF5 path `path`. A read error that
  // ends the resolution of the path or the opening of a linked file (the
  // linked file's FileNotOpened among them) passes with its
  // inPathResolution set; a checksum mismatch passes unchanged, as do the
  // read errors of unsupported or malformed messages.
  Dataset(const H5File& file, const std::string& path);
  // The same, opening linked files through `opener`.
  Dataset(const H5File& file, const std::string& path, FileOpener& opener);

  // The dataset at `path`, or nothing when `file` itself holds no such path
  // (a member missing on the way there: NotFound); every other failure
  // throws as the constructor does, among them a link into a file that is
  // missing or lacks the rest of the path.
  static std::optional<Dataset> find(const H5File& file, const std::string& path, FileOpener& opener);
  static std::optional<Dataset> find(const H5File& file, const std::string& path);
  // Where `path` leads in `file` itself, opening nothing: nothing when `file`
  // lacks it (as find() finds it); an external link when it leads into
  // another file.
  static std::optional<ResolvedPath> locate(const H5File& file, const std::string& path);

  // The current size of each dimension, outermost first; empty for a scalar.
  std::vector<size_t> dim() const { return dims_; }
  // The bytes of one element, not of the dataset (that is chunkDataSize()
  // for one stored unchunked).
  size_t elementSize() const { return elementSize_; }
  // The HDF5 datatype class (0 integer, 1 floating point, ...); -1 without one.
  int dataTypeId() const { return typeClass_; }
  bool isSigned() const { return signed_; }
  // The class, size, sign and byte order of the elements together.
  ElementType elementType() const { return {typeClass_, elementSize_, signed_, byteOrder_}; }
  bool isChunked() const { return layout_.isChunked(); }
  std::vector<size_t> chunkShape() const;
  // The number of bytes one read() delivers, chunked or not: the element size
  // times the chunk shape for a chunked dataset, otherwise times every extent
  // (the whole dataset; one element for a scalar).
  size_t chunkDataSize() const;
  // The filter pipeline, in the order the filters were applied; empty without one.
  const std::vector<FilterDescription>& filters() const { return filters_; }
  // Why every read of a chunk must fail for the filters it went through (a
  // filter, an order of filters or filter parameters the reader does not
  // decode), in a line that names the filter, as the reads throw it
  // (Unsupported); empty when the filters can be undone.
  const std::string& filterProblem() const { return filterProblem_; }
  // Where a contiguous dataset kept in external raw data files keeps its
  // bytes, in order: each file as the reads open it, the bytes from where on;
  // empty for a dataset whose bytes lie in its own file.
  std::vector<std::pair<std::string, uint64_t>> externalFiles() const;
  // The data layout message (an empty view when the header has none).
  const H5DataLayoutMsg& layout() const { return layout_; }
  // Whether a single-writer/multiple-reader writer has the file that holds
  // the dataset open: its extent and chunk index are then only what the
  // writer has flushed so far.
  bool openBySwmrWriter() const;
  // The sizes each dimension may grow to (H5DataspaceMsg::UNLIMITED without bound).
  const std::vector<uint64_t>& maxDim() const { return maxDims_; }
  // The file that holds the dataset's object header (after external links).
  const H5File& file() const { return file_; }
  // The dataset's object header, with its attributes among its messages.
  const H5ObjectHeader& objectHeader() const { return objectHeader_; }

  // A virtual dataset (layout class 3) reads its elements from other
  // datasets; read() refuses it. Its mappings are decoded and checked at
  // opening: every virtual selection has the dataset's rank and lies inside
  // its maximum extent (Damaged otherwise).
  bool isVirtual() const { return hasLayout_ && layout_.isVirtual(); }
  // In the order stored; empty for a dataset that is not virtual.
  const std::vector<H5VirtualMapping>& virtualMappings() const { return mappings_; }
  // The bytes of one element that no write (or no mapping) set: the fill
  // value message's (type 5, else the old type 4), zeros without one.
  // Throws Damaged for a stored value not of elementSize() bytes.
  std::string fillValue() const;

  // The number of bytes the file holds for a read at `chunkOffset`: the
  // stored size of unfiltered data, the decoded size a compressed chunk
  // announces (chunkDataSize() for deflate, which announces none). A read
  // succeeds only when it equals chunkDataSize(), which comes from the
  // dataset's messages alone; a caller checks it before it allocates a
  // buffer of that size. Throws as read() does for data not stored, Damaged
  // for a compressed chunk that announces more than its compression can
  // reach from its stored size (FilterPipeline::decodedSize).
  uint64_t readSize(const std::vector<size_t>& chunkOffset) const;

  // The stored bytes of the read at `chunkOffset` (as read() takes it),
  // found once for decode(): throws as read() does for data not stored, for
  // a filter it cannot decode and for stored bytes that do not hold
  // chunkDataSize() bytes (unfiltered) or announce another decoded size.
  H5DataLayoutMsg::ConstDataPointer chunk(const std::vector<size_t>& chunkOffset) const;
  // Hands the chunkDataSize() / elementSize() elements of `stored` (from
  // chunk()) to `sink`: unfiltered elements read from the file straight into
  // the sink's place, filtered ones read into a buffer of the thread's (at
  // most 64 MiB kept between reads) and handed over as they are decoded
  // (FilterPipeline::decode). Throws ReadFailed for stored bytes that cannot
  // be read, Damaged for data it cannot decode, after the runs before the
  // failing block, and for a checksum mismatch.
  void decode(const H5DataLayoutMsg::ConstDataPointer& stored, ElementSink& sink) const;
  // What decode() of a part of `stored` decodes: only that part of
  // unfiltered elements (UNFILTERED), the blocks that hold it of a format
  // whose blocks decode on their own, bitshuffle (BLOCKS), or the whole
  // chunk (WHOLE).
  enum class Parts { UNFILTERED, BLOCKS, WHOLE };
  Parts parts(const H5DataLayoutMsg::ConstDataPointer& stored) const;
  // Hands at least elements `first` to `first + count - 1` of `stored` to
  // `sink`, as decode() does, and as parts() says.
  void decode(const H5DataLayoutMsg::ConstDataPointer& stored, ElementSink& sink, size_t first, size_t count) const;
  // The stored.size bytes of a filtered chunk, read into `into`; where the
  // decoding of parts of those bytes from each of the `n` ascending
  // `elements` on may start (FilterPipeline::findBlocks); and the decoding of
  // those bytes, as decode() of a part decodes them, from `start` where
  // given. Readers of several parts of one chunk read it and walk its
  // framing once.
  void readStored(const H5DataLayoutMsg::ConstDataPointer& stored, char* into) const;
  void findBlocks(const char* bytes, const H5DataLayoutMsg::ConstDataPointer& stored, const size_t* elements,
                  size_t n, BlockStart* starts) const;
  // The elements of one block of the stored bytes `bytes` of `stored`, of
  // a chunk that decodes in blocks (FilterPipeline::blockElements); 0 for
  // any other.
  size_t blockElements(const char* bytes, const H5DataLayoutMsg::ConstDataPointer& stored) const;
  void decodeRead(const char* bytes, const H5DataLayoutMsg::ConstDataPointer& stored, ElementSink& sink, size_t first,
                  size_t count, const BlockStart* start = nullptr) const;

  // Fills `out` with chunkDataSize() bytes: the whole dataset when it is
  // compact or contiguous (`chunkOffset` is ignored), otherwise the chunk
  // whose first element lies at `chunkOffset` (element coordinates, at most
  // one per dimension; missing ones are 0). Throws NotFound for a
  // chunk not stored, Damaged for data it cannot decode; nothing
  // beyond chunkDataSize() bytes is ever written.
  void read(void* out, const std::vector<size_t>& chunkOffset) const;

 private:
  // Resolves `path` from file_ (following external links through `opener`)
  // and decodes the dataset's messages. False, with nothing decoded, when
  // `absentIsEmpty` and file_ holds no such path.
  bool open(const std::string& path, FileOpener& opener, bool absentIsEmpty);
  // Decodes the object header's dataspace, datatype, data layout, filter
  // pipeline, fill value and external data files messages.
  void readMessages();
  // Chooses the chunk index a chunked layout names; a layout whose index
  // cannot be read, or whose chunks are larger than the dataset allows
  // (checkChunkShape), opens all the same, and each read throws why.
  void openChunkIndex();
  void checkChunkShape() const;
  void decodeMappings();
  // Makes the filter pipeline, or keeps the reason why a read must fail.
  void _initDecoder();
  // The stored bytes at `chunkOffset`, once the decoder is known to be usable;
  // a partial edge chunk of a layout that leaves those unfiltered comes with
  // every bit of its filter mask set, as a chunk whose filters were skipped does.
  H5DataLayoutMsg::ConstDataPointer storedData(const std::vector<size_t>& chunkOffset) const;
  // Copies `length` of the stored bytes from `address` on into `out`: from
  // the file, or for a dataset stored in external raw data files from those
  // (its bytes counted from 0), each a regular file that holds all of them
  // (ReadFailed otherwise).
  void readBytes(uint64_t address, size_t length, char* out) const;
  // The path at which the external raw data file `name` is opened.
  std::string externalPath(const std::string& name) const;
  // The stored bytes of a dataset in external raw data files: the
  // chunkDataSize() bytes from 0. Throws Damaged unless the layout is
  // contiguous and the files' segments hold them.
  H5DataLayoutMsg::ConstDataPointer externalData() const;
  // The chunk at `chunkOffset` reaches past the current extent in some dimension.
  bool isEdgeChunk(const std::vector<size_t>& chunkOffset) const;
  // The first bytes of `data` that the pipeline takes its decoded size from.
  std::vector<char> chunkHead(const H5DataLayoutMsg::ConstDataPointer& data) const;

  H5File file_;
  H5ObjectHeader objectHeader_;
  H5DataLayoutMsg layout_;
  bool hasLayout_ = false;
  std::shared_ptr<const ChunkIndex> chunkIndex_;  // chunked layouts only
  std::exception_ptr chunkIndexProblem_;         // why a chunked layout has none
  std::vector<size_t> dims_;
  std::vector<uint64_t> maxDims_;           // the sizes the dataset may grow to
  std::vector<FilterDescription> filters_;  // the pipeline, in the order applied
  std::vector<H5VirtualMapping> mappings_;
  std::vector<H5FillValueMsg> fillValues_;  // as found; the type-5 message wins
  std::vector<H5ExternalFilesMsg::Segment> external_;  // where the raw data lie; empty: in the file
  size_t elementSize_ = 0;
  int typeClass_ = -1;
  bool signed_ = false;
  ByteOrder byteOrder_ = ByteOrder::LITTLE;
  FilterPipeline pipeline_;
  std::exception_ptr filterError_;  // why no read can succeed; null when one can
  std::string filterProblem_;       // its message
};
