// Object headers of versions 1 and 2: hand-built for the block layout, the
// order of continuation blocks, the declared message count of version 1 and
// malformed or truncated headers; and every header of files the HDF5 library
// wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/Errors.h"
#include "data/H5File.h"
#include "hdf5/H5DatatypeMsg.h"
#include "hdf5/H5ObjectHeader.h"
#include "support/file_image.h"
#include "support/manifest_objects.h"

namespace {

constexpr int NO_BLOCK = -1;
constexpr int UNDEFINED = -2;  // a continuation message with the all-ones address

// One header message: its type and data size, or a continuation message
// (type 16, 16 bytes of data) naming block `continuation` of the header.
struct Message {
  uint16_t type;
  uint16_t size = 0;
  int continuation = NO_BLOCK;
};
Message continuationTo(int block) { return {H5ObjectHeader::CONTINUATION, 16, block}; }

// Block 0 is the header's first block, at the header's own address; the
// others are continuation blocks at their addresses.
struct Block {
  size_t address;
  std::vector<Message> messages;
};

struct Layout {
  size_t firstMessage;  // from the header's address
  size_t prefix;        // message prefix: type, size, flags (and creation order)
  size_t framing;       // bytes a continuation block adds around its messages
  size_t lead;          // bytes before a continuation block's first message
};

size_t messagesLength(const Block& block, const Layout& layout) {
  size_t length = 0;
  for (const Message& message : block.messages) length += layout.prefix + message.size;
  return length;
}

size_t blockLength(const std::vector<Block>& blocks, size_t i, const Layout& layout) {
  return messagesLength(blocks[i], layout) + (i == 0 ? 0 : layout.framing);
}

// Writes the messages of every block; the header prefix is the caller's.
void writeBlocks(FileImage& image, const std::vector<Block>& blocks, const Layout& layout, int version) {
  for (size_t i = 0; i < blocks.size(); ++i) {
    size_t at = blocks[i].address + (i == 0 ? layout.firstMessage : 0);
    if (i != 0 && version == 2) image.putBytes(at, "OCHK");
    at += i == 0 ? 0 : layout.lead;
    for (const Message& message : blocks[i].messages) {
      if (version == 1) {
        image.put16(at, message.type);
        image.put16(at + 2, message.size);
      } else {
        image.put8(at, message.type);
        image.put16(at + 1, message.size);
      }
      const size_t data = at + layout.prefix;
      if (message.continuation == UNDEFINED) {
        image.put64(data, H5Object::UNDEFINED_ADDRESS);
        image.put64(data + 8, 0);
      } else if (message.continuation != NO_BLOCK) {
        const size_t target = static_cast<size_t>(message.continuation);
        image.put64(data, blocks[target].address);
        image.put64(data + 8, blockLength(blocks, target, layout));
      }
      at = data + message.size;
    }
    // A version-2 block ends in the checksum of everything before it, from
    // the header's or the continuation block's signature on.
    if (version == 2) image.seal(blocks[i].address, at - blocks[i].address);
  }
}

void writeV1(FileImage& image, const std::vector<Block>& blocks, uint16_t declared) {
  const Layout layout{16, 8, 0, 0};
  const size_t header = blocks[0].address;
  image.put8(header, 1);
  image.put8(header + 1, 0);
  image.put16(header + 2, declared);
  image.put32(header + 4, 1);
  image.put32(header + 8, blockLength(blocks, 0, layout));
  writeBlocks(image, blocks, layout, 1);
}

void writeV2(FileImage& image, const std::vector<Block>& blocks, uint8_t flags = 0x02) {
  const size_t optional = ((flags & 0x10) ? 4 : 0) + ((flags & 0x20) ? 16 : 0);
  const size_t width = size_t{1} << (flags & 0x03);
  const Layout layout{6 + optional + width, size_t{4} + ((flags & 0x04) ? 2 : 0), 8, 4};
  const size_t header = blocks[0].address;
  image.putBytes(header, "OHDR");
  image.put8(header + 4, 2);
  image.put8(header + 5, flags);
  image.put(header + 6 + optional, blockLength(blocks, 0, layout), width);
  writeBlocks(image, blocks, layout, 2);
}

std::vector<uint16_t> types(const H5ObjectHeader& header) {
  std::vector<uint16_t> all;
  for (int i = 0; i < header.numberOfMessages(); ++i) all.push_back(header.headerMessage(i).type);
  return all;
}

std::vector<size_t> dataOffsets(const H5ObjectHeader& header) {
  std::vector<size_t> all;
  for (int i = 0; i < header.numberOfMessages(); ++i) all.push_back(header.headerMessage(i).object.offset());
  return all;
}

// Block 0 names blocks 1 and 2; block 2 names block 3. Each block's
// continuation blocks follow it, the one named last first, each together
// with everything it names.
const std::vector<Block> CONTINUATION_TREE{
    {0, {{1, 8}, continuationTo(1), continuationTo(2)}},
    {200, {{2}}},
    {300, {{3, 8}, continuationTo(3)}},
    {400, {{4}, {5, 16}}},
};
const std::vector<uint16_t> CONTINUATION_TREE_ORDER{1, 16, 16, 3, 16, 4, 5, 2};

TEST(ObjectHeaderV1, ListsTheFirstBlockThenItsContinuationBlocks) {
  FileImage image(512);
  writeV1(image, {{0, {{1, 8}, continuationTo(1)}}, {100, {{3}, {12, 8}}}}, 4);
  const H5ObjectHeader header(image.view(0));
  EXPECT_EQ(header.version(), 1);
  EXPECT_EQ(types(header), (std::vector<uint16_t>{1, 16, 3, 12}));
  // Data starts 8 bytes behind each message's prefix; continuation blocks
  // hold messages from their first byte on.
  EXPECT_EQ(dataOffsets(header), (std::vector<size_t>{24, 40, 108, 116}));
}

TEST(ObjectHeaderV1, VisitsContinuationBlocksDepthFirstLastNamedFirst) {
  FileImage image(512);
  writeV1(image, CONTINUATION_TREE, 8);
  const H5ObjectHeader header(image.view(0));
  EXPECT_EQ(types(header), CONTINUATION_TREE_ORDER);
}

TEST(ObjectHeaderV2, VisitsContinuationBlocksDepthFirstLastNamedFirst) {
  for (uint8_t flags : {uint8_t{0x02}, uint8_t{0x26}}) {  // with creation order fields in every block's prefixes too
    FileImage image(512);
    writeV2(image, CONTINUATION_TREE, flags);
    const H5ObjectHeader header(image.view(0));
    EXPECT_EQ(header.version(), 2);
    EXPECT_EQ(types(header), CONTINUATION_TREE_ORDER) << "flags " << int{flags};
  }
}

// The declared count ends a version-1 walk; the walk also ends when the
// blocks are used up.
struct DeclaredCountCase {
  const char* name;
  std::vector<Block> blocks;
  uint16_t declared;
  std::vector<uint16_t> listed;
};

class ObjectHeaderV1Count : public testing::TestWithParam<DeclaredCountCase> {};

TEST_P(ObjectHeaderV1Count, StopsAtTheDeclaredCountOrWhenTheBlocksAreUsedUp) {
  FileImage image(512);
  writeV1(image, GetParam().blocks, GetParam().declared);
  const H5ObjectHeader header(image.view(0));
  EXPECT_EQ(types(header), GetParam().listed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectHeaderV1Count,
    testing::Values(
        // Continuation blocks still pending are not visited.
        DeclaredCountCase{"FewerDeclaredThanStored",
                          {{0, {{1}, continuationTo(1), {3}, {4}, {5}}}, {100, {{6}}}},
                          3,
                          {1, 16, 3}},
        DeclaredCountCase{"NoneDeclaredStillListsTheFirst", {{0, {{1, 8}, {3}}}}, 0, {1}},
        // A header whose blocks hold fewer messages than it declares keeps
        // the ones it has, as the HDF5 library does for files whose count an
        // older library version wrote wrong.
        DeclaredCountCase{"MoreDeclaredThanStored", {{0, {{1, 8}, {3}}}}, 10, {1, 3}},
        DeclaredCountCase{"UndefinedContinuationIsListedButNotFollowed",
                          {{0, {{1}, continuationTo(UNDEFINED)}}},
                          5,
                          {1, 16}},
        DeclaredCountCase{"ContinuationCycleEndsAtTheDeclaredCount",
                          {{0, {continuationTo(1)}}, {100, {{1}, continuationTo(1)}}},
                          7,
                          {16, 1, 16, 1, 16, 1, 16}}),
    [](const testing::TestParamInfo<DeclaredCountCase>& p) { return std::string(p.param.name); });

// Where the first block's size and first message lie for the size widths and
// the optional fields that the header flags select.
struct FlagsCase {
  uint8_t flags;
  size_t firstMessage;
  size_t dataStart;  // behind the first message's prefix
};

class ObjectHeaderV2Flags : public testing::TestWithParam<FlagsCase> {};

TEST_P(ObjectHeaderV2Flags, PlaceTheFirstBlockAndTheMessagePrefix) {
  const FlagsCase& c = GetParam();
  FileImage image(256, static_cast<char>(0xEE));  // optional fields and the checksum hold junk
  writeV2(image, {{0, {{1, 8}, {3, 2}}}}, c.flags);
  const H5ObjectHeader header(image.view(0));
  EXPECT_EQ(types(header), (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(dataOffsets(header), (std::vector<size_t>{c.dataStart, c.dataStart + 8 + (c.dataStart - c.firstMessage)}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ObjectHeaderV2Flags,
                         testing::Values(FlagsCase{0x00, 7, 11},    // 1-byte size at 6
                                         FlagsCase{0x02, 10, 14},   // 4-byte size at 6
                                         FlagsCase{0x26, 26, 32},   // times, 4-byte size at 22, creation order
                                         FlagsCase{0x13, 18, 22},   // phase change values, 8-byte size at 10
                                         FlagsCase{0x35, 28, 34}),  // both optional fields, 2-byte size at 26
                         [](const testing::TestParamInfo<FlagsCase>& p) {
                           return "Flags" + std::to_string(p.param.flags);
                         });

TEST(ObjectHeaderV2, ReadsAContinuationBlockBetweenItsSignatureAndChecksum) {
  FileImage image(256, static_cast<char>(0xFF));
  // The block at 100 is 40 bytes long: messages from 104 up to 136.
  writeV2(image, {{0, {continuationTo(1)}}, {100, {{1, 12}, {3, 12}}}});
  const H5ObjectHeader header(image.view(0));
  EXPECT_EQ(image.view(22).u64(0), 40u);  // the continuation length the writer put
  EXPECT_EQ(types(header), (std::vector<uint16_t>{16, 1, 3}));
  EXPECT_EQ(dataOffsets(header), (std::vector<size_t>{14, 108, 124}));
}

TEST(ObjectHeaderV2, UndefinedContinuationIsListedButNotFollowed) {
  FileImage image(128);
  writeV2(image, {{0, {{1, 8}, continuationTo(UNDEFINED)}}});
  const H5ObjectHeader header(image.view(0));
  EXPECT_EQ(types(header), (std::vector<uint16_t>{1, 16}));
}

// A block may end in a gap too small for a message prefix; the gap holds no message.
class ObjectHeaderV2Gap : public testing::TestWithParam<std::pair<uint8_t, size_t>> {};

TEST_P(ObjectHeaderV2Gap, SmallerThanAMessagePrefixIsSkipped) {
  const uint8_t flags = GetParam().first;
  const size_t gap = GetParam().second;
  FileImage image(128, static_cast<char>(0xFF));
  writeV2(image, {{0, {{1, 8}}}}, flags);
  const size_t prefix = (flags & 0x04) ? 6 : 4;
  image.put32(6, prefix + 8 + gap).seal(0, 10 + prefix + 8 + gap);  // the first block's size now covers the gap
  const H5ObjectHeader header(image.view(0));
  EXPECT_EQ(types(header), (std::vector<uint16_t>{1}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ObjectHeaderV2Gap,
                         testing::Values(std::make_pair(uint8_t{0x02}, size_t{1}),
                                         std::make_pair(uint8_t{0x02}, size_t{3}),
                                         std::make_pair(uint8_t{0x06}, size_t{5})));

// A message's view ends with its data: a datatype message of 2 bytes has no
// size field, whatever follows it in the block.
TEST(ObjectHeader, AMessageIsReadInsideItsOwnSize) {
  for (int version : {1, 2}) {
    FileImage image(128, static_cast<char>(0xFF));
    const std::vector<Block> blocks{{0, {{3, 2}, {1, 16}}}};
    if (version == 1) {
      writeV1(image, blocks, 2);
    } else {
      writeV2(image, blocks);
    }
    const H5ObjectHeader header(image.view(0));
    const H5HeaderMessage datatype = header.headerMessage(0);
    EXPECT_EQ(datatype.object.length(), 2u) << "version " << version;
    EXPECT_NO_THROW(H5DatatypeMsg(datatype.object).typeId());
    EXPECT_THROW(H5DatatypeMsg(datatype.object).dataSize(), std::runtime_error) << "version " << version;
  }
}

TEST(ObjectHeader, HeaderMessageIndexIsChecked) {
  FileImage image(128);
  writeV1(image, {{0, {{1}, {3}}}}, 2);
  const H5ObjectHeader header(image.view(0));
  EXPECT_EQ(header.numberOfMessages(), 2);
  EXPECT_THROW(header.headerMessage(-1), NotFound);
  EXPECT_THROW(header.headerMessage(2), std::out_of_range);
}

// Headers that cannot be read: unknown versions and corrupt structures are
// Damaged or Unsupported, anything that reaches past the end of the file
// OutsideFile.
enum class Fails { OutsideFile, Malformed };

struct BadHeaderCase {
  const char* name;
  FileImage image;
  Fails fails;
  const char* message;  // nullptr: any message
};

FileImage bytes(std::initializer_list<uint8_t> values, size_t size) {
  FileImage image(size);
  size_t at = 0;
  for (uint8_t value : values) image.put8(at++, value);
  return image;
}

FileImage v1(const std::vector<Block>& blocks, uint16_t declared, size_t size) {
  FileImage image(size);
  writeV1(image, blocks, declared);
  return image;
}

FileImage v2(const std::vector<Block>& blocks, size_t size) {
  FileImage image(size);
  writeV2(image, blocks);
  return image;
}

template <typename Change>
FileImage changed(FileImage image, Change change) {
  change(image);
  return image;
}

std::vector<BadHeaderCase> badHeaders() {
  const char* unknown = "could not determine version of H5ObjectHeader";
  return {
      {"SignatureWithVersion1", bytes({'O', 'H', 'D', 'R', 1}, 64), Fails::Malformed, unknown},
      {"Version1WithReservedByteSet", bytes({1, 1}, 64), Fails::Malformed, unknown},
      {"Version0", bytes({0, 0}, 64), Fails::Malformed, unknown},
      {"EmptyFileTail", bytes({1}, 1), Fails::OutsideFile, nullptr},
      {"V1PrefixTruncated", bytes({1, 0, 1, 0, 1, 0, 0, 0, 8}, 12), Fails::OutsideFile, nullptr},
      {"V1BlockTruncated", changed(v1({{0, {{1, 32}}}}, 1, 64), [](FileImage& f) { f.resize(40); }),
       Fails::OutsideFile, nullptr},
      {"V1ContinuationOutsideTheFile",
       changed(v1({{0, {continuationTo(1), {1}}}, {100, {{3}}}}, 3, 128), [](FileImage& f) { f.resize(104); }),
       Fails::OutsideFile, nullptr},
      {"V1MessageCrossesTheBlockEnd", changed(v1({{0, {{1, 8}}}}, 2, 64), [](FileImage& f) { f.put16(18, 40); }),
       Fails::Malformed, nullptr},
      {"V2FirstBlockTruncated", changed(v2({{0, {{1, 32}}}}, 64), [](FileImage& f) { f.resize(30); }),
       Fails::OutsideFile, nullptr},
      {"V2ContinuationOutsideTheFile",
       changed(v2({{0, {continuationTo(1)}}, {100, {{3}}}}, 128), [](FileImage& f) { f.resize(100); }),
       Fails::OutsideFile, nullptr},
      {"V2ContinuationShorterThanItsFraming",
       changed(v2({{0, {continuationTo(1)}}, {100, {{3}}}}, 128), [](FileImage& f) { f.put64(22, 7).seal(0, 30); }),
       Fails::Malformed, "object header continuation block too short"},
      {"V2MessageCrossesTheBlockEnd",
       changed(v2({{0, {{1, 8}, {3, 8}}}}, 64), [](FileImage& f) { f.put16(23, 9).seal(0, 34); }), Fails::Malformed,
       "object header message crosses the end of its block"},
      {"V2ContinuationCycle", v2({{0, {continuationTo(1)}}, {100, {{1}, continuationTo(1)}}}, 128), Fails::Malformed,
       "object header lists too many messages"},
      {"V2FirstBlockChecksum", changed(v2({{0, {{1, 8}}}}, 64), [](FileImage& f) { f.flip(14); }), Fails::Malformed,
       "checksum mismatch in object header at address 0"},
      {"V2ContinuationBlockChecksum",
       changed(v2({{0, {continuationTo(1)}}, {100, {{3, 8}}}}, 128), [](FileImage& f) { f.flip(110); }),
       Fails::Malformed, "checksum mismatch in object header continuation block at address 100"},
  };
}

class ObjectHeaderFailure : public testing::TestWithParam<BadHeaderCase> {};

TEST_P(ObjectHeaderFailure, IsReportedNotReadPast) {
  const BadHeaderCase& c = GetParam();
  try {
    H5ObjectHeader header(c.image.view(0));
    FAIL() << "read a header with " << header.numberOfMessages() << " messages";
  } catch (const OutsideFile& error) {
    EXPECT_EQ(c.fails, Fails::OutsideFile) << error.what();
    if (c.message != nullptr) {
      EXPECT_STREQ(error.what(), c.message);
    }
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(c.fails, Fails::Malformed) << error.what();
    if (c.message != nullptr) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ObjectHeaderFailure, testing::ValuesIn(badHeaders()),
                         [](const testing::TestParamInfo<BadHeaderCase>& p) { return std::string(p.param.name); });

// Headers the HDF5 library wrote: every group and dataset of the fixture
// files, with attributes added after the files were complete so that headers
// continue in further blocks.
struct LibraryFiles {
  const char* name;
  std::vector<std::string> args;
};

class ObjectHeaderFromLibrary : public testing::TestWithParam<LibraryFiles> {};

bool lists(const std::vector<uint16_t>& all, uint16_t type) {
  return std::find(all.begin(), all.end(), type) != all.end();
}

TEST_P(ObjectHeaderFromLibrary, HasTheVersionBlocksAndMessagesOfItsObject) {
  const fixture::Files files = fixture::make(GetParam().name, GetParam().args);
  std::map<std::string, std::string> storage;  // "FILE PATH" of each group -> its link storage
  for (const fixture::GroupStorage& group : fixture::groupStorage(files)) {
    storage[group.file + " " + group.path] = group.kind;
  }
  std::map<std::string, H5File> opened;
  const std::vector<fixture::ObjectHeaderRecord> records = fixture::objectHeaders(files);
  ASSERT_FALSE(records.empty());
  for (const fixture::ObjectHeaderRecord& record : records) {
    SCOPED_TRACE(record.file + " " + record.path);
    auto file = opened.find(record.file);
    if (file == opened.end()) file = opened.emplace(record.file, H5File(files.dir + "/" + record.file)).first;
    const size_t address = fixture::addressOf(files, record.file, record.path);
    const H5ObjectHeader header(H5Object(file->second.reader(), 0, address));
    EXPECT_EQ(header.version(), record.version);
    const std::vector<uint16_t> all = types(header);
    int blocks = 1;
    for (int i = 0; i < header.numberOfMessages(); ++i) {
      const H5HeaderMessage message = header.headerMessage(i);
      if (message.type == H5ObjectHeader::CONTINUATION && message.object.u64(0) != H5Object::UNDEFINED_ADDRESS) ++blocks;
    }
    EXPECT_EQ(blocks, record.blocks);
    const auto group = storage.find(record.file + " " + record.path);
    if (group == storage.end()) {
      EXPECT_TRUE(lists(all, 1) && lists(all, 3) && lists(all, 8)) << "a dataset without dataspace, datatype or layout";
    } else if (group->second == "symbol_table") {
      EXPECT_TRUE(lists(all, 17));
    } else if (group->second == "compact") {
      EXPECT_TRUE(lists(all, 6));
    } else {
      EXPECT_TRUE(lists(all, 2) && !lists(all, 6));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ObjectHeaderFromLibrary,
    testing::Values(LibraryFiles{"headers_sb0", {"--superblock", "0", "--continuation", "--soft-links"}},
                    LibraryFiles{"headers_sb2_dense", {"--superblock", "2", "--links", "dense", "--continuation"}},
                    LibraryFiles{"headers_sb3", {"--superblock", "3", "--continuation", "--filter", "bitshuffle"}}),
    [](const testing::TestParamInfo<LibraryFiles>& p) { return std::string(p.param.name); });

}  // namespace
