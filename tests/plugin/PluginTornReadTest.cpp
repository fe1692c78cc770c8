// A structure read while its writer rewrites it fails its checksum. In a file
// a single-writer/multiple-reader (SWMR) writer has open, that is how a torn
// read shows: the read is tried again, a bounded number of times over about a
// second while the file changes, and the header or the frame arrives once the
// structure is whole again; it is never read from the torn structure. A file
// that has stopped changing has no writer at work, and in any other file the
// mismatch is damage: both are reported without waiting.
//
// The files are copies of what the writer (the HDF5 library, in SWMR mode in
// another process) wrote, with one byte of a structure of the first data file
// changed in place, and changed back while the plugin reads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plugin/PluginCalls.h"
#include "support/expected_frames.h"
#include "support/fixtures.h"
#include "support/live_writer.h"

namespace {

namespace fs = std::filesystem;

// A structure of the first data file, and a byte in it that only its checksum
// covers: nothing else of the structure is read from it.
struct Torn {
  const char* name;
  const char* signature;  // where the structure starts; null for the superblock at the start of the file
  size_t byte;
  bool header;          // the header reads it; otherwise frame 1 does
  const char* failure;  // the line of the read that fails, after MASTER the master file's path
};

const Torn TORN[] = {
    // The number of secondary blocks, in the header of the frames' chunk index.
    {"chunk_index", "EAHD", 12, false, "TARVIC ERROR: CANNOT OPEN FRAME 1: checksum mismatch in extensible array header*"},
    // The base address, read when the header resolves the first data file.
    {"superblock", nullptr, 12, true,
     "TARVIC ERROR: CANNOT READ /entry/data/data_000001 FROM MASTER: checksum mismatch in superblock at address 0"},
};

class TornRead : public ::testing::Test {
 protected:
  void SetUp() override { closeFile(); }
  void TearDown() override { closeFile(); }

  // A copy of the writer's files as they are now, in a folder of their own.
  static fixture::Files copyOf(const fixture::LiveWriter& writer, const std::string& name) {
    fixture::Files copy = writer.files();
    copy.dir = fixture::scratchDir(name);
    copy.master = copy.dir + "/master.h5";
    for (const auto& entry : fs::directory_iterator(writer.files().dir)) {
      fs::copy_file(entry.path(), copy.dir + "/" + entry.path().filename().string());
    }
    return copy;
  }

  // Writes `value` over the byte at `offset` of the first data file, in place.
  static void patch(const fixture::Files& files, size_t offset, char value) {
    const int fd = ::open((files.dir + "/data_000001.h5").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &value, 1, static_cast<off_t>(offset)), 1);
    close(fd);
  }

  // Reads the header, then frame 1 of `files` with the byte of `torn` changed
  // before the read that meets it, while another thread changes it back after
  // `repairAfter` (never when zero), writing the changed byte again every
  // `writeEvery` until then (never when zero), as a writer at work changes
  // its file. Returns that read's result; `unchangedFor_` is then the longest
  // the file may have gone without a write until the repair.
  CallResult readTorn(const fixture::Files& files, const Torn& torn, std::chrono::milliseconds repairAfter,
                      std::chrono::milliseconds writeEvery = std::chrono::milliseconds(0)) {
    const std::vector<char> bytes = files.bytes("data_000001.h5");
    size_t offset = torn.byte;
    if (torn.signature != nullptr) {
      const std::string signature = torn.signature;
      const auto found = std::search(bytes.begin(), bytes.end(), signature.begin(), signature.end());
      EXPECT_NE(found, bytes.end());
      offset += static_cast<size_t>(found - bytes.begin());
    }
    const char original = bytes[offset];
    EXPECT_EQ(openFile(files.master).errorFlag, 0);
    Header header;
    if (!torn.header) {
      EXPECT_EQ(getHeader(&header).errorFlag, 0);
    }
    const char changed = static_cast<char>(original ^ 0x5A);
    // From the start of a write to the end of the next one.
    auto writeStarted = std::chrono::steady_clock::now();
    unchangedFor_ = {};
    auto write = [&](char value) {
      const auto start = std::chrono::steady_clock::now();
      patch(files, offset, value);
      unchangedFor_ = std::max(unchangedFor_, std::chrono::steady_clock::now() - writeStarted);
      writeStarted = start;
    };
    write(changed);
    std::thread repair([&] {
      if (repairAfter.count() == 0) return;
      const auto until = std::chrono::steady_clock::now() + repairAfter;
      while (writeEvery.count() != 0 && std::chrono::steady_clock::now() + writeEvery < until) {
        std::this_thread::sleep_for(writeEvery);
        write(changed);
      }
      std::this_thread::sleep_until(until);
      write(original);
    });
    frame_.assign(expected::hostMask(files).size(), UNTOUCHED);
    const CallResult result = torn.header ? getHeader(&header) : getData(1, frame_);
    repair.join();
    if (torn.header && result.errorFlag == 0) {
      EXPECT_EQ(header.numberOfFrames, 6);
    }
    return result;
  }

  void expectFailed(const fixture::Files& files, const CallResult& result, const Torn& torn) {
    EXPECT_EQ(result.errorFlag, torn.header ? -4 : -2);
    std::string failure = torn.failure;
    const size_t master = failure.find("MASTER");
    if (master != std::string::npos) failure.replace(master, 6, files.master);
    expectLines(result.output.err, {failure});
    EXPECT_EQ(frame_, std::vector<int>(frame_.size(), UNTOUCHED));
  }

  // After a read that failed: whether it may be made again, as the file
  // went unchanged for longer than LONGEST_STILL before the repair (on a
  // loaded machine the thread that writes may wait its turn that long, and
  // the file then rightly looks abandoned), in fewer than ten runs. A failure
  // otherwise is a fault, reported here.
  bool mayTryAgain(const CallResult& result, int run) const {
    const auto still = std::chrono::duration_cast<std::chrono::milliseconds>(unchangedFor_);
    if (still <= LONGEST_STILL) {
      ADD_FAILURE() << "failed while the file went no longer than " << still.count()
                    << " ms without a write: " << ::testing::PrintToString(result.output.err);
      return false;
    }
    if (run >= 10) {
      ADD_FAILURE() << "the writing thread was held up in every run, for up to " << still.count() << " ms";
      return false;
    }
    return true;
  }

  // Well under the tenth of a second a file open by a SWMR writer may stay
  // unchanged before a read in it fails.
  static constexpr std::chrono::milliseconds LONGEST_STILL{50};

  std::vector<int> frame_;
  std::chrono::steady_clock::duration unchangedFor_{};
};

TEST_F(TornRead, InAFileOpenBySwmrWriterIsTriedAgainUntilTheStructureIsWhole) {
  fixture::LiveWriter writer("torn-live", {"--frames", "6", "--frames-per-file", "5", "--filter", "bitshuffle"}, 3);
  for (const Torn& torn : TORN) {
    SCOPED_TRACE(torn.name);
    const fixture::Files files = copyOf(writer, std::string("torn-live-") + torn.name);
    for (int run = 1;; ++run) {
      const CallResult result = readTorn(files, torn, std::chrono::milliseconds(40));
      if (result.errorFlag != 0) {
        closeFile();
        if (mayTryAgain(result, run)) continue;
        break;
      }
      EXPECT_TRUE(result.output.err.empty()) << ::testing::PrintToString(result.output.err);
      const std::vector<int> mask = expected::hostMask(files);
      if (torn.header) {
        ASSERT_EQ(getData(1, frame_).errorFlag, 0);
      }
      EXPECT_EQ(frame_, expected::hostFrame(files, files.bytes("frames.bin"), mask, 1));
      closeFile();
      break;
    }
  }
}

// A writer that goes on writing may take longer than a moment to make the
// structure whole again: while its file changes (every 10 ms), the read is
// tried again.
TEST_F(TornRead, InAFileThatGoesOnChangingIsTriedAgainWhileItChanges) {
  fixture::LiveWriter writer("torn-changing", {"--frames", "6", "--frames-per-file", "5", "--filter", "bitshuffle"}, 3);
  for (const Torn& torn : TORN) {
    SCOPED_TRACE(torn.name);
    const fixture::Files files = copyOf(writer, std::string("torn-changing-") + torn.name);
    for (int run = 1;; ++run) {
      const CallResult result = readTorn(files, torn, std::chrono::milliseconds(400), std::chrono::milliseconds(10));
      closeFile();
      if (result.errorFlag == 0 || !mayTryAgain(result, run)) break;
    }
  }
}

// A file that keeps its SWMR flag and its damage without changing (its writer
// died) has no writer to make it whole: the read fails once the file has
// stayed as it is for a moment, well before a repair that comes later.
TEST_F(TornRead, InAFileThatStopsChangingFailsWithoutWaitingForARepair) {
  fixture::LiveWriter writer("torn-still", {"--frames", "6", "--frames-per-file", "5"}, 3);
  for (const Torn& torn : TORN) {
    SCOPED_TRACE(torn.name);
    const fixture::Files files = copyOf(writer, std::string("torn-still-") + torn.name);
    expectFailed(files, readTorn(files, torn, std::chrono::milliseconds(500)), torn);
    closeFile();
  }
}

TEST_F(TornRead, ThatStaysTornFailsWithTheChecksumAfterTheLastTry) {
  fixture::LiveWriter writer("torn-stays", {"--frames", "6", "--frames-per-file", "5"}, 3);
  for (const Torn& torn : TORN) {
    SCOPED_TRACE(torn.name);
    const fixture::Files files = copyOf(writer, std::string("torn-stays-") + torn.name);
    expectFailed(files, readTorn(files, torn, std::chrono::milliseconds(0)), torn);
    closeFile();
  }
}

TEST_F(TornRead, InAFileNoWriterHasOpenIsReportedAtOnce) {
  fixture::LiveWriter writer("torn-closed", {"--frames", "6", "--frames-per-file", "5"}, 3);
  writer.finish();
  for (const Torn& torn : TORN) {
    SCOPED_TRACE(torn.name);
    // Repaired long after a read that tried again would have seen it whole.
    const fixture::Files files = copyOf(writer, std::string("torn-closed-") + torn.name);
    expectFailed(files, readTorn(files, torn, std::chrono::milliseconds(300)), torn);
    closeFile();
  }
}

}  // namespace
