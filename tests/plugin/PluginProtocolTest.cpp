// The entry points' protocol: banner, error lines and codes, one file at a
// time, closing and opening again.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "plugin/PluginCalls.h"
#include "support/fixtures.h"
#include "support/shared_object.h"

namespace {

using Lines = std::vector<std::string>;

// Compared as the whole of standard output, so a changed version text or one extra line fails each
// test that checks it.
const Lines BANNER{"This is tarvic 1.3.1"};

// The open file is state of the loaded plugin and outlives a test. Closing on both sides keeps a
// test that stops at a failed ASSERT from leaving its file to the next one.
class PluginProtocol : public ::testing::Test {
 protected:
  void SetUp() override { closeFile(); }
  void TearDown() override { closeFile(); }

  // Any existing file opens: the plugin maps it and looks at its contents
  // only when the header is read.
  static std::string someFile() {
    // The lambda runs on the first call only, so the tests of one process share a single file.
    // They must not change it.
    static const std::string path = [] {
      std::string file = fixture::scratchDir("protocol") + "/some.h5";
      // The signature and nothing else: the file's structures are read by plugin_get_header.
      std::ofstream(file) << "\x89HDF\r\n\x1a\n, not looked at further before plugin_get_header";
      return file;
    }();
    return path;
  }
};

TEST_F(PluginProtocol, ExportsOnlyTheFourEntryPoints) {
  // Everything else (the reader, LZ4, the C++ runtime) stays inside, so that
  // nothing clashes with the host's symbols when it loads the plugin into
  // the global scope.
  std::vector<std::string> exported = SharedObject(TARVIC_PLUGIN_PATH).exported;
  // The order of a symbol table means nothing, so the names are sorted to match the alphabetical
  // list below.
  std::sort(exported.begin(), exported.end());
  EXPECT_EQ(exported, (std::vector<std::string>{"plugin_close", "plugin_get_data", "plugin_get_header", "plugin_open"}));
  // Finding a name that is there shows that the lookup works, which gives the negative answer
  // below its meaning.
  EXPECT_TRUE(plugin().exports("plugin_open"));
  EXPECT_FALSE(plugin().exports("_ZN6H5FileC1ERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"))
      << "the reader's own symbols must stay inside the library";
}

TEST_F(PluginProtocol, HeaderAndDataWithoutAnOpenFileReportNoFile) {
  Header header;
  CallResult result = getHeader(&header);
  EXPECT_EQ(result.errorFlag, -2);
  EXPECT_EQ(result.output.out, Lines{});
  EXPECT_EQ(result.output.err, Lines{"TARVIC ERROR: NO FILE HAS BEEN OPENED YET"});
  EXPECT_EQ(header.width, Header().width) << "a failing call leaves the host's values alone";

  // Four pixels are enough, since the call must fail before it writes any. The fill value would
  // betray a write.
  std::vector<int> frame(4, UNTOUCHED);
  result = getData(1, frame);
  EXPECT_EQ(result.errorFlag, -2);
  EXPECT_EQ(result.output.err, Lines{"TARVIC ERROR: NO FILE HAS BEEN OPENED YET"});
  EXPECT_EQ(frame, std::vector<int>(4, UNTOUCHED));
}

TEST_F(PluginProtocol, AFileThatCannotBeOpenedIsRefusedAfterTheSystemErrorLine) {
  const std::string path = fixture::scratchDir("failing-open") + "/missing.h5";
  CallResult result = openFile(path);
  EXPECT_EQ(result.errorFlag, -4);
  EXPECT_EQ(result.output.out, BANNER);
  // Code 2 is ENOENT: the folder exists, but the file was never written. The extra parentheses
  // keep the comma between the two lines from splitting the macro's arguments.
  EXPECT_EQ(result.output.err, (Lines{"TARVIC ERROR: OPENING FILE RETURNED ERROR CODE: 2", "TARVIC ERROR: CANNOT OPEN " + path}));

  Header header;
  result = getHeader(&header);
  EXPECT_EQ(result.errorFlag, -2) << "the pool stays empty";
  EXPECT_EQ(result.output.err, Lines{"TARVIC ERROR: NO FILE HAS BEEN OPENED YET"});
}

// A file without the HDF5 signature at any place a superblock may start is
// refused at once, with one line that says so.
TEST_F(PluginProtocol, AFileThatIsNotAnHdf5FileIsRefusedWhenOpened) {
  // Eight bytes. The cases below keep six of them at offset 0, or four at offset 512, the next
  // place a superblock may start, so that a search there runs into the end of the file.
  const std::string signature = "\x89HDF\r\n\x1a\n";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text.h5", "run 17: see the logbook\n"},
      {"empty.h5", ""},
      {"signature_cut.h5", signature.substr(0, 6)},
      {"signature_cut_behind_a_user_block.h5", std::string(512, ' ') + signature.substr(0, 4)},
  };
  const std::string dir = fixture::scratchDir("not-hdf5-open");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the plugin opens it.
    std::ofstream(path, std::ios::binary) << c.bytes;
    CallResult result = openFile(path);
    EXPECT_EQ(result.errorFlag, -4);
    EXPECT_EQ(result.output.out, BANNER);
    EXPECT_EQ(result.output.err, Lines{"TARVIC ERROR: CANNOT OPEN " + path + ": not an HDF5 file"});
    Header header;
    // Nothing closes the plugin between cases: a refused file that stayed in the pool would also
    // make the next case fail, with the line about one file at a time.
    EXPECT_EQ(getHeader(&header).errorFlag, -2) << "the pool stays empty";
  }
}

TEST_F(PluginProtocol, ANullFileNameOpensNothing) {
  CallResult result = openFile(nullptr);
  EXPECT_EQ(result.errorFlag, -4);
  // The same pair of lines as for a missing file, with nothing after the last space where the path
  // would stand.
  EXPECT_EQ(result.output.err,
            (Lines{"TARVIC ERROR: OPENING FILE RETURNED ERROR CODE: 2", "TARVIC ERROR: CANNOT OPEN "}));
}

TEST_F(PluginProtocol, OpeningWritesOnlyTheBanner) {
  CallResult result = openFile(someFile());
  EXPECT_EQ(result.errorFlag, 0);
  EXPECT_EQ(result.output.out, BANNER);
  EXPECT_EQ(result.output.err, Lines{});
}

TEST_F(PluginProtocol, OnlyOneFileIsOpenAtATime) {
  ASSERT_EQ(openFile(someFile()).errorFlag, 0);
  // This path does not exist, yet no system error line is expected: the plugin must notice the
  // file already open before it tries the new one.
  CallResult result = openFile("/no/such/file.h5");
  EXPECT_EQ(result.errorFlag, -4);
  EXPECT_EQ(result.output.out, BANNER) << "the banner comes on every call";
  EXPECT_EQ(result.output.err, Lines{"TARVIC ERROR: CAN ONLY OPEN ONE FILE AT A TIME "});

  std::vector<int> frame(4, UNTOUCHED);
  result = getData(1, frame);
  EXPECT_EQ(result.output.err, Lines{"TARVIC ERROR: NO HEADER HAS BEEN READ YET"}) << "the first file is still open";
}

TEST_F(PluginProtocol, FramesBeforeTheHeaderAreRefused) {
  ASSERT_EQ(openFile(someFile()).errorFlag, 0);
  // Frames count from 1, so 0 would be wrong even after a header. The same answer for all three
  // numbers shows that the missing header is reported first.
  for (int frameNumber : {1, 16, 0}) {
    std::vector<int> frame(4, UNTOUCHED);
    CallResult result = getData(frameNumber, frame);
    EXPECT_EQ(result.errorFlag, -2);
    EXPECT_EQ(result.output.err, Lines{"TARVIC ERROR: NO HEADER HAS BEEN READ YET"});
    EXPECT_EQ(frame, std::vector<int>(4, UNTOUCHED));
  }
}

TEST_F(PluginProtocol, ClosingEmptiesThePoolAndAFileOpensAgain) {
  EXPECT_EQ(closeFile().err, Lines{}) << "closing with nothing open does nothing";
  ASSERT_EQ(openFile(someFile()).errorFlag, 0);
  // Closing returns output but no error flag, so silence on both streams is the only sign of
  // success.
  Output closed = closeFile();
  EXPECT_EQ(closed.out, Lines{});
  EXPECT_EQ(closed.err, Lines{});

  Header header;
  EXPECT_EQ(getHeader(&header).errorFlag, -2);
  // Had the close left the first file in the pool, this call would return -4, as a second open
  // does.
  CallResult reopened = openFile(someFile());
  EXPECT_EQ(reopened.errorFlag, 0);
  EXPECT_EQ(reopened.output.err, Lines{});
}

}  // namespace
