#include "data/Dataset.h"

#include <cstring>
#include <iostream>
#include <stdexcept>

#include "data/Decode.h"
#include "hdf5/H5Checksum.h"
#include "hdf5/H5DataspaceMsg.h"
#include "hdf5/H5DatatypeMsg.h"
#include "hdf5/H5Superblock.h"
#include "path/H5Path.h"
#include "path/PathResolver.h"
#include "path/ResolvedPath.h"
#include "util/CheckedMath.h"

namespace {

enum MessageType { DATASPACE = 1, DATATYPE = 3, DATA_LAYOUT = 8, FILTER_PIPELINE = 11 };


constexpr int BITSHUFFLE_ELEMENT_SIZE = 2;  // client data value holding the element size
constexpr int BITSHUFFLE_COMPRESSION = 4;   // client data value naming the compression
constexpr int BITSHUFFLE_LZ4 = 2;

ResolvedPath resolve(const H5File& file, const H5Path& path) {
  return PathResolver(H5Superblock::find(file.fileAddress(), file.fileSize())).resolve(path);
}

// The size a compressed chunk announces, if its stored bytes can hold it.
uint64_t announcedSize(const H5DataLayoutMsg::ConstDataPointer& data) {
  const uint64_t decoded = decodedChunkSize(data.address, data.size);
  if (decoded / Dataset::MAX_COMPRESSION_RATIO > data.size) {
    throw std::runtime_error("compressed chunk of " + std::to_string(data.size) + " bytes cannot decode to " +
                             std::to_string(decoded) + " bytes");
  }
  return decoded;
}

// A compressed chunk must decode to exactly the bytes the caller has room for.
void checkDecodedSize(const H5DataLayoutMsg::ConstDataPointer& data, size_t expected) {
  const uint64_t decoded = announcedSize(data);
  if (decoded != expected) {
    throw std::runtime_error("chunk decodes to " + std::to_string(decoded) + " bytes, " + std::to_string(expected) +
                             " bytes expected");
  }
}

}  // namespace

Dataset::Dataset(const H5File& file, const std::string& path) : file_(file) {
  try {
    ResolvedPath resolved = resolve(file_, H5Path(path));
    for (int hops = 0; resolved.externalLink; ++hops) {
      if (hops == MAX_EXTERNAL_LINKS) {
        throw std::out_of_range("more than " + std::to_string(MAX_EXTERNAL_LINKS) + " external links in a row");
      }
      const ExternalLink link = *resolved.externalLink;
      // A relative name is relative to the file that holds the link.
      file_ = H5File(!link.fileName.empty() && link.fileName[0] == '/' ? link.fileName
                                                                       : file_.fileDir() + "/" + link.fileName);
      resolved = resolve(file_, link.path);
    }
    objectHeader_ = resolved.objectHeader;
  } catch (const H5ChecksumMismatch&) {
    throw;  // a damaged structure on the way, not a missing dataset
  } catch (const std::exception& error) {
    std::cerr << "exception during path resolve: " << error.what() << std::endl;
    throw std::out_of_range(error.what());
  }
  parseDataSymbolTable();
  if (isVirtual()) decodeMappings();
}

bool Dataset::resolves(const H5File& file, const std::string& path) {
  try {
    resolve(file, H5Path(path));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Dataset::decodeMappings() {
  const H5GlobalHeap heap(layout_.at(layout_.globalHeapAddress()));
  mappings_ = decodeVirtualMappings(heap.object(layout_.globalHeapIndex()));
  for (size_t m = 0; m < mappings_.size(); ++m) {
    const H5Selection& selection = mappings_[m].virtualSelection;
    const std::string which = "virtual dataset mapping " + std::to_string(m) + ": ";
    if (selection.type == H5Selection::ALL) continue;
    if (selection.rank != maxDims_.size()) {
      throw std::runtime_error(which + "a selection of rank " + std::to_string(selection.rank) +
                               " in a dataset of rank " + std::to_string(maxDims_.size()));
    }
    for (size_t k = 0; k < selection.rank; ++k) {
      const uint64_t last = selection.last(k);
      if (maxDims_[k] == H5DataspaceMsg::UNLIMITED) continue;
      if (last == H5Selection::UNLIMITED || last >= maxDims_[k]) {
        throw std::runtime_error(which + "a selection beyond the extent " + std::to_string(maxDims_[k]) +
                                 " of dimension " + std::to_string(k));
      }
    }
  }
}

std::string Dataset::fillValue() const {
  const H5FillValueMsg* chosen = nullptr;
  for (const H5FillValueMsg& message : fillValues_) {
    if (chosen == nullptr || message.type() == H5FillValueMsg::TYPE) chosen = &message;
  }
  const std::string value = chosen ? chosen->value() : "";
  if (value.empty()) return std::string(elementSize_, '\0');
  if (value.size() != elementSize_) {
    throw std::runtime_error("fill value of " + std::to_string(value.size()) + " bytes for elements of " +
                             std::to_string(elementSize_));
  }
  return value;
}

void Dataset::parseDataSymbolTable() {
  for (int i = 0; i < objectHeader_.numberOfMessages(); ++i) {
    const H5HeaderMessage message = objectHeader_.headerMessage(i);
    switch (message.type) {
      case DATASPACE: {
        const H5DataspaceMsg dataspace(message.object);
        dims_.clear();
        maxDims_.clear();
        for (int k = 0; k < dataspace.rank(); ++k) {
          dims_.push_back(dataspace.dim(k));
          maxDims_.push_back(dataspace.maxDims() ? dataspace.maxDim(k) : dataspace.dim(k));
        }
        break;
      }
      case DATATYPE: {
        const H5DatatypeMsg datatype(message.object);
        elementSize_ = datatype.dataSize();
        typeClass_ = datatype.typeId();
        signed_ = datatype.isSigned();
        break;
      }
      case DATA_LAYOUT:
        layout_ = H5DataLayoutMsg(message.object);
        hasLayout_ = true;
        break;
      case FILTER_PIPELINE: {
        const H5FilterMsg pipeline(message.object);
        if (pipeline.nFilters() == 0) throw std::out_of_range("filter pipeline without a filter");
        filters_.clear();
        for (int f = 0; f < pipeline.nFilters(); ++f) {
          filters_.push_back({pipeline.filterId(f), pipeline.filterName(f), pipeline.clientData(f)});
        }
        break;
      }
      case H5FillValueMsg::OLD_TYPE:
      case H5FillValueMsg::TYPE:
        fillValues_.emplace_back(message.object, message.type);
        break;
      default:
        break;
    }
  }
}

std::vector<size_t> Dataset::chunkShape() const {
  const std::vector<uint64_t> shape = layout_.chunkShape();
  return std::vector<size_t>(shape.begin(), shape.end());
}

size_t Dataset::chunkDataSize() const {
  uint64_t size = elementSize_;
  for (size_t extent : isChunked() ? chunkShape() : dims_) size = checkedMul(size, extent);
  return size;
}

uint64_t Dataset::readSize(const std::vector<size_t>& chunkOffset) const {
  if (!hasLayout_) throw std::runtime_error("dataset has no data layout");
  const H5DataLayoutMsg::ConstDataPointer data = layout_.getRawData(elementSize_, chunkOffset, maxDims_);
  checkFilters();
  return filters_.empty() || storedUnfiltered(data, chunkOffset) ? data.size : announcedSize(data);
}

bool Dataset::storedUnfiltered(const H5DataLayoutMsg::ConstDataPointer& data,
                               const std::vector<size_t>& chunkOffset) const {
  if (data.filterMask & 1) return true;
  if (!layout_.edgeChunksUnfiltered()) return false;
  const std::vector<uint64_t> shape = layout_.chunkShape();
  for (size_t k = 0; k < shape.size() && k < dims_.size(); ++k) {
    const uint64_t start = k < chunkOffset.size() ? chunkOffset[k] : 0;
    if (start >= dims_[k] || shape[k] > dims_[k] - start) return true;
  }
  return false;
}

void Dataset::checkFilters() const {
  if (filters_.size() > 1) {
    std::string names;
    for (const FilterDescription& filter : filters_) {
      names += (names.empty() ? "" : ", ") + std::to_string(filter.id) + " (" + filter.name + ")";
    }
    throw std::runtime_error("filter pipeline of " + std::to_string(filters_.size()) +
                             " filters not supported: " + names);
  }
  if (!filters_.empty() && filters_[0].id != H5FilterMsg::LZ4 && filters_[0].id != H5FilterMsg::BITSHUFFLE) {
    throw std::runtime_error("filter " + std::to_string(filters_[0].id) + " not supported.");
  }
}

void Dataset::read(void* out, const std::vector<size_t>& chunkOffset) const {
  if (!hasLayout_) throw std::runtime_error("dataset has no data layout");
  const H5DataLayoutMsg::ConstDataPointer data = layout_.getRawData(elementSize_, chunkOffset, maxDims_);
  checkFilters();
  const size_t expected = chunkDataSize();
  char* destination = static_cast<char*>(out);
  if (filters_.empty() || storedUnfiltered(data, chunkOffset)) {
    readRawData(data, destination, expected);
  } else if (filters_[0].id == H5FilterMsg::LZ4) {
    readLz4Data(data, destination, expected);
  } else {
    readBitshuffleData(data, destination, expected);
  }
}

void Dataset::readRawData(const H5DataLayoutMsg::ConstDataPointer& data, char* out, size_t expected) const {
  if (data.size != expected) {
    throw std::runtime_error("cannot read " + std::to_string(expected) + " bytes from a dataset of size " +
                             std::to_string(data.size));
  }
  // A read of nothing may come with no buffer at all: memcpy must not see it.
  if (expected != 0) std::memcpy(out, data.address, expected);
}

void Dataset::readLz4Data(const H5DataLayoutMsg::ConstDataPointer& data, char* out, size_t expected) const {
  checkDecodedSize(data, expected);
  size_t capacity = expected;
  lz4Decode(data.address, data.size, out, capacity);
}

void Dataset::readBitshuffleData(const H5DataLayoutMsg::ConstDataPointer& data, char* out, size_t expected) const {
  const std::vector<int>& clientData = filters_[0].clientData;
  if (clientData.size() <= BITSHUFFLE_ELEMENT_SIZE) {
    throw std::runtime_error("bitshuffle filter with " + std::to_string(clientData.size()) +
                             " client data values: the element size is missing");
  }
  if (clientData.size() > BITSHUFFLE_COMPRESSION && clientData[BITSHUFFLE_COMPRESSION] != BITSHUFFLE_LZ4) {
    throw std::runtime_error("bitshuffle filter with compression " +
                             std::to_string(clientData[BITSHUFFLE_COMPRESSION]) + " not supported.");
  }
  checkDecodedSize(data, expected);
  size_t capacity = expected;
  bshufUncompressLz4(data.address, data.size, out, capacity,
                     static_cast<uint32_t>(clientData[BITSHUFFLE_ELEMENT_SIZE]));
}
