#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/H5File.h"
#include "hdf5/H5BTreeVersion2.h"
#include "hdf5/H5FractalHeap.h"
#include "hdf5/H5LinkInfoMessage.h"
#include "hdf5/JenkinsLookup3Checksum.h"
#include "path/PathResolverV2.h"
#include "support/file_image.h"
#include "support/fixtures.h"

namespace {

std::string outOfRange(const PathResolverV2& resolver, const std::string& path) {
  try {
    resolver.resolve(H5Path(path));
  } catch (const std::out_of_range& error) {
    return error.what();
  }
  return "resolved";
}

std::string runtimeError(const PathResolverV2& resolver, const std::string& path) {
  try {
    resolver.resolve(H5Path(path));
  } catch (const std::out_of_range& error) {
    return std::string("out_of_range: ") + error.what();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "resolved";
}

// --- files the HDF5 library wrote ---------------------------------------------------

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) throw std::runtime_error("no such file: " + path);
  return resolved;
}

// The root group's object header: the address at offset 36 of a version 2 or
// 3 superblock.
H5ObjectHeader rootGroup(const H5File& file) {
  const H5Object superblock(file.fileAddress(), file.fileSize(), 0);
  EXPECT_EQ(std::memcmp(superblock.pointer(0, 8), "\x89HDF\r\n\x1a\n", 8), 0);
  EXPECT_TRUE(superblock.u8(8) == 2 || superblock.u8(8) == 3);
  return H5ObjectHeader(superblock.at(superblock.u64(36)));
}

struct Found {
  std::string file;  // relative to the fixture folder
  uint64_t address;
};

// Resolves `path` from the master file on, into the files external links
// name, as Dataset does.
Found resolveAcrossFiles(const fixture::Files& files, const std::string& path) {
  const std::string dir = realPath(files.dir) + "/";
  std::string file = files.master;
  H5Path remaining(path);
  for (int files_followed = 0; files_followed < 4; ++files_followed) {
    const H5File mapped(file);
    ResolvedPath result = PathResolverV2(rootGroup(mapped)).resolve(remaining);
    EXPECT_FALSE(result.softLinkPath) << path;
    if (!result.externalLink) return {realPath(file).substr(dir.size()), result.objectHeader.offset()};
    EXPECT_EQ(result.objectHeader.fileAddress(), nullptr) << path;
    const std::string& name = result.externalLink->fileName;
    file = name[0] == '/' ? name : mapped.fileDir() + "/" + name;
    remaining = result.externalLink->path;
  }
  throw std::runtime_error("external links lead in a circle from " + path);
}

struct Collection {
  const char* name;
  std::vector<std::string> args;
  const char* storage;  // of every group, as the manifest reports it
};

class WrittenFiles : public testing::TestWithParam<Collection> {
 protected:
  fixture::Files files() const { return fixture::make(GetParam().name, GetParam().args); }
};

// Every group and dataset, also those reached through soft links (absolute,
// relative, as the last component) and external links, resolves to the
// object header address the HDF5 library reports for it.
TEST_P(WrittenFiles, EveryPathResolvesToTheLibrarysAddress) {
  const fixture::Files written = files();
  for (const std::string& line : written.values("links")) {
    EXPECT_EQ(line.substr(line.rfind(' ') + 1), GetParam().storage) << line;
  }
  const std::vector<std::string> addresses = written.values("address");
  ASSERT_FALSE(addresses.empty());
  for (const std::string& line : addresses) {
    const size_t first = line.find(' ');
    const size_t last = line.rfind(' ');
    const std::string file = line.substr(0, first);
    const std::string path = line.substr(first + 1, last - first - 1);
    const uint64_t address = std::stoull(line.substr(last + 1));
    // A data file's own paths are resolved there; paths that reach it through
    // an external link data_NNNNNN, from the master.
    fixture::Files start = written;
    if (file != "master.h5" && path.find("/data_0") == std::string::npos) start.master = written.dir + "/" + file;
    const Found found = resolveAcrossFiles(start, path);
    EXPECT_EQ(found.file, file) << path;
    EXPECT_EQ(found.address, address) << file << " " << path;
  }
}

TEST_P(WrittenFiles, ExternalLinksCarryTheRestOfThePath) {
  const fixture::Files written = files();
  const H5File master(written.master);
  const PathResolverV2 resolver(rootGroup(master));
  const std::string target = written.value("data_file").substr(2);
  for (const char* rest : {"", "/x", "/x/y"}) {
    const ResolvedPath result = resolver.resolve(H5Path(std::string("/entry/data/data_000001") + rest));
    ASSERT_TRUE(result.externalLink) << rest;
    EXPECT_EQ(result.externalLink->fileName, target);
    EXPECT_EQ(std::string(result.externalLink->path), std::string("/entry/data/data") + rest);
    EXPECT_EQ(result.objectHeader.numberOfMessages(), 0);
  }
}

TEST_P(WrittenFiles, MissingMembersAreNotFound) {
  const fixture::Files written = files();
  const H5File master(written.master);
  const PathResolverV2 resolver(rootGroup(master));
  EXPECT_EQ(outOfRange(resolver, "/nothing"), "could not find nothing");
  EXPECT_EQ(outOfRange(resolver, "/entry/nothing"), "could not find nothing");
  EXPECT_EQ(outOfRange(resolver, "/entry/data/data_999999"), "could not find data_999999");
  EXPECT_EQ(outOfRange(resolver, "/entry/instrument/detector/nothing/x"), "could not find nothing");
}

TEST_P(WrittenFiles, TheRootIsTheEmptyPath) {
  const fixture::Files written = files();
  const H5File master(written.master);
  const H5ObjectHeader root = rootGroup(master);
  const PathResolverV2 resolver(root);
  EXPECT_EQ(resolver.resolve(H5Path("/")).objectHeader.offset(), root.offset());
  EXPECT_EQ(resolver.resolve(H5Path("")).objectHeader.offset(), root.offset());
  // A relative path given to resolve starts at the root; to resolvePathInHeader, at the header.
  const ResolvedPath entry = resolver.resolve(H5Path("entry"));
  EXPECT_EQ(entry.objectHeader.offset(), resolver.resolve(H5Path("/entry")).objectHeader.offset());
  EXPECT_EQ(resolver.resolvePathInHeader(entry.objectHeader, H5Path("instrument/detector")).objectHeader.offset(),
            resolver.resolve(H5Path("/entry/instrument/detector")).objectHeader.offset());
}

INSTANTIATE_TEST_SUITE_P(
    LinkMessages, WrittenFiles,
    testing::Values(Collection{"v2_superblock2_compact", {"--superblock", "2", "--links", "compact"}, "compact"},
                    Collection{"v2_superblock2_dense_soft", {"--superblock", "2", "--links", "dense", "--soft-links"}, "dense"},
                    Collection{"v2_superblock3_compact_soft_subdir", {"--soft-links", "--external", "subdir"}, "compact"},
                    Collection{"v2_superblock3_dense_absolute", {"--links", "dense", "--external", "absolute"}, "dense"},
                    Collection{"v2_superblock3_compact_continued", {"--continuation", "--soft-links"}, "compact"},
                    // 200 links: the name index has internal nodes and the heap an indirect root block.
                    Collection{"v2_superblock3_dense_many", {"--links", "dense", "--frames", "200", "--frames-per-file", "1"}, "dense"}),
    [](const testing::TestParamInfo<Collection>& param) { return std::string(param.param.name); });

// The dense group of 200 links spans an internal B-tree node and several
// heap blocks below an indirect root; the library's own checksums of the
// tree and heap headers are lookup3 over the bytes before them.
TEST(WrittenDenseGroup, SpansSeveralNodesAndHeapBlocks) {
  const fixture::Files written =
      fixture::make("v2_superblock3_dense_many", {"--links", "dense", "--frames", "200", "--frames-per-file", "1"});
  const H5File master(written.master);
  const PathResolverV2 resolver(rootGroup(master));
  const H5ObjectHeader data = resolver.resolve(H5Path("/entry/data")).objectHeader;
  bool dense = false;
  for (int i = 0; i < data.numberOfMessages(); ++i) {
    const H5HeaderMessage message = data.headerMessage(i);
    if (message.type != 2) continue;
    dense = true;
    const H5LinkInfoMsg info(message.object);
    const H5Object tree = data.at(info.getBTreeAddress());
    const H5Object heap = data.at(info.getFractalHeapAddress());
    EXPECT_GT(H5BTreeVersion2(tree).getRootNode().depth, 0u);
    EXPECT_GT(heap.u16(140), 0u);  // rows of the root indirect block
    EXPECT_EQ(H5_checksum_lookup3(tree.pointer(0, 34), 34, 0), tree.u32(34));
    EXPECT_EQ(H5_checksum_lookup3(heap.pointer(0, 142), 142, 0), heap.u32(142));
    EXPECT_EQ(H5BTreeVersion2(tree).getNumberOfRecords(), 200u);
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

// A root group listing the real root's link-info message again and again,
// in a copy of a dense master file whose /entry header is broken (its block
// reaches past the end): every copy finds "entry" and reads the broken header
// anew. A few copies end in "not found"; more than MAX_LINKS end the search,
// so that a crafted file of many copies cannot keep the reader busy for
// minutes.
TEST(WrittenDenseGroup, LinksOfOneNameFoundAgainAndAgainAreBounded) {
  const fixture::Files written =
      fixture::make("v2_superblock2_dense_soft", {"--superblock", "2", "--links", "dense", "--soft-links"});
  std::vector<char> bytes = written.bytes("master.h5");
  const H5Object file(bytes.data(), bytes.size(), 0);
  const H5ObjectHeader root(file.at(file.u64(36)));
  std::string linkInfo;
  for (int i = 0; i < root.numberOfMessages(); ++i) {
    const H5HeaderMessage message = root.headerMessage(i);
    if (message.type == 2) linkInfo = message.object.readBytes(0, message.size);
  }
  ASSERT_FALSE(linkInfo.empty());
  const uint64_t entry = written.address("master.h5", "/entry");
  const std::string broken = std::string("OHDR\x02\x02", 6) + le(0xFFFFFF00u, 4);
  std::copy(broken.begin(), broken.end(), bytes.begin() + static_cast<long>(entry));

  for (int copies : {10, PathResolverV2::MAX_LINKS, PathResolverV2::MAX_LINKS + 1}) {
    std::vector<char> image = bytes;
    const uint64_t group = image.size();
    std::string block;
    for (int i = 0; i < copies; ++i) block += '\x02' + le(linkInfo.size(), 2) + '\0' + linkInfo;
    const std::string fields = std::string("OHDR\x02\x02", 6) + le(block.size(), 4) + block;
    const std::string header = fields + le(JenkinsLookup3Checksum(fields, 0), 4);
    image.insert(image.end(), header.begin(), header.end());
    const PathResolverV2 resolver(H5ObjectHeader(H5Object(image.data(), image.size(), group)));
    EXPECT_EQ(runtimeError(resolver, "/entry/instrument"),
              copies > PathResolverV2::MAX_LINKS ? "too many links called entry in one group"
                                                 : "out_of_range: could not find entry")
        << copies;
  }
}

TEST(PathResolverV2, SoftLinkCyclesEndWithAnError) {
  FileImage image(8192);
  writeHeader(image, ROOT, {{6, soft("loop", "/loop")}, {6, soft("self", "self/x")}, {6, soft("a", "b")}, {6, soft("b", "/a")}});
  const PathResolverV2 resolver(H5ObjectHeader(image.view(ROOT)));
  EXPECT_EQ(runtimeError(resolver, "/loop"), "too many soft links resolving /loop");
  EXPECT_EQ(runtimeError(resolver, "/self"), "too many soft links resolving /self");
  EXPECT_EQ(runtimeError(resolver, "/a/c"), "too many soft links resolving /a/c");
}

// Soft links s0 -> s1 -> ... -> sN -> the dataset at 4096.
TEST(PathResolverV2, FollowsFortySoftLinksAndNoMore) {
  for (int chain : {40, 41}) {
    std::vector<Message> links{{6, hard("target", 4096)}};
    for (int i = 0; i < chain; ++i) {
      links.push_back({6, soft("s" + std::to_string(i), i + 1 == chain ? "target" : "/s" + std::to_string(i + 1))});
    }
    FileImage image(8192);
    writeHeader(image, ROOT, links);
    writeHeader(image, 4096, {});
    const PathResolverV2 resolver(H5ObjectHeader(image.view(ROOT)));
    const std::string outcome = runtimeError(resolver, "/s0");
    EXPECT_EQ(outcome, chain <= PathResolverV2::MAX_SOFT_LINKS ? "resolved" : "too many soft links resolving /s0") << chain;
  }
}

// A group that links to itself and a soft link whose path runs through it
// thousands of times, back to the soft link: every round walks the whole
// path again, so without a bound on the links followed a 40 kB file keeps the
// reader busy for hours. A chain of links at the bound still resolves.
TEST(PathResolverV2, LinksFollowedInOneResolutionAreBounded) {
  std::string around;
  for (int i = 0; i < 20000; ++i) around += "a/";
  FileImage image(8192);
  // The root's header holds 40000 bytes of soft link: the dataset's lies behind it.
  writeHeader(image, ROOT, {{6, hard("a", ROOT)}, {6, soft("s", around + "s")}, {6, hard("data", 65536)}});
  writeHeader(image, 65536, {});
  const PathResolverV2 resolver(H5ObjectHeader(image.view(ROOT)));
  EXPECT_EQ(runtimeError(resolver, "/s/x"), "too many links resolving /s/x");

  std::string atTheBound, pastTheBound;
  for (int i = 1; i < PathResolverV2::MAX_LINKS; ++i) atTheBound += "a/";
  atTheBound += "data";
  pastTheBound = "a/" + atTheBound;
  EXPECT_EQ(resolver.resolve(H5Path(atTheBound)).objectHeader.offset(), 65536u);
  EXPECT_EQ(runtimeError(resolver, pastTheBound), "too many links resolving " + pastTheBound);
}

TEST(PathResolverV2, UnknownLinkTypesAreReported) {
  FileImage image(4096);
  writeHeader(image, ROOT, {{6, linkMessage(0x08, "\x05", "odd", "")}, {6, linkMessage(0x08, "\x41", "user", "")}});
  const PathResolverV2 resolver(H5ObjectHeader(image.view(ROOT)));
  EXPECT_EQ(runtimeError(resolver, "/odd"), "unknown link type -5");
  EXPECT_EQ(runtimeError(resolver, "/user/x"), "unknown link type -65");
}

// A link-info message whose lookup fails moves the search on to the next
// message; only link and link-info messages are searched.
TEST(PathResolverV2, SearchesOnlyLinkMessagesAndGoesOnPastFailedLookups) {
  const std::string noIndex = std::string(2, '\0') + le(H5Object::UNDEFINED_ADDRESS, 8) + le(H5Object::UNDEFINED_ADDRESS, 8);
  const std::string symbolTable = le(1000, 8) + le(2000, 8);
  FileImage image(8192);
  writeHeader(image, ROOT, {{2, noIndex}, {17, symbolTable}, {6, hard("data", 4096)}});
  writeHeader(image, 4096, {});
  const PathResolverV2 resolver(H5ObjectHeader(image.view(ROOT)));
  EXPECT_EQ(resolver.resolve(H5Path("/data")).objectHeader.offset(), 4096u);
  EXPECT_EQ(outOfRange(resolver, "/member"), "could not find member");
}

TEST(PathResolverV2, SoftLinksResolveFromTheRootOrTheGroupHoldingThem) {
  FileImage image(8192);
  writeHeader(image, ROOT, {{6, hard("entry", 1024)}});
  writeHeader(image, 1024, {{6, hard("data", 2048)}, {6, soft("absolute", "/entry/data")}, {6, soft("relative", "data")},
                            {6, soft("here", "")}});
  writeHeader(image, 2048, {{6, hard("frames", 3072)}});
  writeHeader(image, 3072, {});
  const PathResolverV2 resolver(H5ObjectHeader(image.view(ROOT)));
  for (const char* path : {"/entry/data/frames", "/entry/absolute/frames", "/entry/relative/frames",
                           "/entry/here/data/frames"}) {
    EXPECT_EQ(resolver.resolve(H5Path(path)).objectHeader.offset(), 3072u) << path;
  }
  const ResolvedPath last = resolver.resolve(H5Path("/entry/relative"));
  EXPECT_EQ(last.objectHeader.offset(), 2048u);
  EXPECT_FALSE(last.softLinkPath);
}

}  // namespace
