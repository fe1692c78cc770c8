// Frame stacks kept in external raw data files (contiguous datasets whose
// bytes lie in plain files the dataset names, segment after segment): every
// frame as written, the files named as the HDF5 library finds them (absolute
// names as they are; relative ones after HDF5_EXTFILE_PREFIX, ${ORIGIN}
// standing for the folder of the file that holds the dataset, else from the
// current directory); a raw file missing, cut short, a FIFO or a folder
// fails the frames it holds, each with a line that says so, and only those.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/PluginCalls.h"
#include "support/expected_frames.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// Sets the process's current directory and HDF5_EXTFILE_PREFIX while it lives.
class Surroundings {
 public:
  Surroundings(const std::string& directory, const char* prefix) : previous_(fs::current_path()) {
    fs::current_path(directory);
    if (prefix != nullptr) {
      setenv("HDF5_EXTFILE_PREFIX", prefix, 1);
    } else {
      unsetenv("HDF5_EXTFILE_PREFIX");
    }
  }
  ~Surroundings() {
    fs::current_path(previous_);
    unsetenv("HDF5_EXTFILE_PREFIX");
  }

 private:
  fs::path previous_;
};

struct RawCase {
  const char* name;
  std::vector<std::string> args;
  bool inFixtureDir;   // the current directory the fixture's folder, else another one
  const char* prefix;  // HDF5_EXTFILE_PREFIX; null: unset
};

void PrintTo(const RawCase& c, std::ostream* out) { *out << c.name; }

class ExternalRaw : public ::testing::TestWithParam<RawCase> {
 protected:
  void SetUp() override { closeFile(); }
  void TearDown() override { closeFile(); }
};

const std::vector<RawCase> CASES = {
    {"data-files-from-their-folder", {"--external-raw", "relative", "--frames", "7", "--frames-per-file", "3"}, false,
     "${ORIGIN}"},
    {"data-files-from-the-current-directory", {"--external-raw", "relative", "--frames", "5"}, true, nullptr},
    {"in-master-under-a-prefix", {"--external-raw", "relative", "--in-master", "--frames", "4"}, false, "FIXTURE"},
    {"absolute-names", {"--external-raw", "absolute", "--frames", "5"}, false, "/nonexistent"},
    {"nxmx-big-endian-i32", {"--external-raw", "relative", "--nxmx", "--in-master", "--frames", "4", "--pixel", "i32",
                             "--byte-order", "big"}, false, "${ORIGIN}/"},
    {"f32-detector-size", {"--external-raw", "relative", "--pixel", "f32", "--width", "1030", "--height", "514",
                           "--frames", "3"}, false, "${ORIGIN}"},
};

TEST_P(ExternalRaw, EveryFrameIsReadFromTheRawFiles) {
  const RawCase& c = GetParam();
  const fixture::Files files = fixture::make(std::string("external-raw-") + c.name, c.args);
  const std::string prefix = c.prefix != nullptr && std::string(c.prefix) == "FIXTURE" ? files.dir : "";
  const Surroundings surroundings(c.inFixtureDir ? files.dir : fixture::scratchDir("elsewhere"),
                                  prefix.empty() ? c.prefix : prefix.c_str());
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  const int frames = std::stoi(files.value("nframes"));
  ASSERT_EQ(header.numberOfFrames, frames);
  const std::vector<int> mask = expected::hostMask(files);
  const std::vector<char> stored = files.bytes("frames.bin");
  for (int n = 1; n <= frames; ++n) {
    std::vector<int> frame(mask.size(), UNTOUCHED);
    const CallResult result = getData(n, frame);
    ASSERT_EQ(result.errorFlag, 0) << "frame " << n << ": " << ::testing::PrintToString(result.output.err);
    EXPECT_EQ(frame, expected::hostFrame(files, stored, mask, n)) << "frame " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExternalRaw, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<RawCase>& parameter) {
                           std::string name = parameter.param.name;
                           for (char& ch : name) ch = ch == '-' ? '_' : ch;
                           return name;
                         });

// Five frames, two to a data file: frames 3 and 4 lie in data_000002.h5,
// whose first raw file holds frame 3 and the first byte of frame 4.
TEST(ExternalRawFailures, ARawFileThatCannotBeReadFailsItsFramesAlone) {
  closeFile();
  const fixture::Files original = fixture::make("external-raw-failures", {"--external-raw", "relative", "--frames", "5"});
  struct Case {
    const char* name;
    const char* file;  // the raw file changed, of data_000002.h5
    void (*change)(const std::string& path);
    std::string reason;  // after the raw file's path
    std::vector<int> failing;
  };
  const Case cases[] = {
      {"missing", "raw2", [](const std::string& path) { fs::remove(path); }, ": No such file or directory", {4}},
      {"cut short", "raw2", [](const std::string& path) { fs::resize_file(path, fs::file_size(path) - 1); },
       " cut short at 238 of 239 bytes", {4}},
      {"a FIFO", "raw1",
       [](const std::string& path) {
         fs::remove(path);
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
       },
       " is not a regular file", {3, 4}},
      {"a folder", "raw1",
       [](const std::string& path) {
         fs::remove(path);
         fs::create_directory(path);
       },
       " is not a regular file", {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fixture::scratchDir(std::string("external-raw-") + std::to_string(&c - cases));
    fs::copy(original.dir, dir, fs::copy_options::recursive);
    const std::string raw = dir + "/data_000002.h5.data." + c.file;
    c.change(raw);
    const Surroundings surroundings(fixture::scratchDir("elsewhere"), "${ORIGIN}");
    ASSERT_EQ(openFile(dir + "/master.h5").errorFlag, 0);
    Header header;
    ASSERT_EQ(getHeader(&header).errorFlag, 0);
    const std::vector<int> mask = expected::hostMask(original);
    const std::vector<char> stored = original.bytes("frames.bin");
    for (int n = 1; n <= 5; ++n) {
      std::vector<int> frame(mask.size(), UNTOUCHED);
      const CallResult result = getData(n, frame);
      if (std::find(c.failing.begin(), c.failing.end(), n) == c.failing.end()) {
        EXPECT_EQ(result.errorFlag, 0) << "frame " << n;
        EXPECT_EQ(frame, expected::hostFrame(original, stored, mask, n)) << "frame " << n;
        continue;
      }
      EXPECT_EQ(result.errorFlag, -2) << "frame " << n;
      expectLines(result.output.err, {"TARVIC ERROR: CANNOT OPEN FRAME " + std::to_string(n) +
                                      ": external raw data file " + raw + c.reason});
    }
    closeFile();
  }
}

// Without a prefix, relative names are taken from the current directory, as
// the HDF5 library takes them: from another folder the frames are not found.
TEST(ExternalRawFailures, RelativeNamesWithoutAPrefixAreTakenFromTheCurrentDirectory) {
  closeFile();
  const fixture::Files files = fixture::make("external-raw-in-master", {"--external-raw", "relative", "--in-master",
                                                                        "--frames", "4"});
  const std::string elsewhere = fixture::scratchDir("elsewhere");
  const Surroundings surroundings(elsewhere, nullptr);
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  std::vector<int> frame(static_cast<size_t>(header.width) * static_cast<size_t>(header.height), UNTOUCHED);
  const CallResult result = getData(1, frame);
  EXPECT_EQ(result.errorFlag, -2);
  expectLines(result.output.err, {"TARVIC ERROR: CANNOT OPEN FRAME 1: external raw data file "
                                  "master.h5.data.raw1: No such file or directory"});
  closeFile();
}

}  // namespace
