// Dataspace, datatype and filter pipeline messages, byte by byte, and the
// numbers of a datatype read from their bytes.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/Errors.h"
#include "hdf5/H5DataspaceMsg.h"
#include "hdf5/H5DatatypeMsg.h"
#include "hdf5/H5FilterMsg.h"
#include "support/file_image.h"

namespace {

// Runs the same three-dimensional message in both versions. Only the start of the sizes moves, so
// a reader that fixed it at one offset would fail one of the two passes.
TEST(H5DataspaceMsg, SizesFollowAVersionDependentPrefix) {
  for (uint8_t version : {uint8_t{1}, uint8_t{2}}) {
    // Version 1 has an 8-byte prefix and version 2 a 4-byte one. With three 8-byte sizes behind
    // it, the maximum sizes start at 8 + 24 = 32 or 4 + 24 = 28.
    const size_t first = version == 1 ? 8 : 4;
    FileImage image(0);
    // Rank 3, then flags whose bit 0 announces that maximum sizes follow the current ones.
    image.put8(0, version).putBytes(1, {3, 1});
    for (uint64_t i = 0; i < 3; ++i) image.put64(first + 8 * i, 10 * (i + 1));
    image.put64(first + 24, H5DataspaceMsg::UNLIMITED).put64(first + 32, 20).put64(first + 40, 30);
    const H5DataspaceMsg dataspace(image.view(0));
    EXPECT_EQ(dataspace.rank(), 3);
    EXPECT_EQ(dataspace.dim(0), 10u);
    EXPECT_EQ(dataspace.dim(2), 30u);
    EXPECT_TRUE(dataspace.maxDims());
    EXPECT_EQ(dataspace.maxDim(0), H5DataspaceMsg::UNLIMITED);
    EXPECT_EQ(dataspace.maxDim(1), 20u);
  }
}

TEST(H5DataspaceMsg, AScalarHasNoSizesAndOtherVersionsAreRefused) {
  FileImage scalar(0);
  scalar.putBytes(0, {2, 0, 0, 0});
  EXPECT_EQ(H5DataspaceMsg(scalar.view(0)).rank(), 0);
  FileImage version3(0);
  version3.putBytes(0, {3, 1, 0, 0, 0, 0, 0, 0});
  // The exact text is compared because it names the version, which ties the failure to that byte
  // and not to some other fault in the message.
  try {
    H5DataspaceMsg{version3.view(0)};
    FAIL() << "version 3 accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Dataspace Message version 3 not supported.");
  }
}

TEST(H5DatatypeMsg, ClassSizeSignAndByteOrder) {
  struct Case {
    // The low four bits of the first byte are the class and the high four the version, so 0x11 is
    // class 1 in version 1. In the second byte, bit 0 selects big-endian order and, for integers,
    // bit 3 (0x08) marks a signed type.
    uint8_t classAndVersion, bits;
    uint32_t size;
    int typeId;
    bool isSigned;
    ByteOrder order;
  };
  const ByteOrder LITTLE = ByteOrder::LITTLE, BIG = ByteOrder::BIG, OTHER = ByteOrder::OTHER;
  // Floats count as signed although their bit 3 is clear. Order depends on class and size as well
  // as on the bits: 0x01 gives BIG for a 2-byte integer but LITTLE for a 1-byte integer and for
  // class 2.
  for (const Case& c : {Case{0x10, 0x00, 2, 0, false, LITTLE},  // unsigned 16-bit integer
                        Case{0x10, 0x08, 4, 0, true, LITTLE},   // signed 32-bit integer
                        Case{0x11, 0x20, 4, 1, true, LITTLE},   // 32-bit float
                        Case{0x10, 0x01, 2, 0, false, BIG},     // the same, big-endian
                        Case{0x10, 0x09, 4, 0, true, BIG},
                        Case{0x11, 0x21, 8, 1, true, BIG},
                        Case{0x11, 0x61, 4, 1, true, OTHER},    // VAX order: bits 0 and 6
                        Case{0x11, 0x60, 4, 1, true, OTHER},    // bit 6 alone, reserved
                        Case{0x10, 0x01, 1, 0, false, LITTLE},  // one byte has no order
                        Case{0x12, 0x01, 4, 2, true, LITTLE}}) {  // a time: not read as a number
    FileImage image(0);
    image.putBytes(0, {c.classAndVersion, c.bits, 0, 0}).put32(4, c.size);
    const H5DatatypeMsg datatype(image.view(0));
    const std::string what = "class " + std::to_string(c.typeId) + " bits " + std::to_string(c.bits);
    EXPECT_EQ(datatype.typeId(), c.typeId) << what;
    EXPECT_EQ(datatype.dataSize(), c.size) << what;
    EXPECT_EQ(datatype.isSigned(), c.isSigned) << what;
    EXPECT_EQ(datatype.byteOrder(), c.order) << what;
  }
}

// Entries are packed without padding, so each one starts where the previous one ends: 2, then 2 +
// 26 = 28, then 28 + 18 = 46. A wrong length for one entry would shift all fields read after it.
TEST(H5FilterMsg, Version2EntriesCarryNamesOnlyAbove255) {
  FileImage image(0);
  image.putBytes(0, {2, 3});
  // id 32004, name length 10, flags, 2 values: 8 + 10 + 8 = 26 bytes
  image.put16(2, 32004).put16(4, 10).put16(8, 2).putBytes(10, std::string("lz4 coder\0", 10));
  // Client values are stored as 32-bit words and returned as int, so 0xFFFFFFFF comes back as -1.
  image.put32(20, 7).put32(24, 0xFFFFFFFF);
  // id 1, flags, 3 values: 6 + 12 = 18 bytes
  image.put16(28, 1).put16(32, 3).put32(34, 6).put32(38, 0).put32(42, 0);
  // id 32008 without a name
  image.put16(46, 32008).put16(48, 0).put16(52, 1).put32(54, 4);
  const H5FilterMsg filters(image.view(0));
  EXPECT_EQ(filters.nFilters(), 3);
  EXPECT_EQ(filters.filterId(0), 32004);
  // The stored length of 10 counts the terminating NUL, which the returned name leaves out.
  EXPECT_EQ(filters.filterName(0), "lz4 coder");
  EXPECT_EQ(filters.clientData(0), (std::vector<int>{7, -1}));
  // The entry for id 1 stores no name and not even a name length, so this name is derived from the
  // id.
  EXPECT_EQ(filters.filterName(1), "deflate");
  EXPECT_EQ(filters.clientData(1), (std::vector<int>{6, 0, 0}));
  EXPECT_EQ(filters.filterId(2), 32008);
  EXPECT_EQ(filters.filterName(2), "");
  EXPECT_EQ(filters.clientData(2), std::vector<int>{4});
  EXPECT_THROW(filters.filterId(3), std::out_of_range);
  EXPECT_THROW(filters.filterId(-1), std::out_of_range);
}

// Here the entries start at 8, and a name length is stored even for id 1. The odd count of three
// values takes 4 bytes of padding, which puts the second entry at 8 + 40 = 48.
TEST(H5FilterMsg, Version1EntriesArePaddedToEightBytes) {
  FileImage image(0);
  image.putBytes(0, {1, 2});
  // name length 16, 3 values, padded: 8 + 16 + 12 + 4 = 40 bytes
  image.put16(8, 32008).put16(10, 16).put16(14, 3).putBytes(16, std::string("bitshuffle"));
  image.put32(32, 0).put32(36, 3).put32(40, 4);
  image.put16(48, 1).put16(50, 8).put16(54, 1).putBytes(56, std::string("deflate")).put32(64, 9);
  const H5FilterMsg filters(image.view(0));
  EXPECT_EQ(filters.filterName(0), "bitshuffle");
  EXPECT_EQ(filters.clientData(0), (std::vector<int>{0, 3, 4}));
  EXPECT_EQ(filters.filterId(1), 1);
  EXPECT_EQ(filters.filterName(1), "deflate");
  EXPECT_EQ(filters.clientData(1), std::vector<int>{9});
}

TEST(H5FilterMsg, AnEmptyPipelineHasNoFirstFilterAndOtherVersionsAreRefused) {
  FileImage empty(0);
  empty.putBytes(0, {2, 0});
  // With no filters, even index 0 is out of range.
  EXPECT_THROW(H5FilterMsg(empty.view(0)).clientData(0), std::out_of_range);
  FileImage version3(0);
  version3.putBytes(0, {3, 0});
  try {
    H5FilterMsg{version3.view(0)};
    FAIL() << "version 3 accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Filter Pipeline Message version 3 not supported.");
  }
}

TEST(H5FilterMsg, AnEntryReachingPastTheFileIsRefused) {
  FileImage image(0);
  // Id 300 is above 255, so the name length is read. The name would run from byte 10 to byte 50.
  image.putBytes(0, {2, 1}).put16(2, 300).put16(4, 40);  // a 40-byte name the file does not hold
  EXPECT_THROW(H5FilterMsg{image.view(0)}, OutsideFile);
}

}  // namespace

namespace {

// The one reader of stored numbers: integers of any width from 1 to 8 bytes,
// signed or not, floats of 4 and 8, either byte order; nothing else.
TEST(StoredNumbers, AreReadWhateverTheirWidthSignAndOrder) {
  struct Case {
    ElementType type;
    std::vector<uint8_t> bytes;
    bool readable;
    double value;
    // Sign and magnitude carry integers exactly, which a double cannot do for all 64-bit values:
    // 2^64 - 1 rounds to 2^64 in value, while magnitude keeps ~0. Floats leave these two at false
    // and 0, even for -1.
    bool negative;
    uint64_t magnitude;
  };
  const ElementType u16{H5DatatypeMsg::INTEGER, 2, false, ByteOrder::LITTLE};
  // A width without a native integer type, so the sign has to be extended from bit 23: bytes 00 00
  // 80 are 0x800000, read as -8388608.
  const ElementType i24{H5DatatypeMsg::INTEGER, 3, true, ByteOrder::LITTLE};
  // The smallest 64-bit value has magnitude 2^63, one more than a signed 64-bit integer can hold,
  // hence the unsigned field.
  const ElementType i64be{H5DatatypeMsg::INTEGER, 8, true, ByteOrder::BIG};
  const ElementType u64{H5DatatypeMsg::INTEGER, 8, false, ByteOrder::LITTLE};
  const ElementType f32be{H5DatatypeMsg::FLOAT, 4, true, ByteOrder::BIG};
  const ElementType f64{H5DatatypeMsg::FLOAT, 8, true, ByteOrder::LITTLE};
  const ElementType f16{H5DatatypeMsg::FLOAT, 2, true, ByteOrder::LITTLE};
  const ElementType vax{H5DatatypeMsg::FLOAT, 4, true, ByteOrder::OTHER};
  // Class 3 is neither INTEGER nor FLOAT, so the characters 7 and 5 are not parsed into the number
  // 75.
  const ElementType text{3, 4, false, ByteOrder::LITTLE};
  const std::vector<Case> cases = {
      {u16, {0x4B, 0x00}, true, 75, false, 75},
      {u16, {0xFF, 0xFF}, true, 65535, false, 65535},
      {i24, {0xFF, 0xFF, 0xFF}, true, -1, true, 1},
      {i24, {0x00, 0x00, 0x80}, true, -8388608, true, 8388608},
      {i64be, {0x80, 0, 0, 0, 0, 0, 0, 0}, true, -9223372036854775808.0, true, 1ull << 63},
      {u64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, 18446744073709551615.0, false, ~0ull},
      {f32be, {0x3D, 0x99, 0x99, 0x9A}, true, 0.075f, false, 0},
      {f64, {0, 0, 0, 0, 0, 0, 0xF0, 0xBF}, true, -1, false, 0},
      {f16, {0x00, 0x3C}, false, 0, false, 0},
      {vax, {0, 0, 0, 0}, false, 0, false, 0},
      {text, {'7', '5', 0, 0}, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    // Adds the element type to the message of any check that fails in this pass.
    SCOPED_TRACE(c.type.text());
    const std::optional<StoredNumber> number =
        StoredNumber::read(c.type, reinterpret_cast<const char*>(c.bytes.data()));
    // A mismatch ends the whole test here, so the checks below run only on a number that was
    // expected and is present.
    ASSERT_EQ(number.has_value(), c.readable);
    if (!number) continue;
    EXPECT_EQ(number->integer, c.type.typeClass == H5DatatypeMsg::INTEGER);
    EXPECT_EQ(number->value, c.value);
    EXPECT_EQ(number->negative, c.negative);
    EXPECT_EQ(number->magnitude, c.magnitude);
  }
}

}  // namespace
