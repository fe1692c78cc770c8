// Symbol-table groups: symbol table entries, the lookup of a name through a
// group's version-1 B-tree, symbol table nodes and local heap, hand-built for
// trees of several levels and corrupt ones, and in files the HDF5 library
// wrote.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_kind.h"
#include "util/Errors.h"
#include "data/H5File.h"
#include "hdf5/H5LocalHeap.h"
#include "hdf5/H5SymbolTableEntry.h"
#include "hdf5/H5SymbolTableMsg.h"
#include "hdf5/H5SymbolTableNode.h"
#include "path/H5Path.h"
#include "support/manifest_objects.h"
#include "support/symbol_table_image.h"

namespace {

constexpr size_t GROUP = 0;  // the symbol table message of the group being searched
constexpr size_t ROOT = 4096;
constexpr size_t LEAF = 4608;
constexpr size_t NODE_A = 5120;
constexpr size_t NODE_B = 5632;

H5SymbolTableMsg group(SymbolTableImage& table) { return H5SymbolTableMsg(table.image().view(GROUP)); }

// The offset of the entry that find() returns in the group's symbol table,
// or the exception's kind and message.
std::string outcome(const H5SymbolTableMsg& group, const std::string& name) {
  try {
    return "entry at " + std::to_string(group.find(name).offset());
  } catch (const std::exception& error) {
    return errorOutcome(error);
  }
}

std::string entryAt(size_t node, size_t i) { return "entry at " + std::to_string(node + 8 + 40 * i); }
const std::string MISSING = "NotFound: Not found";

TEST(SymbolTableEntry, ReadsItsFieldsAndASoftLinksValueInTheScratchPad) {
  SymbolTableImage table;
  table.entry(200, {"link", 0x1234, 0x00070002, 0xAABBCCDD00000018ull, 0});
  const H5SymbolTableEntry entry(table.image().view(200));
  EXPECT_EQ(H5LocalHeap(table.image().view(SymbolTableImage::HEAP)).stringAt(entry.linkNameOffset()), "link");
  EXPECT_EQ(entry.cacheType(), 2);  // the low 16 bits of the 4-byte field
  // A soft link's value offset is the scratch pad's first 4 bytes.
  EXPECT_EQ(entry.getOffsetToLinkValue(), 0x18u);
}

TEST(SymbolTableEntry, ObjectHeaderIsParsedAtTheEntrysAddress) {
  SymbolTableImage table;
  FileImage& image = table.image();
  // A version-1 header at 800 with one null message of 8 bytes.
  image.put8(800, 1);
  image.put16(802, 1);
  image.put32(808, 16);
  image.put16(818, 8);
  table.entry(200, {"dataset", 800});
  table.entry(240, {"nowhere", H5Object::UNDEFINED_ADDRESS});
  EXPECT_EQ(H5SymbolTableEntry(image.view(200)).objectHeader().offset(), 800u);
  EXPECT_EQ(H5SymbolTableEntry(image.view(200)).objectHeader().numberOfMessages(), 1);
  try {
    H5SymbolTableEntry(image.view(240)).objectHeader();
    FAIL() << "a header at the undefined address";
  } catch (const NotFound& error) {
    EXPECT_STREQ(error.what(), "object pointing to invalid address");
  }
}

TEST(SymbolTableNode, EntriesFollowThe8BytePrefix40BytesEach) {
  SymbolTableImage table;
  table.symbolNode(NODE_A, {{"a"}, {"b"}, {"c"}});
  const H5SymbolTableNode node(table.image().view(NODE_A));
  EXPECT_EQ(node.numberOfSymbols(), 3);
  EXPECT_EQ(node.entry(2).offset(), NODE_A + 88);
  EXPECT_THROW(node.entry(3), NotFound);
  EXPECT_THROW(node.entry(-1), NotFound);
}

TEST(LocalHeap, StringsStartAndEndInsideTheDataSegment) {
  SymbolTableImage table;
  const uint64_t offset = table.name("data_000001");
  FileImage& image = table.image();
  const H5LocalHeap heap(image.view(SymbolTableImage::HEAP));
  EXPECT_EQ(heap.stringAt(offset), "data_000001");
  EXPECT_EQ(heap.stringAt(offset + 5), "000001");
  EXPECT_THROW(heap.stringAt(SymbolTableImage::HEAP_DATA_SIZE), NotFound);
  // The segment's last bytes hold text without a terminator: the NUL that
  // follows the segment in the file does not end it.
  image.putBytes(SymbolTableImage::HEAP_DATA + SymbolTableImage::HEAP_DATA_SIZE - 3, "abc");
  EXPECT_THROW(heap.stringAt(SymbolTableImage::HEAP_DATA_SIZE - 3), NotFound);
  // A segment that reaches past the end of the file.
  image.put64(SymbolTableImage::HEAP + 8, image.size());
  EXPECT_THROW(H5LocalHeap(image.view(SymbolTableImage::HEAP)), OutsideFile);
}

// One leaf with one symbol table node: key 1 is the greatest name in it.
TEST(SymbolTableFind, SingleLeafFindsEveryMemberAndNothingElse) {
  SymbolTableImage table;
  table.tableMessage(GROUP, LEAF);
  table.treeNode(LEAF, 0, {"", "gamma"}, {NODE_A});
  table.symbolNode(NODE_A, {{"alpha"}, {"beta"}, {"gamma"}});
  const H5SymbolTableMsg symbols = group(table);
  EXPECT_EQ(outcome(symbols, "alpha"), entryAt(NODE_A, 0));
  EXPECT_EQ(outcome(symbols, "beta"), entryAt(NODE_A, 1));
  EXPECT_EQ(outcome(symbols, "gamma"), entryAt(NODE_A, 2));
  EXPECT_EQ(outcome(symbols, "zeta"), MISSING);      // greater than key 1
  EXPECT_EQ(outcome(symbols, "alphabet"), MISSING);  // within the keys, not a member
  EXPECT_EQ(outcome(symbols, "Alpha"), MISSING);     // names are compared byte for byte
  EXPECT_EQ(outcome(symbols, ""), MISSING);
}

// Members a and b are the entries of NODE_A, c and d those of NODE_B.
void expectMembersAToD(const H5SymbolTableMsg& symbols) {
  EXPECT_EQ(outcome(symbols, "a"), entryAt(NODE_A, 0));
  EXPECT_EQ(outcome(symbols, "b"), entryAt(NODE_A, 1));
  EXPECT_EQ(outcome(symbols, "c"), entryAt(NODE_B, 0));
  EXPECT_EQ(outcome(symbols, "d"), entryAt(NODE_B, 1));
}

TEST(SymbolTableFind, ANameEqualToKeyIIsInChildIMinus1) {
  SymbolTableImage table;
  table.tableMessage(GROUP, LEAF);
  table.treeNode(LEAF, 0, {"", "b", "d"}, {NODE_A, NODE_B});
  table.symbolNode(NODE_A, {{"a"}, {"b"}});
  table.symbolNode(NODE_B, {{"c"}, {"d"}});
  const H5SymbolTableMsg symbols = group(table);
  expectMembersAToD(symbols);
  EXPECT_EQ(outcome(symbols, "bb"), MISSING);
}

TEST(SymbolTableFind, ByteValuesAboveAsciiSortAfterIt) {
  SymbolTableImage table;
  table.tableMessage(GROUP, LEAF);
  table.treeNode(LEAF, 0, {"", "z", "\xc3\xa9"}, {NODE_A, NODE_B});
  table.symbolNode(NODE_A, {{"z"}});
  table.symbolNode(NODE_B, {{"\xc3\xa9"}});
  EXPECT_EQ(outcome(group(table), "\xc3\xa9"), entryAt(NODE_B, 0));
}

// A root one level above two leaves.
void twoLevelTree(SymbolTableImage& table) {
  table.tableMessage(GROUP, ROOT);
  table.treeNode(ROOT, 1, {"", "b", "d"}, {LEAF, LEAF + 128});
  table.treeNode(LEAF, 0, {"", "b"}, {NODE_A});
  table.treeNode(LEAF + 128, 0, {"b", "d"}, {NODE_B});
  table.symbolNode(NODE_A, {{"a"}, {"b"}});
  table.symbolNode(NODE_B, {{"c"}, {"d"}});
}

TEST(SymbolTableFind, DescendsInnerNodesToTheLeafThatHoldsTheName) {
  SymbolTableImage table;
  twoLevelTree(table);
  const H5SymbolTableMsg symbols = group(table);
  expectMembersAToD(symbols);
  // A name greater than every key of the root is missing, as at the leaf
  // level: the caller goes on to look for it among the group's link
  // messages (a group converted to link messages keeps its old tree).
  EXPECT_EQ(outcome(symbols, "e"), MISSING);
}

// Trees that cannot be walked. The exception's kind tells the caller whether
// the name is merely missing (NotFound) or the tree is broken.
struct CorruptTreeCase {
  const char* name;
  std::function<void(SymbolTableImage&)> corrupt;
  std::string outcome;
};

class SymbolTableFindCorrupt : public testing::TestWithParam<CorruptTreeCase> {};

TEST_P(SymbolTableFindCorrupt, FailsWithoutReadingPastTheStructure) {
  SymbolTableImage table;
  twoLevelTree(table);
  GetParam().corrupt(table);
  EXPECT_EQ(outcome(group(table), "c"), GetParam().outcome);
}

const std::string OUTSIDE = "OutsideFile: read outside of file";

INSTANTIATE_TEST_SUITE_P(
    Cases, SymbolTableFindCorrupt,
    testing::Values(
        CorruptTreeCase{"EmptyLeafRoot", [](SymbolTableImage& table) { table.treeNode(ROOT, 0, {""}, {}); }, MISSING},
        CorruptTreeCase{"EmptyInnerNode", [](SymbolTableImage& table) { table.treeNode(ROOT, 1, {""}, {}); },
                        "Damaged: Not found"},
        CorruptTreeCase{"ChildLeadsBackToTheRoot",
                        [](SymbolTableImage& table) { table.image().put64(ROOT + 48, ROOT); },
                        "Damaged: version-1 B-tree too deep"},
        CorruptTreeCase{"EntryCountPastTheEndOfTheFile",
                        [](SymbolTableImage& table) { table.image().put16(ROOT + 6, 0xFFFF); }, OUTSIDE},
        CorruptTreeCase{"SymbolCountPastTheEndOfTheFile",
                        [](SymbolTableImage& table) { table.image().put16(NODE_B + 6, 0xFFFF); }, OUTSIDE},
        CorruptTreeCase{"KeyOutsideTheHeap",
                        [](SymbolTableImage& table) { table.image().put64(ROOT + 40, SymbolTableImage::HEAP_DATA_SIZE); },
                        "NotFound: offset outside of the local heap"},
        CorruptTreeCase{"MemberNameOutsideTheHeap",
                        [](SymbolTableImage& table) { table.image().put64(NODE_B + 8, 1u << 20); },
                        "NotFound: offset outside of the local heap"},
        CorruptTreeCase{"ChildAtTheUndefinedAddress",
                        [](SymbolTableImage& table) { table.image().put64(ROOT + 48, H5Object::UNDEFINED_ADDRESS); },
                        "NotFound: object pointing to invalid address"},
        CorruptTreeCase{"ChildPastTheEndOfTheFile", [](SymbolTableImage& table) { table.image().put64(LEAF + 160, 1u << 20); },
                        "OutsideFile: object outside of file"},
        CorruptTreeCase{"NoTree",
                        [](SymbolTableImage& table) { table.tableMessage(GROUP, H5Object::UNDEFINED_ADDRESS); },
                        "NotFound: object pointing to invalid address"},
        CorruptTreeCase{"NoHeap",
                        [](SymbolTableImage& table) { table.image().put64(GROUP + 8, H5Object::UNDEFINED_ADDRESS); },
                        "NotFound: object pointing to invalid address"}),
    [](const testing::TestParamInfo<CorruptTreeCase>& p) { return std::string(p.param.name); });

// The symbol table message in a group's object header.
H5SymbolTableMsg symbolTable(const H5ObjectHeader& group) {
  for (int i = 0; i < group.numberOfMessages(); ++i) {
    const H5HeaderMessage message = group.headerMessage(i);
    if (message.type == 17) return H5SymbolTableMsg(message.object);
  }
  throw std::runtime_error("no symbol table message");
}

// Every object of a file written with superblock version 0 that can be
// reached through symbol tables alone is found, group by group, from the
// root group's entry in the superblock through each group's symbol table
// message.
TEST(SymbolTableFind, FindsEveryMemberOfGroupsTheLibraryWrote) {
  const fixture::Files files = fixture::make("symbol_tables_sb0", {"--superblock", "0", "--soft-links"});
  const H5File file(files.master);
  const H5SymbolTableEntry root(H5Object(file.reader(), 0, 56));
  const H5SymbolTableMsg rootTable = symbolTable(root.objectHeader());
  std::set<std::string> symbolTableGroups;
  for (const fixture::GroupStorage& group : fixture::groupStorage(files)) {
    if (group.file == "master.h5" && group.kind == "symbol_table") symbolTableGroups.insert(group.path);
  }
  int found = 0;
  for (const fixture::ObjectHeaderRecord& record : fixture::objectHeaders(files)) {
    if (record.file != "master.h5") continue;
    const H5Path path(record.path);
    H5SymbolTableEntry entry = root;
    std::string group = "/";
    bool reachable = true;
    for (const std::string& name : path) {
      if (symbolTableGroups.count(group) == 0) {
        reachable = false;
        break;
      }
      entry = symbolTable(entry.objectHeader()).find(name);
      group = group == "/" ? "/" + name : group + "/" + name;
    }
    if (!reachable) continue;
    EXPECT_EQ(entry.objectHeader().offset(), fixture::addressOf(files, "master.h5", record.path)) << record.path;
    ++found;
  }
  EXPECT_GE(found, 10);
  EXPECT_THROW(rootTable.find("entr"), NotFound);
  EXPECT_THROW(rootTable.find("entry0"), NotFound);
}

}  // namespace
