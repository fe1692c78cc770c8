// Path resolution from the superblock, in files the HDF5 library wrote with
// every supported superblock version and group storage: each path the
// library reports reaches the object header it reports. And superblocks
// that are refused.

#include <gtest/gtest.h>

#include <cstring>

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/Errors.h"
#include "data/H5File.h"
#include "hdf5/H5Superblock.h"
#include "hdf5/JenkinsLookup3Checksum.h"
#include "path/PathResolver.h"
#include "support/file_image.h"
#include "support/fixtures.h"
#include "support/manifest_objects.h"
#include "support/resolve.h"

namespace {

// Checks path resolution against what the fixture reports about generated HDF5 files, and checks
// how a superblock is found or refused. A parameter names a file layout; the fixture class makes
// its files on first use, and the tests resolve paths from the superblock and compare object
// header addresses, or the external link at which the walk stops. A second group patches the
// superblock in a memory copy of the master file and expects either the same address or a given
// error text. The last tests need no fixture: they place a signature in hand-built bytes and look
// only at the search for it.
struct LibraryFiles {
  const char* name;
  std::vector<std::string> args;
  bool dataFiles;  // frames in data files behind external links
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct; without it a failing test would print the parameter as raw bytes.
void PrintTo(const LibraryFiles& files, std::ostream* out) { *out << files.name; }

// Groups of the kinds given by depth, with soft links in each.
LibraryFiles nested(const char* name, const char* superblock, const char* kinds) {
  // `kinds` is a comma-separated list with one kind per level. The final true makes every nested
  // layout run the external link tests as well.
  return {name, {"--superblock", superblock, "--group-kinds", kinds, "--soft-links", "--pixel-size-links"}, true};
}

// The names become test names, so they must be unique and hold only letters, digits and
// underscores. The last member is false exactly for the two layouts made with --in-master.
const std::vector<LibraryFiles> LAYOUTS{
    {"sb0", {"--superblock", "0"}, true},
    {"sb0_soft_links", {"--superblock", "0", "--soft-links"}, true},
    {"sb0_subdir", {"--superblock", "0", "--external", "subdir"}, true},
    {"sb0_absolute", {"--superblock", "0", "--external", "absolute", "--soft-links", "--continuation"}, true},
    {"sb0_in_master", {"--superblock", "0", "--in-master", "--soft-links"}, false},
    {"sb2_compact", {"--superblock", "2", "--soft-links"}, true},
    {"sb2_dense", {"--superblock", "2", "--links", "dense", "--soft-links"}, true},
    {"sb3_compact", {"--superblock", "3", "--soft-links", "--external", "subdir"}, true},
    {"sb3_dense", {"--superblock", "3", "--links", "dense", "--soft-links", "--continuation"}, true},
    {"sb3_in_master", {"--superblock", "3", "--in-master", "--links", "dense"}, false},
    {"sb3_dense_absolute", {"--links", "dense", "--external", "absolute"}, true},
    {"sb3_compact_continued", {"--continuation", "--soft-links"}, true},
    // 200 links: the name index has internal nodes and the heap an indirect root block.
    {"sb3_dense_many", {"--links", "dense", "--frames", "200", "--frames-per-file", "1"}, true},
    // groups that track the creation order of their links among groups that do not
    {"sb0_tracked_below_the_root", {"--superblock", "0", "--group-kinds", "plain,tracked", "--pixel-size-links"}, true},
    nested("sb0_tracked_inside_plain", "0", "plain,tracked,plain,tracked,plain"),
    nested("sb0_plain_inside_tracked", "0", "tracked,plain,tracked,plain,tracked"),
    nested("sb0_dense_and_plain", "0", "plain,dense,plain,dense,tracked"),
    nested("sb2_dense_and_plain", "2", "plain,dense,plain,dense,tracked"),
    nested("sb3_plain_inside_tracked", "3", "tracked,plain,tracked,plain,dense"),
    // a user block before the superblock
    {"sb0_user_block", {"--superblock", "0", "--user-block", "512", "--soft-links"}, true},
    {"sb3_h5jam", {"--superblock", "3", "--user-block", "4096", "--user-block-by", "h5jam", "--links", "dense"}, true},
};

// Brings different spellings of one file, such as a path through a symbolic link or with relative
// parts, to a single form so that they can be compared as strings. A file that does not exist
// throws instead of yielding an empty path that could equal another.
std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) throw std::runtime_error("no file " + path);
  return resolved;
}

ResolvedPath resolveInMaster(const fixture::Files& files, const std::string& path) {
  const H5File master(files.master);
  return PathResolver(H5Superblock::find(master.reader())).resolve(H5Path(path));
}

class ResolveFromSuperblock : public testing::TestWithParam<LibraryFiles> {
 protected:
  // Makes the files on the first call and returns the same set afterwards. GoogleTest builds a new
  // fixture object for each test, so the set is kept within one test and not across tests.
  const fixture::Files& files() {
    if (files_.dir.empty()) files_ = fixture::make(GetParam().name, GetParam().args);
    return files_;
  }

 private:
  // An empty `dir` marks the files as not made yet.
  fixture::Files files_;
};

TEST_P(ResolveFromSuperblock, EveryPathReachesTheHeaderTheLibraryReports) {
  // Each line is "FILE VERSION": "master.h5 0" splits at the first space into the file to open and
  // the text its version must equal.
  for (const std::string& line : files().values("superblock")) {
    const std::string file = line.substr(0, line.find(' '));
    const H5File mapped(files().dir + "/" + file);
    EXPECT_EQ(std::to_string(H5Superblock::find(mapped.reader()).version()),
              line.substr(line.find(' ') + 1))
        << file;
  }
  const std::vector<fixture::ObjectAddress> objects = fixture::objectAddresses(files());
  // Without a lower bound, a fixture that reported no objects would let the loop below pass
  // without checking anything.
  ASSERT_GE(objects.size(), 10u);
  for (const fixture::ObjectAddress& object : objects) {
    SCOPED_TRACE(object.start + " " + object.path);
    // The walk may cross an external link and end in another file, so file and address are both
    // compared; an address alone could match in the wrong file.
    const fixture::Located located = fixture::locate(files().dir + "/" + object.start, object.path);
    EXPECT_EQ(realPath(located.file), realPath(files().dir + "/" + object.file));
    EXPECT_EQ(located.address, object.address);
  }
}

TEST_P(ResolveFromSuperblock, TheRootIsTheEmptyPathAndRelativePathsStartThere) {
  const size_t root = fixture::addressOf(files(), "master.h5", "/");
  EXPECT_EQ(resolveInMaster(files(), "/").objectHeader.offset(), root);
  EXPECT_EQ(resolveInMaster(files(), "").objectHeader.offset(), root);
  EXPECT_EQ(resolveInMaster(files(), "entry/instrument").objectHeader.offset(),
            fixture::addressOf(files(), "master.h5", "/entry/instrument"));
  // Doubled and trailing slashes add no path components, so this is the same two-step walk as the
  // path above.
  EXPECT_EQ(resolveInMaster(files(), "//entry//instrument/").objectHeader.offset(),
            fixture::addressOf(files(), "master.h5", "/entry/instrument"));
}

TEST_P(ResolveFromSuperblock, AMissingNameIsNotFound) {
  // Each pair is a path and the component the error must name. That is the first one that fails:
  // "/nothing/entry" reports "nothing", not "entry".
  const std::vector<std::pair<std::string, std::string>> missing{
      {"/nothing", "nothing"},
      {"/nothing/entry", "nothing"},
      {"/entry/nothing", "nothing"},
      {"/entry/data/data_999999", "data_999999"},
      {"/entry/instrument/detector/detectorSpecific/nimage", "nimage"},
      {"/entry/instrument/detector/detectorSpecific/nimagesx", "nimagesx"},
      {"/entry/instrument/detector/nothing/x", "nothing"},
  };
  for (const auto& c : missing) {
    try {
      resolveInMaster(files(), c.first);
      // Unlike FAIL, this does not leave the test, so the remaining paths are still tried.
      ADD_FAILURE() << c.first << " resolved";
    } catch (const NotFound& error) {
      EXPECT_EQ(error.what(), "could not find " + c.second) << c.first;
    }
  }
}

// GoogleTest binds parameters to a suite, so a class of its own lets these tests run on fewer
// layouts while inheriting files().
class ExternalLinkFromSuperblock : public ResolveFromSuperblock {};

TEST_P(ExternalLinkFromSuperblock, EndsTheWalkWithTheFileAndTheRestOfThePath) {
  // Dropping two characters removes the number and the space. Layouts without data files are kept
  // out of this suite, as their link would have no target to compare.
  const std::string dataFile = files().values("data_file").at(0).substr(2);  // "1 PATH"
  for (const char* rest : {"", "/x", "/x/y"}) {
    const ResolvedPath resolved = resolveInMaster(files(), "/entry/data/data_000001" + std::string(rest));
    // Must be an ASSERT, since the link is dereferenced in the next lines.
    ASSERT_TRUE(resolved.externalLink);
    EXPECT_EQ(resolved.externalLink->fileName, dataFile);
    // What follows the link in the requested path is appended to the link's own target path:
    // "/entry/data/data_000001/x" leaves "/entry/data/data/x" to be resolved in the other file.
    EXPECT_EQ(std::string(resolved.externalLink->path), "/entry/data/data" + std::string(rest));
    // The walk ends at the link without an object in this file, so the header stays empty, with
    // offset 0 and no messages.
    EXPECT_EQ(resolved.objectHeader.offset(), 0u);
    EXPECT_EQ(resolved.objectHeader.numberOfMessages(), 0);
    EXPECT_FALSE(resolved.softLinkPath);
  }
}

std::vector<LibraryFiles> withDataFiles() {
  std::vector<LibraryFiles> some;
  for (const LibraryFiles& layout : LAYOUTS) {
    if (layout.dataFiles) some.push_back(layout);
  }
  return some;
}

std::string layoutName(const testing::TestParamInfo<LibraryFiles>& p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(Files, ResolveFromSuperblock, testing::ValuesIn(LAYOUTS), layoutName);
INSTANTIATE_TEST_SUITE_P(Files, ExternalLinkFromSuperblock, testing::ValuesIn(withDataFiles()), layoutName);

// A copy of a file the library wrote, with its superblock patched.
struct PatchedSuperblock {
  const char* name;
  const char* fixture;
  std::vector<std::string> args;
  // Written over the version in the file, so it may differ from the one the fixture was made with.
  uint8_t version;
  // Written for versions 2 and up only; the version 1 case leaves that byte alone.
  uint8_t flags;
  const char* refusal;  // nullptr: the file resolves
  // False in one case only, where the stored checksum has to disagree with the changed flags.
  bool resealed = true;  // the checksum of a version 2 or 3 superblock written anew
};

class SuperblockPatched : public testing::TestWithParam<PatchedSuperblock> {};

TEST_P(SuperblockPatched, IsRefusedOrResolved) {
  const PatchedSuperblock& c = GetParam();
  const fixture::Files files = fixture::make(c.fixture, c.args);
  // The patch goes into a copy in memory; the fixture's file stays as it was made.
  std::vector<char> bytes = files.bytes("master.h5");
  // The version follows the 8-byte signature. From version 2 on, two size bytes come next and then
  // the flags at byte 11.
  bytes[8] = static_cast<char>(c.version);
  if (c.version >= 2) bytes[11] = static_cast<char>(c.flags);
  if (c.version >= 2 && c.resealed) {
    // The checksum covers the 12 bytes up to the flags and four 8-byte addresses, 44 in all, and
    // is stored right behind them. Sealing anew ensures that a refusal comes from the version or
    // the flags and not from a stale checksum.
    const uint32_t checksum = H5_checksum_lookup3(bytes.data(), 44, 0);
    std::memcpy(bytes.data() + 44, &checksum, 4);
  }
  const FileReader reader(bytes.data(), bytes.size());
  // Stands outside the try block because finding the superblock must succeed even for a version or
  // checksum that is refused later; the refusal comes when a path is resolved.
  const H5Superblock superblock = H5Superblock::find(reader);
  EXPECT_EQ(superblock.version(), c.version);
  EXPECT_EQ(superblock.openBySwmrWriter(), c.version == 3 && (c.flags & 0x04) != 0);
  if (c.refusal == nullptr) {
    // The patch moves no object, so the address reported for the unpatched file still holds.
    EXPECT_EQ(PathResolver(superblock).resolve(H5Path("/entry")).objectHeader.offset(),
              fixture::addressOf(files, "master.h5", "/entry"));
    return;
  }
  try {
    PathResolver(superblock).resolve(H5Path("/entry"));
    FAIL() << "resolved";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), c.refusal);
  }
}

const std::vector<std::string> SB0{"--superblock", "0", "--in-master"};
const std::vector<std::string> SB2{"--superblock", "2", "--in-master"};
const std::vector<std::string> SB3{"--superblock", "3", "--in-master"};

// For version 3, bit 0 alone or with bit 1 is refused, while bit 0 together with bit 2 (0x05)
// resolves as a file held by a SWMR writer. Bit 1 by itself changes nothing, and version 2
// resolves even with bit 0 set.
INSTANTIATE_TEST_SUITE_P(
    Cases, SuperblockPatched,
    testing::Values(PatchedSuperblock{"Version1", "patched_sb0", SB0, 1, 0, "superblock version 1 not supported."},
                    PatchedSuperblock{"Version4", "patched_sb3", SB3, 4, 0, "superblock version 4 not supported."},
                    PatchedSuperblock{"Version3OpenForWriting", "patched_sb3", SB3, 3, 0x01,
                                      "file opened for write access"},
                    PatchedSuperblock{"Version3OpenForWritingFlagBit1", "patched_sb3", SB3, 3, 0x03,
                                      "file opened for write access"},
                    PatchedSuperblock{"Version3OpenBySwmrWriter", "patched_sb3", SB3, 3, 0x05, nullptr},
                    PatchedSuperblock{"Version3SwmrFlagAlone", "patched_sb3", SB3, 3, 0x04, nullptr},
                    PatchedSuperblock{"Version3FlagBit1Ignored", "patched_sb3", SB3, 3, 0x02, nullptr},
                    PatchedSuperblock{"Version3Closed", "patched_sb3", SB3, 3, 0x00, nullptr},
                    PatchedSuperblock{"Version3FlagsChangedUnsealed", "patched_sb3", SB3, 3, 0x02,
                                      "checksum mismatch in superblock at address 0", false},
                    PatchedSuperblock{"Version2FlagsNotTested", "patched_sb2", SB2, 2, 0x01, nullptr}),
    [](const testing::TestParamInfo<PatchedSuperblock>& p) { return std::string(p.param.name); });

// The superblock lies at the start of the file or behind a user block, at
// 512, 1024, 2048, ... bytes; the views made from it count addresses from
// its first byte.
TEST(SuperblockPlace, IsFoundAtTheStartOrBehindAUserBlock) {
  const std::string signature = "\x89HDF\r\n\x1a\n";
  for (size_t place : {0, 512, 1024, 2048, 4096, 65536}) {
    FileImage image(place + 64, 'u');
    // Only the signature and version are real and the rest is filler, so find() has to succeed
    // without verifying a checksum.
    image.putBytes(place, signature).put8(place + 8, 2);
    const H5Superblock superblock = H5Superblock::find(image.reader());
    EXPECT_EQ(superblock.base(), place) << place;
    // The size counts from the superblock: with a user block of 512 bytes the image has 576 bytes,
    // of which 64 remain.
    EXPECT_EQ(superblock.fileSize(), 64u) << place;
    EXPECT_EQ(superblock.offset(), 0u) << place;
    EXPECT_EQ(superblock.version(), 2) << place;
  }
}

TEST(SuperblockPlace, ASignatureNowhereASuperblockMayStartIsNotAnHdf5File) {
  const std::string signature = "\x89HDF\r\n\x1a\n";
  // The cases cover a signature cut off by the end of the data, one at an offset that is neither 0
  // nor a doubling of 512 (256 and 768), and one whose last byte differs. Empty input must give
  // the same error as plain text.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text", std::string(3000, 't')},
      {"empty", ""},
      {"signature cut", signature.substr(0, 5)},
      {"signature cut behind a user block", std::string(512, 'u') + signature.substr(0, 7)},
      {"signature at 256", std::string(256, 'u') + signature + std::string(256, 'x')},
      {"signature at 768", std::string(768, 'u') + signature + std::string(256, 'x')},
      {"signature changed", "\x89HDF\r\n\x1a\r" + std::string(100, 0)},
  };
  for (const auto& c : cases) {
    try {
      // The reader is a temporary that lives until the end of this statement, which is enough
      // because the result is not kept.
      H5Superblock::find(FileReader(c.bytes.data(), c.bytes.size()));
      ADD_FAILURE() << c.name << ": found";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "not an HDF5 file") << c.name;
    }
  }
}

}  // namespace
