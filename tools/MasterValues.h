#pragma once
// The values a master file keeps beside its frames: small datasets and their
// attributes, read as numbers or as text whatever their stored type (integers
// and floating point of either byte order, fixed- and variable-length
// strings; hdf5/H5Value.h). Datasets are opened with the reader's Dataset.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "data/Dataset.h"
#include "data/H5File.h"
#include "hdf5/H5Value.h"


class MasterDataset {
 public:
  // The dataset at `path`, or nothing when the master lacks it; a dataset
  // that is there but cannot be opened throws as Dataset does.
  static std::optional<MasterDataset> find(const H5File& master, const std::string& path);

  const std::string& path() const { return path_; }
  // The dataset's elements: all of them when it is stored unchunked or is a
  // list in chunks (up to the first chunk not stored), those of its first
  // chunk otherwise (an array's first values). Throws
  // Unsupported for a type that is neither a number nor a string, or for
  // more than MAX_VALUE_BYTES.
  StoredValue value() const;
  // The attribute `name` of the dataset, or nothing when it has none; in
  // compact or dense storage.
  std::optional<StoredValue> attribute(const std::string& name) const;

  // Metadata values are small; a larger one is not read.
  static constexpr size_t MAX_VALUE_BYTES = h5value::MAX_VALUE_BYTES;

 private:
  MasterDataset(Dataset dataset, std::string path) : dataset_(std::move(dataset)), path_(std::move(path)) {}

  Dataset dataset_;
  std::string path_;
};
