/*
 * Reads small datasets of a master file, and their attributes, into decoded values. find() pairs
 * an opened Dataset with its path, which value() needs for its error messages. value() checks the
 * size first, then loads raw bytes and hands them to h5value::decode with the datatype message
 * from the object header.
 */
#include "tools/MasterValues.h"

#include <algorithm>

#include "hdf5/H5DatatypeMsg.h"
#include "hdf5/H5ObjectHeader.h"
#include "util/Errors.h"

namespace {

H5Object datatypeOf(const H5ObjectHeader& header) {
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    if (message.type == H5DatatypeMsg::TYPE) return message.object;
  }
  throw Damaged("a dataset without a datatype");
}

}  // namespace

std::optional<MasterDataset> MasterDataset::find(const H5File& master, const std::string& path) {
  std::optional<Dataset> dataset = Dataset::find(master, path);
  if (!dataset) return std::nullopt;
  return MasterDataset(std::move(*dataset), path);
}

StoredValue MasterDataset::value() const {
  const size_t bytes = dataset_.chunkDataSize();
  if (bytes > MAX_VALUE_BYTES) throw Unsupported(path_ + " is too large to be a value");
  const H5Object datatype = datatypeOf(dataset_.objectHeader());
  // In an HDF5 datatype message the element size in bytes follows the four bytes of class, version
  // and class bits.
  const size_t elementSize = datatype.u32(4);
  const std::vector<size_t> dims = dataset_.dim();
  if (dataset_.isChunked() && dims.size() == 1 && elementSize > 0) {
    // A list of values (one per frame, say) in chunks: every chunk stored,
    // up to the dataset's extent.
    const size_t perChunk = bytes / elementSize;
    // perChunk is 0 when an element is larger than a chunk, and the rounding below would divide by
    // it. Comparing dims[0] with a quotient avoids a product that could overflow.
    if (perChunk == 0 || dims[0] > MAX_VALUE_BYTES / elementSize) throw Unsupported(path_ + " is too large to be a value");
    // Room for whole chunks, since the last one may reach past the extent: 10 elements in chunks
    // of 4 need 3 chunks, 12 elements.
    std::vector<char> data((dims[0] + perChunk - 1) / perChunk * bytes);
    size_t read = 0;
    for (size_t first = 0; first < dims[0]; first += perChunk, read += perChunk) {
      try {
        dataset_.read(data.data() + first * elementSize, {first});
      } catch (const NotFound&) {
        break;  // values not written yet
      }
    }
    // read counts whole chunks: for those 10 elements it ends at 12 and is cut to 10, or stays 4
    // if the second chunk is missing.
    const size_t count = std::min(read, dims[0]);
    return h5value::decode(datatype, data.data(), count * elementSize, count, dataset_.objectHeader());
  }
  std::vector<char> data(bytes);
  dataset_.read(data.data(), std::vector<size_t>(dims.size(), 0));
  const uint64_t count = elementSize == 0 ? 0 : bytes / elementSize;
  return h5value::decode(datatype, data.data(), data.size(), count, dataset_.objectHeader());
}

std::optional<StoredValue> MasterDataset::attribute(const std::string& name) const {
  return h5value::attribute(dataset_.objectHeader(), name);
}
