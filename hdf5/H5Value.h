#pragma once
// Small values as numbers or text, whatever their stored type: integers and
// floating point of either byte order, fixed- and variable-length strings.
// Metadata datasets and attributes are read through these.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hdf5/H5DataspaceMsg.h"
#include "hdf5/H5Object.h"
#include "hdf5/H5ObjectHeader.h"

struct StoredValue {
  bool isText = false;
  std::vector<double> numbers;  // a number, or an array of them, in stored order
  bool single = false;          // stored as 32-bit floating point: the numbers hold a float's digits only
  std::string text;             // a string, without its padding
  std::vector<std::string> texts;  // of an array of fixed-length strings, every one (text the first)
  // Whether the numbers were stored as integers (fixed point).
  bool isInteger = false;
};

namespace h5value {

// Metadata values are small; a larger one is not read.
constexpr size_t MAX_VALUE_BYTES = size_t{64} << 20;

// The `count` elements at `bytes` (`size` of them readable) of the type the
// datatype message `datatype` describes. `file` is any view of the file, where
// variable-length strings keep their bytes. Throws Unsupported for a type
// that is neither a number nor a string, Damaged for bytes shorter than the
// elements.
StoredValue decode(const H5Object& datatype, const char* bytes, size_t size, uint64_t count, const H5Object& file);

// The number of elements of a dataspace (0 for the null dataspace); throws
// Unsupported past MAX_VALUE_BYTES elements.
uint64_t elementCount(const H5DataspaceMsg& dataspace);

// The attribute `name` of the object whose header is `header`, in compact or
// dense storage; nothing when it has none.
std::optional<StoredValue> attribute(const H5ObjectHeader& header, const std::string& name);

// The attribute `name` as text, nothing when it is absent or not text.
std::optional<std::string> textAttribute(const H5ObjectHeader& header, const std::string& name);

}  // namespace h5value
