// What the host receives when a collection cannot be read: the error code and
// every line on standard error, in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugin/PluginCalls.h"
#include "support/checksums.h"
#include "support/fixtures.h"

namespace {

using Lines = std::vector<std::string>;

// A copy of a collection, to change: fixtures are shared and stay as written.
fixture::Files copyOf(const fixture::Files& files, const std::string& name) {
  fixture::Files copy = files;
  copy.dir = fixture::scratchDir(name);
  // Keeps the part of the master's path behind the folder, so "/a/master.h5" in "/a" becomes
  // "/master.h5" in the new folder. This needs the master's path to begin with the collection's
  // folder.
  copy.master = copy.dir + files.master.substr(files.dir.size());
  // The "/." at the end copies what the folder holds, not the folder itself, so that the data
  // files lie right beside the master, where the path built above expects it.
  if (std::system(("cp -r '" + files.dir + "/.' '" + copy.dir + "'").c_str()) != 0) {
    throw std::runtime_error("cannot copy " + files.dir);
  }
  return copy;
}

// A structure the writer cannot produce, made by changing bytes of one it
// wrote: replaces the first occurrence of `find` in the messages of the object
// header at `header` in `file`, and writes the header's checksum anew.
void patchFile(const fixture::Files& files, const std::string& file, const std::string& find,
               const std::string& replace, size_t header) {
  std::vector<char> bytes = files.bytes(file);
  std::string text(bytes.begin(), bytes.end());
  // The search starts at the header and is not bounded by its end, so a pattern has to be long
  // enough not to match some other message before the one meant.
  size_t at = text.find(find, header);
  // A failed ASSERT returns from this function alone, with the file still as it was; the calling
  // test runs on.
  ASSERT_NE(at, std::string::npos) << "pattern not found in " << file;
  // Overwrites as many bytes as the replacement has, not as many as the pattern: the file keeps
  // its length and every address in it stays right. A replacement shorter than the pattern leaves
  // the pattern's remaining bytes in place, which the callers use to change just the front of a
  // message.
  text.replace(at, replace.size(), replace);
  // Has to follow the replacement, since the checksum is taken over the changed bytes.
  fixture::resealObjectHeader(text.data(), text.size(), header);
  // The stream is a temporary: it empties the file, writes it and closes it within this statement,
  // so the whole text is on disk before the plugin opens the file.
  std::ofstream(files.dir + "/" + file, std::ios::binary) << text;
}

// Appends byte by byte so that zeros are kept; a string made from a literal would end at the first
// one.
std::string bytesOf(std::initializer_list<int> values) {
  std::string text;
  for (int v : values) text += static_cast<char>(v);
  return text;
}

// Eight bytes, lowest first, as dimension sizes are stored in these files: u64(10) is a byte of 10
// followed by seven zeros.
std::string u64(uint64_t v) {
  std::string text;
  for (int i = 0; i < 8; ++i) text += static_cast<char>((v >> (8 * i)) & 0xFF);
  return text;
}

const std::string MASK = "/entry/instrument/detector/detectorSpecific/pixel_mask";

// The plugin keeps a collection open from one call to the next. Closing it both before and after a
// test keeps tests apart, even where an ASSERT ends one early with a collection still open.
class Failures : public ::testing::Test {
 protected:
  void SetUp() override { closeFile(); }
  void TearDown() override { closeFile(); }
};

struct HeaderFailure {
  const char* name;
  std::vector<std::string> args;
  // The error flag expected of getHeader; opening the file has to succeed in every case.
  int code;
  Lines lines;  // "MASTER" in a line stands for the master file's path
};

Lines withMaster(const Lines& lines, const std::string& master) {
  Lines result;
  // Each line is taken by value, because the replacement changes it and the table of cases has to
  // stay as written. Only the first "MASTER" in a line is replaced.
  for (std::string line : lines) {
    size_t at = line.find("MASTER");
    if (at != std::string::npos) line.replace(at, 6, master);
    result.push_back(line);
  }
  return result;
}

// Opens the collection, expects the header to fail, then checks that the failure left nothing
// behind: no values in the header, no frame to be had. The collection stays open, so a caller with
// several cases closes it between them.
void expectHeaderFailure(const fixture::Files& files, int code, const Lines& lines) {
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  CallResult result = getHeader(&header);
  EXPECT_EQ(result.errorFlag, code);
  expectLines(result.output.err, withMaster(lines, files.master));
  // Compared with a freshly made Header, so the check holds whatever values that type starts with.
  EXPECT_EQ(header.width, Header().width) << "a failing header writes none of its values";
  EXPECT_EQ(header.numberOfFrames, Header().numberOfFrames);
  // Four elements are enough, although a frame is larger: the call has to be refused before any
  // pixel is written.
  std::vector<int> frame(4, UNTOUCHED);
  EXPECT_EQ(getData(1, frame).output.err, Lines{"TARVIC ERROR: NO HEADER HAS BEEN READ YET"})
      << "no frame is read after a failing header";
}

TEST_F(Failures, AHeaderThatCannotBeReadNamesWhatIsMissingOrWrong) {
  // Several values sit just past a limit: 4294967296 is 2^32, the first value that needs a 33rd
  // bit; -2147483648 is the 32-bit integer with only its top bit set; 3000000000 images times 1
  // trigger is above 2147483647, the largest int. Where both the mask and the image count are
  // missing, only the mask is reported: it is read first and its failure ends the call. An image
  // count of zero or below gets the same line as an unsupported type.
  const HeaderFailure cases[] = {
      {"no_mask", {"--no-mask"}, -4, {RESOLVE_LINE, "TARVIC ERROR: CANNOT READ PIXEL MASK FROM MASTER"}},
      {"no_mask_no_nimages",
       {"--no-mask", "--no-nimages"},
       -4,
       {RESOLVE_LINE, "TARVIC ERROR: CANNOT READ PIXEL MASK FROM MASTER"}},
      {"mask_i8_negative",
       {"--mask", "i8", "--mask-values=0,-1"},
       -4,
       {"TARVIC ERROR: CANNOT READ PIXEL MASK FROM MASTER"}},
      {"mask_u64_above_32_bits",
       {"--mask", "u64", "--mask-values", "0,4294967296"},
       -4,
       {"TARVIC ERROR: CANNOT READ PIXEL MASK FROM MASTER"}},
      {"mask_i32_high_bit",
       {"--mask", "i32", "--mask-values=0,-2147483648"},
       -4,
       {"TARVIC ERROR: CANNOT READ PIXEL MASK FROM MASTER"}},
      {"mask_u24", {"--mask", "u24"}, -4, {"TARVIC ERROR: UNSUPPORTED DATASIZE FOR PIXEL MASK"}},
      {"mask_f32",
       {"--mask", "f32"},
       -4,
       {"TARVIC ERROR: CANNOT READ PIXEL MASK FROM MASTER: a mask of 4-byte floating-point numbers, not of integers"}},
      {"no_nimages", {"--no-nimages"}, -4, {RESOLVE_LINE, "TARVIC ERROR: CANNOT READ N_IMAGES FROM MASTER"}},
      {"nimages_i4_zero",
       {"--nimages", "0", "--nimages-type", "i4"},
       -4,
       {"TARVIC ERROR: UNSUPPORTED DATATYPE FOR N_IMAGES"}},
      {"nimages_u1_zero",
       {"--nimages", "0", "--nimages-type", "u1"},
       -4,
       {"TARVIC ERROR: UNSUPPORTED DATATYPE FOR N_IMAGES"}},
      {"nimages_i2_negative",
       {"--nimages=-3", "--nimages-type", "i2"},
       -4,
       {"TARVIC ERROR: UNSUPPORTED DATATYPE FOR N_IMAGES"}},
      {"ntrigger_zero",
       {"--nimages", "5", "--ntrigger", "0"},
       -4,
       {"TARVIC ERROR: UNSUPPORTED DATATYPE FOR N_TRIGGER"}},
      {"frame_count_above_int",
       {"--nimages", "3000000000", "--nimages-type", "u8"},
       -4,
       {"TARVIC ERROR: TOO MANY FRAMES: 3000000000 IMAGES x 1 TRIGGERS"}},
      {"no_data",
       {"--no-data"},
       -4,
       {RESOLVE_LINE, RESOLVE_LINE, "TARVIC ERROR: CANNOT OPEN /entry/data/data FROM MASTER"}},
      {"first_data_file_missing",
       {"--missing-data-file", "1"},
       -4,
       {NO_SUCH_FILE_LINE, RESOLVE_LINE, RESOLVE_LINE,
        "TARVIC ERROR: CANNOT OPEN /entry/data/data_000001 FROM MASTER: its external link to /entry/data/data in *"}},
  };
  for (const HeaderFailure& c : cases) {
    SCOPED_TRACE(c.name);
    expectHeaderFailure(fixture::make(std::string("header-") + c.name, c.args), c.code, c.lines);
    // SetUp and TearDown run once for the whole test, not once per case, so each case closes its
    // own collection. An ASSERT that fails in the helper returns only from the helper, and this
    // line is still reached.
    closeFile();
  }
}

// A master file that holds the signature but is cut short behind it opens;
// its header cannot be read.
TEST_F(Failures, AMasterCutShortBehindItsSignatureFailsAtThePixelMask) {
  fixture::Files files = copyOf(fixture::make("cut-master", {"--user-block", "512"}), "cut-master");
  // Keeps the user block of 512 bytes and 12 bytes of the HDF5 file behind it: the 8 of the
  // signature and 4 more, too few to reach any object.
  std::filesystem::resize_file(files.master, 512 + 12);
  expectHeaderFailure(files, -4,
                      {RESOLVE_LINE, RESOLVE_LINE, RESOLVE_LINE, "TARVIC ERROR: CANNOT READ PIXEL MASK FROM MASTER"});
}

// A data file that is not an HDF5 file: its frames cannot be opened, and the
// line the dataset layer writes says why.
TEST_F(Failures, ADataFileThatIsNotHdf5FailsItsFramesOnly) {
  fixture::Files files = copyOf(fixture::make("text-data-file", {"--frames", "4"}), "text-data-file");
  // Opening the stream empties the data file first, so nothing but this text is left of it.
  std::ofstream(files.dir + "/data_000002.h5") << "frames 3 and 4 were never written\n";
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  // 10 x 12 pixels, the size of the fixtures' frames unless a case asks for another.
  std::vector<int> frame(120, UNTOUCHED);
  // Frame 2 is the last of the first data file and has to arrive; frame 3 is the first of the file
  // replaced above.
  EXPECT_EQ(getData(2, frame).errorFlag, 0);
  const CallResult result = getData(3, frame);
  EXPECT_EQ(result.errorFlag, -2);
  expectLines(result.output.err,
              {"exception during path resolve: not an HDF5 file", "TARVIC ERROR: CANNOT OPEN FRAME 3"});
}

TEST_F(Failures, UnusualStructuresInTheHeader) {
  {
    SCOPED_TRACE("a mask of one dimension");
    // Only the four bytes before the sizes change: rank 2 becomes 1, and the flag for maximum
    // sizes is cleared. The 10 that follows is then the one dimension, which is the shape the
    // expected line names.
    fixture::Files files = copyOf(fixture::make("header-mask-rank-1", {}), "mask-rank-1");
    // Dataspace version 2 of rank 2 (10 x 12, maximum sizes given) -> rank 1 (10).
    patchFile(files, "master.h5", bytesOf({2, 2, 1, 1}) + u64(10) + u64(12), bytesOf({2, 1, 0, 1}),
              files.address("master.h5", MASK));
    expectHeaderFailure(
        files, -4, {"TARVIC ERROR: CANNOT READ PIXEL MASK FROM MASTER: a mask of shape 10, not of rows and columns"});
    closeFile();
  }
  {
    SCOPED_TRACE("a mask the reader cannot decode");
    // Starts from the same fixture as the block before, which is possible because each block
    // patches a copy. The replacement is a single byte, so the rest of the message stays valid and
    // only the version can be the cause.
    fixture::Files files = copyOf(fixture::make("header-mask-rank-1", {}), "mask-dataspace-3");
    // Dataspace version 2 -> 3, which no reader knows.
    patchFile(files, "master.h5", bytesOf({2, 2, 1, 1}) + u64(10) + u64(12), bytesOf({3}),
              files.address("master.h5", MASK));
    // Unlike the wrong shape above, a message that cannot be decoded is reported with the
    // dataset's path and the decoder's own words.
    expectHeaderFailure(
        files, -4, {"TARVIC ERROR: CANNOT READ " + MASK + " FROM MASTER: Dataspace Message version 3 not supported."});
    closeFile();
  }
  {
    SCOPED_TRACE("a first data file without frames");
    // The first dimension counts the frames. Only its current size becomes 0; the rows, the
    // columns and the maximum sizes keep their values.
    fixture::Files files = copyOf(fixture::make("header-no-frames", {}), "no-frames");
    // Dataspace version 2 of rank 3 with maximum sizes: 2 frames -> 0.
    patchFile(files, "data_000001.h5", bytesOf({2, 3, 1, 1}) + u64(2), bytesOf({2, 3, 1, 1}) + u64(0),
              files.address("data_000001.h5", "/entry/data/data_000001"));
    expectHeaderFailure(files, -4, {"TARVIC ERROR: NO FRAMES IN /entry/data/data_000001 FROM MASTER"});
    closeFile();
  }
  {
    SCOPED_TRACE("an image count of more than one value");
    // The link's target is stored with its length, so the new one needs as many characters:
    // "/stored_nimages" and "/////pixel_mask" have 15 each. HDF5 takes repeated slashes in a path
    // as one, so the link leads to the mask and its 120 values.
    fixture::Files files =
        copyOf(fixture::make("header-soft-links", {"--soft-links", "--mask-values", "5,0"}), "nimages-array");
    // The soft link detectorSpecific/nimages -> the mask, through a target of the same length.
    patchFile(files, "master.h5", "/entry/instrument/detector/detectorSpecific/stored_nimages",
              "/entry/instrument/detector/detectorSpecific/////pixel_mask",
              files.address("master.h5", "/entry/instrument/detector/detectorSpecific"));
    // The last block leaves closing to TearDown.
    expectHeaderFailure(files, -4, {"TARVIC ERROR: UNSUPPORTED DATATYPE FOR N_IMAGES"});
  }
}

TEST_F(Failures, AMissingTriggerCountIsOneWithAWarning) {
  fixture::Files files = fixture::make("header-no-ntrigger", {"--no-ntrigger", "--frames", "4"});
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  CallResult result = getHeader(&header);
  EXPECT_EQ(result.errorFlag, 0);
  expectLines(result.output.err,
              {RESOLVE_LINE,
               "TARVIC WARNING: /entry/instrument/detector/detectorSpecific/ntrigger not found, using ntrigger = 1"});
  // 4 images times the assumed 1 trigger.
  EXPECT_EQ(header.numberOfFrames, 4);
}

TEST_F(Failures, MissingPixelSizesAreZero) {
  fixture::Files files = fixture::make("header-no-pixel-size", {"--no-pixel-size"});
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  CallResult result = getHeader(&header);
  EXPECT_EQ(result.errorFlag, 0);
  // Missing sizes are reported on standard error, yet the header succeeds: they do not count as a
  // failure.
  expectLines(result.output.err, {RESOLVE_LINE, RESOLVE_LINE});
  EXPECT_EQ(header.xPixelSize, 0.0f);
  EXPECT_EQ(header.yPixelSize, 0.0f);
}

TEST_F(Failures, APixelSizeStoredAsDoubleArrivesRoundedToFloat) {
  fixture::Files files = fixture::make("header-pixel-size-f8",
                                       {"--pixel-size-type", "f8", "--x-pixel-size", "0.1", "--y-pixel-size", "0.2"});
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  // The comparison is exact on purpose and needs the float literal: 0.1 as a double is another
  // number than 0.1f, so comparing with 0.1 would fail even for a correctly rounded value.
  EXPECT_EQ(header.xPixelSize, 0.1f);
  EXPECT_EQ(header.yPixelSize, 0.2f);
}

struct FrameFailure {
  const char* name;  // of the collection
  std::vector<std::string> args;
  // Counted from 1, as the host passes it; some cases go outside the collection on purpose.
  int frameNumber;
  int code;
  Lines lines;
};

// The header has to be read without error here, so the fault has to show in getData and nowhere
// earlier. The collection stays open with its header read, and a caller may go on to read other
// frames of it.
void expectFrameFailure(const fixture::Files& files, int frameNumber, int code, const Lines& lines) {
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  // Each factor is widened before the multiplication, so the product is not computed in int. The
  // fill value lets the last check notice any element that was written.
  std::vector<int> frame(static_cast<size_t>(header.width) * static_cast<size_t>(header.height), UNTOUCHED);
  CallResult result = getData(frameNumber, frame);
  EXPECT_EQ(result.errorFlag, code);
  expectLines(result.output.err, lines);
  EXPECT_EQ(frame, std::vector<int>(frame.size(), UNTOUCHED)) << "a failing read leaves the host's array alone";
}

// With two frames to a file, frame 6 would be the second of the third file, which is there but
// holds one frame: a single line. Frame 7 would lie in a fourth file, which the master does not
// name, so the failed lookup adds a line of its own. The unwritten frame is tried under four kinds
// of chunk index, each of which has to report it as absent. Pixels of an unsupported type give -3,
// the other failures -2.
TEST_F(Failures, AFrameThatCannotBeReadLeavesTheHostsArrayAlone) {
  // Five frames, two per data file: the third data file holds only frame 5.
  const FrameFailure cases[] = {
      {"default", {}, 0, -2, {"TARVIC ERROR: Framenumbers start from 1"}},
      {"default", {}, -5, -2, {"TARVIC ERROR: Framenumbers start from 1"}},
      {"default", {}, 6, -2, {"TARVIC ERROR: CANNOT OPEN FRAME 6"}},
      {"default", {}, 7, -2, {RESOLVE_LINE, "TARVIC ERROR: CANNOT OPEN FRAME 7"}},
      {"missing_second_file",
       {"--missing-data-file", "2"},
       3,
       -2,
       {NO_SUCH_FILE_LINE, RESOLVE_LINE, "TARVIC ERROR: CANNOT OPEN FRAME 3"}},
      {"in_master", {"--in-master"}, 6, -2, {"TARVIC ERROR: Not all frames in master but data_000001 not available"}},
      {"u64_pixels", {"--pixel", "u64"}, 1, -3, {"TARVIC ERROR: DATATYPE NOT SUPPORTED"}},
      {"unwritten_extensible", {"--unwritten-frames", "2"}, 2, -2, {"TARVIC ERROR: CANNOT OPEN FRAME 2"}},
      {"unwritten_fixed",
       {"--index", "fixed", "--unwritten-frames", "2"},
       2,
       -2,
       {"TARVIC ERROR: CANNOT OPEN FRAME 2"}},
      {"unwritten_btree2",
       {"--index", "btree2", "--unwritten-frames", "2"},
       2,
       -2,
       {"TARVIC ERROR: CANNOT OPEN FRAME 2"}},
      {"unwritten_btree1",
       {"--index", "btree1", "--unwritten-frames", "2"},
       2,
       -2,
       {"TARVIC ERROR: CANNOT OPEN FRAME 2"}},
      // A frame that is there but cannot be decoded: the line names the frame and the reason.
      {"lzf", {"--filter", "lzf"}, 1, -2, {"TARVIC ERROR: CANNOT READ FRAME 1: filter 32000 (lzf) not supported"}},
      {"scaleoffset_deflate",
       {"--filter", "scaleoffset-deflate"},
       1,
       -2,
       {"TARVIC ERROR: CANNOT READ FRAME 1: filter 1 (deflate) after filter 6 (scaleoffset) not supported"}},
  };
  for (const FrameFailure& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " frame " + std::to_string(c.frameNumber));
    // Rows with the same name share one collection, so they have to carry the same arguments, as
    // the "default" rows do.
    expectFrameFailure(fixture::make(std::string("frame-") + c.name, c.args), c.frameNumber, c.code, c.lines);
    closeFile();
  }
}

// A chunk whose bytes no longer match its Fletcher-32 checksum: that frame
// fails, saying so, before anything reaches the host's array; the frames
// beside it in the same data file arrive.
TEST_F(Failures, AFrameWhoseChecksumDoesNotMatchFailsAloneAndSaysSo) {
  fixture::Files files = copyOf(
      fixture::make("fletcher32", {"--filter", "fletcher32", "--frames", "3", "--frames-per-file", "3"}),
      "fletcher32-mismatch");
  const std::vector<char> frames = files.bytes("frames.bin");
  // A frame takes 10 x 12 x 2 = 240 bytes, so frame 2 is bytes 240 to 479.
  const std::string second(frames.begin() + 240, frames.begin() + 480);  // 10 x 12 pixels of 2 bytes
  std::vector<char> bytes = files.bytes("data_000001.h5");
  // The Fletcher-32 filter leaves the pixels as they are and appends its checksum, so the frame's
  // bytes can be found in the data file as they stand.
  const auto at = std::search(bytes.begin(), bytes.end(), second.begin(), second.end());
  ASSERT_NE(at, bytes.end());
  // Flips one bit in byte 100 of the frame, which belongs to its pixel 50 counted from 0. The
  // stored checksum stays that of the old bytes.
  at[100] ^= 1;
  std::ofstream(files.dir + "/data_000001.h5", std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  expectFrameFailure(files, 2, -2, {"TARVIC ERROR: CANNOT READ FRAME 2: Fletcher-32 checksum mismatch: *"});
  // Reads on in the collection that the check above left open; frames 1 and 3 lie in the same data
  // file as the damaged one.
  std::vector<int> frame(120);
  EXPECT_EQ(getData(1, frame).errorFlag, 0);
  EXPECT_EQ(getData(3, frame).errorFlag, 0);
}

// A collection whose data files do not agree with its master: the master and
// the first data file of one collection, the second data file of another.
fixture::Files mixedCollection(const std::string& name, const std::vector<std::string>& otherArgs) {
  // The first data file stays that of the default collection, so the header is read from files
  // that agree, and the difference comes up only with frame 3.
  fixture::Files files = copyOf(fixture::make("mixed", {}), "mixed-" + name);
  fixture::Files other = fixture::make("mixed-" + name, otherArgs);
  std::vector<char> bytes = other.bytes("data_000002.h5");
  std::ofstream(files.dir + "/data_000002.h5", std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return files;
}

TEST_F(Failures, AFrameDatasetThatDoesNotHoldTheMasksFramesIsRefused) {
  // Data files of two frames each: frame 3 is the first of the second file.
  struct Case {
    const char* name;
    // Whole collections instead of arguments, because the last two cases use a fixture as it is
    // and the others a mixture of two.
    fixture::Files files;
    std::string line;
  };
  // The limit on chunks is passed by one column: 256 rows of 256 would be exactly 65536 chunks of
  // one pixel, while 256 x 257 = 65792. The frames of that collection agree with their mask, so
  // the number of chunks is the only reason left to refuse them.
  const Case cases[] = {
      {"another width", mixedCollection("width", {"--width", "14"}),
       "TARVIC ERROR: CANNOT OPEN FRAME 3: /entry/data/data_000002 has shape 2 x 10 x 14, not frames of the mask's "
       "10 x 12 pixels"},
      {"another pixel size", mixedCollection("pixel", {"--pixel", "u32"}),
       "TARVIC ERROR: CANNOT OPEN FRAME 3: /entry/data/data_000002 has elements of 4-byte unsigned integers, not the "
       "frames' 2-byte unsigned integers"},
      {"another byte order", mixedCollection("byte-order", {"--byte-order", "big"}),
       "TARVIC ERROR: CANNOT OPEN FRAME 3: /entry/data/data_000002 has elements of 2-byte unsigned integers, "
       "big-endian, not the frames' 2-byte unsigned integers"},
      {"floating-point pixels", mixedCollection("float", {"--pixel", "f32"}),
       "TARVIC ERROR: CANNOT OPEN FRAME 3: /entry/data/data_000002 has elements of 4-byte floating-point numbers, "
       "not the frames' 2-byte unsigned integers"},
      // Tiles of one pixel: more chunks to a frame than a frame is read from.
      {"chunks of one pixel",
       fixture::make("one-pixel-chunks", {"--tile", "1", "1", "--width", "257", "--height", "256", "--frames", "3"}),
       "TARVIC ERROR: CANNOT OPEN FRAME 3: /entry/data/data_000002 is stored in chunks of 1 x 1 x 1: 65792 of them to "
       "a frame, more than 65536"},
      // A frame of which no tile was written is not there.
      {"tiles never written", fixture::make("unwritten-tiles", {"--tile", "4", "5", "--unwritten-frames", "3"}),
       "TARVIC ERROR: CANNOT OPEN FRAME 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also checks that the header is read without error and that a refused frame leaves the host's
    // array as it was.
    expectFrameFailure(c.files, 3, -2, {c.line});
    closeFile();
  }
}

}  // namespace
