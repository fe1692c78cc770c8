// Path resolution from the superblock, in files the HDF5 library wrote with
// every supported superblock version and group storage: each path the
// library reports reaches the object header it reports. And superblocks
// that are refused.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/H5File.h"
#include "hdf5/H5Superblock.h"
#include "support/fixtures.h"
#include "support/manifest_objects.h"
#include "support/resolve.h"

namespace {

struct LibraryFiles {
  const char* name;
  std::vector<std::string> args;
  bool dataFiles;  // frames in data files behind external links
};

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
};

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) throw std::runtime_error("no file " + path);
  return resolved;
}

ResolvedPath resolveInMaster(const fixture::Files& files, const std::string& path) {
  const H5File master(files.master);
  return H5Superblock(H5Object(master.fileAddress(), master.fileSize(), 0)).resolve(H5Path(path));
}

class ResolveFromSuperblock : public testing::TestWithParam<LibraryFiles> {
 protected:
  const fixture::Files& files() {
    if (files_.dir.empty()) files_ = fixture::make(GetParam().name, GetParam().args);
    return files_;
  }

 private:
  fixture::Files files_;
};

TEST_P(ResolveFromSuperblock, EveryPathReachesTheHeaderTheLibraryReports) {
  for (const std::string& line : files().values("superblock")) {
    const std::string file = line.substr(0, line.find(' '));
    const H5File mapped(files().dir + "/" + file);
    EXPECT_EQ(std::to_string(H5Superblock(H5Object(mapped.fileAddress(), mapped.fileSize(), 0)).version()),
              line.substr(line.find(' ') + 1))
        << file;
  }
  const std::vector<fixture::ObjectAddress> objects = fixture::objectAddresses(files());
  ASSERT_GE(objects.size(), 10u);
  for (const fixture::ObjectAddress& object : objects) {
    SCOPED_TRACE(object.start + " " + object.path);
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
  EXPECT_EQ(resolveInMaster(files(), "//entry//instrument/").objectHeader.offset(),
            fixture::addressOf(files(), "master.h5", "/entry/instrument"));
}

TEST_P(ResolveFromSuperblock, AMissingNameIsNotFound) {
  const std::vector<std::pair<std::string, std::string>> missing{
      {"/nothing", "nothing"},
      {"/nothing/entry", "nothing"},
      {"/entry/nothing", "nothing"},
      {"/entry/data/data_000099", "data_000099"},
      {"/entry/instrument/detector/detectorSpecific/nimage", "nimage"},
      {"/entry/instrument/detector/detectorSpecific/nimagesx", "nimagesx"},
  };
  for (const auto& c : missing) {
    try {
      resolveInMaster(files(), c.first);
      ADD_FAILURE() << c.first << " resolved";
    } catch (const std::out_of_range& error) {
      EXPECT_EQ(error.what(), "could not find " + c.second) << c.first;
    }
  }
}

class ExternalLinkFromSuperblock : public ResolveFromSuperblock {};

TEST_P(ExternalLinkFromSuperblock, EndsTheWalkWithTheFileAndTheRestOfThePath) {
  const std::string dataFile = files().values("data_file").at(0).substr(2);  // "1 PATH"
  for (const char* rest : {"", "/x", "/x/y"}) {
    const ResolvedPath resolved = resolveInMaster(files(), "/entry/data/data_000001" + std::string(rest));
    ASSERT_TRUE(resolved.externalLink);
    EXPECT_EQ(resolved.externalLink->fileName, dataFile);
    EXPECT_EQ(std::string(resolved.externalLink->path), "/entry/data/data" + std::string(rest));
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
  uint8_t version;
  uint8_t flags;
  const char* refusal;  // nullptr: the file resolves
};

class SuperblockPatched : public testing::TestWithParam<PatchedSuperblock> {};

TEST_P(SuperblockPatched, IsRefusedOrResolved) {
  const PatchedSuperblock& c = GetParam();
  const fixture::Files files = fixture::make(c.fixture, c.args);
  std::vector<char> bytes = files.bytes("master.h5");
  bytes[8] = static_cast<char>(c.version);
  if (c.version >= 2) bytes[11] = static_cast<char>(c.flags);
  const H5Superblock superblock(H5Object(bytes.data(), bytes.size(), 0));
  EXPECT_EQ(superblock.version(), c.version);
  EXPECT_EQ(superblock.openBySwmrWriter(), c.version == 3 && (c.flags & 0x04) != 0);
  if (c.refusal == nullptr) {
    EXPECT_EQ(superblock.resolve(H5Path("/entry")).objectHeader.offset(),
              fixture::addressOf(files, "master.h5", "/entry"));
    return;
  }
  try {
    superblock.resolve(H5Path("/entry"));
    FAIL() << "resolved";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), c.refusal);
  }
}

const std::vector<std::string> SB0{"--superblock", "0", "--in-master"};
const std::vector<std::string> SB2{"--superblock", "2", "--in-master"};
const std::vector<std::string> SB3{"--superblock", "3", "--in-master"};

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
                    PatchedSuperblock{"Version2FlagsNotTested", "patched_sb2", SB2, 2, 0x01, nullptr}),
    [](const testing::TestParamInfo<PatchedSuperblock>& p) { return std::string(p.param.name); });

}  // namespace
