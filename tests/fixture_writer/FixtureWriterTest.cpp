// The fixture writer's files hold the structures its options ask for. Every
// check reads the files themselves (their bytes, or the HDF5 tools h5debug,
// h5dump and h5ls), never the writer's own account alone, so a writer option
// that silently produced another structure would fail here.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace {

// Puts text in single quotes so that the shell takes blanks and special characters as they are.
// Nothing inside is escaped, so the text must hold no single quote itself.
std::string quote(const std::string& text) { return "'" + text + "'"; }

// The standard output of a command that must succeed.
std::string capture(const std::string& command) {
  // popen runs the command through the shell, and "2>&1" joins the error stream to the output, so
  // that the exception below carries the tool's own complaint when the command fails.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // pclose returns the wait status, which is nonzero for a failing exit code and for a signal
  // alike. The refusal tests depend on this throw. The output is read to its end first, so the
  // command is never stuck on a full pipe.
  if (pclose(pipe) != 0) throw std::runtime_error(command + " failed:\n" + output);
  return output;
}

// h5debug's account of the object header at `address`.
std::string h5debug(const fixture::Files& files, const std::string& file, const std::string& path) {
  // h5debug wants a byte address rather than a path, so the path is turned into one by the
  // fixture's own record. A wrong address there shows up here as a header of another kind or as a
  // failing command.
  return capture("h5debug " + quote(files.dir + "/" + file) + " " + std::to_string(files.address(file, path)));
}

// h5dump's properties of one dataset (type, shape, layout, filters).
std::string h5dumpDataset(const fixture::Files& files, const std::string& file, const std::string& path) {
  // "-p" adds the storage layout and the filters, "-H" leaves the values out, and "-d" limits the
  // output to one dataset, so that a search cannot match the text of another dataset.
  return capture("h5dump -p -H -d " + quote(path) + " " + quote(files.dir + "/" + file));
}

// The rest of the first line that holds `label`, without the blanks around it.
std::string field(const std::string& text, const std::string& label) {
  // From "Version: 2" and a line end, the label "Version:" gives "2". A missing label and a label
  // with nothing behind it both give "", which callers use to say that a property is absent. A
  // last line without a line end is taken up to the end of the text.
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  size_t start = text.find_first_not_of(' ', at + label.size());
  size_t end = text.find('\n', at);
  return start >= end ? "" : text.substr(start, end - start);
}

// The data files as paths relative to the fixture folder.
std::vector<std::string> dataFiles(const fixture::Files& files) {
  std::vector<std::string> relative;
  for (const std::string& entry : files.values("data_file")) {
    // An entry is a word, a space and the path, so what follows the first space is kept. Absolute
    // paths are made relative because callers put the fixture folder in front of the result again.
    std::filesystem::path path = entry.substr(entry.find(' ') + 1);
    relative.push_back(path.is_absolute() ? std::filesystem::relative(path, files.dir).string() : path.string());
  }
  return relative;
}

// A test name from a case's name ('-' is not allowed there).
template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& each) {
  // "sb0-btree1" becomes "sb0_btree1". gtest wants unique names within a suite, so two cases must
  // not differ merely in '-' against '_'.
  std::string name = each.param.name;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

// --- superblock, chunk index and link storage ---------------------------------

struct Structure {
  // Serves as the fixture's name as well as the test's, so it must be usable as a plain file name.
  const char* name;
  std::vector<std::string> args;
  // The version byte expected right behind the 8-byte signature, in the master and in the data
  // files.
  int superblock;
  // Version of the frame dataset's object header as h5debug prints it: 1 in the case with
  // superblock 0, and 2 in those with superblock 2 or 3.
  int headerVersion;
  const char* index;  // chunk index of the frame datasets
  const char* links;  // link storage of every group
  // Link storage of the master's /entry/data, which holds the external links:
  // a symbol table cannot hold them, so the library moves such a group's
  // members into link messages, in a version-1 object header.
  const char* linkingGroup;
};

// gtest finds this overload through the argument's namespace when it prints a parameter. Without
// it a failing case would be shown as the raw bytes of the struct. The PrintTo functions further
// down serve the same purpose.
void PrintTo(const Structure& structure, std::ostream* out) { *out << structure.name; }

class FileStructure : public testing::TestWithParam<Structure> {};

// What h5debug calls each chunk index.
std::string indexKind(const std::string& h5debugOutput) {
  // Turns h5debug's wording into the manifest's, so that one expected word can be compared with
  // both. "Fixed Array" becomes "fixed", for example. A name outside the table comes back inside a
  // message that equals no expected word, so the check fails and shows what h5debug said.
  const std::string name = field(h5debugOutput, "Index Type:");
  const std::pair<const char*, const char*> kinds[] = {
      {"v1 B-tree", "btree1"}, {"Single Chunk", "single"},  {"Implicit", "implicit"},
      {"Fixed Array", "fixed"}, {"Extensible Array", "extensible"}, {"v2 B-tree", "btree2"}};
  for (const auto& kind : kinds) {
    if (name == kind.first) return kind.second;
  }
  return "unknown index \"" + name + "\"";
}

// A group's link storage: a symbol table, link messages in the header, or a
// fractal heap named by the link info message.
std::string linkStorage(const std::string& h5debugOutput) {
  // The symbol table message is looked for first, as a group that has one is described by it
  // alone. Otherwise the heap address decides: 18446744073709551615 is 2^64 - 1, HDF5's undefined
  // address, which means that there is no heap and the links lie in the header itself. Another
  // address means dense storage.
  if (h5debugOutput.find("`stab'") != std::string::npos) return "symbol_table";
  std::string heap = field(h5debugOutput, "'Dense' link storage fractal heap address:");
  if (heap.empty()) return "no link info";
  return heap == "18446744073709551615" ? "compact" : "dense";
}

// Checks each property twice, once against the file as read by its bytes or by h5debug and once
// against the manifest through lookup. The manifest must be right as well, since other tests take
// addresses and structures from it.
TEST_P(FileStructure, EveryFileHasTheSuperblockIndexAndLinkStorageAskedFor) {
  const Structure& want = GetParam();
  fixture::Files files = fixture::make(want.name, want.args);
  std::vector<std::string> written = dataFiles(files);
  // The single-chunk case asks for 3 frames instead, and as that index takes one frame per file,
  // it ends with three files too.
  ASSERT_EQ(written.size(), 3u);  // 5 frames, 2 per file
  written.insert(written.begin(), "master.h5");

  for (const std::string& file : written) {
    SCOPED_TRACE(file);
    std::vector<char> bytes = files.bytes(file);
    // Keeps the reads of the signature in bytes 0 to 7 and of the version in byte 8 within the
    // file. It has to be an ASSERT, since the test must not go on with a shorter one.
    ASSERT_GT(bytes.size(), 9u);
    EXPECT_EQ(std::string(bytes.data(), 8), "\x89HDF\r\n\x1a\n");
    EXPECT_EQ(bytes[8], want.superblock);
    EXPECT_EQ(files.lookup("superblock", file), std::to_string(want.superblock));

    const bool master = file == "master.h5";
    // These groups exist in the master and in the data files alike. The instrument groups are
    // added for the master alone, as h5debug would have no address for them elsewhere.
    std::vector<std::string> groups{"/", "/entry", "/entry/data"};
    if (master) {
      groups.insert(groups.end(), {"/entry/instrument", "/entry/instrument/detector",
                                   "/entry/instrument/detector/detectorSpecific"});
    }
    for (const std::string& group : groups) {
      SCOPED_TRACE(group);
      // With superblock 0 the master's "/entry/data" is expected to be "compact" while the other
      // groups of the same file are "symbol_table", because this group holds the external links.
      // In the other cases both fields are the same.
      const char* links = master && group == "/entry/data" ? want.linkingGroup : want.links;
      EXPECT_EQ(linkStorage(h5debug(files, file, group)), links);
      EXPECT_EQ(files.lookup("links", file + " " + group), links);
    }
    // The frames lie in the data files here. The master merely links to them, so it has no dataset
    // header of its own to check.
    if (!master) {
      std::string header = h5debug(files, file, "/entry/data/data");
      EXPECT_EQ(field(header, "Version:"), std::to_string(want.headerVersion));
      EXPECT_EQ(indexKind(header), want.index);
      EXPECT_EQ(files.lookup("chunk_index", file + " /entry/data/data"), want.index);
    }
  }
}

// A case without "--superblock" expects version 3. Without "--index", the expected index is
// "extensible" for version 3 and "btree1" for versions 0 and 2. The filters are spread over the
// cases because a filtered chunk index stores chunk sizes and filter masks that an unfiltered one
// does not.
INSTANTIATE_TEST_SUITE_P(
    SuperblockIndexLinks, FileStructure,
    testing::Values(
        Structure{"sb0-btree1", {"--superblock", "0"}, 0, 1, "btree1", "symbol_table", "compact"},
        Structure{"sb2-btree1-compact", {"--superblock", "2"}, 2, 2, "btree1", "compact", "compact"},
        Structure{"sb2-btree1-dense", {"--superblock", "2", "--links", "dense", "--filter", "lz4"}, 2, 2, "btree1",
                  "dense", "dense"},
        Structure{"sb3-btree1-converted", {"--index", "btree1", "--filter", "bitshuffle"}, 3, 2, "btree1",
                  "compact", "compact"},
        Structure{"sb3-extensible-compact", {"--filter", "lz4"}, 3, 2, "extensible", "compact", "compact"},
        Structure{"sb3-extensible-dense", {"--links", "dense", "--filter", "bitshuffle"}, 3, 2, "extensible",
                  "dense", "dense"},
        Structure{"sb3-fixed-compact", {"--index", "fixed"}, 3, 2, "fixed", "compact", "compact"},
        Structure{"sb3-fixed-dense", {"--index", "fixed", "--links", "dense", "--filter", "lz4"}, 3, 2, "fixed",
                  "dense", "dense"},
        Structure{"sb3-btree2-dense", {"--index", "btree2", "--links", "dense"}, 3, 2, "btree2", "dense", "dense"},
        Structure{"sb3-single-filtered", {"--index", "single", "--frames", "3", "--filter", "lz4"}, 3, 2, "single",
                  "compact", "compact"},
        Structure{"sb3-implicit", {"--index", "implicit"}, 3, 2, "implicit", "compact", "compact"}),
    caseName<Structure>);

// --- groups that track the creation order of their links, user blocks ----------

struct GroupKinds {
  // Prefixed with "kinds-" to name the fixture, which keeps it apart from the fixtures of the
  // other suites.
  const char* name;
  std::vector<std::string> args;  // without --group-kinds
  std::vector<std::string> kinds;  // by depth, the last for every depth after it
  // The test adds it to the options as "--superblock", so it must not be in args as well. It also
  // decides how a plain group is expected to keep its links.
  int superblock;
};

void PrintTo(const GroupKinds& kinds, std::ostream* out) { *out << kinds.name; }

class GroupKindsByDepth : public testing::TestWithParam<GroupKinds> {};

// Every group of every file, as h5debug reads its header: a plain group keeps
// a symbol table with superblock 0 (but for the master's data group, which
// holds external links: the library moves those into link messages) and
// untracked link messages otherwise; a tracked group keeps compact link
// messages whose creation order its link info message tracks; a dense one
// keeps them in a fractal heap.
TEST_P(GroupKindsByDepth, EveryGroupIsOfTheKindItsDepthAsksFor) {
  const GroupKinds& want = GetParam();
  std::string kinds;
  // Joins the kinds with commas in the order of depth, as in "plain,tracked,plain,tracked,plain".
  // The comma comes before every kind but the first.
  for (const std::string& kind : want.kinds) kinds += (kinds.empty() ? "" : ",") + kind;
  std::vector<std::string> args = want.args;
  args.insert(args.end(), {"--superblock", std::to_string(want.superblock), "--group-kinds", kinds});
  const fixture::Files files = fixture::make(std::string("kinds-") + want.name, args);
  const std::vector<std::string> groups = files.values("links");
  // The loop below checks what the manifest lists, so a manifest with few or no groups would let
  // it pass almost unchecked. This lower bound prevents that.
  ASSERT_GE(groups.size(), 12u);
  std::set<std::string> seen;
  for (const std::string& line : groups) {
    std::istringstream fields(line);
    std::string file, path;
    fields >> file >> path;
    SCOPED_TRACE(file + " " + path);
    // Counts the slashes: "/entry" has depth 1 and "/entry/data" has depth 2. The root also holds
    // one slash, but it has depth 0 and is therefore handled apart.
    const size_t depth = path == "/" ? 0 : static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
    // A depth beyond the list takes the last kind. With five kinds,
    // "/entry/instrument/detector/detectorSpecific" at depth 4 takes the fifth, and so would
    // anything deeper. The list must not be empty, as size() - 1 would then wrap around to a huge
    // index.
    const std::string kind = want.kinds[std::min(depth, want.kinds.size() - 1)];
    // With "--soft-links" the external links lie in "/entry/data_store" and "/entry/data" is a
    // soft link to it, so both paths count as the group that holds them.
    const bool linking = file == "master.h5" && (path == "/entry/data" || path == "/entry/data_store");
    // Starts from link messages in the header for plain and tracked groups. The next line moves a
    // plain group to a symbol table, but not with superblock 2 or 3 and not where external links
    // are held.
    std::string storage = kind == "dense" ? "dense" : "compact";
    if (kind == "plain" && want.superblock == 0 && !linking) storage = "symbol_table";
    const std::string header = h5debug(files, file, path);
    EXPECT_EQ(linkStorage(header), storage);
    // A symbol table group has no link info message, so the label is absent and field returns "".
    // Other plain groups show FALSE, and tracked and dense ones TRUE.
    EXPECT_EQ(field(header, "Track creation order of links:"),
              kind == "plain" ? (storage == "symbol_table" ? "" : "FALSE") : "TRUE");
    EXPECT_EQ(files.lookup("links", file + " " + path), storage);
    EXPECT_EQ(files.lookup("creation_order", file + " " + path), kind == "plain" ? "untracked" : "tracked");
    seen.insert(kind + " " + storage);
  }
  // Guards the cases themselves: if the manifest listed groups of one kind and storage alone, the
  // checks above could pass without the mixture that this suite is about.
  EXPECT_GE(seen.size(), 2u) << "groups of more than one kind";
  for (const std::string& file : {std::string("master.h5"), std::string("data_000001.h5")}) {
    EXPECT_EQ(files.bytes(file)[8], want.superblock) << file;
  }
}

// The kinds alternate with depth so that a parent and its child differ. In the first case the root
// is plain, "/entry" is tracked, "/entry/instrument" is plain, "/entry/instrument/detector" is
// tracked and "detectorSpecific" below it is plain again.
INSTANTIATE_TEST_SUITE_P(
    FixtureWriter, GroupKindsByDepth,
    testing::Values(
        GroupKinds{"sb0-tracked-inside-plain", {"--soft-links"}, {"plain", "tracked", "plain", "tracked", "plain"}, 0},
        GroupKinds{"sb0-plain-inside-tracked", {}, {"tracked", "plain", "tracked", "plain", "tracked"}, 0},
        GroupKinds{"sb0-dense-and-plain", {"--soft-links"}, {"plain", "dense", "plain", "dense", "tracked"}, 0},
        GroupKinds{"sb2-dense-and-plain", {}, {"plain", "dense", "plain", "dense", "tracked"}, 2},
        GroupKinds{"sb3-plain-inside-tracked", {"--soft-links"}, {"tracked", "plain", "tracked", "plain", "dense"}, 3}),
    caseName<GroupKinds>);

// One user block to ask for. The size must repeat the "--user-block" value in args, because the
// test takes its offsets from it, and h5jam tells which content the block should have.
struct UserBlock {
  const char* name;
  std::vector<std::string> args;
  size_t size;
  bool h5jam;
};

void PrintTo(const UserBlock& block, std::ostream* out) { *out << block.name; }

class UserBlocks : public testing::TestWithParam<UserBlock> {};

// Every file's superblock lies behind a user block of the size asked for:
// the signature is there and not at the start, h5debug finds the superblock
// there, and the block holds h5jam's text or the library's zeros.
TEST_P(UserBlocks, PutTheSuperblockOfEveryFileBehindThem) {
  const UserBlock& want = GetParam();
  const fixture::Files files = fixture::make(std::string("user-block-") + want.name, want.args);
  std::vector<std::string> written = dataFiles(files);
  written.insert(written.begin(), "master.h5");
  for (const std::string& file : written) {
    SCOPED_TRACE(file);
    const std::vector<char> bytes = files.bytes(file);
    // The block and the signature behind it must both lie within the file before they are read at
    // these offsets.
    ASSERT_GT(bytes.size(), want.size + 8);
    EXPECT_EQ(std::string(bytes.data() + want.size, 8), "\x89HDF\r\n\x1a\n");
    // Shows that the file does not start with a superblock of its own, so that a program which
    // looks at offset 0 alone would not recognise it.
    EXPECT_NE(std::string(bytes.data(), 8), "\x89HDF\r\n\x1a\n");
    const std::string block(bytes.data(), want.size);
    if (want.h5jam) {
      // rfind with position 0 can match at the start and nowhere else, so this asks whether the
      // block begins with the text. What follows it in the block is left open.
      EXPECT_EQ(block.rfind("a user block written by h5jam", 0), 0u);
    } else {
      EXPECT_EQ(block, std::string(want.size, '\0'));
    }
    // Without an address h5debug looks for the superblock itself, trying offset 0 first and then
    // 512, 1024 and so on. Its answer is thus independent of the size that the manifest gives.
    const std::string superblock = capture("h5debug " + quote(files.dir + "/" + file));
    EXPECT_EQ(field(superblock, "Address of super block:"), std::to_string(want.size) + " (abs)");
    EXPECT_EQ(files.lookup("user_block", file), std::to_string(want.size));
  }
}

// Covers the smallest block HDF5 allows, 512 bytes, and a larger one, each made by the library and
// by h5jam, over superblocks 0, 2 and 3.
INSTANTIATE_TEST_SUITE_P(
    FixtureWriter, UserBlocks,
    testing::Values(UserBlock{"library-512-sb0", {"--superblock", "0", "--user-block", "512"}, 512, false},
                    UserBlock{"library-4096-sb3", {"--user-block", "4096"}, 4096, false},
                    UserBlock{"h5jam-512-sb2", {"--superblock", "2", "--user-block", "512", "--user-block-by", "h5jam"},
                              512, true},
                    UserBlock{"h5jam-4096-sb0", {"--superblock", "0", "--user-block", "4096", "--user-block-by", "h5jam"},
                              4096, true}),
    caseName<UserBlock>);

// The rows ask for what cannot be stored or what contradicts itself. The extensible index needs
// superblock 3, and dense links need at least 2. The implicit index takes no filter, and the
// single index has room for one chunk, not two frames. "sorted" is no group kind, and two options
// would set the link storage. A user block is a power of two of at least 512, which excludes 768
// and 256.
TEST(FixtureWriter, RefusesIndexesTheSuperblockCannotHold) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--superblock", "2", "--index", "extensible"},
        {"--superblock", "0", "--links", "dense"},
        {"--index", "implicit", "--filter", "lz4"},
        {"--index", "single", "--frames-per-file", "2"},
        {"--group-kinds", "tracked,sorted"},
        {"--group-kinds", "dense", "--links", "dense"},
        {"--user-block", "768"},
        {"--user-block", "256"}}) {
    // Starts the writer directly instead of through fixture::make, so that the exception can only
    // stem from the writer's exit status as capture sees it.
    std::string command = std::string(TARVIC_FIXTURE_PYTHON) + " " + TARVIC_FIXTURE_WRITER + " --out " +
                          quote(fixture::scratchDir("refused"));
    for (const std::string& arg : args) command += " " + arg;
    EXPECT_THROW(capture(command), std::runtime_error) << command;
  }
}

// --- frames: where they are, their type and their values ----------------------

TEST(FixtureWriter, SplitsFramesOverDataFilesWithAShortLastFile) {
  // Five frames at two per file give files with frames 1 and 2, 3 and 4, and 5 alone. The width
  // differs from the height, so that swapped axes would be noticed.
  fixture::Files files = fixture::make("split", {"--frames", "5", "--frames-per-file", "2", "--width", "12",
                                                 "--height", "10", "--filter", "lz4"});
  EXPECT_EQ(dataFiles(files), (std::vector<std::string>{"data_000001.h5", "data_000002.h5", "data_000003.h5"}));
  // HDF5 lists the slowest axis first: frames, then rows, then columns. The last file has a single
  // frame, as five is odd.
  const char* shapes[] = {"( 2, 10, 12 )", "( 2, 10, 12 )", "( 1, 10, 12 )"};
  for (int k = 0; k < 3; ++k) {
    std::string dump = h5dumpDataset(files, dataFiles(files)[k], "/entry/data/data");
    // The first axis has no upper limit even in the short last file, while height and width are
    // fixed. An axis without limit is what the extensible array index is made for.
    EXPECT_NE(dump.find("DATASPACE  SIMPLE { " + std::string(shapes[k]) + " / ( H5S_UNLIMITED, 10, 12 ) }"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("CHUNKED ( 1, 10, 12 )"), std::string::npos) << dump;
    EXPECT_NE(dump.find("FILTER_ID 32004"), std::string::npos) << dump;
  }
  // The raw file holds the pixels of all five frames without compression: 5 x 10 x 12 pixels of 2
  // bytes make 1200 bytes.
  EXPECT_EQ(files.bytes("frames.bin").size(), 5u * 10 * 12 * 2);

  // With "--in-master" the frames lie in the master at the path that data files use otherwise.
  // There are no data files then and no external links, which is why the address of "data_000001"
  // has to be refused at the end.
  fixture::Files inMaster = fixture::make("split-in-master", {"--in-master", "--frames", "3", "--filter", "bitshuffle"});
  EXPECT_TRUE(inMaster.values("data_file").empty());
  std::string dump = h5dumpDataset(inMaster, "master.h5", "/entry/data/data");
  EXPECT_NE(dump.find("( 3, 10, 12 )"), std::string::npos) << dump;
  EXPECT_NE(dump.find("FILTER_ID 32008"), std::string::npos) << dump;
  EXPECT_THROW(inMaster.address("master.h5", "/entry/data/data_000001"), std::runtime_error);
}

// A chunking or storage choice and how h5dump words it. The layout is searched for as a piece of
// the output, so it has to match h5dump's blanks and commas exactly.
struct FrameLayout {
  const char* name;
  std::vector<std::string> args;
  const char* layout;  // h5dump's storage layout of every frame dataset
};

void PrintTo(const FrameLayout& layout, std::ostream* out) { *out << layout.name; }

class FrameLayouts : public testing::TestWithParam<FrameLayout> {};

// "CHUNKED ( 2, 4, 5 )" for a manifest's chunk_shape "2x4x5".
std::string h5dumpChunks(std::string shape) {
  // Each search starts where the last replacement was made. There is a comma at that place now, so
  // it moves on to the next 'x' and ends when none is left. "2x4x5" thus becomes "2, 4, 5".
  for (size_t at = shape.find('x'); at != std::string::npos; at = shape.find('x', at)) shape.replace(at, 1, ", ");
  return "CHUNKED ( " + shape + " )";
}

// Holds the layout against h5dump in each data file, then holds the manifest's chunk shape against
// the same output, so the two accounts cannot drift apart.
TEST_P(FrameLayouts, StoreFramesAsAsked) {
  fixture::Files files = fixture::make(std::string("layout-") + GetParam().name, GetParam().args);
  for (const std::string& file : dataFiles(files)) {
    std::string dump = h5dumpDataset(files, file, "/entry/data/data");
    EXPECT_NE(dump.find(GetParam().layout), std::string::npos) << file << "\n" << dump;
    // The manifest's chunk shape, read from the layout message's bytes, is the library's.
    for (const std::string& line : files.values("chunk_shape")) {
      // The blank after the path is part of the comparison: it keeps a longer path such as
      // "/entry/data/data_000001" from being taken for the frame dataset. The shape is the last
      // word of the line.
      if (line.rfind(file + " /entry/data/data ", 0) != 0) continue;
      EXPECT_NE(dump.find(h5dumpChunks(line.substr(line.rfind(' ') + 1))), std::string::npos) << line << "\n" << dump;
    }
  }
}

// Frames are 10 rows by 12 columns unless a case says otherwise. Tiles of 4 by 5 do not divide
// them evenly: three rows and three columns of tiles are needed, with 2 pixel rows used in the
// last row and 2 pixel columns in the last column. This gives the partial edge tiles that
// whole-frame chunks never have.
INSTANTIATE_TEST_SUITE_P(FixtureWriter, FrameLayouts,
                         testing::Values(FrameLayout{"one-frame-chunks", {}, "CHUNKED ( 1, 10, 12 )"},
                                         FrameLayout{"three-frame-chunks", {"--frames-per-chunk", "3"},
                                                     "CHUNKED ( 3, 10, 12 )"},
                                         FrameLayout{"tiles", {"--tile", "4", "5"}, "CHUNKED ( 1, 4, 5 )"},
                                         FrameLayout{"tiles-of-two-frames",
                                                     {"--frames-per-chunk", "2", "--tile", "3", "12"},
                                                     "CHUNKED ( 2, 3, 12 )"},
                                         // h5py's own choice for 40 frames of 48 x 64 pixels
                                         FrameLayout{"automatic",
                                                     {"--auto-chunks", "--width", "64", "--height", "48", "--frames",
                                                      "40", "--frames-per-file", "40"},
                                                     "CHUNKED ( 10, 24, 32 )"},
                                         FrameLayout{"contiguous", {"--contiguous"}, "CONTIGUOUS"}),
                         caseName<FrameLayout>);

// A pixel type by its option value, which also names the fixture and the test, with the type
// h5dump should show and the size of one pixel in bytes.
struct PixelCase {
  const char* pixel;
  const char* hdf5Type;
  size_t bytes;
};

class PixelValues : public testing::TestWithParam<PixelCase> {};

// Reads element i of a raw little-endian buffer of `width`-byte elements.
uint64_t element(const std::vector<char>& raw, size_t width, size_t i) {
  // The value starts as zero and the bytes are copied to its low end, so the bytes 34 12
  // (hexadecimal) read with width 2 give 0x1234. Missing high bytes stay zero, which means that a
  // signed element is not sign-extended here. The width may be 1 to 8, and memcpy also copes with
  // 3-byte elements that are not aligned.
  uint64_t value = 0;
  std::memcpy(&value, raw.data() + i * width, width);
  return value;
}

// Collects the values of the unmasked pixels of each frame and asks for the extreme bit patterns
// among them. An extreme value under a masked pixel would test nothing, as the mask would hide it
// from the result.
TEST_P(PixelValues, ReachEverySaturationRuleOnPixelsTheMaskLeavesAlone) {
  const PixelCase& want = GetParam();
  fixture::Files files = fixture::make(std::string("pixels-") + want.pixel, {"--pixel", want.pixel, "--frames", "3"});
  EXPECT_EQ(files.value("bytes_per_pixel"), std::to_string(want.bytes));
  std::string dump = h5dumpDataset(files, "data_000001.h5", "/entry/data/data");
  EXPECT_EQ(field(dump, "DATATYPE"), want.hdf5Type);

  const std::vector<char> frames = files.bytes("frames.bin");
  const std::vector<char> mask = files.bytes("mask.bin");
  const size_t pixels = 12 * 10;
  ASSERT_EQ(frames.size(), 3 * pixels * want.bytes);
  ASSERT_EQ(mask.size(), pixels * 4);  // u32 mask by default
  // All bits of a pixel set: 255 for one byte, 65535 for two. Eight bytes are handled apart
  // because shifting a 64-bit value by 64 is undefined. In a signed type this pattern is -1.
  const uint64_t ones = want.bytes == 8 ? ~0ull : (1ull << (8 * want.bytes)) - 1;
  // The top bit alone: 128 for one byte. In a signed type it is the lowest value, and one less,
  // 127, is the highest, so the same patterns cover the limits of signed and unsigned types.
  const uint64_t highest = 1ull << (8 * want.bytes - 1);
  for (size_t frame = 0; frame < 3; ++frame) {
    std::set<uint64_t> unmasked;
    for (size_t i = 0; i < pixels; ++i) {
      // A pixel counts as unmasked when the five low bits of its mask value are clear. A mask
      // value of 32 therefore leaves the pixel in, while 1, 16 or 31 takes it out. Masked pixels
      // are stored in frame order after one another, so pixel i of a frame lies at frame * pixels
      // + i.
      if ((element(mask, 4, i) & 31) == 0) unmasked.insert(element(frames, want.bytes, frame * pixels + i));
    }
    SCOPED_TRACE(frame);
    EXPECT_TRUE(unmasked.count(0));
    EXPECT_TRUE(unmasked.count(ones));
    EXPECT_TRUE(unmasked.count(ones - 1));
    EXPECT_TRUE(unmasked.count(highest));
    EXPECT_TRUE(unmasked.count(highest - 1));
    // The checks above ask for five values. More than ten distinct ones show that ordinary pixel
    // values occur in the frame too.
    EXPECT_GT(unmasked.size(), 10u);
  }
  // The first two frames must differ, or a test that compares frames could not tell when it was
  // given the wrong one.
  EXPECT_NE(std::vector<char>(frames.begin(), frames.begin() + pixels * want.bytes),
            std::vector<char>(frames.begin() + pixels * want.bytes, frames.begin() + 2 * pixels * want.bytes));
}

// The names hold no hyphen, so they serve as test names unchanged. u32 and i32 have the same
// width, and what tells them apart is the stored HDF5 type.
INSTANTIATE_TEST_SUITE_P(FixtureWriter, PixelValues,
                         testing::Values(PixelCase{"u8", "H5T_STD_U8LE", 1}, PixelCase{"u16", "H5T_STD_U16LE", 2},
                                         PixelCase{"u32", "H5T_STD_U32LE", 4}, PixelCase{"i32", "H5T_STD_I32LE", 4},
                                         PixelCase{"u64", "H5T_STD_U64LE", 8}, PixelCase{"i8", "H5T_STD_I8LE", 1},
                                         PixelCase{"i16", "H5T_STD_I16LE", 2}),
                         [](const testing::TestParamInfo<PixelCase>& each) { return std::string(each.param.pixel); });

// Frames, mask and metadata are stored in the type and byte order asked for;
// frames.bin and mask.bin hold the same values in the machine's order either way.
TEST(FixtureWriter, StoresTheByteOrderAskedForAndKeepsTheRawFilesInTheMachinesOrder) {
  // Options, and one dataset in one file whose stored type should follow from them.
  struct Case {
    std::vector<std::string> args;
    std::string file, path, hdf5Type;
  };
  const Case cases[] = {
      {{"--pixel", "f32"}, "data_000001.h5", "/entry/data/data", "H5T_IEEE_F32LE"},
      {{"--pixel", "f64", "--byte-order", "big"}, "data_000001.h5", "/entry/data/data", "H5T_IEEE_F64BE"},
      {{"--pixel", "i16", "--byte-order", "big"}, "data_000001.h5", "/entry/data/data", "H5T_STD_I16BE"},
      {{"--byte-order", "big"}, "master.h5", "/entry/instrument/detector/detectorSpecific/pixel_mask", "H5T_STD_U32BE"},
      {{"--byte-order", "big"}, "master.h5", "/entry/instrument/detector/detectorSpecific/nimages", "H5T_STD_U32BE"},
      {{"--byte-order", "big"}, "master.h5", "/entry/instrument/detector/x_pixel_size", "H5T_IEEE_F32BE"},
  };
  for (const Case& c : cases) {
    std::string name;
    // The options run together make a folder name, as in "--pixelf32". The last three cases have
    // equal options and so ask for the same fixture, each looking at another dataset in it.
    for (const std::string& arg : c.args) name += arg;
    SCOPED_TRACE(name + " " + c.path);
    const fixture::Files files = fixture::make("byte-order" + name, c.args);
    EXPECT_EQ(field(h5dumpDataset(files, c.file, c.path), "DATATYPE"), c.hdf5Type);
    // Takes the byte order option and its value out again, which leaves the same pixels in the
    // default little-endian order. For the first case nothing is removed and both fixtures have
    // equal options. The raw files must then agree byte for byte, whichever order the HDF5 files
    // use.
    std::vector<std::string> little = c.args;
    little.erase(std::remove(little.begin(), little.end(), "big"), little.end());
    little.erase(std::remove(little.begin(), little.end(), "--byte-order"), little.end());
    const fixture::Files same = fixture::make("byte-order-little" + name, little);
    EXPECT_EQ(files.bytes("frames.bin"), same.bytes("frames.bin"));
    EXPECT_EQ(files.bytes("mask.bin"), same.bytes("mask.bin"));
  }
}

TEST(FixtureWriter, PixelValuesFollowTheSeed) {
  const std::vector<char> one = fixture::make("seed-1", {"--seed", "1"}).bytes("frames.bin");
  // The same seed with another superblock must give the same pixels, so they depend on the seed
  // and not on the file structure. This is what lets tests compare the frames of differently built
  // files.
  EXPECT_EQ(fixture::make("seed-1-again", {"--seed", "1", "--superblock", "2"}).bytes("frames.bin"), one);
  EXPECT_NE(fixture::make("seed-2", {"--seed", "2"}).bytes("frames.bin"), one);
}

// --- the metadata datasets -------------------------------------------------------

struct Metadata {
  // Prefixed with "meta-" to name the fixture. Two cases may have equal options and still get
  // separate folders, as each has its own name.
  const char* name;
  std::vector<std::string> args;
  const char* path;
  const char* hdf5Type;  // empty: the dataset is absent
  const char* value;     // what h5dump shows as the stored value
};

void PrintTo(const Metadata& metadata, std::ostream* out) { *out << metadata.name; }

class MetadataDatasets : public testing::TestWithParam<Metadata> {};

const std::string kSpecific = "/entry/instrument/detector/detectorSpecific/";

// Looks the dataset up in h5ls's recursive listing first, because h5dump would fail on an absent
// path and end the test with an exception instead of a plain answer.
TEST_P(MetadataDatasets, HoldTheTypeAndValueAsked) {
  const Metadata& want = GetParam();
  fixture::Files files = fixture::make(std::string("meta-") + want.name, want.args);
  std::string listing = capture("h5ls -r " + quote(files.master));
  // The blank ends the path, so that the name of a longer dataset beginning with the same words
  // does not count as a match.
  const bool present = listing.find(std::string(want.path) + " ") != std::string::npos;
  // An empty type in the case means that the dataset must be absent. The comparison works both
  // ways: one that is missing and one that is there unasked both fail.
  ASSERT_EQ(present, *want.hdf5Type != '\0') << listing;
  if (!present) return;
  std::string dump = capture("h5dump -d " + quote(want.path) + " " + quote(files.master));
  EXPECT_EQ(field(dump, "DATATYPE"), want.hdf5Type);
  // h5dump puts the index of the first element, "(0):", in front of the values of a scalar, so
  // what follows it is the stored value.
  EXPECT_EQ(field(dump, "(0):"), want.value) << dump;
}

// Six frames over three triggers are stored as nimages 2 and ntrigger 3. A count given with
// "--nimages" is stored as given, even 0 or 200 where the frames do not agree with it. 200 also
// lies above 127, so reading the one-byte type as signed would give another number.
INSTANTIATE_TEST_SUITE_P(
    FixtureWriter, MetadataDatasets,
    testing::Values(
        Metadata{"f4-x", {}, "/entry/instrument/detector/x_pixel_size", "H5T_IEEE_F32LE", "7.5e-05"},
        Metadata{"f4-y", {}, "/entry/instrument/detector/y_pixel_size", "H5T_IEEE_F32LE", "7.25e-05"},
        Metadata{"f8", {"--pixel-size-type", "f8", "--x-pixel-size", "0.000172"},
                 "/entry/instrument/detector/x_pixel_size", "H5T_IEEE_F64LE", "0.000172"},
        Metadata{"i2", {"--pixel-size-type", "i2"}, "/entry/instrument/detector/y_pixel_size",
                 "H5T_STD_I16LE", "72"},
        Metadata{"no-pixel-size", {"--no-pixel-size"}, "/entry/instrument/detector/x_pixel_size", "", ""},
        Metadata{"counts-nimages", {"--frames", "6", "--ntrigger", "3"}, "/entry/instrument/detector/detectorSpecific/nimages",
                 "H5T_STD_U32LE", "2"},
        Metadata{"counts-ntrigger", {"--frames", "6", "--ntrigger", "3"},
                 "/entry/instrument/detector/detectorSpecific/ntrigger", "H5T_STD_U32LE", "3"},
        Metadata{"nimages-i4-zero", {"--nimages", "0", "--nimages-type", "i4"},
                 "/entry/instrument/detector/detectorSpecific/nimages", "H5T_STD_I32LE", "0"},
        Metadata{"nimages-u1", {"--nimages", "200", "--nimages-type", "u1"},
                 "/entry/instrument/detector/detectorSpecific/nimages", "H5T_STD_U8LE", "200"},
        Metadata{"no-nimages", {"--no-nimages", "--no-ntrigger"},
                 "/entry/instrument/detector/detectorSpecific/nimages", "", ""},
        Metadata{"no-ntrigger", {"--no-nimages", "--no-ntrigger"},
                 "/entry/instrument/detector/detectorSpecific/ntrigger", "", ""},
        Metadata{"no-data", {"--no-data"}, "/entry/data/data_000001", "", ""},
        Metadata{"no-mask", {"--no-mask"}, "/entry/instrument/detector/detectorSpecific/pixel_mask", "", ""}),
    caseName<Metadata>);

// A mask type with its storage and contents. The width is in bytes and, with isSigned, tells the
// test how to decode mask.bin, so both must agree with the type named in args.
struct MaskCase {
  const char* name;
  std::vector<std::string> args;
  const char* hdf5Type;
  const char* layout;             // what h5dump shows for the storage
  std::vector<int64_t> expected;  // values that mask.bin holds
  size_t width;
  bool isSigned;
  bool repeated;  // mask.bin is `expected` over and over, row by row
};

void PrintTo(const MaskCase& mask, std::ostream* out) { *out << mask.name; }

class MaskValues : public testing::TestWithParam<MaskCase> {};

// Checks type, shape and storage in the master through h5dump, then decodes the 10 x 12 values of
// mask.bin by the case's width and sign and compares them with the expected ones.
TEST_P(MaskValues, AreStoredAsAskedAndInMaskBin) {
  const MaskCase& want = GetParam();
  fixture::Files files = fixture::make(std::string("mask-") + want.name, want.args);
  std::string dump = h5dumpDataset(files, "master.h5", kSpecific + "pixel_mask");
  EXPECT_EQ(field(dump, "DATATYPE"), want.hdf5Type);
  EXPECT_NE(dump.find("DATASPACE  SIMPLE { ( 10, 12 ) / ( 10, 12 ) }"), std::string::npos) << dump;
  EXPECT_NE(dump.find(want.layout), std::string::npos) << dump;

  const std::vector<char> mask = files.bytes("mask.bin");
  // 120 elements of the case's own width, so even the 24-bit type takes three bytes per pixel in
  // the raw file, without padding.
  ASSERT_EQ(mask.size(), 120 * want.width);
  std::vector<int64_t> stored;
  for (size_t i = 0; i < 120; ++i) {
    uint64_t raw = element(mask, want.width, i);
    const unsigned shift = unsigned(64 - 8 * want.width);
    // element leaves the high bytes zero, so a signed value is moved to the top of 64 bits and
    // back, which copies its sign bit down. For one byte the shift is 56, and 0xFF becomes -1. The
    // shift left is done on the unsigned value. For eight bytes the shift is 0 and nothing
    // changes.
    stored.push_back(want.isSigned ? int64_t(raw << shift) >> shift : int64_t(raw));
  }
  std::set<int64_t> distinct(stored.begin(), stored.end());
  // The expected values must be present, while others may be there too. Where a case gives the
  // mask values itself, the stricter comparison below fixes each pixel as well.
  for (size_t i = 0; i < want.expected.size(); ++i) {
    EXPECT_TRUE(distinct.count(want.expected[i])) << want.expected[i];
  }
  if (want.repeated) {
    // The list starts again when it runs out: for {-1, 0, 3}, pixel 4 takes entry 4 % 3 = 1, which
    // is 0.
    for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i], want.expected[i % want.expected.size()]) << i;
  }
}

// The one-byte case leaves out the values that do not fit. HDF5 has no predefined 24-bit type, so
// h5dump describes it in words. 4294967296 is 2^32, whose low 32 bits are zero: cut down to 32
// bits it would look like an unmasked pixel. "--mask-values=-1,0,3" is written with '=' so that
// the leading minus is not taken for an option.
INSTANTIATE_TEST_SUITE_P(
    FixtureWriter, MaskValues,
    testing::Values(MaskCase{"u32", {}, "H5T_STD_U32LE", "CONTIGUOUS",
                             {0, 1, 2, 4, 8, 16, 31, 32, 2147483648, 4294967295}, 4, false, false},
                    MaskCase{"u8", {"--mask", "u8"}, "H5T_STD_U8LE", "CONTIGUOUS", {0, 1, 2, 4, 8, 16, 31, 32}, 1,
                             false, false},
                    MaskCase{"i64", {"--mask", "i64"}, "H5T_STD_I64LE", "CONTIGUOUS",
                             {0, 1, 2, 4, 8, 16, 31, 32, 2147483648, 4294967295}, 8, true, false},
                    MaskCase{"i8-list", {"--mask", "i8", "--mask-values=-1,0,3"}, "H5T_STD_I8LE", "CONTIGUOUS",
                             {-1, 0, 3}, 1, true, true},
                    MaskCase{"u24", {"--mask", "u24"}, "24-bit little-endian unsigned integer 24-bit precision",
                             "CONTIGUOUS", {0, 1, 2, 4, 8, 16, 31, 32}, 3, false, false},
                    MaskCase{"u64-chunked", {"--mask", "u64", "--mask-values", "4294967296,0", "--mask-chunked", "5"},
                             "H5T_STD_U64LE", "CHUNKED ( 5, 12 )", {4294967296, 0}, 8, false, true}),
    caseName<MaskCase>);

// --- links, continuation blocks, missing pieces --------------------------------

struct LinkCase {
  // Prefixed with "links-" to name the fixture. The soft link test after this suite uses the name
  // and options of the "soft" case again.
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> lines;  // lines h5ls -r prints for the master file
};

void PrintTo(const LinkCase& links, std::ostream* out) { *out << links.name; }

class Links : public testing::TestWithParam<LinkCase> {};

// Compares the links in the master with h5ls's listing, then checks that the manifest gives a
// linked path the address of the object behind it.
TEST_P(Links, LeadWhereTheyAreMeantToAndTheManifestFollowsThem) {
  const LinkCase& want = GetParam();
  fixture::Files files = fixture::make(std::string("links-") + want.name, want.args);
  std::string listing = capture("h5ls -r " + quote(files.master));
  for (std::string line : want.lines) {
    // "$DIR" stands for the fixture folder, which is not known until the fixture is made. An
    // absolute link holds it, so it is filled in before the search. The line is a copy, so the
    // case itself stays unchanged.
    size_t dir = line.find("$DIR");
    if (dir != std::string::npos) line.replace(dir, 4, files.dir);
    EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
  }
  // A path through a link carries the address of the object it reaches.
  for (const std::string& file : dataFiles(files)) {
    EXPECT_TRUE(std::filesystem::exists(files.dir + "/" + file)) << file;
    // Takes the six digits in front of ".h5": in "data/data_000002.h5" they start 9 characters
    // before the end and give "/entry/data/data_000002". Counting from the end works with a folder
    // in front as well.
    std::string link = "/entry/data/data_" + file.substr(file.size() - 9, 6);
    // The address is recorded under the data file that holds the object, not under the master that
    // holds the link, because an address has a meaning only within its own file.
    EXPECT_EQ(files.address(file, link), files.address(file, "/entry/data/data"));
    // Reads what lies at that address: h5debug has to find a frame dataset header there, and its
    // index is the default one of superblock 3.
    EXPECT_EQ(indexKind(h5debug(files, file, link)), "extensible");
  }
}

// The lines are compared with h5ls's column padding, so the blanks in them count. The "soft" case
// mixes links relative to their group, such as "instrument_store", with links that start at the
// root, and puts them on groups and on datasets.
INSTANTIATE_TEST_SUITE_P(
    FixtureWriter, Links,
    testing::Values(
        LinkCase{"relative", {}, {"/entry/data/data_000001  External Link {data_000001.h5//entry/data/data}"}},
        LinkCase{"subdir", {"--external", "subdir"},
                 {"/entry/data/data_000002  External Link {data/data_000002.h5//entry/data/data}"}},
        LinkCase{"absolute", {"--external", "absolute"},
                 {"/entry/data/data_000003  External Link {$DIR/absolute/data_000003.h5//entry/data/data}"}},
        LinkCase{"soft",
                 {"--soft-links", "--links", "dense"},
                 {"/entry/data              Soft Link {/entry/data_store}",
                  "/entry/instrument        Soft Link {instrument_store}",
                  "/entry/data_store/data_000001 External Link {data_000001.h5//entry/data/data}",
                  "detectorSpecific/pixel_mask Soft Link {stored_pixel_mask}",
                  "detectorSpecific/nimages Soft Link {/entry/instrument/detector/detectorSpecific/stored_nimages}"}},
        LinkCase{"pixel-sizes",
                 {"--pixel-size-links"},
                 {"/entry/instrument/detector/x_pixel_size Soft Link {px}",
                  "/entry/instrument/detector/y_pixel_size Soft Link {/entry/instrument/detector/py}"}}),
    caseName<LinkCase>);

TEST(FixtureWriter, SoftLinkPathsCarryTheirTargetsAddresses) {
  fixture::Files files = fixture::make("links-soft", {"--soft-links", "--links", "dense"});
  EXPECT_EQ(files.address("master.h5", "/entry/data"), files.address("master.h5", "/entry/data_store"));
  // Two soft links lie on this path: "/entry/instrument" leads to "instrument_store" and
  // "pixel_mask" to "stored_pixel_mask". The address has to be that of the object at the end of
  // both. For nimages the second link starts at the root and passes through "/entry/instrument"
  // once more.
  EXPECT_EQ(files.address("master.h5", kSpecific + "pixel_mask"),
            files.address("master.h5", "/entry/instrument_store/detector/detectorSpecific/stored_pixel_mask"));
  EXPECT_EQ(files.address("master.h5", kSpecific + "nimages"),
            files.address("master.h5", "/entry/instrument_store/detector/detectorSpecific/stored_nimages"));
  // Confirms that the address leads to the mask and not to another object: the header there has 10
  // rows and 12 columns.
  std::string header = h5debug(files, "master.h5", kSpecific + "pixel_mask");
  EXPECT_EQ(field(header, "Dim Size:"), "{10, 12}");
}

// The parameter is the superblock version as text, since it goes into an option and into fixture
// names before it is compared.
class HeaderBlocks : public testing::TestWithParam<const char*> {};

// h5debug's "Number of chunks (allocated): N (M)" is the number of header blocks.
int headerBlocks(const std::string& h5debugOutput) {
  // stoi reads the first number and stops at the blank before the parenthesis. If the label is
  // missing, field gives "" and stoi throws, so a change in h5debug's wording ends the test
  // instead of counting as zero.
  return std::stoi(field(h5debugOutput, "Number of chunks (allocated):"));
}

// Makes one fixture with and one without continuation blocks, and compares the manifest's version
// and block count of the listed headers with h5debug's in both.
TEST_P(HeaderBlocks, ContinueEveryHeaderWhenAsked) {
  const std::string superblock = GetParam();
  fixture::Files plain = fixture::make("headers-" + superblock, {"--superblock", superblock});
  fixture::Files continued =
      fixture::make("continued-" + superblock, {"--superblock", superblock, "--continuation", "--soft-links"});
  // Goes over pointers so that the loop can tell the two fixtures apart by address when it applies
  // the stricter rule to the continued one.
  for (const fixture::Files* files : {&plain, &continued}) {
    std::vector<std::string> headers = files->values("header");
    // Keeps the loop from passing on a manifest that lists few headers or none.
    EXPECT_GT(headers.size(), 15u);
    for (const std::string& entry : headers) {
      std::istringstream fields(entry);
      std::string file, path;
      int version = 0, blocks = 0;
      // An entry holds the file, the path, the header version and the number of blocks, separated
      // by blanks. A number that cannot be read becomes 0 and fails the comparisons below.
      fields >> file >> path >> version >> blocks;
      SCOPED_TRACE(entry);
      std::string header = h5debug(*files, file, path);
      EXPECT_EQ(field(header, "Version:"), std::to_string(version));
      EXPECT_EQ(version, superblock == "0" ? 1 : 2);
      EXPECT_EQ(headerBlocks(header), blocks);
      if (files == &continued) {
        // The first block and at least one continuation: each listed header of this fixture has to
        // be spread over two or more places in the file. The plain fixture may have any number, as
        // long as both accounts agree.
        EXPECT_GE(blocks, 2);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FixtureWriter, HeaderBlocks, testing::Values("0", "2", "3"),
                         [](const testing::TestParamInfo<const char*>& each) {
                           return std::string("superblock") + each.param;
                         });

// Options that choose the chunk index. The test adds the frames and the list of unwritten ones
// itself, so that the cases share the same expected sizes.
struct Unwritten {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const Unwritten& unwritten, std::ostream* out) { *out << unwritten.name; }

class UnwrittenFrames : public testing::TestWithParam<Unwritten> {};

// The bytes h5dump reports as allocated for the frame dataset of a data file.
std::string storage(const fixture::Files& files, const std::string& file) {
  // The datasets asked about here have no filter, so h5dump prints the number of bytes alone
  // behind the word and it can be compared as text.
  return field(h5dumpDataset(files, file, "/entry/data/data"), "SIZE");
}

// Frames 2 and 5 are left unwritten. File 1 then holds frame 1 alone (240 bytes), file 2 holds
// frames 3 and 4 (480 bytes), and file 3 should have held frame 5 and has nothing allocated (0
// bytes).
TEST_P(UnwrittenFrames, LeaveTheirChunksUnallocated) {
  std::vector<std::string> args = GetParam().args;
  args.insert(args.end(), {"--frames", "5", "--frames-per-file", "2", "--unwritten-frames", "2,5"});
  fixture::Files files = fixture::make(std::string("unwritten-") + GetParam().name, args);
  EXPECT_EQ(files.values("unwritten_frame"), (std::vector<std::string>{"2", "5"}));
  const size_t frameBytes = 10 * 12 * 2;
  EXPECT_EQ(storage(files, "data_000001.h5"), std::to_string(frameBytes));  // frame 1 only
  EXPECT_EQ(storage(files, "data_000002.h5"), std::to_string(2 * frameBytes));
  EXPECT_EQ(storage(files, "data_000003.h5"), "0");
  std::vector<char> frames = files.bytes("frames.bin");
  // The raw file keeps a place for the unwritten frames, so frame n still starts at (n - 1) *
  // frameBytes. Frame 2 fills bytes 240 to 479, which must be zero.
  ASSERT_EQ(frames.size(), 5 * frameBytes);
  EXPECT_EQ(std::vector<char>(frames.begin() + frameBytes, frames.begin() + 2 * frameBytes),
            std::vector<char>(frameBytes, 0));  // the fill value
}

// Each chunk index notes a missing chunk in its own structures, so the gap is tried with four of
// them. The implicit index is not among them, as HDF5 uses it with space allocated in advance.
INSTANTIATE_TEST_SUITE_P(FixtureWriter, UnwrittenFrames,
                         testing::Values(Unwritten{"extensible", {}}, Unwritten{"fixed", {"--index", "fixed"}},
                                         Unwritten{"btree2", {"--index", "btree2"}},
                                         Unwritten{"btree1", {"--superblock", "0"}}),
                         caseName<Unwritten>);

TEST(FixtureWriter, DeletesTheMissingDataFileOnly) {
  // Five frames give three data files. The second is removed, which leaves a gap in the middle
  // with files on both sides of it.
  fixture::Files files = fixture::make("missing-2", {"--frames", "5", "--missing-data-file", "2"});
  EXPECT_EQ(files.value("missing_data_file"), "2 data_000002.h5");
  EXPECT_TRUE(std::filesystem::exists(files.dir + "/data_000001.h5"));
  EXPECT_FALSE(std::filesystem::exists(files.dir + "/data_000002.h5"));
  EXPECT_TRUE(std::filesystem::exists(files.dir + "/data_000003.h5"));
  std::string listing = capture("h5ls " + quote(files.master + "/entry/data"));
  EXPECT_NE(listing.find("data_000002"), std::string::npos) << "the link stays: " << listing;
  // The manifest must not give addresses for a file that is gone, or a test could go on to read at
  // an address in a file that does not exist.
  EXPECT_THROW(files.address("data_000002.h5", "/entry/data/data"), std::runtime_error);
}

// --- other writers and chunks stored unfiltered ----------------------------------

struct OtherWriter {
  const char* name;
  std::vector<std::string> args;    // the collection as h5py writes it
  std::vector<std::string> writer;  // who writes it anew
  int superblock;                   // of every file
  const char* index;                // chunk index of the frame datasets; "" when not chunked
  const char* layout;               // h5dump's storage layout of the frame datasets
  const char* filter;               // their FILTER_ID; "" without a filter
  const char* groups;               // link storage of the master's /entry/instrument
};

void PrintTo(const OtherWriter& writer, std::ostream* out) { *out << writer.name; }

class OtherWriters : public testing::TestWithParam<OtherWriter> {};

// Makes the same collection twice, by the other writer and by h5py. The pixels must be equal and
// the files different, and the structure is then checked in the new files.
TEST_P(OtherWriters, WriteFilesOfTheStructureAskedForAndNotH5pysBytes) {
  const OtherWriter& want = GetParam();
  std::vector<std::string> args = want.args;
  args.insert(args.end(), want.writer.begin(), want.writer.end());
  const fixture::Files files = fixture::make(std::string("writer-") + want.name, args);
  const fixture::Files h5py = fixture::make(std::string("writer-") + want.name + "-h5py", want.args);
  // Element 1 is the value behind "--writer", so each case's writer list must begin with that
  // pair.
  EXPECT_EQ(files.value("writer"), want.writer[1]);
  EXPECT_EQ(files.bytes("frames.bin"), h5py.bytes("frames.bin"));
  EXPECT_EQ(linkStorage(h5debug(files, "master.h5", "/entry/instrument")), want.groups);
  std::vector<std::string> written = dataFiles(files);
  ASSERT_FALSE(written.empty());
  written.insert(written.begin(), "master.h5");
  for (const std::string& file : written) {
    SCOPED_TRACE(file);
    const std::vector<char> bytes = files.bytes(file);
    ASSERT_GT(bytes.size(), 9u);
    EXPECT_EQ(bytes[8], want.superblock);
    EXPECT_EQ(files.lookup("superblock", file), std::to_string(want.superblock));
    // Equal bytes would mean that the file was never written anew and that the case tested h5py's
    // output once more.
    EXPECT_NE(bytes, h5py.bytes(file));
    if (file == "master.h5") continue;
    const std::string dump = h5dumpDataset(files, file, "/entry/data/data");
    EXPECT_NE(dump.find(want.layout), std::string::npos) << dump;
    // Without a filter h5dump prints no FILTER_ID, so field returns "", just what the case gives
    // then. With several filters this would see the first one alone.
    EXPECT_EQ(field(dump, "FILTER_ID"), want.filter) << dump;
    if (*want.index != '\0') {
      EXPECT_EQ(indexKind(h5debug(files, file, "/entry/data/data")), want.index);
      EXPECT_EQ(files.lookup("chunk_index", file + " /entry/data/data"), want.index);
    }
  }
}

// The option pair alone, in the order the test needs, as the cases for this writer take no options
// of their own for it.
const std::vector<std::string> H5WASM{"--writer", "h5wasm"};
std::vector<std::string> h5repack(std::vector<std::string> args) {
  // Puts the pair in front of the tool's options, so that element 1 of the list is the writer's
  // name.
  args.insert(args.begin(), {"--writer", "h5repack"});
  return args;
}

// With "--latest" h5repack's files are expected with superblock 3, and without it with 0, even
// when h5py's file had 3. In "h5repack-chunked" the source is contiguous and so has no unlimited
// axis, which leads to the fixed array index. "--h5repack=--latest" needs the '=' so that its
// value is not read as an option of the writer.
INSTANTIATE_TEST_SUITE_P(
    FixtureWriter, OtherWriters,
    testing::Values(
        OtherWriter{"h5wasm-lz4", {"--superblock", "0", "--filter", "lz4"}, H5WASM, 0, "btree1",
                    "CHUNKED ( 1, 10, 12 )", "32004", "symbol_table"},
        OtherWriter{"h5wasm-bitshuffle-u32", {"--superblock", "0", "--filter", "bitshuffle", "--pixel", "u32"}, H5WASM,
                    0, "btree1", "CHUNKED ( 1, 10, 12 )", "32008", "symbol_table"},
        OtherWriter{"h5wasm-tracked", {"--superblock", "0", "--group-kinds", "tracked", "--filter", "lz4"}, H5WASM, 0,
                    "btree1", "CHUNKED ( 1, 10, 12 )", "32004", "compact"},
        OtherWriter{"h5wasm-contiguous", {"--superblock", "0", "--contiguous"}, H5WASM, 0, "", "CONTIGUOUS", "",
                    "symbol_table"},
        OtherWriter{"h5repack-latest", {"--superblock", "0", "--filter", "bitshuffle"}, h5repack({"--h5repack=--latest"}),
                    3, "btree1", "CHUNKED ( 1, 10, 12 )", "32008", "compact"},
        OtherWriter{"h5repack-lz4-applied", {}, h5repack({"--h5repack=--latest", "--h5repack-filter", "UD=32004,0,0"}),
                    3, "extensible", "CHUNKED ( 1, 10, 12 )", "32004", "compact"},
        OtherWriter{"h5repack-bitshuffle-applied", {"--superblock", "0"},
                    h5repack({"--h5repack-filter", "UD=32008,0,2,0,2"}), 0, "btree1", "CHUNKED ( 1, 10, 12 )", "32008",
                    "symbol_table"},
        OtherWriter{"h5repack-filter-removed", {"--filter", "lz4"}, h5repack({"--h5repack-filter", "NONE"}), 0,
                    "btree1", "CHUNKED ( 1, 10, 12 )", "", "symbol_table"},
        OtherWriter{"h5repack-chunked", {"--contiguous", "--frames", "4"},
                    h5repack({"--h5repack=--latest", "--h5repack-layout", "CHUNK=1x10x12"}), 3, "fixed",
                    "CHUNKED ( 1, 10, 12 )", "", "compact"},
        OtherWriter{"h5repack-contiguous", {"--frames", "3", "--frames-per-file", "1"},
                    h5repack({"--h5repack-layout", "CONTI"}), 0, "", "CONTIGUOUS", "", "symbol_table"},
        OtherWriter{"h5repack-compact", {"--frames", "3", "--frames-per-file", "1"},
                    h5repack({"--h5repack-layout", "COMPA"}), 0, "", "COMPACT", "", "symbol_table"}),
    caseName<OtherWriter>);

TEST(FixtureWriter, RefusesWhatH5wasmCannotWrite) {
  // The first row fails by the default superblock 3. The other h5wasm rows ask for superblock 0,
  // so that what is refused is the one option that follows. The last two rows combine a user block
  // with h5repack and give h5repack options without naming that writer.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--writer", "h5wasm"},  // superblock 3
        {"--writer", "h5wasm", "--superblock", "0", "--compact-metadata"},
        {"--writer", "h5wasm", "--superblock", "0", "--filter", "shuffle-lz4"},
        {"--writer", "h5wasm", "--superblock", "0", "--mask", "u24"},
        {"--writer", "h5wasm", "--superblock", "0", "--group-kinds", "tracked,dense"},
        {"--writer", "h5repack", "--user-block", "512"},
        {"--h5repack=--latest"}}) {
    std::string command = std::string(TARVIC_FIXTURE_PYTHON) + " " + TARVIC_FIXTURE_WRITER + " --out " +
                          quote(fixture::scratchDir("refused"));
    // Each argument is quoted here, so the shell hands it to the writer as it stands.
    for (const std::string& arg : args) command += " " + quote(arg);
    EXPECT_THROW(capture(command), std::runtime_error) << command;
  }
}

// h5ls's list of a frame dataset's chunks: one "flags bytes" pair per chunk,
// in the order of their offsets.
std::vector<std::string> chunkFlagsAndSizes(const fixture::Files& files, const std::string& file) {
  // h5ls takes the file and the path within it as one argument. "-v" gives the details and "-a"
  // adds the addresses, which makes it list the chunks one by one.
  std::istringstream listing(capture("h5ls -va " + quote(files.dir + "/" + file + "/entry/data/data")));
  std::vector<std::string> chunks;
  std::string line;
  while (std::getline(listing, line)) {
    std::istringstream fields(line);
    std::string flags, bytes, address;
    // A chunk's line has at least three words, the first of them the filter mask in hexadecimal.
    // Headings and other lines do not begin with "0x" and are passed over.
    if (fields >> flags >> bytes >> address && flags.rfind("0x", 0) == 0) chunks.push_back(flags + " " + bytes);
  }
  return chunks;
}

TEST(FixtureWriter, WritesRawFramesDirectlyWithTheFilterSkippedInEveryChunkIndex) {
  // The mask has one bit for each filter of the pipeline, set where that filter was skipped. Bit 0
  // is the first filter, here the only one.
  const std::string raw = "0x00000001 240";  // a 10 x 12 frame of 2-byte pixels, as it is
  for (const std::vector<std::string>& index : {std::vector<std::string>{"--superblock", "0"},
                                                {"--index", "fixed"}, {"--index", "extensible"},
                                                {"--index", "btree2"}, {"--index", "btree1"}}) {
    std::vector<std::string> args = index;
    // At two frames per file, frames 2 and 3 are the second chunk of file 1 and the first of file
    // 2, so each file holds a raw chunk and a filtered one.
    args.insert(args.end(), {"--filter", "lz4", "--frames", "4", "--raw-frames", "2,3"});
    // The last option tells the rows apart: "0", "fixed", "extensible", "btree2" and "btree1" give
    // five separate fixtures.
    const fixture::Files files = fixture::make("raw-frames-" + index.back(), args);
    SCOPED_TRACE(files.dir);
    const std::vector<std::string> first = chunkFlagsAndSizes(files, "data_000001.h5");
    const std::vector<std::string> second = chunkFlagsAndSizes(files, "data_000002.h5");
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(first[0].substr(0, 10), "0x00000000");
    EXPECT_EQ(first[1], raw);
    EXPECT_EQ(second[0], raw);
    EXPECT_EQ(second[1].substr(0, 10), "0x00000000");
  }
  const fixture::Files single =
      fixture::make("raw-frames-single", {"--index", "single", "--filter", "bitshuffle", "--raw-frames", "2"});
  // The single index takes one frame per file, so frame 2 is the one chunk of the second file. The
  // first file's chunk went through the filter and must not look the same.
  EXPECT_EQ(chunkFlagsAndSizes(single, "data_000002.h5"), std::vector<std::string>{raw});
  EXPECT_NE(chunkFlagsAndSizes(single, "data_000001.h5"), std::vector<std::string>{raw});
}

// Every filter kind: the pipeline the file's own bytes hold (the manifest's
// filters line: id and client data values, in the order applied), as h5dump
// names it too, and chunks that went through all of it (filter mask 0).
TEST(FixtureWriter, StoresEachFilterKindsPipelineAndChunksThatWentThroughIt) {
  // One filter choice. The filters string gives the exact pipeline, its order included, while the
  // words of dumped are looked for one by one and say nothing about order.
  struct Kind {
    const char* name;
    std::vector<std::string> args;
    const char* filters;
    std::vector<const char*> dumped;  // in h5dump's FILTERS block
  };
  const std::vector<std::string> h5wasm{"--writer", "h5wasm", "--superblock", "0"};
  // Appends to a copy, so that the shared h5wasm options stay as they are for the next row.
  auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // In a filters string, "id:values" entries are joined by semicolons. Shuffle (2) stores the
  // element size, so it is "2:4" for u32 and "2:2" for the default 2-byte pixels, and deflate (1)
  // stores its level, 4. Fletcher32 (3) has no values, which leaves the colon with nothing behind
  // it.
  const std::vector<Kind> kinds{
      {"deflate", {"--filter", "deflate"}, "1:4", {"COMPRESSION DEFLATE { LEVEL 4 }"}},
      {"shuffle-deflate-u32",
       {"--filter", "shuffle-deflate", "--pixel", "u32"},
       "2:4;1:4",
       {"PREPROCESSING SHUFFLE", "COMPRESSION DEFLATE { LEVEL 4 }"}},
      {"fletcher32", {"--filter", "fletcher32"}, "3:", {"CHECKSUM FLETCHER32"}},
      {"shuffle-deflate-fletcher32",
       {"--filter", "shuffle-deflate-fletcher32"},
       "2:2;1:4;3:",
       {"PREPROCESSING SHUFFLE", "COMPRESSION DEFLATE { LEVEL 4 }", "CHECKSUM FLETCHER32"}},
      {"shuffle-lz4", {"--filter", "shuffle-lz4"}, "2:2;32004:0", {"PREPROCESSING SHUFFLE", "FILTER_ID 32004"}},
      // version 0.3, element size 2, the default block size, no compression
      {"bitshuffle-none", {"--filter", "bitshuffle-none"}, "32008:0,3,2,0,0", {"FILTER_ID 32008", "PARAMS { 0 3 2 0 0 }"}},
      // version 0.4, zstd (3) at level 3
      {"h5wasm-bitshuffle-zstd",
       with(h5wasm, {"--filter", "bitshuffle-zstd"}),
       "32008:0,4,2,0,3,3",
       {"FILTER_ID 32008", "PARAMS { 0 4 2 0 3 3 }"}},
      {"h5wasm-zstd", with(h5wasm, {"--filter", "zstd"}), "32015:3", {"FILTER_ID 32015", "PARAMS { 3 }"}},
      {"h5wasm-deflate", with(h5wasm, {"--filter", "deflate"}), "1:4", {"COMPRESSION DEFLATE { LEVEL 4 }"}},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const fixture::Files files = fixture::make(std::string("filters-") + kind.name, kind.args);
    for (const std::string& file : dataFiles(files)) {
      EXPECT_EQ(files.lookup("filters", file + " /entry/data/data"), kind.filters) << file;
      const std::string dump = h5dumpDataset(files, file, "/entry/data/data");
      for (const char* words : kind.dumped) EXPECT_NE(dump.find(words), std::string::npos) << words << "\n" << dump;
      for (const std::string& chunk : chunkFlagsAndSizes(files, file)) {
        // Filter mask 0 means that no filter was skipped. Without this check a file could declare
        // the pipeline and still hold its chunks as raw bytes.
        EXPECT_EQ(chunk.substr(0, 10), "0x00000000") << file;
      }
    }
  }
  // A raw frame in a pipeline of three filters skips all three.
  const fixture::Files raw =
      fixture::make("raw-frames-three-filters", {"--filter", "shuffle-deflate-fletcher32", "--raw-frames", "2"});
  // Chunk 1 is frame 2. Bits 0, 1 and 2 are set, which makes 7. The size is the bare 240 bytes of
  // the frame: had the checksum filter run, its 4 bytes would have made it 244.
  EXPECT_EQ(chunkFlagsAndSizes(raw, "data_000001.h5")[1], "0x00000007 240");
}

TEST(FixtureWriter, LeavesPartialEdgeChunksUnfilteredWhenAsked) {
  // Five frames at two per chunk give three chunks: frames 1 and 2, 3 and 4, and 5 with an unused
  // place. All are in one file, so the last chunk reaches past the end of the dataset.
  const std::vector<std::string> args{"--filter", "lz4", "--frames", "5", "--frames-per-file", "5",
                                      "--frames-per-chunk", "2"};
  std::vector<std::string> edge = args;
  edge.push_back("--unfiltered-edge-chunks");
  // The last chunk holds frame 5 and room for a sixth: 480 bytes as they are.
  const std::vector<std::string> chunks = chunkFlagsAndSizes(fixture::make("edge-chunks", edge), "data_000001.h5");
  ASSERT_EQ(chunks.size(), 3u);
  // The mask stays 0 although the chunk is unfiltered, because the choice is recorded once for the
  // dataset and not in the chunk. The size is the sign of it: 2 x 240 = 480 bytes.
  EXPECT_EQ(chunks[2], "0x00000000 480");
  EXPECT_NE(chunks[0], "0x00000000 480");
  // The counter-check: without the option the same edge chunk goes through lz4, and its size is no
  // longer 480.
  EXPECT_NE(chunkFlagsAndSizes(fixture::make("edge-chunks-filtered", args), "data_000001.h5")[2], "0x00000000 480");
}

TEST(FixtureWriter, StoresTheMaskChunkedAndCompressedAtEitherPathWhenAsked) {
  // Mask options, the path at which the mask is then expected, and how the manifest and h5dump
  // should describe it.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* path;
    const char* shape;   // the manifest's chunk_shape
    const char* filter;  // in h5dump's account
  };
  // "--nxmx" puts the mask directly under the detector instead of under detectorSpecific. A single
  // number for "--mask-chunked" counts rows and keeps the full width, so "3" gives chunks of 3x12.
  const Case cases[] = {
      {"mask-tiles-bitshuffle", {"--mask-chunked", "4,5", "--mask-filter", "bitshuffle"},
       "/entry/instrument/detector/detectorSpecific/pixel_mask", "4x5", "FILTER_ID 32008"},
      {"mask-rows-deflate", {"--mask-chunked", "3", "--mask-filter", "deflate"},
       "/entry/instrument/detector/detectorSpecific/pixel_mask", "3x12", "DEFLATE"},
      {"mask-nxmx-deflate", {"--nxmx", "--mask-chunked", "4,5", "--mask-filter", "deflate"},
       "/entry/instrument/detector/pixel_mask", "4x5", "DEFLATE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::Files files = fixture::make(c.name, c.args);
    const std::string dump = h5dumpDataset(files, "master.h5", c.path);
    EXPECT_NE(dump.find(h5dumpChunks(c.shape)), std::string::npos) << dump;
    EXPECT_NE(dump.find(c.filter), std::string::npos) << dump;
    const std::vector<std::string> shapes = files.values("chunk_shape");
    // The whole manifest line must match (file, path and shape), so a right shape recorded under
    // the other mask path does not pass.
    EXPECT_NE(std::find(shapes.begin(), shapes.end(), std::string("master.h5 ") + c.path + " " + c.shape),
              shapes.end());
  }
}

// --- the shared fixture folder --------------------------------------------------

TEST(FixtureFolder, TwoProcessesMakingOneFixtureShareOneWriting) {
  // A seed no earlier run has used, so that the folder is new and both
  // processes really meet while it is being written.
  static int run = 0;
  // The process id, the time in seconds and a counter make up the seed. The counter matters when
  // the test is repeated within one second by the same process.
  const std::vector<std::string> args{
      "--seed", std::to_string(getpid()) + std::to_string(time(nullptr)) + std::to_string(++run)};
  pid_t children[2];
  for (pid_t& child : children) {
    // Both children are started before either is waited for, so they ask for the same missing
    // fixture at about the same time.
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int status = 1;
      try {
        fixture::Files files = fixture::make("race", args);
        // Each child checks the complete result: 5 frames of 120 pixels of 2 bytes, and a manifest
        // with addresses. Status 2 means that make returned with something unfinished, and 3 that
        // it threw.
        status = files.bytes("frames.bin").size() == 5 * 120 * 2 && !files.values("address").empty() ? 0 : 2;
      } catch (...) {
        // No exception may leave the child's block, or the child would carry on as a second copy
        // of the test program.
        status = 3;
      }
      // _exit ends the child at once, without exit handlers, static destructors or a second flush
      // of output buffered before the fork.
      _exit(status);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    // Each child is waited for by its id. One that was killed by a signal fails the next check
    // just as one with a nonzero status does.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Name and options are those the children used, so make finds their folder. That also gives the
  // parent the path it needs for the removal below.
  fixture::Files files = fixture::make("race", args);  // written by a child: only read here
  EXPECT_EQ(files.bytes("frames.bin").size(), 5u * 120 * 2);
  // The seed is never used again, so the folder would serve no later run and each run would leave
  // another one behind. The lock file lies beside the folder and has to be removed separately.
  std::filesystem::remove_all(files.dir);
  std::filesystem::remove(files.dir + ".lock");
}

TEST(FixtureFolder, RefusesNamesThatAreNotPlainFileNames) {
  // The name becomes part of a folder's path. "../escape" would lead out of the shared fixture
  // folder, and an empty name would not tell one fixture from another.
  EXPECT_THROW(fixture::make("../escape", {}), std::runtime_error);
  EXPECT_THROW(fixture::make("", {}), std::runtime_error);
}

}  // namespace
