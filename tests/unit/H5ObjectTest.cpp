#include <gtest/gtest.h>

#include <vector>

#include "util/Errors.h"
#include "hdf5/H5Object.h"

namespace {

TEST(H5Object, ReadsLittleEndianIntegersOfAnyWidth) {
  const std::vector<char> bytes{1, 2, 3, 4};
  const FileReader reader(bytes.data(), bytes.size());
  H5Object view(reader, 0, 0);
  EXPECT_EQ(view.readIntegerAt(0, 3), 0x030201u);
  EXPECT_EQ(view.u16(2), 0x0403u);
  EXPECT_EQ(view.u32(0), 0x04030201u);
  EXPECT_THROW(view.readIntegerAt(0, 9), std::runtime_error);
}

TEST(H5Object, RefusesTheUndefinedAddressAndPlacesOutsideTheFile) {
  const std::vector<char> bytes(16, 0);
  const FileReader reader(bytes.data(), bytes.size());
  H5Object file(reader, 0, 0);
  try {
    file.at(0xFFFFFFFFFFFFFFFFull);
    FAIL() << "the undefined address was accepted";
  } catch (const NotFound& error) {
    EXPECT_STREQ(error.what(), "object pointing to invalid address");
  }
  EXPECT_THROW(file.at(0xFFFFFFFFFFFFFFFEull), OutsideFile);  // defined, but past the end
  EXPECT_THROW(file.at(16), OutsideFile);
  EXPECT_NO_THROW(file.at(15));
  EXPECT_THROW(file.relative(17), OutsideFile);
}

TEST(H5Object, EveryReadStaysInsideTheMapping) {
  const std::vector<char> bytes(16, 0);
  const FileReader reader(bytes.data(), bytes.size());
  H5Object last(reader, 0, 12);
  EXPECT_EQ(last.u32(0), 0u);
  EXPECT_THROW(last.u64(0), OutsideFile);
  EXPECT_THROW(last.u8(4), OutsideFile);
  EXPECT_THROW(last.pointer(2, 0xFFFFFFFFFFFFFFFFull), OutsideFile);  // no wrap-around
  EXPECT_THROW(last.pointer(0xFFFFFFFFFFFFFFFFull, 2), OutsideFile);
  EXPECT_THROW(H5Object().u8(0), OutsideFile);
}

// A structure's view reads inside the structure: past its end but inside the
// file is a structure too short for what it claims (std::runtime_error), past
// the end of the file stays NotFound. Views made from it at a file
// address are bounded by the file again.
TEST(H5Object, AStructuresViewReadsOnlyInsideTheStructure) {
  const std::vector<char> bytes{1, 2, 3, 4, 5, 6, 7, 8, 0, 'x', 'y', 0, 0, 0, 0, 0};
  const FileReader reader(bytes.data(), bytes.size());
  const H5Object file(reader, 0, 0);
  const H5Object structure = file.relative(2).bounded(4);  // bytes 2 to 5
  EXPECT_EQ(structure.length(), 4u);
  EXPECT_EQ(structure.u32(0), 0x06050403u);
  EXPECT_THROW(structure.u8(4), std::runtime_error);
  EXPECT_THROW(structure.u32(2), std::runtime_error);
  EXPECT_THROW(structure.pointer(0, 20), OutsideFile);
  EXPECT_THROW(structure.relative(5), std::runtime_error);
  EXPECT_EQ(structure.relative(4).length(), 0u);  // at the end: a view that reads nothing
  EXPECT_THROW(structure.relative(4).u8(0), std::runtime_error);
  EXPECT_EQ(structure.relative(1).u16(0), 0x0504u);
  EXPECT_THROW(structure.relative(1).bounded(4), std::runtime_error);  // a part larger than the whole
  EXPECT_THROW(file.bounded(17), OutsideFile);
  EXPECT_EQ(structure.at(12).u32(0), 0u);
}

}  // namespace
