// Attributes wherever the header keeps them: attribute messages (compact) or,
// past 8 attributes in files of format 1.8 and later, a fractal heap and a
// name index that the attribute-info message names (dense); and dense
// storage that is damaged fails as damaged, never as a missing attribute.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "data/Dataset.h"
#include "hdf5/H5AttributeInfoMsg.h"
#include "hdf5/H5Value.h"
#include "support/checksums.h"
#include "support/fixtures.h"
#include "util/Errors.h"

namespace {

const std::string PIXEL_SIZE = "/entry_0000/beamline/det1/x_pixel_size";

fixture::Files denseMaster() { return fixture::make("layout-renamed-groups", {"--layout", "renamed-groups"}); }

H5HeaderMessage attributeInfo(const Dataset& dataset) {
  const H5ObjectHeader& header = dataset.objectHeader();
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    if (header.headerMessage(i).type == H5AttributeInfoMsg::TYPE) return header.headerMessage(i);
  }
  throw std::runtime_error("no attribute-info message");
}

TEST(Attributes, AreFoundInCompactAndInDenseStorage) {
  const fixture::Files files = denseMaster();
  const H5File master(files.master);
  const Dataset pixelSize(master, PIXEL_SIZE);
  attributeInfo(pixelSize);  // the library kept its 11 attributes dense
  EXPECT_EQ(h5value::textAttribute(pixelSize.objectHeader(), "units"), "mm");
  const std::optional<StoredValue> note = h5value::attribute(pixelSize.objectHeader(), "note_07");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->numbers, std::vector<double>{7});
  EXPECT_FALSE(h5value::attribute(pixelSize.objectHeader(), "note_10"));
  EXPECT_FALSE(h5value::attribute(pixelSize.objectHeader(), "NX_class"));
  // A group's few attributes stay in its header.
  const H5ObjectHeader detector = Dataset::locate(master, "/entry_0000/beamline/det1")->objectHeader;
  EXPECT_EQ(h5value::textAttribute(detector, "NX_class"), "NXdetector");
}

TEST(Attributes, InDamagedDenseStorageFailAsDamaged) {
  const fixture::Files files = denseMaster();
  std::vector<char> bytes = files.bytes("master.h5");
  size_t message = 0, flags = 0, header = 0;
  {
    const H5File master(files.master);
    const Dataset pixelSize(master, PIXEL_SIZE);
    message = attributeInfo(pixelSize).object.offset();
    header = pixelSize.objectHeader().offset();
    flags = static_cast<uint8_t>(bytes[message + 1]);
  }
  const size_t heapField = message + ((flags & 1) ? 4 : 2);
  const uint64_t past = bytes.size() + 4096;
  struct Case {
    const char* name;
    size_t field;
    uint64_t address;
  };
  // The heap and the index elsewhere: past the file's end, at the superblock,
  // at each other (a heap read as an index, an index as a heap).
  uint64_t heap = 0, tree = 0;
  std::memcpy(&heap, &bytes[heapField], 8);
  std::memcpy(&tree, &bytes[heapField + 8], 8);
  const std::vector<Case> cases = {
      {"heap past the end", heapField, past}, {"index past the end", heapField + 8, past},
      {"heap at the superblock", heapField, 0}, {"index at the superblock", heapField + 8, 0},
      {"heap at the index", heapField, tree},   {"index at the heap", heapField + 8, heap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> damaged = bytes;
    std::memcpy(&damaged[c.field], &c.address, 8);
    fixture::resealObjectHeader(damaged.data(), damaged.size(), header);
    const std::string path = fixture::scratchDir("dense-attributes") + "/master.h5";
    std::ofstream(path, std::ios::binary).write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
    const H5File master(path);
    const Dataset pixelSize(master, PIXEL_SIZE);
    EXPECT_THROW(h5value::attribute(pixelSize.objectHeader(), "units"), Damaged);
  }
  // The heap's root block past the end of the file (its header sealed anew).
  std::vector<char> damaged = bytes;
  std::memcpy(&damaged[heap + 132], &past, 8);
  const uint32_t checksum = H5_checksum_lookup3(damaged.data() + heap, 142, 0);
  std::memcpy(&damaged[heap + 142], &checksum, 4);
  const std::string path = fixture::scratchDir("dense-attributes-root") + "/master.h5";
  std::ofstream(path, std::ios::binary).write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
  const H5File master(path);
  const Dataset pixelSize(master, PIXEL_SIZE);
  EXPECT_THROW(h5value::attribute(pixelSize.objectHeader(), "units"), Damaged);
}

}  // namespace
