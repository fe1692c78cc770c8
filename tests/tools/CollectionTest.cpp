// tarvic on collections written by the real HDF5 library: what info shows,
// what verify finds in good and in broken collections, and what export writes,
// read back by each format's own library and compared with what the plugin
// delivers to the host.

#include <cbf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "support/fixtures.h"
#include "support/plugin_library.h"
#include "tools/ImageWriters.h"
#include "tools/ReadBack.h"
#include "tools/RunCommand.h"

namespace fs = std::filesystem;

namespace {

// A copy of a fixture's folder that a test may change.
std::string copyOf(const fixture::Files& files, const std::string& name) {
  // scratchDir has already made the folder, so fs::copy puts the contents of files.dir straight
  // into it, and dir + "/master.h5" is the copy's master file. The copy goes away with the
  // process's scratch folder.
  const std::string dir = fixture::scratchDir(name);
  fs::copy(files.dir, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return dir;
}

// The plugin as loaded into the test process, apart from what runTarvic runs. The static local
// loads it on the first call and keeps that one library for later calls, so its state carries over
// between tests; that is why the helpers below pair each open with a close. A library that cannot
// be loaded throws here, in the test that asked first.
PluginLibrary& plugin() {
  static PluginLibrary library(TARVIC_PLUGIN_PATH);
  return library;
}

// The error flag of plugin_get_data for a frame, asked in this process.
int frameErrorFlag(const std::string& master, int frame) {
  // One error variable goes through all three calls and is not looked at in between; the result is
  // what stands in it after getData. A failure is an answer here, not a test failure, unlike in
  // deliveredFrame.
  int info[16], error = 0;
  int width = 0, height = 0, bytes = 0, frames = 0;
  float x = 0, y = 0;
  plugin().open(master.c_str(), info, &error);
  plugin().getHeader(&width, &height, &bytes, &x, &y, &frames, info, &error);
  // The host's buffer holds one int per pixel, whatever width the pixels are stored in.
  std::vector<int> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
  plugin().getData(&frame, nullptr, nullptr, pixels.data(), info, &error);
  plugin().close();
  return error;
}

// The frame plugin_get_data delivers, read in this process.
std::vector<int> deliveredFrame(const std::string& master, int frame) {
  PluginLibrary& library = plugin();
  int info[16], error = 0;
  int width = 0, height = 0, bytes = 0, frames = 0;
  float x = 0, y = 0;
  library.open(master.c_str(), info, &error);
  // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function that
  // returns the pixels cannot do. After a failure the helper goes on, so that close is still
  // reached.
  EXPECT_EQ(error, 0);
  library.getHeader(&width, &height, &bytes, &x, &y, &frames, info, &error);
  EXPECT_EQ(error, 0);
  std::vector<int> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
  // The frame number counts from 1 and goes in by address, as the entry point takes pointers. The
  // two unused arguments can be null.
  library.getData(&frame, nullptr, nullptr, pixels.data(), info, &error);
  EXPECT_EQ(error, 0);
  library.close();
  return pixels;
}

// Pixels the stored mask marks, as the host gets them (-1 for bit 0, -2 for
// bits 1 to 4), counted from the writer's mask.bin.
std::pair<size_t, size_t> markedPixels(const fixture::Files& files) {
  const std::vector<char> bytes = files.bytes("mask.bin");
  // The width in bytes of one stored mask value. It must not exceed 8, since each value is copied
  // into a uint64_t below.
  const size_t size = std::stoul(files.value("mask_bytes"));
  size_t minus1 = 0, minus2 = 0;
  // Steps from value to value; the bound leaves out a last piece shorter than one value, so memcpy
  // stays inside the buffer.
  for (size_t i = 0; i + size <= bytes.size(); i += size) {
    // Zeroed for each pixel because memcpy fills just the first `size` bytes. On a little-endian
    // machine those are the low bytes, so a one-byte mask and a four-byte mask give the same
    // number.
    uint64_t value = 0;
    std::memcpy(&value, &bytes[i], size);
    // Bit 0 is asked first and wins: a value of 0x03 has bits 0 and 1 set and counts as -1, not as
    // both. 0x1E is 2 + 4 + 8 + 16, so 0x04 counts as -2, while 0x20 alone counts as neither.
    if (value & 1) {
      ++minus1;
    } else if (value & 0x1E) {
      ++minus2;
    }
  }
  return {minus1, minus2};
}

// From the index kind in the manifest's chunk_index lines to the words info prints. The test looks
// kinds up with at(), so a kind without an entry throws and fails the test instead of comparing
// with an empty string.
const std::map<std::string, std::string> INDEX_NAMES = {
    {"btree1", "version-1 B-tree"}, {"single", "single chunk"},         {"implicit", "implicit"},
    {"fixed", "fixed array"},       {"extensible", "extensible array"}, {"btree2", "version-2 B-tree"},
};

// From the manifest's filter name to what info prints; the numbers are the registered HDF5 filter
// identifiers. A new writer filter needs an entry here, for the same reason as above.
const std::map<std::string, std::string> FILTER_NAMES = {
    {"none", "none"}, {"lz4", "LZ4 (32004)"}, {"bitshuffle", "bitshuffle with LZ4 (32008)"}};

// The name serves both as the fixture's name and as the trace shown with a failure.
struct InfoCase {
  const char* name;
  std::vector<std::string> args;
};

// Runs info on each layout and compares its fields with the writer's manifest, not with numbers
// written here, so a case can change its frames or pixel type without changing the checks. The
// parts about data files are left out for a case whose frames lie in the master file.
TEST(Info, ShowsTheHeaderTheStorageAndTheMask) {
  const InfoCase cases[] = {
      {"info-default", {}},
      {"info-v0-bitshuffle", {"--superblock", "0", "--filter", "bitshuffle", "--pixel", "u32", "--frames", "7",
                              "--frames-per-file", "3"}},
      {"info-dense-lz4", {"--superblock", "2", "--links", "dense", "--filter", "lz4", "--pixel", "i32",
                          "--external", "subdir", "--mask", "u8"}},
      {"info-master-fixed", {"--in-master", "--index", "fixed", "--pixel", "u8", "--frames", "4"}},
      {"info-btree2", {"--index", "btree2", "--filter", "bitshuffle", "--ntrigger", "2", "--frames", "6"}},
      {"info-big-endian", {"--byte-order", "big", "--pixel", "f32"}},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::Files files = fixture::make(c.name, c.args);
    const CommandResult result = runTarvic({"info", files.master});
    // ASSERT leaves the whole test, so the cases after a failing one are not run; the output of a
    // failed command would make the checks below meaningless.
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string& out = result.out;
    // rfind with position 0 finds a match at the very start or none, so this asks whether the
    // output begins with the collection line.
    EXPECT_EQ(out.rfind("collection " + files.master + "\n", 0), 0u) << out;
    EXPECT_TRUE(contains(field(out, "plugin"), "(This is tarvic 1.3.1)")) << out;
    EXPECT_EQ(field(out, "width"), files.value("width"));
    EXPECT_EQ(field(out, "height"), files.value("height"));
    EXPECT_EQ(field(out, "bytes per pixel"), files.value("bytes_per_pixel"));
    EXPECT_EQ(field(out, "frames"), files.value("nframes"));
    // Both sides are parsed to floats, so the two programs may write the same size in different
    // decimal forms.
    EXPECT_FLOAT_EQ(std::stof(field(out, "x pixel size")), std::stof(files.value("x_pixel_size")));
    EXPECT_FLOAT_EQ(std::stof(field(out, "y pixel size")), std::stof(files.value("y_pixel_size")));

    EXPECT_EQ(field(out, "kind"), "detector layout (detectorSpecific)");
    // A manifest without data_file lines means that the master file holds the frames itself.
    const bool inMaster = files.values("data_file").empty();
    // A data_file value is the file's number, a blank and its name; substr(2) drops "1 " from the
    // first one. The result has the form lookup expects as its prefix, such as "data_000001.h5
    // /entry/data/data".
    const std::string firstDataSet = inMaster ? "master.h5 /entry/data/data" : files.value("data_file").substr(2) +
                                                                                   " /entry/data/data";
    EXPECT_EQ(field(out, "stored in"), inMaster ? "the master file (/entry/data/data)" : "data files");
    if (inMaster) {
      EXPECT_EQ(field(out, "frames held"), files.value("nframes") + " frames");
    }
    EXPECT_EQ(field(out, "filter"), FILTER_NAMES.at(files.value("filter")));
    EXPECT_EQ(field(out, "chunk index"), INDEX_NAMES.at(files.lookup("chunk_index", firstDataSet)));
    // A chunk is one whole frame in each of these fixtures.
    EXPECT_EQ(field(out, "chunk shape"), "1 x " + files.value("height") + " x " + files.value("width"));
    if (!inMaster) {
      const int frames = std::stoi(files.value("nframes"));
      const int perFile = std::stoi(files.value("frames_per_file"));
      // Division rounded up, so that a last file that is not full counts: 7 frames at 3 per file
      // give (7 + 3 - 1) / 3 = 3 files.
      const int dataFiles = (frames + perFile - 1) / perFile;
      EXPECT_EQ(field(out, "frames per file"), files.value("frames_per_file"));
      EXPECT_EQ(field(out, "data files"), std::to_string(dataFiles) + " expected, " + std::to_string(dataFiles) +
                                              " present, 0 missing");
      for (const std::string& dataFile : files.values("data_file")) {
        // stoi stops at the blank, which leaves the file's number, counted from 1.
        const int k = std::stoi(dataFile);
        // Files before the last are full and the last holds what is left: with 7 frames at 3 per
        // file, file 3 holds min(3, 7 - 2 * 3) = 1, which also brings in the singular "1 frame"
        // below.
        const int held = std::min(perFile, frames - (k - 1) * perFile);
        char name[32];
        std::snprintf(name, sizeof name, "data_%06d", k);
        EXPECT_EQ(field(out, name), dataFile.substr(dataFile.find(' ') + 1) + ", " + std::to_string(held) +
                                        (held == 1 ? " frame" : " frames"));
      }
    }
    // Counted from the mask the writer saved beside the HDF5 files, so the expected numbers don't
    // depend on the reader under test.
    const auto marked = markedPixels(files);
    EXPECT_EQ(field(out, "marked -1"), std::to_string(marked.first));
    EXPECT_EQ(field(out, "marked -2"), std::to_string(marked.second));
    // Guards the two checks above: with a mask that marks nothing they would compare 0 with 0 and
    // prove little.
    EXPECT_GT(marked.first + marked.second, 0u) << "the fixture's mask marks pixels";
  }
}

// Covers three kinds of mapping: sources one after another in time, sources side by side in one
// frame, and a source in the master file itself. Frame ranges in the source lines count from 0 and
// include both ends, so 5 frames at 2 per file read 0 to 1, 2 to 3 and 4 to 4. The four modules
// each cover frames 0 to 1, hence 4 per frame.
TEST(Info, ShowsTheMappingsOfAVirtualFrameDataset) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* kind;
    const char* frames;
    const char* modules;
    std::vector<std::string> sources;  // relative to the fixture folder
    std::string marked;
  };
  const Case cases[] = {
      {"info-vds-data-files",
       {"--nxmx", "--vds", "data-files", "--filter", "bitshuffle", "--frames", "5", "--frames-per-file", "2"},
       "NXmx (no detectorSpecific group)",
       "5 frames",
       "1 per frame at most",
       {"data_000001.h5 /entry/data/data, 2 frames (0 to 1), filter bitshuffle with LZ4 (32008)",
        "data_000002.h5 /entry/data/data, 2 frames (2 to 3), filter bitshuffle with LZ4 (32008)",
        "data_000003.h5 /entry/data/data, 1 frame (4 to 4), filter bitshuffle with LZ4 (32008)"},
       "<no marked>"},
      {"info-vds-modules",
       {"--nxmx", "--vds", "modules", "--no-mask", "--frames", "2"},
       "NXmx (no detectorSpecific group)",
       "2 frames",
       "4 per frame at most",
       {"module_1.h5 /entry/data/data, 2 frames (0 to 1)", "module_2.h5 /entry/data/data, 2 frames (0 to 1)",
        "module_3.h5 /entry/data/data, 2 frames (0 to 1)", "module_4.h5 /entry/data/data, 2 frames (0 to 1)"},
       "none: no /entry/instrument/detector/pixel_mask, every pixel delivered as measured"},
      {"info-vds-detector",
       {"--vds", "same-file", "--frames", "2", "--frames-per-file", "2"},
       "detector layout (detectorSpecific)",
       "2 frames",
       "1 per frame at most",
       {"master.h5 /entry/data/stack_1, 2 frames (0 to 1)"},
       "<no marked>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::Files files = fixture::make(c.name, c.args);
    const CommandResult result = runTarvic({"info", files.master});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string& out = result.out;
    EXPECT_EQ(field(out, "kind"), c.kind);
    EXPECT_EQ(field(out, "stored in"), "a virtual dataset (/entry/data/data)");
    EXPECT_EQ(field(out, "virtual frames"), c.frames);
    EXPECT_EQ(field(out, "modules"), c.modules);
    // The count is checked as well as the lines, because the loop below looks just at the sources
    // it expects and would pass over an extra one.
    EXPECT_EQ(field(out, "sources"), std::to_string(c.sources.size()));
    for (size_t s = 0; s < c.sources.size(); ++s) {
      // Sources are numbered from 1 in the output. The case gives them relative to the fixture
      // folder, whose full path is known only after make has returned.
      EXPECT_EQ(field(out, "source " + std::to_string(s + 1)), files.dir + "/" + c.sources[s]);
    }
    EXPECT_EQ(field(out, "marked"), c.marked);
  }
}

// 7 frames at 2 per file need 4 files, the last with a single frame. With the third gone, info
// must still describe the others on standard output, and tell of the loss by its exit status and
// one line on standard error.
TEST(Info, NamesTheMissingDataFilesAndFails) {
  const fixture::Files files =
      fixture::make("info-missing", {"--frames", "7", "--frames-per-file", "2", "--missing-data-file", "3"});
  const CommandResult result = runTarvic({"info", files.master});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(field(result.out, "data files"), "4 expected, 3 present, 1 missing");
  EXPECT_EQ(field(result.out, "data_000002"), "data_000002.h5, 2 frames");
  EXPECT_EQ(field(result.out, "data_000003"), "data_000003.h5, missing");
  EXPECT_EQ(field(result.out, "data_000004"), "data_000004.h5, 1 frame");
  // The lines of the command's own look at the files are not shown.
  EXPECT_EQ(result.err, "tarvic: 1 file of frames cannot be read (missing, unreadable or stored with a filter the "
                        "plugin cannot decode)\n");
}

// A master announcing the most frames the host can count, in data files of
// 3 frames of which it links 2: the files it does not link are said in runs,
// and after a run of them no more are looked for, so info answers at once.
TEST(Info, SaysTheDataFilesOfAMasterAnnouncingBillionsOfFramesInRuns) {
  // The tests that use this fixture name pass the same arguments, so one set of files serves them
  // all. Change the arguments in each of them together, or the build writes a second set.
  const fixture::Files files = fixture::make(
      "export-announcing", {"--frames", "6", "--frames-per-file", "3", "--nimages", "2147483647", "--filter", "lz4"});
  const CommandResult result = runTarvic({"info", files.master});
  EXPECT_EQ(result.status, 1);
  // 2147483647 frames at 3 per file would come to 715827883 files, but the number expected stops
  // at 9999999. Two of them are linked, which leaves 9999997.
  EXPECT_EQ(field(result.out, "data files"), "9999999 expected, 2 present, 9999997 missing");
  EXPECT_EQ(field(result.out, "data_000002"), "data_000002.h5, 3 frames");
  // Files 3 to 66 are the 64 in a row without a link after which the search ends; file 67 starts
  // the run that is not looked for.
  EXPECT_EQ(field(result.out, "data_000003 to data_000066"), "no link in the master file");
  EXPECT_EQ(field(result.out, "data_000067 to data_9999999"),
            "not looked for one by one: the 64 before them have no link in the master file");
  // Keeps the output from growing with the number of files announced, which the checks on single
  // fields would not notice.
  EXPECT_LT(std::count(result.out.begin(), result.out.end(), '\n'), 100);
}

TEST(Info, SaysWhereTheFilesOfAMasterReachedThroughASymbolicLinkWereFound) {
  const fixture::Files files = fixture::make("info-linked", {"--frames", "3", "--frames-per-file", "2"});
  // The link gets a folder of its own with no data files beside it, so they can be found only by
  // way of the master file it points to.
  const std::string proc = fixture::scratchDir("info-linked") + "/proc";
  std::filesystem::create_directories(proc);
  std::filesystem::create_symlink(files.master, proc + "/y_master.h5");
  const CommandResult result = runTarvic({"info", proc + "/y_master.h5"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The command prints resolved paths. The build folder may itself be reached through a symbolic
  // link, so the expected path has to be resolved too.
  const std::string real = std::filesystem::canonical(files.dir).string();
  EXPECT_EQ(field(result.out, "data_000001"), "data_000001.h5, 2 frames, found at " + real + "/data_000001.h5");
  EXPECT_EQ(field(result.out, "data_000002"), "data_000002.h5, 1 frame, found at " + real + "/data_000002.h5");
}

TEST(Info, WhenTheHeaderFailsStillShowsTheDataFiles) {
  // Without its first data file and without frames of its own, the master
  // file gives the host no header; info shows why.
  const fixture::Files files = fixture::make("info-no-first", {"--frames", "4", "--missing-data-file", "1"});
  const CommandResult result = runTarvic({"info", files.master});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.err, "TARVIC ERROR: CANNOT OPEN /entry/data/data_000001 FROM " + files.master +
                                       ": its external link to /entry/data/data in " + files.dir +
                                       "/data_000001.h5 cannot be followed"))
      << result.err;
  // The heading and the error stand in one expected string, which ties the message to the header
  // section and not just to somewhere in the output.
  EXPECT_TRUE(contains(result.out, "header\n  the plugin cannot read it (error code -4)\n")) << result.out;
  EXPECT_EQ(field(result.out, "data_000001"), "data_000001.h5, missing");
  EXPECT_EQ(field(result.out, "data_000002"), "data_000002.h5, 2 frames");
}

// 9 frames at 4 per file fill two files and put one frame in a third. Reading with one thread and
// with four must give the same totals.
TEST(Verify, ReadsEveryFrameOfAGoodCollection) {
  const fixture::Files files = fixture::make("verify-good", {"--frames", "9", "--frames-per-file", "4",
                                                             "--filter", "bitshuffle"});
  for (const char* threads : {"1", "4"}) {
    const CommandResult result = runTarvic({"verify", files.master, "--threads", threads});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "frames read:    9 of 9\nframes failed:  0\n")) << result.out;
    // The first character is enough to tell the two thread counts of this loop apart and to pick
    // singular or plural.
    EXPECT_TRUE(contains(result.out, std::string(", ") + threads + (threads[0] == '1' ? " thread" : " threads")))
        << result.out;
    // Not on a terminal: plain lines, the last at 100 %.
    EXPECT_TRUE(contains(result.err, "verify: 100%  9 of 9 frames, 0 failed")) << result.err;
    // A carriage return would mean that the bar meant for a terminal had been drawn into a
    // captured stream.
    EXPECT_FALSE(contains(result.err, "\r"));
  }
}

TEST(Verify, GroupsTheFramesOfAMissingDataFileWithTheReasonAndThePluginsLines) {
  // File 2 of the 2-frame files would hold frames 3 and 4, so 5 of the 7 frames can be read.
  const fixture::Files files =
      fixture::make("verify-missing", {"--frames", "7", "--frames-per-file", "2", "--missing-data-file", "2"});
  const CommandResult result = runTarvic({"verify", files.master, "--threads", "3"});
  EXPECT_EQ(result.status, 1);
  // One string spans the totals, the grouped reason and the first lines of the plugin, so their
  // order is checked as well as their wording.
  EXPECT_TRUE(contains(result.out, "frames read:    5 of 7\nframes failed:  2 (3-4)\n"
                                   "  frames 3-4: data_000002.h5: no such file\n"
                                   "frame 3 (error code -2):\n"
                                   "  TARVIC ERROR: OPENING FILE RETURNED ERROR CODE: 2\n"))
      << result.out;
  EXPECT_TRUE(contains(result.out, "  TARVIC ERROR: CANNOT OPEN FRAME 3\n")) << result.out;
  EXPECT_FALSE(contains(result.out, "frame 4 (")) << "one block of the plugin's lines per cause";
  EXPECT_TRUE(contains(result.err, "verify: 100%  7 of 7 frames, 2 failed")) << result.err;
  EXPECT_FALSE(contains(result.err, "CANNOT OPEN FRAME")) << "the lines of the parallel pass are not repeated";

  // A range of frames; the rate counts the frames read, none here.
  const CommandResult range = runTarvic({"verify", files.master, "--frames", "3-4", "--threads", "2"});
  EXPECT_TRUE(contains(range.out, "frames read:    0 of 2 (frames 3-4)\nframes failed:  2 (3-4)\n")) << range.out;
  EXPECT_TRUE(contains(range.out, ", 0.0 frames/s read,")) << range.out;
  // Frames 2 and 5 lie in files that exist, 3 and 4 in the missing one: two read, two failed. Both
  // frames share a cause and make one entry in the list of failures.
  const CommandResult json = runTarvic({"verify", files.master, "--frames", "2-5", "--json"});
  EXPECT_EQ(json.status, 1);
  // Compares the start of the output up to the end of the failures; what follows there is left
  // open.
  EXPECT_EQ(json.out.rfind("{\"frames\":{\"first\":2,\"last\":5,\"read\":2,\"failed\":2},\"failures\":[{\"first\":3,"
                           "\"last\":4,\"count\":2,\"file\":\"data_000002.h5\",\"reason\":\"no such file\",\"error_code\":-2}],",
                           0),
            0u)
      << json.out;
  // Before the first frame, past the last of 7, backwards, and not a number. Each is a wrong
  // request with status 2, as against 1 for frames that could not be read.
  for (const char* wrong : {"0-3", "5-8", "4-2", "x"}) {
    EXPECT_EQ(runTarvic({"verify", files.master, "--frames", wrong}).status, 2) << wrong;
  }
}

TEST(Verify, ReadsAVirtualDatasetAndListsTheFramesOfAMissingSource) {
  const fixture::Files files =
      fixture::make("verify-vds", {"--nxmx", "--vds", "data-files", "--frames", "6", "--frames-per-file", "2"});
  const CommandResult good = runTarvic({"verify", files.master, "--threads", "2"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_TRUE(contains(good.out, "frames read:    6 of 6\nframes failed:  0\n")) << good.out;

  // The missing source is made by removing a file, which must not happen in the fixture folder
  // that other test processes share.
  const std::string dir = copyOf(files, "verify-vds");
  fs::remove(dir + "/data_000002.h5");
  const CommandResult missing = runTarvic({"verify", dir + "/master.h5", "--threads", "2"});
  EXPECT_EQ(missing.status, 1);
  // The reason gives the source's full path in the copied folder, so the sources were looked for
  // beside the copy's master file. For a data file reached by an external link, as in the test
  // before, the reason gives the name alone.
  EXPECT_TRUE(contains(missing.out, "frames read:    4 of 6\nframes failed:  2 (3-4)\n  frames 3-4: " + dir +
                                        "/data_000002.h5: no such file\n"))
      << missing.out;
  EXPECT_TRUE(contains(missing.out, "  TARVIC ERROR: CANNOT OPEN FRAME 3\n")) << missing.out;
}

TEST(Verify, ListsTheFramesOfATruncatedDataFile) {
  const fixture::Files files = fixture::make("verify-truncated", {"--frames", "6", "--frames-per-file", "3"});
  const std::string dir = copyOf(files, "verify-truncated");
  const std::string master = dir + "/master.h5";
  const std::string dataFile = dir + "/data_000002.h5";
  // Half the file leaves its beginning in place. How many of its 3 frames survive depends on where
  // the writer put the chunks, so the test doesn't fix a number.
  fs::resize_file(dataFile, fs::file_size(dataFile) / 2);
  // The frames the plugin itself fails on, asked in this process.
  std::vector<int> failing;
  // The plugin's own answer sets what verify has to report, so the two are held to agree whichever
  // frames the cut has hit.
  for (int frame = 1; frame <= 6; ++frame) {
    if (frameErrorFlag(master, frame) != 0) failing.push_back(frame);
  }
  // Needed before front() and back() below, which must not be called on an empty vector.
  ASSERT_FALSE(failing.empty());
  // Frames 1 to 3 are in the first data file, which was not touched.
  EXPECT_GE(failing.front(), 4) << "the first data file is whole";
  const CommandResult result = runTarvic({"verify", master, "--threads", "2"});
  EXPECT_EQ(result.status, 1);
  // Builds the range as verify writes it: "6" for one frame, "5-6" for two. It names just the
  // first and last failing frame, so it relies on the failing frames being in a row up to the end.
  std::string ranges = std::to_string(failing.front());
  if (failing.size() > 1) ranges += "-" + std::to_string(failing.back());
  EXPECT_TRUE(contains(result.out, "frames read:    " + std::to_string(6 - failing.size()) +
                                       " of 6\nframes failed:  " + std::to_string(failing.size()) + " (" + ranges +
                                       ")\n"))
      << result.out;
  // Stops after "of ", so the size the file should have had is left open; the size it was cut to
  // comes from the file itself.
  EXPECT_TRUE(contains(result.out, "  frame" + std::string(failing.size() > 1 ? "s " : " ") + ranges +
                                       ": data_000002.h5: cut short at " + std::to_string(fs::file_size(dataFile)) +
                                       " of "))
      << result.out;
  const std::string heading = "frame " + std::to_string(failing.front()) + " (error code -";
  // ASSERT because the next check cuts the output at this heading; with no match find gives npos
  // and substr throws.
  ASSERT_TRUE(contains(result.out, heading)) << result.out;
  EXPECT_TRUE(contains(result.out.substr(result.out.find(heading)), "\n  TARVIC ERROR: ")) << result.out;
}

TEST(Verify, ListsTheLinesOfEachCauseUnlessAskedForEveryFrame) {
  std::string unwritten;
  // Builds "2,3,...,26": 25 frames of one file left unwritten, with written ones on both sides.
  for (int frame = 2; frame <= 26; ++frame) unwritten += (unwritten.empty() ? "" : ",") + std::to_string(frame);
  const fixture::Files files = fixture::make("verify-many", {"--frames", "30", "--frames-per-file", "30",
                                                             "--unwritten-frames", unwritten});
  const CommandResult some = runTarvic({"verify", files.master});
  EXPECT_EQ(some.status, 1);
  EXPECT_TRUE(contains(some.out, "frames failed:  25 (2-26)\n  frames 2-26: data_000001.h5: frame not written yet\n"
                                 "frame 2 (error code -2):\n  TARVIC ERROR: CANNOT OPEN FRAME 2\n"))
      << some.out;
  // The 25 frames fail for one cause, so by default just the first of them has its lines shown.
  EXPECT_FALSE(contains(some.out, "frame 3 (")) << some.out;

  const CommandResult all = runTarvic({"verify", files.master, "--all-errors"});
  EXPECT_EQ(all.status, 1);
  // With --all-errors the last failing frame has a block of its own too, so the list was not cut
  // off on the way.
  EXPECT_TRUE(contains(all.out, "frame 26 (error code -2):\n  TARVIC ERROR: CANNOT OPEN FRAME 26\n")) << all.out;
  EXPECT_FALSE(contains(all.out, "more failed frames not listed"));
}

// A master announcing the most frames the host can count, of which its data
// files hold 6: the frames of the data files looked for are read (and those
// without a link fail, file by file), the rest fail as one run, unread, so
// verify answers at once and holds no list of two billion frames.
TEST(Verify, AMasterAnnouncingBillionsOfFramesFailsTheFramesOfFilesNotLookedForAsOneRun) {
  const fixture::Files files = fixture::make(
      "export-announcing", {"--frames", "6", "--frames-per-file", "3", "--nimages", "2147483647", "--filter", "lz4"});
  // 64 files without a link lie between the frames that exist and the run that is not looked for,
  // and 4 threads share the frames that are tried.
  const CommandResult result = runTarvic({"verify", files.master, "--threads", "4"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(contains(result.out, "frames read:    6 of 2147483647\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "frames failed:  2147483641 (7-2147483647)\n")) << result.out;
  // At 3 frames per file, file 66 starts at frame 65 * 3 + 1 = 196, and the run from file 67
  // starts at 66 * 3 + 1 = 199.
  EXPECT_TRUE(contains(result.out, "  frames 196-198: /entry/data/data_000066: no link in the master file\n"))
      << result.out;
  EXPECT_TRUE(contains(result.out, "  frames 199-2147483647: /entry/data/data_000067 to data_9999999: not read: no data "
                                   "file looked for one by one after 64 in a row without a link in the master file\n"))
      << result.out;
  const CommandResult json = runTarvic({"verify", files.master, "--json"});
  // 2147483647 - 199 + 1 = 2147483449 frames. The list keeps them as one entry with a first and a
  // last frame.
  EXPECT_TRUE(contains(json.out, "{\"first\":199,\"last\":2147483647,\"count\":2147483449,")) << json.out;
}

TEST(Verify, ShowsABarOnATerminal) {
  const fixture::Files files = fixture::make("verify-terminal", {"--frames", "5"});
  // On a terminal the bar and the report both arrive in result.out, so the checks below look there
  // for either.
  const CommandResult result = runTarvicOnTerminal({"verify", files.master, "--threads", "2"});
  EXPECT_EQ(result.status, 0) << result.out;
  // The carriage return at the front draws the bar over the one before it; 30 filled places are
  // the whole bar.
  EXPECT_TRUE(contains(result.out, "\r[##############################] 100%  5 of 5 frames, 0 failed")) << result.out;
  EXPECT_TRUE(contains(result.out, "frames read:    5 of 5")) << result.out;
  EXPECT_FALSE(contains(result.out, "verify: ")) << "no plain lines on a terminal";
}

// One exported frame of one fixture; the frame counts from 1. In the first case frame 4 is the
// first of the second data file, so the export has to go beyond the first file.
struct ExportCase {
  const char* name;
  std::vector<std::string> args;
  int frame;
};

// Counts of several widths, pixels whose bits are all ones (-1 for the host),
// and the mask's -1 and -2.
const ExportCase EXPORT_CASES[] = {
    {"export-u16", {"--frames", "4", "--frames-per-file", "3", "--filter", "bitshuffle"}, 4},
    {"export-u8-master", {"--pixel", "u8", "--in-master", "--frames", "3"}, 3},
    // Four modules of a virtual dataset, the fill value in the gaps.
    {"export-vds-modules", {"--nxmx", "--vds", "modules", "--frames", "2", "--width", "13", "--height", "11"}, 2},
    {"export-u32", {"--pixel", "u32", "--width", "33", "--height", "17", "--filter", "lz4"}, 2},
};
// The 32-bit fixture's frames hold the largest count, 2147483647, between
// pixels delivered as -1: CBFlib cannot store that difference of 2^31.
const size_t CBF_CASES = 3;

TEST(Export, WritesCbfAndTiffWithExactlyThePixelsTheHostGets) {
  // Takes the first CBF_CASES entries, so the order of EXPORT_CASES matters: a case that CBF
  // cannot store must come after them.
  for (const ExportCase& c : std::vector<ExportCase>(EXPORT_CASES, EXPORT_CASES + CBF_CASES)) {
    SCOPED_TRACE(c.name);
    const fixture::Files files = fixture::make(c.name, c.args);
    const std::vector<int> delivered = deliveredFrame(files.master, c.frame);
    const std::string out = fixture::scratchDir(std::string(c.name) + "-out");
    const std::string frame = std::to_string(c.frame);
    // Two spellings of the TIFF ending, to show that neither its length nor its case matters.
    for (const char* name : {"frame.cbf", "frame.tif", "frame.TIFF"}) {
      const CommandResult result = runTarvic({"export", files.master, frame, out + "/" + name});
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, "wrote frame " + frame + " (" + files.value("width") + " x " + files.value("height") +
                                ") to " + out + "/" + name + "\n");
    }
    const CbfImage cbf = readCbf(out + "/frame.cbf");
    EXPECT_EQ(cbf.compression, static_cast<unsigned>(CBF_BYTE_OFFSET));
    // 4-byte signed elements whatever the stored pixel type, as the pixels are the host's ints and
    // include -1 and -2.
    EXPECT_EQ(cbf.elementSize, 4u);
    EXPECT_EQ(cbf.elementsSigned, 1);
    EXPECT_EQ(std::to_string(cbf.width), files.value("width"));
    EXPECT_EQ(std::to_string(cbf.height), files.value("height"));
    EXPECT_EQ(cbf.pixels, delivered);
    for (const char* name : {"frame.tif", "frame.TIFF"}) {
      const TiffImage tiff = readTiff(out + "/" + name);
      EXPECT_EQ(tiff.sampleFormat, 2);  // signed integer
      EXPECT_EQ(std::to_string(tiff.width), files.value("width"));
      EXPECT_EQ(tiff.pixels, delivered);
    }
  }
}

TEST(Export, RefusesACbfCbflibWouldStoreWrongButWritesTheTiff) {
  // The first entry past those that CBF can store, which is the 32-bit case.
  const ExportCase& c = EXPORT_CASES[CBF_CASES];
  const fixture::Files files = fixture::make(c.name, c.args);
  const std::string out = fixture::scratchDir("export-u32-out");
  const std::string frame = std::to_string(c.frame);
  const CommandResult cbf = runTarvic({"export", files.master, frame, out + "/frame.cbf"});
  // Status 3 stands for output that could not be written, as for the missing folder further down.
  // The frame itself was readable.
  EXPECT_EQ(cbf.status, 3);
  EXPECT_TRUE(contains(cbf.err, "tarvic: cannot write " + out + "/frame.cbf: CBFlib's byte-offset compression "
                                "cannot store this frame exactly: pixel ("))
      << cbf.err;
  // 2147483647 - (-1) is 2147483648, one more than a signed 32-bit difference can hold.
  EXPECT_TRUE(contains(cbf.err, "a difference of 2^31; write the frame as .tif instead\n")) << cbf.err;
  EXPECT_FALSE(fs::exists(out + "/frame.cbf"));
  const CommandResult tiff = runTarvic({"export", files.master, frame, out + "/frame.tif"});
  ASSERT_EQ(tiff.status, 0) << tiff.err;
  const std::vector<int> delivered = deliveredFrame(files.master, c.frame);
  EXPECT_EQ(readTiff(out + "/frame.tif").pixels, delivered);
  // Makes sure that the frame does hold the largest count, so the TIFF was tested with the very
  // value that CBF refused.
  EXPECT_NE(std::find(delivered.begin(), delivered.end(), 2147483647), delivered.end());
}

TEST(Export, WritesAPictureWithMarkedPixelsInColourAndCountsInGrey) {
  for (const ExportCase& c : EXPORT_CASES) {
    SCOPED_TRACE(c.name);
    const fixture::Files files = fixture::make(c.name, c.args);
    const std::vector<int> delivered = deliveredFrame(files.master, c.frame);
    const std::string path = fixture::scratchDir(std::string(c.name) + "-png") + "/frame.png";
    const CommandResult result = runTarvic({"export", files.master, std::to_string(c.frame), path});
    ASSERT_EQ(result.status, 0) << result.err;
    const PngImage png = readPng(path);
    // ASSERT because the loop below indexes the picture by the position in the delivered frame,
    // three bytes to a pixel.
    ASSERT_EQ(png.width * png.height, delivered.size());
    int highest = 0;
    for (int value : delivered) highest = std::max(highest, value);
    ASSERT_GT(highest, 0);
    // Ordered by count, which the last loop relies on. A count that occurs more than once keeps
    // the grey of its last pixel.
    std::map<int, int> greyOfCount;
    // Indexed by the negated mark, so places 1 and 2 are used and 0 is not. The marks must be the
    // only negative values in the frames: a signed fixture with counts below -2 would index past
    // the end.
    bool seen[3] = {false, false, false};
    for (size_t i = 0; i < delivered.size(); ++i) {
      const uint8_t* rgb = &png.rgb[i * 3];
      const int value = delivered[i];
      if (value < 0) {
        const Rgb colour = value == -1 ? PNG_MARKED_MINUS_1 : PNG_MARKED_MINUS_2;
        EXPECT_TRUE(rgb[0] == colour.red && rgb[1] == colour.green && rgb[2] == colour.blue) << "pixel " << i;
        seen[-value] = true;
        continue;
      }
      EXPECT_TRUE(rgb[0] == rgb[1] && rgb[1] == rgb[2]) << "count at pixel " << i << " is not grey";
      greyOfCount[value] = rgb[0];
    }
    EXPECT_TRUE(seen[1] && seen[2]) << "the frame has pixels delivered as -1 and as -2";
    EXPECT_EQ(greyOfCount.at(highest), 0) << "the highest count is black";
    // A frame need not have a pixel without counts, and at() would throw if there were none.
    if (greyOfCount.count(0)) {
      EXPECT_EQ(greyOfCount.at(0), 255) << "no counts is white";
    }
    // One above the lightest grey, so the lowest count passes whatever its shade. From there each
    // grey is compared with that of the next lower count.
    int previous = 256;
    for (const auto& [count, grey] : greyOfCount) {
      EXPECT_LE(grey, previous) << "more counts are never lighter (count " << count << ")";
      previous = grey;
    }
  }
}

TEST(Export, RefusesFramesOutsideTheCollectionAndReportsFramesThatCannotBeRead) {
  const fixture::Files files =
      fixture::make("export-errors", {"--frames", "5", "--frames-per-file", "2", "--missing-data-file", "2"});
  const std::string out = fixture::scratchDir("export-errors-out");
  // The numbers next to either end of 1 to 5, and a negative one, which must be taken as a frame
  // number and not as an option.
  for (const char* frame : {"0", "6", "-3"}) {
    const CommandResult result = runTarvic({"export", files.master, frame, out + "/frame.png"});
    EXPECT_EQ(result.status, 2) << frame;
    EXPECT_TRUE(contains(result.err, std::string("tarvic: frame ") + frame +
                                         " is out of range: the collection has frames 1 to 5\n"))
        << result.err;
  }
  // Frame 3 is within the collection but in the missing file, so it fails with status 1 and not 2.
  const CommandResult missing = runTarvic({"export", files.master, "3", out + "/frame.tif"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(contains(missing.err, "TARVIC ERROR: OPENING FILE RETURNED ERROR CODE: 2\n")) << missing.err;
  EXPECT_TRUE(contains(missing.err, "TARVIC ERROR: CANNOT OPEN FRAME 3\ntarvic: frame 3 cannot be read: data_000002.h5: no such file "
                                    "(error code -2)\n"))
      << missing.err;
  EXPECT_TRUE(missing.out.empty());
  // Neither a refused frame nor an unreadable one may leave a file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(out + "/frame.tif"));
  EXPECT_FALSE(fs::exists(out + "/frame.png"));

  // Frame 1 can be read, so the missing folder is the sole cause of the failure.
  const CommandResult unwritable = runTarvic({"export", files.master, "1", out + "/no/such/folder/frame.cbf"});
  EXPECT_EQ(unwritable.status, 3);
  EXPECT_TRUE(contains(unwritable.err, "tarvic: cannot write " + out + "/no/such/folder/frame.cbf: ")) << unwritable.err;
}

// A frame range with ?????? in the name, written on several threads: every
// file holds its frame exactly, with a miniCBF header of the master's geometry
// that CBFlib reads back.
TEST(Export, WritesARangeOfFramesWithTheGeometryInTheirCbfHeaders) {
  const fixture::Files files = fixture::make(
      "export-range", {"--frames", "7", "--frames-per-file", "3", "--geometry", "--length-unit", "mm", "--filter", "lz4"});
  const std::string out = fixture::scratchDir("export-range-out");
  const CommandResult result = runTarvic({"export", files.master, "2-6", out + "/frame_??????.cbf", "--threads", "3"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "wrote 5 of 5 files, " + out + "/frame_000002.cbf to " + out + "/frame_000006.cbf"))
      << result.out;
  EXPECT_TRUE(contains(result.err, "export: 100%  5 of 5 frames, 0 failed")) << result.err;
  // The frames on either side of the range, to catch a range that is one too long.
  EXPECT_FALSE(fs::exists(out + "/frame_000001.cbf") || fs::exists(out + "/frame_000007.cbf"));
  for (int frame = 2; frame <= 6; ++frame) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%06d.cbf", frame);
    const CbfImage cbf = readCbf(out + name);
    EXPECT_EQ(cbf.pixels, deliveredFrame(files.master, frame)) << frame;
    char start[64];
    // The fixture starts at 10.1 degrees and turns by 0.1 a frame: frame 2 starts at 10.2 and
    // frame 6 at 10.6.
    std::snprintf(start, sizeof start, "# Start_angle %.4f deg.\n", 10.1 + 0.1 * (frame - 1));
    for (const std::string& line :
         {std::string(start), std::string("# Angle_increment 0.1000 deg.\n"), std::string("# Wavelength 0.97625 A\n"),
          std::string("# Detector_distance 0.12340 m\n"), std::string("# Beam_xy (31.50, 20.25) pixels\n"),
          std::string("# Exposure_time 0.0099000 s\n"), std::string("# Count_cutoff 12345 counts\n"),
          std::string("# Silicon sensor, thickness 0.000450 m\n"), std::string("# Pixel_size 7.5e-05 m x 7.25e-05 m\n")}) {
      // Each expected line ends in a line feed, so a longer number cannot pass for it. The one
      // added to the header lets its last line match as well.
      EXPECT_TRUE(contains(cbf.headerContents + "\n", line)) << line << cbf.headerContents;
    }
  }
  // On a terminal the progress is a bar.
  const CommandResult terminal = runTarvicOnTerminal({"export", files.master, "1-7", out + "/frame_??????.tif"});
  EXPECT_EQ(terminal.status, 0) << terminal.out;
  EXPECT_TRUE(contains(terminal.out, "\r[##############################] 100%  7 of 7 frames, 0 failed")) << terminal.out;
  // Several files need the place of the frame number.
  const CommandResult unnamed = runTarvic({"export", files.master, "2-3", out + "/frame.cbf"});
  EXPECT_EQ(unnamed.status, 2);
  EXPECT_TRUE(contains(unnamed.err, "frames 2-3 make 2 files: put ?????? in OUT for the frame number")) << unnamed.err;
}

// Signed frames, with negative counts, the type's largest value and marks at
// pixels that move from frame to frame: a pixel marked -1 or -2 in either frame
// takes the lowest mark; other values add up, negative ones too.
TEST(Export, AddsUpFramesWithSum) {
  const fixture::Files files = fixture::make("export-sum", {"--frames", "7", "--frames-per-file", "3", "--geometry",
                                                            "--length-unit", "mm", "--filter", "lz4", "--pixel", "i32"});
  const std::string out = fixture::scratchDir("export-sum-out");
  // Frames 2 to 5 in sums of 2 make 2+3 and 4+5, and each file is named after the first frame of
  // its sum.
  const CommandResult result = runTarvic({"export", files.master, "2-5", out + "/sum_??????.tif", "--sum", "2"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto isMark = [](int value) { return value == -1 || value == -2; };
  for (int first : {2, 4}) {
    const std::vector<int> a = deliveredFrame(files.master, first), b = deliveredFrame(files.master, first + 1);
    std::vector<int> expected(a.size());
    size_t negativeCounts = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      if (isMark(a[i]) || isMark(b[i])) {
        // A pixel without a mark puts in 0, which never wins against a negative mark. With -1 in
        // one frame and -2 in the other the result is -2; with -1 and a count of 500 it is -1.
        expected[i] = std::min(isMark(a[i]) ? a[i] : 0, isMark(b[i]) ? b[i] : 0);
      } else {
        // Added in 64 bits and held at the largest int: 2147483647 + 5 stays 2147483647 where an
        // int sum would overflow.
        expected[i] = static_cast<int>(std::min<int64_t>(INT32_MAX, int64_t{a[i]} + b[i]));
        negativeCounts += a[i] < 0 || b[i] < 0;
      }
    }
    // Shows that the fixture did put negative counts, which are not marks, through the sum.
    EXPECT_GT(negativeCounts, 0u);
    char name[32];
    std::snprintf(name, sizeof name, "/sum_%06d.tif", first);
    EXPECT_EQ(readTiff(out + name).pixels, expected) << first;
  }
  // Frame 3 is the second of its sum and must not start a file of its own.
  EXPECT_FALSE(fs::exists(out + "/sum_000003.tif"));
  // The CBF header of a sum gives the angle it covers.
  const fixture::Files unsigned16 = fixture::make("export-range", {"--frames", "7", "--frames-per-file", "3", "--geometry",
                                                                   "--length-unit", "mm", "--filter", "lz4"});
  const CommandResult cbf = runTarvic({"export", unsigned16.master, "3-4", out + "/sum.cbf", "--sum", "2"});
  ASSERT_EQ(cbf.status, 0) << cbf.err;
  const std::string header = readCbf(out + "/sum.cbf").headerContents + "\n";
  // Frame 3 starts at 10.1 + 2 * 0.1 = 10.3 degrees, and two frames cover 0.2. The exposure time
  // doubles in the same way, from 0.0099 to 0.0198 s.
  EXPECT_TRUE(contains(header, "# Start_angle 10.3000 deg.\n# Angle_increment 0.2000 deg.\n")) << header;
  EXPECT_TRUE(contains(header, "# Exposure_time 0.0198000 s\n")) << header;
}

// A master announcing the most frames the host can count, of which its data
// files hold 6: an export of all of them in sums of two reaches past every
// int without overflowing, writes the sums of the frames there and stops once
// MAX_FAILURES files could not be written.
TEST(Export, ARangeUpToTheLastIntFrameStopsAfterItsFailures) {
  const fixture::Files files = fixture::make(
      "export-announcing", {"--frames", "6", "--frames-per-file", "3", "--nimages", "2147483647", "--filter", "lz4"});
  const std::string out = fixture::scratchDir("export-announcing-out");
  const CommandResult result =
      runTarvic({"export", files.master, "1-2147483647", out + "/sum_??????.tif", "--sum", "2", "--threads", "4"});
  // The messages show just the start of standard error, which can hold lines for a thousand
  // failures.
  EXPECT_EQ(result.status, 1) << result.err.substr(0, 2000);
  EXPECT_TRUE(contains(result.err, "tarvic: export stopped after 1000 files not written; ")) << result.err.substr(0, 2000);
  // 2147483647 frames in twos give 1073741823 pairs and one frame left over, so 1073741824 files.
  EXPECT_TRUE(contains(result.err, " of the 1073741824 files not tried\n")) << result.err.substr(0, 2000);
  for (int first : {1, 3, 5}) {
    char name[32];
    std::snprintf(name, sizeof name, "/sum_%06d.tif", first);
    EXPECT_TRUE(fs::exists(out + name)) << name;
  }
  // The last sum ends at the last int frame, and a sum from it reaches past it.
  const CommandResult last = runTarvic({"export", files.master, "2147483647", out + "/last.tif", "--sum", "2"});
  // A request past the end is refused with status 2. The message must give frame 2147483648, which
  // no longer fits an int.
  EXPECT_EQ(last.status, 2) << last.err;
  EXPECT_TRUE(contains(last.err, "needs frames 2147483647-2147483648, but the collection has 2147483647")) << last.err;
}

// One frame with --sum N: the N frames from it added up into one file, as the
// range of them is; the size reported is the one written; a sum past the last
// frame is refused.
TEST(Export, SumsFromOneFrameAndReportsTheSizeWritten) {
  const fixture::Files files = fixture::make("export-range", {"--frames", "7", "--frames-per-file", "3", "--geometry",
                                                              "--length-unit", "mm", "--filter", "lz4"});
  const std::string out = fixture::scratchDir("export-sum-one");
  const std::string size = files.value("width") + " x " + files.value("height");
  const CommandResult one = runTarvic({"export", files.master, "2", out + "/one.tif", "--sum", "3"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "wrote frames 2-4 added (" + size + ") to " + out + "/one.tif\n");
  ASSERT_EQ(runTarvic({"export", files.master, "2-4", out + "/range.tif", "--sum", "3"}).status, 0);
  // The two ways to ask for frames 2 to 4 have to agree pixel by pixel.
  EXPECT_EQ(readTiff(out + "/one.tif").pixels, readTiff(out + "/range.tif").pixels);

  const CommandResult binned = runTarvic({"export", files.master, "1", out + "/one.png", "--sum", "2", "--bin", "2"});
  ASSERT_EQ(binned.status, 0) << binned.err;
  const PngImage png = readPng(out + "/one.png");
  // The size comes from the picture just read, so the command must report the size after binning
  // and not the frame's.
  EXPECT_EQ(binned.out, "wrote frames 1-2 added (" + std::to_string(png.width) + " x " + std::to_string(png.height) +
                            ") to " + out + "/one.png\n");
  // Rounded up: an odd width keeps its last column in a block of its own, so 33 pixels become 17.
  EXPECT_EQ(png.width, (std::stoul(files.value("width")) + 1) / 2);

  const CommandResult past = runTarvic({"export", files.master, "6", out + "/past.tif", "--sum", "3"});
  EXPECT_EQ(past.status, 2);
  EXPECT_TRUE(contains(past.err, "--sum 3 from frame 6 needs frames 6-8, but the collection has 7")) << past.err;
  EXPECT_FALSE(fs::exists(out + "/past.tif"));
}

// The picture's scale: black from --max on, else from a high percentile of
// the measured pixels; linear with --linear; --bin adds up blocks of pixels.
TEST(Export, ScalesThePictureAsAsked) {
  // Same name and arguments as the first export case, so the files are shared with it.
  const fixture::Files files = fixture::make("export-u16", EXPORT_CASES[0].args);
  const std::vector<int> delivered = deliveredFrame(files.master, 1);
  const size_t width = std::stoul(files.value("width"));
  const std::string out = fixture::scratchDir("export-scale-out");
  // Each call writes the same frame.png again and returns it read into memory, so an earlier
  // picture stays valid after the next call.
  auto picture = [&](const std::vector<std::string>& options) {
    std::vector<std::string> args = {"export", files.master, "1", out + "/frame.png"};
    args.insert(args.end(), options.begin(), options.end());
    const CommandResult result = runTarvic(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return readPng(out + "/frame.png");
  };
  // The red byte stands for the grey, as the three are equal for pixels that are not marked.
  const auto grey = [](const PngImage& png, size_t i) { return static_cast<int>(png.rgb[i * 3]); };
  const PngImage linear = picture({"--max", "1000"});
  const PngImage logarithmic = picture({"--max", "1000", "--log"});
  for (size_t i = 0; i < delivered.size(); ++i) {
    const int count = delivered[i];
    if (count < 0) continue;
    // Black from 1000 counts on: 250 counts give level 0.25 and grey 191 (255 * 0.75 = 191.25). On
    // the logarithmic scale the same count gives 51.
    const double level = std::min(1.0, count / 1000.0);
    EXPECT_EQ(grey(linear, i), std::lround(255 * (1 - level))) << count;
    EXPECT_EQ(grey(logarithmic, i), std::lround(255 * (1 - std::min(1.0, std::log1p(count) / std::log1p(1000.0)))))
        << count;
  }
  // By default linear up to the 99.5th percentile of the pixels not marked
  // (at least 20 counts): a few bright pixels leave the rest visible.
  std::vector<int> measured;
  for (int count : delivered) {
    if (count >= 0) measured.push_back(count);
  }
  std::sort(measured.begin(), measured.end());
  // The index is cut to a whole number and stays below the size: of 1000 pixels it takes place 995
  // in rising order. The floor of 20 keeps a frame with few counts from turning black at one or
  // two.
  const double black = std::max(20, measured[static_cast<size_t>(0.995 * static_cast<double>(measured.size()))]);
  // Asking for --linear must change nothing, since the default is linear already; both pictures
  // are held to the same formula.
  for (const PngImage& automatic : {picture({}), picture({"--linear"})}) {
    for (size_t i = 0; i < delivered.size(); ++i) {
      if (delivered[i] < 0) continue;
      EXPECT_EQ(grey(automatic, i), std::lround(255 * (1 - std::min(1.0, delivered[i] / black)))) << delivered[i];
    }
  }
  const PngImage binned = picture({"--bin", "2", "--max", "1e9"});
  EXPECT_EQ(binned.width, (width + 1) / 2);
  EXPECT_EQ(binned.height, (delivered.size() / width + 1) / 2);
  // A block holding a pixel marked -1 or -2 takes the colour of the lowest of
  // them, as sums of frames do.
  std::vector<int> lowestMark(binned.width * binned.height, 0);
  for (size_t i = 0; i < delivered.size(); ++i) {
    // Row and column are halved to find the block. In a frame 5 pixels wide, pixel 13 is in row 2,
    // column 3; the binned picture is 3 wide, so it falls in block 1 * 3 + 1 = 4.
    int& mark = lowestMark[(i / width / 2) * binned.width + (i % width) / 2];
    if (delivered[i] == -1 || delivered[i] == -2) mark = std::min(mark, delivered[i]);
  }
  size_t marked = 0;
  for (size_t block = 0; block < lowestMark.size(); ++block) {
    if (lowestMark[block] == 0) continue;
    ++marked;
    const Rgb colour = lowestMark[block] == -1 ? PNG_MARKED_MINUS_1 : PNG_MARKED_MINUS_2;
    // Compared as ints, so that a failure prints the colour's numbers and not characters.
    EXPECT_EQ(std::vector<int>(binned.rgb.begin() + static_cast<std::ptrdiff_t>(block * 3),
                               binned.rgb.begin() + static_cast<std::ptrdiff_t>(block * 3 + 3)),
              (std::vector<int>{colour.red, colour.green, colour.blue}))
        << "block " << block;
  }
  // Without a marked block the loop would have checked no colour at all.
  EXPECT_GT(marked, 0u);
}

}  // namespace
