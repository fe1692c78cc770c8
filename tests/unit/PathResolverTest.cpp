// Path resolution from a root group's object header, in structures built by
// hand for what the HDF5 writer's fixtures do not hold: groups of link
// messages and of symbol tables with members past a multi-level tree, soft
// links that cycle, walks at and past the bounds, unknown link types. Every
// path of the fixture writer's collections is resolved in H5SuperblockTest.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_kind.h"
#include "util/Errors.h"
#include "data/H5File.h"
#include "hdf5/H5BTreeVersion2.h"
#include "hdf5/H5FractalHeap.h"
#include "hdf5/H5LinkInfoMsg.h"
#include "hdf5/H5Superblock.h"
#include "hdf5/JenkinsLookup3Checksum.h"
#include "path/PathResolver.h"
#include "support/file_image.h"
#include "support/fixtures.h"
#include "support/symbol_table_image.h"

namespace {

std::string outOfRange(const PathResolver& resolver, const std::string& path) {
  try {
    resolver.resolve(H5Path(path));
  } catch (const NotFound& error) {
    return error.what();
  }
  return "resolved";
}

std::string runtimeError(const PathResolver& resolver, const std::string& path) {
  try {
    resolver.resolve(H5Path(path));
  } catch (const NotFound& error) {
    return std::string("NotFound: ") + error.what();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "resolved";
}

// --- files the HDF5 library wrote ---------------------------------------------------

// The dense group of 200 links spans an internal B-tree node and several
// heap blocks below an indirect root; the library's own checksums of the
// tree and heap headers are lookup3 over the bytes before them.
TEST(WrittenDenseGroup, SpansSeveralNodesAndHeapBlocks) {
  const fixture::Files written =
      fixture::make("v2_superblock3_dense_many", {"--links", "dense", "--frames", "200", "--frames-per-file", "1"});
  const H5File master(written.master);
  const PathResolver resolver(H5Superblock::find(master.reader()));
  const H5ObjectHeader data = resolver.resolve(H5Path("/entry/data")).objectHeader;
  bool dense = false;
  for (int i = 0; i < data.numberOfMessages(); ++i) {
    const H5HeaderMessage message = data.headerMessage(i);
    if (message.type != 2) continue;
    dense = true;
    const H5LinkInfoMsg info(message.object);
    const H5Object tree = data.at(info.getBTreeAddress());
    const H5Object heap = data.at(info.getFractalHeapAddress());
    EXPECT_GT(tree.u16(12), 0u);  // the tree's depth
    EXPECT_GT(heap.u16(140), 0u);  // rows of the root indirect block
    EXPECT_EQ(H5_checksum_lookup3(tree.pointer(0, 34), 34, 0), tree.u32(34));
    EXPECT_EQ(H5_checksum_lookup3(heap.pointer(0, 142), 142, 0), heap.u32(142));
    // Every link's record is found by its name's hash, across the nodes.
    const H5BTreeVersion2 index(tree);
    for (int k = 1; k <= 200; ++k) {
      char name[16];
      std::snprintf(name, sizeof name, "data_%06d", k);
      EXPECT_TRUE(index.findRecordByLinkHash(JenkinsLookup3Checksum(name, 0), [](uint64_t) { return true; })) << name;
    }
  }
  EXPECT_TRUE(dense);
}

// --- structures built by hand ---------------------------------------------------------

// A link message (version 1) of the given name and link information.
std::string linkMessage(uint8_t flags, const std::string& type, const std::string& name, const std::string& info) {
  return std::string(1, '\1') + static_cast<char>(flags) + type + static_cast<char>(name.size()) + name + info;
}

std::string le(uint64_t value, size_t width) {
  std::string bytes;
  for (size_t i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::string hard(const std::string& name, uint64_t address) { return linkMessage(0x00, "", name, le(address, 8)); }
std::string soft(const std::string& name, const std::string& value) {
  return linkMessage(0x08, "\1", name, le(value.size(), 2) + value);
}

struct Message {
  uint8_t type;
  std::string data;
};

// A version-2 object header at `address` (4-byte size of its one block).
void writeHeader(FileImage& image, uint64_t address, const std::vector<Message>& messages) {
  std::string block;
  for (const Message& m : messages) block += static_cast<char>(m.type) + le(m.data.size(), 2) + '\0' + m.data;
  image.putBytes(address, "OHDR\x02\x02").put32(address + 6, block.size()).putBytes(address + 10, block);
  image.seal(address, 10 + block.size());
}

constexpr uint64_t ROOT = 0;

// A version-1 object header of the given messages, each padded to a
// multiple of 8 bytes, as a file with superblock 0 holds them.
void writeHeaderV1(FileImage& image, uint64_t address, const std::vector<Message>& messages) {
  size_t position = address + 16;
  for (const Message& m : messages) {
    const size_t size = (m.data.size() + 7) / 8 * 8;
    image.put16(position, m.type).put16(position + 2, size).putBytes(position + 8, m.data);
    image.resize(std::max(image.size(), position + 8 + size));
    position += 8 + size;
  }
  image.put8(address, 1).put8(address + 1, 0).put16(address + 2, messages.size()).put32(address + 4, 1);
  image.put32(address + 8, position - address - 16);
}

// A root group listing the real root's link-info message again and again, in
// a version-1 or version-2 header, in a copy of a dense master file whose
// /entry header is broken (its block reaches past the end): every copy finds
// "entry" and reads the broken header anew. A few copies end in "not found";
// more than MAX_LINKS end the search, so that a crafted file of many copies
// cannot keep the reader busy for minutes.
TEST(WrittenDenseGroup, LinksOfOneNameFoundAgainAndAgainAreBounded) {
  const fixture::Files written =
      fixture::make("v2_superblock2_dense_soft", {"--superblock", "2", "--links", "dense", "--soft-links"});
  const std::vector<char> bytes = written.bytes("master.h5");
  const FileReader reader(bytes.data(), bytes.size());
  const H5ObjectHeader root = H5Superblock::find(reader).rootGroup();
  std::string linkInfo;
  for (int i = 0; i < root.numberOfMessages(); ++i) {
    const H5HeaderMessage message = root.headerMessage(i);
    if (message.type == 2) linkInfo = message.object.readBytes(0, message.size);
  }
  ASSERT_FALSE(linkInfo.empty());
  const uint64_t entry = written.address("master.h5", "/entry");

  for (int version : {1, 2}) {
    for (int copies : {10, PathResolver::MAX_LINKS, PathResolver::MAX_LINKS + 1}) {
      FileImage image(bytes.size());
      image.putBytes(0, std::string(bytes.begin(), bytes.end()));
      image.putBytes(entry, std::string("OHDR\x02\x02", 6)).put32(entry + 6, 0xFFFFFF00u);
      const uint64_t group = (bytes.size() + 7) / 8 * 8;
      const std::vector<Message> messages(static_cast<size_t>(copies), {2, linkInfo});
      if (version == 1) {
        writeHeaderV1(image, group, messages);
      } else {
        writeHeader(image, group, messages);
      }
      const PathResolver resolver(H5ObjectHeader(image.view(group)));
      EXPECT_EQ(runtimeError(resolver, "/entry/instrument"),
                copies > PathResolver::MAX_LINKS ? "too many links called entry in one group"
                                                 : "NotFound: could not find entry")
          << "version " << version << ", " << copies << " copies";
    }
  }
}

TEST(PathResolver, SoftLinkCyclesEndWithAnError) {
  FileImage image(8192);
  writeHeader(image, ROOT, {{6, soft("loop", "/loop")}, {6, soft("self", "self/x")}, {6, soft("a", "b")}, {6, soft("b", "/a")}});
  const PathResolver resolver(H5ObjectHeader(image.view(ROOT)));
  EXPECT_EQ(runtimeError(resolver, "/loop"), "too many soft links resolving /loop");
  EXPECT_EQ(runtimeError(resolver, "/self"), "too many soft links resolving /self");
  EXPECT_EQ(runtimeError(resolver, "/a/c"), "too many soft links resolving /a/c");
}

// Soft links s0 -> s1 -> ... -> sN -> the dataset at 4096.
TEST(PathResolver, FollowsFortySoftLinksAndNoMore) {
  for (int chain : {40, 41}) {
    std::vector<Message> links{{6, hard("target", 4096)}};
    for (int i = 0; i < chain; ++i) {
      links.push_back({6, soft("s" + std::to_string(i), i + 1 == chain ? "target" : "/s" + std::to_string(i + 1))});
    }
    FileImage image(8192);
    writeHeader(image, ROOT, links);
    writeHeader(image, 4096, {});
    const PathResolver resolver(H5ObjectHeader(image.view(ROOT)));
    const std::string outcome = runtimeError(resolver, "/s0");
    EXPECT_EQ(outcome, chain <= PathResolver::MAX_SOFT_LINKS ? "resolved" : "too many soft links resolving /s0") << chain;
  }
}

// A group that links to itself and a soft link whose path runs through it
// thousands of times, back to the soft link: every round walks the whole
// path again, so without a bound on the links followed a 40 kB file keeps the
// reader busy for hours. A chain of links at the bound still resolves.
TEST(PathResolver, LinksFollowedInOneResolutionAreBounded) {
  std::string around;
  for (int i = 0; i < 20000; ++i) around += "a/";
  FileImage image(8192);
  // The root's header holds 40000 bytes of soft link: the dataset's lies behind it.
  writeHeader(image, ROOT, {{6, hard("a", ROOT)}, {6, soft("s", around + "s")}, {6, hard("data", 65536)}});
  writeHeader(image, 65536, {});
  const PathResolver resolver(H5ObjectHeader(image.view(ROOT)));
  EXPECT_EQ(runtimeError(resolver, "/s/x"), "too many links resolving /s/x");

  std::string atTheBound, pastTheBound;
  for (int i = 1; i < PathResolver::MAX_LINKS; ++i) atTheBound += "a/";
  atTheBound += "data";
  pastTheBound = "a/" + atTheBound;
  EXPECT_EQ(resolver.resolve(H5Path(atTheBound)).objectHeader.offset(), 65536u);
  EXPECT_EQ(runtimeError(resolver, pastTheBound), "too many links resolving " + pastTheBound);
}

TEST(PathResolver, UnknownLinkTypesAreReported) {
  FileImage image(4096);
  writeHeader(image, ROOT, {{6, linkMessage(0x08, "\x05", "odd", "")}, {6, linkMessage(0x08, "\x41", "user", "")}});
  const PathResolver resolver(H5ObjectHeader(image.view(ROOT)));
  EXPECT_EQ(runtimeError(resolver, "/odd"), "unknown link type -5");
  EXPECT_EQ(runtimeError(resolver, "/user/x"), "unknown link type -65");
}

// A link-info message without a name index, and a symbol table that does
// not hold the name, move the search on to the group's next message.
TEST(PathResolver, GoesOnPastFailedLookups) {
  const std::string noIndex = std::string(2, '\0') + le(H5Object::UNDEFINED_ADDRESS, 8) + le(H5Object::UNDEFINED_ADDRESS, 8);
  const std::string symbolTable = le(1000, 8) + le(2000, 8);
  FileImage image(8192);
  writeHeader(image, ROOT, {{2, noIndex}, {17, symbolTable}, {6, hard("data", 4096)}});
  writeHeader(image, 4096, {});
  const PathResolver resolver(H5ObjectHeader(image.view(ROOT)));
  EXPECT_EQ(resolver.resolve(H5Path("/data")).objectHeader.offset(), 4096u);
  EXPECT_EQ(outOfRange(resolver, "/member"), "could not find member");
}

TEST(PathResolver, SoftLinksResolveFromTheRootOrTheGroupHoldingThem) {
  FileImage image(8192);
  writeHeader(image, ROOT, {{6, hard("entry", 1024)}});
  writeHeader(image, 1024, {{6, hard("data", 2048)}, {6, soft("absolute", "/entry/data")}, {6, soft("relative", "data")},
                            {6, soft("here", "")}});
  writeHeader(image, 2048, {{6, hard("frames", 3072)}});
  writeHeader(image, 3072, {});
  const PathResolver resolver(H5ObjectHeader(image.view(ROOT)));
  for (const char* path : {"/entry/data/frames", "/entry/absolute/frames", "/entry/relative/frames",
                           "/entry/here/data/frames"}) {
    EXPECT_EQ(resolver.resolve(H5Path(path)).objectHeader.offset(), 3072u) << path;
  }
  const ResolvedPath last = resolver.resolve(H5Path("/entry/relative"));
  EXPECT_EQ(last.objectHeader.offset(), 2048u);
  EXPECT_FALSE(last.softLinkPath);
  // A relative path given to resolve starts at the root; to resolvePathInHeader, at the header.
  const H5ObjectHeader entry(image.view(1024));
  EXPECT_EQ(resolver.resolve(H5Path("entry/data")).objectHeader.offset(), 2048u);
  EXPECT_EQ(resolver.resolvePathInHeader(entry, H5Path("data/frames")).objectHeader.offset(), 3072u);
  EXPECT_EQ(resolver.resolvePathInHeader(entry, H5Path("/entry/data")).objectHeader.offset(), 2048u);
}

// --- groups of symbol tables, built by hand ------------------------------------------

constexpr uint8_t SYMBOL_TABLE = 17;

std::string external(const std::string& name, const std::string& file, const std::string& path) {
  const std::string data = std::string(1, '\0') + file + '\0' + path + '\0';
  return linkMessage(0x08, "\x40", name, le(data.size(), 2) + data);
}

constexpr size_t ROOT_TREE = 4096;
constexpr size_t LEAF_A = 4352;
constexpr size_t LEAF_B = 4608;
constexpr size_t SYMBOLS_A = 5120;
constexpr size_t SYMBOLS_B = 5632;  // a chain of soft links, 42 entries
constexpr size_t ROOT_HEADER = 7680;
constexpr size_t DATASET_HEADER = 7936;
constexpr size_t NEW_STYLE_HEADER = 8192;

std::string chainName(int i) { return (i < 10 ? "s0" : "s") + std::to_string(i); }

// What the HDF5 library writes into files of superblock 0, and what it does
// not: the root group keeps a two-level tree (names up to "p" in one leaf,
// up to "s99" in the other) and link messages for names beyond; its member
// new_style keeps link messages only, behind an entry that caches nothing.
class SymbolTableResolution : public testing::Test {
 protected:
  void SetUp() override {
    FileImage& image = table_.image();
    image.resize(9000);
    table_.treeNode(ROOT_TREE, 1, {"", "p", "s99"}, {LEAF_A, LEAF_B});
    table_.treeNode(LEAF_A, 0, {"", "p"}, {SYMBOLS_A});
    table_.treeNode(LEAF_B, 0, {"p", "s99"}, {SYMBOLS_B});
    table_.symbolNode(SYMBOLS_A, {{"dataset", DATASET_HEADER, 0},
                                  {"loop", H5Object::UNDEFINED_ADDRESS, 2, table_.name("/loop/x")},
                                  {"new_style", NEW_STYLE_HEADER, 0}});
    // s01 -> /s02 -> ... -> s41 -> /dataset: 41 soft links from s01.
    std::vector<SymbolEntry> chain;
    for (int i = 1; i <= 41; ++i) {
      const std::string target = i == 41 ? "/dataset" : "/" + chainName(i + 1);
      chain.push_back({chainName(i), H5Object::UNDEFINED_ADDRESS, 2, table_.name(target)});
    }
    table_.symbolNode(SYMBOLS_B, chain);
    writeHeaderV1(image, ROOT_HEADER,
                  {{SYMBOL_TABLE, le(ROOT_TREE, 8) + le(SymbolTableImage::HEAP, 8)},
                   {6, external("zzz", "data_000001.h5", "/entry/data/data")},
                   {6, linkMessage(0x08, "\x05", "t_unknown", "")}});
    writeHeaderV1(image, DATASET_HEADER, {{1, le(0, 8)}});
    writeHeaderV1(image, NEW_STYLE_HEADER,
                  {{6, hard("x", DATASET_HEADER)}, {6, soft("up", "/dataset")}, {6, soft("rel", "x")},
                   {6, hard("sub", NEW_STYLE_HEADER)}});
  }

  // The header offset a path resolves to, or the failure's kind and message.
  std::string outcome(const std::string& path) {
    try {
      const ResolvedPath resolved = PathResolver(H5ObjectHeader(table_.image().view(ROOT_HEADER))).resolve(H5Path(path));
      if (resolved.externalLink) {
        return "external " + resolved.externalLink->fileName + " " + std::string(resolved.externalLink->path);
      }
      return "header " + std::to_string(resolved.objectHeader.offset());
    } catch (const std::exception& error) {
      return errorOutcome(error);
    }
  }

  SymbolTableImage table_;
};

const std::string DATASET = "header " + std::to_string(DATASET_HEADER);

TEST_F(SymbolTableResolution, NamesMissingFromTheSymbolTableAreLookedForInTheGroupsOtherMessages) {
  // Greater than every key of the root: missing from the tree, in the header.
  EXPECT_EQ(outcome("/zzz"), "external data_000001.h5 /entry/data/data");
  EXPECT_EQ(outcome("/zzz/x/y"), "external data_000001.h5 /entry/data/data/x/y");
  EXPECT_EQ(outcome("/dataset2"), "NotFound: could not find dataset2");
  EXPECT_EQ(outcome("/zzzz"), "NotFound: could not find zzzz");
  EXPECT_EQ(outcome("/dataset"), DATASET);
}

TEST_F(SymbolTableResolution, AGroupWithLinkMessagesBehindAnEntryThatCachesNothing) {
  EXPECT_EQ(outcome("/new_style/x"), DATASET);
  EXPECT_EQ(outcome("/new_style/up"), DATASET);   // absolute soft link
  EXPECT_EQ(outcome("/new_style/rel"), DATASET);  // relative: from the group that holds it
  EXPECT_EQ(outcome("/new_style/sub/sub/x"), DATASET);
  EXPECT_EQ(outcome("/new_style/sub"), "header " + std::to_string(NEW_STYLE_HEADER));
  EXPECT_EQ(outcome("/new_style/missing"), "NotFound: could not find missing");
  EXPECT_EQ(outcome("/new_style/x/y"), "NotFound: could not find y");
}

TEST_F(SymbolTableResolution, AMemberOfADatasetIsRefused) {
  EXPECT_EQ(outcome("/dataset/y"), "Damaged: Expected GROUP (cache_type = 1) at path item y");
  EXPECT_EQ(outcome("dataset/y/z"), "Damaged: Expected GROUP (cache_type = 1) at path item y");
}

TEST_F(SymbolTableResolution, SoftLinksAreFollowedUpToTheBound) {
  ASSERT_EQ(PathResolver::MAX_SOFT_LINKS, 40);
  EXPECT_EQ(outcome("/s02"), DATASET);  // 40 soft links
  EXPECT_EQ(outcome("/s01"), "Damaged: too many soft links resolving /s01");
  EXPECT_EQ(outcome("/loop/y"), "Damaged: too many soft links resolving /loop/y");
}

// The group with link messages links to itself as "sub"; a soft link there
// runs through it thousands of times and back to itself. Without a bound on
// the links followed, a 40 kB file exhausts the memory or the time.
TEST_F(SymbolTableResolution, LinksFollowedInOneResolutionAreBounded) {
  std::string around;
  for (int i = 0; i < 16000; ++i) around += "sub/";
  writeHeaderV1(table_.image(), NEW_STYLE_HEADER,
                {{6, hard("x", DATASET_HEADER)}, {6, hard("sub", NEW_STYLE_HEADER)}, {6, soft("around", around + "around")}});
  EXPECT_EQ(outcome("/new_style/around/x"), "Damaged: too many links resolving /new_style/around/x");

  std::string path = "/new_style";
  for (int i = 2; i < PathResolver::MAX_LINKS; ++i) path += "/sub";
  EXPECT_EQ(outcome(path + "/x"), DATASET) << "a walk of MAX_LINKS links";
  EXPECT_TRUE(outcome(path + "/sub/x") == "Damaged: too many links resolving " + path + "/sub/x");
}

TEST_F(SymbolTableResolution, AnUnknownLinkTypeIsRefused) {
  EXPECT_EQ(outcome("/t_unknown"), "Damaged: unknown link type -5");
}

TEST(SymbolTableResolutionOfLibraryFiles, AMemberOfADatasetIsRefused) {
  const fixture::Files files = fixture::make("resolver_v0_in_master", {"--superblock", "0", "--in-master"});
  const H5File file(files.master);
  const PathResolver resolver(H5Superblock::find(file.reader()));
  EXPECT_EQ(runtimeError(resolver, "/entry/instrument/detector/x_pixel_size/y"),
            "Expected GROUP (cache_type = 1) at path item y");
}

}  // namespace

