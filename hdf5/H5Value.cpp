/*
 * Turns the stored bytes of an attribute or small dataset into a StoredValue. The attribute lookup
 * finds the message, takes the element count from its dataspace and hands datatype, bytes and
 * count to the decoder. The decoder settles strings first, since they need no number format, and
 * then reads integers and floats. Bytes too short for their type, and types it cannot read, end in
 * exceptions, not in partial numbers.
 */
#include "hdf5/H5Value.h"

#include <cstring>

#include "hdf5/H5Attributes.h"
#include "hdf5/H5DatatypeMsg.h"
#include "hdf5/H5GlobalHeap.h"
#include "util/Errors.h"

namespace {

enum TypeClass { FIXED_POINT = 0, FLOATING_POINT = 1, STRING = 3, VARIABLE_LENGTH = 9 };
// A variable-length element: its length (4 bytes), then the global heap
// collection's address (8) and the object's index in it (4).
constexpr size_t VARIABLE_LENGTH_ELEMENT = 16;

// `bytes` as stored, in the order of the file's byte order bit.
uint64_t unsignedOf(const char* bytes, size_t size, bool bigEndian) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    // Going through uint8_t keeps a negative char from setting the higher bits. Little-endian
    // bytes 34 12 (hex) are read from the end: 0x12, then 0x1234.
    const auto byte = static_cast<uint8_t>(bytes[bigEndian ? i : size - 1 - i]);
    value = value << 8 | byte;
  }
  return value;
}

// Text without the zeros or blanks that pad it to its stored size.
std::string unpadded(std::string text) {
  // Cutting at the first zero comes before trimming, so blanks in front of the zero go too.
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

namespace h5value {

StoredValue decode(const H5Object& datatype, const char* bytes, size_t size, uint64_t count, const H5Object& file) {
  const H5DatatypeMsg type(datatype);
  const int typeClass = type.typeId();
  const uint8_t classBits = datatype.u8(1);
  const size_t elementSize = type.dataSize();
  StoredValue value;
  // Other variable-length types fall through to the number path, which refuses them.
  if (typeClass == STRING || (typeClass == VARIABLE_LENGTH && (classBits & 0x0F) == 1)) {
    value.isText = true;
    if (count == 0) return value;
    if (typeClass == STRING) {
      if (elementSize > size) throw Damaged("a string value shorter than its type");
      value.text = unpadded(std::string(bytes, elementSize));
      // Stops at the last whole element: with size 10, elements of 4 bytes and count 3, two texts
      // are kept.
      for (uint64_t k = 0; k < count && (k + 1) * elementSize <= size; ++k) {
        value.texts.push_back(unpadded(std::string(bytes + k * elementSize, elementSize)));
      }
      return value;
    }
    // Only the first element is read, whatever the count, and texts stays empty.
    if (size < VARIABLE_LENGTH_ELEMENT) throw Damaged("a variable-length string shorter than its reference");
    const auto length = static_cast<uint32_t>(unsignedOf(bytes, 4, false));
    // An empty string returns before its heap address is used.
    if (length == 0) return value;
    const H5GlobalHeap heap(file.at(unsignedOf(bytes + 4, 8, false)));
    const H5GlobalHeap::HeapObject object = heap.object(static_cast<uint16_t>(unsignedOf(bytes + 12, 4, false)));
    if (length > object.size) throw Damaged("a variable-length string longer than its heap object");
    value.text = unpadded(object.data.readBytes(0, length));
    return value;
  }
  const ElementType element = type.elementType();
  const bool integer = typeClass == FIXED_POINT && elementSize >= 1 && elementSize <= 8;
  const bool floating = typeClass == FLOATING_POINT && (elementSize == 4 || elementSize == 8);
  if (!integer && !floating) {
    throw Unsupported("a value of type class " + std::to_string(typeClass) + " and " + std::to_string(elementSize) +
                      " bytes is neither a number nor a string");
  }
  // Dividing avoids an overflowing product; elementSize is at least 1 here.
  if (count > size / elementSize) throw Damaged("a value shorter than its dataspace");
  if (element.order == ByteOrder::OTHER) throw Unsupported("a value in VAX byte order");
  value.isInteger = integer;
  value.single = floating && elementSize == 4;
  // Integers beyond 2^53 may be rounded, as numbers holds doubles.
  for (uint64_t i = 0; i < count; ++i) value.numbers.push_back(StoredNumber::read(element, bytes + i * elementSize)->value);
  return value;
}

uint64_t elementCount(const H5DataspaceMsg& dataspace) {
  if (dataspace.version() == 2 && dataspace.u8(3) == 2) return 0;  // the null dataspace
  // Rank 0 skips the loop and gives one element.
  uint64_t count = 1;
  for (int k = 0; k < dataspace.rank(); ++k) {
    const uint64_t extent = dataspace.dim(k);
    // Tested before multiplying, so count cannot wrap; a zero extent skips the division and makes
    // the count 0.
    if (extent != 0 && count > MAX_VALUE_BYTES / extent) throw Unsupported("a value too large");
    count *= extent;
  }
  return count;
}

std::optional<StoredValue> attribute(const H5ObjectHeader& header, const std::string& name) {
  const std::optional<H5AttributeMsg> attribute = findAttribute(header, name);
  if (!attribute) return std::nullopt;
  const uint64_t count = elementCount(H5DataspaceMsg(attribute->dataspace()));
  const H5Object data = attribute->data();
  return decode(attribute->datatype(), data.pointer(0, data.length()), data.length(), count, header);
}

std::optional<std::string> textAttribute(const H5ObjectHeader& header, const std::string& name) {
  const std::optional<StoredValue> value = attribute(header, name);
  // Decoding errors still propagate; only absence or a number gives nothing.
  if (!value || !value->isText) return std::nullopt;
  return value->text;
}

}  // namespace h5value
