// Symbol-table path resolution in hand-built version-0 structures, for what
// the HDF5 writer's fixtures do not hold: members found among a group's link
// messages past a multi-level tree, groups that keep link messages behind an
// entry that caches nothing, soft-link cycles and unknown link types. Files
// the library wrote are resolved in H5SuperblockTest.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "data/H5File.h"
#include "hdf5/H5SymbolTableEntry.h"
#include "path/PathResolverV0.h"
#include "support/fixtures.h"
#include "support/symbol_table_image.h"

namespace {

constexpr size_t ROOT_ENTRY = 0;
constexpr size_t ROOT_TREE = 4096;
constexpr size_t LEAF_A = 4352;
constexpr size_t LEAF_B = 4608;
constexpr size_t SYMBOLS_A = 5120;
constexpr size_t SYMBOLS_B = 5632;  // a chain of soft links, 42 entries
constexpr size_t ROOT_HEADER = 7680;
constexpr size_t DATASET_HEADER = 7936;
constexpr size_t NEW_STYLE_HEADER = 8192;

std::string le(uint64_t value, size_t width) {
  std::string bytes;
  for (size_t i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// Link messages (version 1) with a 1-byte name length; all but the hard link
// store their type.
std::string named(uint8_t flags, const std::string& name) {
  std::string bytes{'\x01', static_cast<char>(flags)};
  if (flags & 0x08) bytes += '?';  // the type, set by the caller
  return bytes + static_cast<char>(name.size()) + name;
}
std::string hardLink(const std::string& name, uint64_t address) { return named(0x00, name) + le(address, 8); }
std::string typed(uint8_t type, const std::string& name) {
  std::string bytes = named(0x08, name);
  bytes[2] = static_cast<char>(type);
  return bytes;
}
std::string softLink(const std::string& name, const std::string& value) {
  return typed(1, name) + le(value.size(), 2) + value;
}
std::string externalLink(const std::string& name, const std::string& file, const std::string& path) {
  const std::string data = std::string(1, '\0') + file + '\0' + path + '\0';
  return typed(64, name) + le(data.size(), 2) + data;
}

// A version-1 object header of the given messages (type, data), each padded
// to a multiple of 8 bytes.
void header(FileImage& image, size_t at, const std::vector<std::pair<uint16_t, std::string>>& messages) {
  size_t position = at + 16;
  for (const auto& message : messages) {
    const size_t size = (message.second.size() + 7) / 8 * 8;
    image.put16(position, message.first).put16(position + 2, size).putBytes(position + 8, message.second);
    position += 8 + size;
  }
  image.put8(at, 1).put8(at + 1, 0).put16(at + 2, messages.size()).put32(at + 4, 1).put32(at + 8, position - at - 16);
}

constexpr uint16_t LINK = 6;

std::string chainName(int i) { return (i < 10 ? "s0" : "s") + std::to_string(i); }

// The root group keeps a two-level tree: names up to "p" in one leaf, up to
// "s99" in the other; its header holds link messages for names beyond.
class SymbolTableResolution : public testing::Test {
 protected:
  void SetUp() override {
    FileImage& image = table_.image();
    image.resize(9000);
    table_.entry(ROOT_ENTRY, {"", ROOT_HEADER, 1, ROOT_TREE, SymbolTableImage::HEAP});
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
    header(image, ROOT_HEADER,
           {{17, le(ROOT_TREE, 8) + le(SymbolTableImage::HEAP, 8)},
            {LINK, externalLink("zzz", "data_000001.h5", "/entry/data/data")},
            {LINK, typed(5, "t_unknown")}});
    header(image, DATASET_HEADER, {{1, le(0, 8)}});
    header(image, NEW_STYLE_HEADER,
           {{LINK, hardLink("x", DATASET_HEADER)},
            {LINK, softLink("up", "/dataset")},
            {LINK, softLink("rel", "x")},
            {LINK, hardLink("sub", NEW_STYLE_HEADER)}});
  }

  ResolvedPath resolve(const std::string& path) {
    return PathResolverV0(H5SymbolTableEntry(table_.image().view(ROOT_ENTRY))).resolve(H5Path(path));
  }

  // The header offset a path resolves to, or the failure's kind and message.
  std::string outcome(const std::string& path) {
    try {
      const ResolvedPath resolved = resolve(path);
      if (resolved.externalLink) {
        return "external " + resolved.externalLink->fileName + " " + std::string(resolved.externalLink->path);
      }
      return "header " + std::to_string(resolved.objectHeader.offset());
    } catch (const std::out_of_range& error) {
      return std::string("out_of_range: ") + error.what();
    } catch (const std::runtime_error& error) {
      return std::string("runtime_error: ") + error.what();
    }
  }

  SymbolTableImage table_;
};

const std::string DATASET = "header " + std::to_string(DATASET_HEADER);

TEST_F(SymbolTableResolution, NamesMissingFromTheSymbolTableAreLookedForInTheGroupsHeader) {
  // Greater than every key of the root: missing from the tree, in the header.
  EXPECT_EQ(outcome("/zzz"), "external data_000001.h5 /entry/data/data");
  EXPECT_EQ(outcome("/zzz/x/y"), "external data_000001.h5 /entry/data/data/x/y");
  EXPECT_EQ(outcome("/dataset2"), "out_of_range: could not find dataset2");
  EXPECT_EQ(outcome("/zzzz"), "out_of_range: could not find zzzz");
  EXPECT_EQ(outcome("/dataset"), DATASET);
}

TEST_F(SymbolTableResolution, AGroupWithLinkMessagesBehindAnEntryThatCachesNothing) {
  EXPECT_EQ(outcome("/new_style/x"), DATASET);
  EXPECT_EQ(outcome("/new_style/up"), DATASET);   // absolute soft link
  EXPECT_EQ(outcome("/new_style/rel"), DATASET);  // relative: from the group that holds it
  EXPECT_EQ(outcome("/new_style/sub/sub/x"), DATASET);
  EXPECT_EQ(outcome("/new_style/sub"), "header " + std::to_string(NEW_STYLE_HEADER));
  EXPECT_EQ(outcome("/new_style/missing"), "out_of_range: could not find missing");
  EXPECT_EQ(outcome("/new_style/x/y"), "out_of_range: could not find y");
}

TEST_F(SymbolTableResolution, AMemberOfADatasetIsRefused) {
  EXPECT_EQ(outcome("/dataset/y"), "runtime_error: Expected GROUP (cache_type = 1) at path item y");
  EXPECT_EQ(outcome("dataset/y/z"), "runtime_error: Expected GROUP (cache_type = 1) at path item y");
}

TEST_F(SymbolTableResolution, SoftLinksAreFollowedUpToTheBound) {
  ASSERT_EQ(PathResolverV0::MAX_SOFT_LINKS, 40);
  EXPECT_EQ(outcome("/s02"), DATASET);  // 40 soft links
  EXPECT_EQ(outcome("/s01"), "runtime_error: too many soft links resolving /dataset");
  EXPECT_EQ(outcome("/loop/y").rfind("runtime_error: too many soft links resolving /loop/x/x/x/", 0), 0u)
      << outcome("/loop/y");
}

// The group with link messages links to itself as "sub"; a soft link there
// runs through it thousands of times and back to itself. Without a bound on
// the links followed, the walk nests once for every component and copies the
// rest of the path each time: a 40 kB file exhausts the memory or the stack.
TEST_F(SymbolTableResolution, LinksFollowedInOneResolutionAreBounded) {
  std::string around;
  for (int i = 0; i < 16000; ++i) around += "sub/";
  header(table_.image(), NEW_STYLE_HEADER,
         {{LINK, hardLink("x", DATASET_HEADER)}, {LINK, hardLink("sub", NEW_STYLE_HEADER)},
          {LINK, softLink("around", around + "around")}});
  table_.image().resize(table_.image().size() + 8);  // the last message's padding
  EXPECT_TRUE(outcome("/new_style/around/x") == "runtime_error: too many links resolving " + around + "around/x");

  std::string path = "/new_style";
  for (int i = 2; i < PathResolverV0::MAX_LINKS; ++i) path += "/sub";
  EXPECT_EQ(outcome(path + "/x"), DATASET) << "a walk of MAX_LINKS links";
  EXPECT_TRUE(outcome(path + "/sub/x") == "runtime_error: too many links resolving " + path + "/sub/x");
}

// A root entry that caches nothing, whose header lists the link-info message
// of a real dense root group again and again, in a copy of that file whose
// /entry header is broken (its block reaches past the end): every copy finds
// "entry" and reads the broken header anew. A few copies end in "not found";
// more than MAX_LINKS end the search.
TEST(DenseStorageInAVersion0File, LinksOfOneNameFoundAgainAndAgainAreBounded) {
  const fixture::Files written =
      fixture::make("v2_superblock2_dense_soft", {"--superblock", "2", "--links", "dense", "--soft-links"});
  const std::vector<char> bytes = written.bytes("master.h5");
  const H5Object file(bytes.data(), bytes.size(), 0);
  const H5ObjectHeader root(file.at(file.u64(36)));
  std::string linkInfo;
  for (int i = 0; i < root.numberOfMessages(); ++i) {
    const H5HeaderMessage message = root.headerMessage(i);
    if (message.type == 2) linkInfo = message.object.readBytes(0, message.size);
  }
  ASSERT_FALSE(linkInfo.empty());

  for (int copies : {10, PathResolverV0::MAX_LINKS, PathResolverV0::MAX_LINKS + 1}) {
    FileImage image(bytes.size());
    image.putBytes(0, std::string(bytes.begin(), bytes.end()));
    image.putBytes(written.address("master.h5", "/entry"), std::string("OHDR\x02\x02", 6)).put32(
        written.address("master.h5", "/entry") + 6, 0xFFFFFF00u);
    const size_t entry = (bytes.size() + 7) / 8 * 8;
    const size_t group = entry + 40;
    image.put64(entry, 0).put64(entry + 8, group).put32(entry + 16, 0);
    header(image, group, std::vector<std::pair<uint16_t, std::string>>(static_cast<size_t>(copies), {2, linkInfo}));
    image.resize(image.size() + 8);  // the last message's padding
    std::string outcome = "resolved";
    try {
      PathResolverV0(H5SymbolTableEntry(image.view(entry))).resolve(H5Path("/entry"));
    } catch (const std::exception& error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, copies > PathResolverV0::MAX_LINKS ? "too many links called entry in one group"
                                                          : "could not find entry")
        << copies;
  }
}

TEST_F(SymbolTableResolution, AnUnknownLinkTypeIsRefused) {
  const std::string result = outcome("/t_unknown");
  EXPECT_EQ(result.rfind("runtime_error: link type ", 0), 0u) << result;
  EXPECT_EQ(result.substr(result.size() - 15), " not supported.") << result;
}

TEST(SymbolTableResolutionOfLibraryFiles, AMemberOfADatasetIsRefused) {
  const fixture::Files files = fixture::make("resolver_v0_in_master", {"--superblock", "0", "--in-master"});
  const H5File file(files.master);
  const PathResolverV0 resolver(H5SymbolTableEntry(H5Object(file.fileAddress(), file.fileSize(), 56)));
  try {
    resolver.resolve(H5Path("/entry/instrument/detector/x_pixel_size/y"));
    FAIL() << "resolved";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Expected GROUP (cache_type = 1) at path item y");
  }
}

}  // namespace
