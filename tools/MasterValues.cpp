#include "tools/MasterValues.h"

#include "hdf5/H5ObjectHeader.h"
#include "util/Errors.h"

namespace {

constexpr uint16_t DATATYPE_MESSAGE = 3;

H5Object datatypeOf(const H5ObjectHeader& header) {
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    if (message.type == DATATYPE_MESSAGE) return message.object;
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
  std::vector<char> data(bytes);
  dataset_.read(data.data(), std::vector<size_t>(dataset_.dim().size(), 0));
  const H5Object datatype = datatypeOf(dataset_.objectHeader());
  const size_t elementSize = datatype.u32(4);
  const uint64_t count = elementSize == 0 ? 0 : bytes / elementSize;
  return h5value::decode(datatype, data.data(), data.size(), count, dataset_.objectHeader());
}

std::optional<StoredValue> MasterDataset::attribute(const std::string& name) const {
  return h5value::attribute(dataset_.objectHeader(), name);
}
