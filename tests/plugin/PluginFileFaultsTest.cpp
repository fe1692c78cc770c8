// Faults of the file system under a collection: reads that fail with an I/O
// error, holes in a sparse file on a file system that is full, files copied
// over, truncated or appended to while frames are read, and FIFOs where files
// are expected. None of them may stop or hang the host: every call returns,
// every frame arrives exactly or fails with a line that says why, and a frame
// whose bytes cannot be read fails alone.
//
// The I/O errors come from a file system in user space (faultfs/fault_fs.c)
// and the full file system is a small tmpfs; both are mounted here, which
// takes root and /dev/fuse. Without them those tests skip and say why.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/PluginCalls.h"
#include "support/expected_frames.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// Frames of 64 x 64 unfiltered 16-bit pixels (8 KiB, two pages), 6 to a data
// file: each frame's chunk covers whole pages of its own.
const std::vector<std::string> FRAMES_ARGS{"--filter", "none", "--width", "64", "--height", "64",
                                           "--frames", "12", "--frames-per-file", "6"};
constexpr int FRAMES = 12;
constexpr size_t PAGE = 4096;

fixture::Files copyInto(const fixture::Files& files, const std::string& dir) {
  fixture::Files copy = files;
  copy.dir = dir;
  copy.master = dir + "/" + files.value("master");
  fs::copy(files.dir, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return copy;
}

// Where the chunk of each frame of the data file at `path` lies: (offset, size),
// as the HDF5 library finds it.
std::vector<std::pair<uint64_t, uint64_t>> chunkPlaces(const std::string& path) {
  const std::string command = std::string(TARVIC_FIXTURE_PYTHON) +
                              " -c 'import h5py, sys\n"
                              "d = h5py.File(sys.argv[1], \"r\")[\"/entry/data/data\"]\n"
                              "for i in range(d.id.get_num_chunks()):\n"
                              "    c = d.id.get_chunk_info(i)\n"
                              "    print(c.byte_offset, c.size)' '" +
                              path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::vector<std::pair<uint64_t, uint64_t>> places;
  unsigned long long offset = 0, size = 0;
  while (std::fscanf(pipe, "%llu %llu", &offset, &size) == 2) places.emplace_back(offset, size);
  pclose(pipe);
  return places;
}

// What reading every frame of a collection gave.
struct Outcome {
  int errorFlag;
  std::vector<std::string> lines;
  std::vector<int> pixels;
};

std::vector<Outcome> readAll(const std::string& master, size_t pixels) {
  std::vector<Outcome> outcomes;
  EXPECT_EQ(openFile(master).errorFlag, 0);
  Header header;
  EXPECT_EQ(getHeader(&header).errorFlag, 0);
  for (int n = 1; n <= FRAMES; ++n) {
    std::vector<int> frame(pixels, UNTOUCHED);
    const CallResult result = getData(n, frame);
    outcomes.push_back({result.errorFlag, result.output.err, frame});
  }
  closeFile();
  return outcomes;
}

// Runs `command` through the shell; its exit status.
int run(const std::string& command) { return std::system(command.c_str()); }

// Reads every frame of the open collection on 16 threads while `changed` (a
// file of the second data file's) is copied over in place 200 times, by
// turns from `theirs` and `ours`, its copies in two other folders. Each frame
// must arrive as `oursExpected` or, past the first half (the second data
// file's frames), as `theirsExpected`, or fail with a line.
void readWhileCopiedOver(const std::string& changed, const std::string& theirs, const std::string& ours,
                         const std::vector<std::vector<int>>& oursExpected,
                         const std::vector<std::vector<int>>& theirsExpected) {
  std::atomic<bool> reading{true};
  std::atomic<int> wrong{0}, failed{0}, delivered{0};
  auto reader = [&](int thread) {
    std::vector<int> frame(oursExpected.front().size());
    std::vector<int> info(5);
    while (reading.load()) {
      for (int k = 0; k < FRAMES; ++k) {
        int n = (k + thread) % FRAMES + 1;
        int errorFlag = 1;
        plugin().getData(&n, nullptr, nullptr, frame.data(), info.data(), &errorFlag);
        const size_t i = static_cast<size_t>(n - 1);
        if (errorFlag != 0) {
          ++failed;
        } else if (frame != oursExpected[i] && !(n > FRAMES / 2 && frame == theirsExpected[i])) {
          ++wrong;
        } else {
          ++delivered;
        }
      }
    }
  };
  auto changer = [&] {
    for (int round = 0; round < 200; ++round) run("cp '" + (round % 2 == 0 ? theirs : ours) + "' '" + changed + "'");
    reading = false;
  };
  const Output output = captureOutput([&] {
    std::thread changing(changer);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) threads.emplace_back(reader, t);
    changing.join();
    for (std::thread& thread : threads) thread.join();
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(delivered.load(), 0);
  size_t lines = 0;
  for (const std::string& line : output.err) {
    if (line.rfind("TARVIC ERROR: CANNOT OPEN FRAME ", 0) == 0 || line.rfind("TARVIC ERROR: CANNOT READ FRAME ", 0) == 0) {
      ++lines;
    }
  }
  EXPECT_EQ(lines, static_cast<size_t>(failed.load()));
}

class FileFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    closeFile();
    files_ = fixture::make("file-faults", FRAMES_ARGS);
    mask_ = expected::hostMask(files_);
    const std::vector<char> stored = files_.bytes("frames.bin");
    for (int n = 1; n <= FRAMES; ++n) expected_.push_back(expected::hostFrame(files_, stored, mask_, n));
  }
  void TearDown() override { closeFile(); }

  // Skips unless this process may mount file systems.
  bool mayMount() {
    if (geteuid() != 0) return false;
    return access("/dev/fuse", R_OK | W_OK) == 0;
  }

  fixture::Files files_;
  std::vector<int> mask_;
  std::vector<std::vector<int>> expected_;
};

// The second data file fails every read that reaches into its fourth frame's
// chunk or beyond, with EIO: frames 1 to 9 arrive exactly, frames 10 to 12 fail,
// each alone, with the system's words for the error.
TEST_F(FileFaults, AnIoErrorFailsTheFramesWhoseBytesCannotBeReadAndOnlyThose) {
#ifndef TARVIC_FAULT_FS
  GTEST_SKIP() << "built without libfuse3: the file system that fails reads is missing";
#else
  if (!mayMount()) GTEST_SKIP() << "mounting the faulty file system takes root and /dev/fuse";
  const std::vector<std::pair<uint64_t, uint64_t>> chunks = chunkPlaces(files_.dir + "/data_000002.h5");
  ASSERT_EQ(chunks.size(), 6u);
  const std::string mount = fixture::scratchDir("eio-mount");
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // unmounts when the test ends, however it ends
    // From the first page boundary in the chunk on: the kernel reads whole pages.
    const std::string from = std::to_string((chunks[3].first + PAGE - 1) / PAGE * PAGE);
    execl(TARVIC_FAULT_FS, "fault_fs", files_.dir.c_str(), mount.c_str(), "data_000002.h5", from.c_str(), "-f", "-s",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string master = mount + "/" + files_.value("master");
  for (int wait = 0; wait < 500 && access(master.c_str(), R_OK) != 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool mounted = access(master.c_str(), R_OK) == 0;
  std::vector<Outcome> outcomes;
  if (mounted) {
    EXPECT_NE(run("dd if='" + mount + "/data_000002.h5' of=/dev/null status=none 2>/dev/null"), 0)
        << "the file system does not fail the reads";
    outcomes = readAll(master, mask_.size());
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  ASSERT_TRUE(mounted) << "the faulty file system did not come up";
  for (int n = 1; n <= FRAMES; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    const Outcome& outcome = outcomes[static_cast<size_t>(n - 1)];
    if (n <= 9) {
      EXPECT_EQ(outcome.errorFlag, 0) << ::testing::PrintToString(outcome.lines);
      EXPECT_EQ(outcome.pixels, expected_[static_cast<size_t>(n - 1)]);
    } else {
      EXPECT_EQ(outcome.errorFlag, -2);
      expectLines(outcome.lines,
                  {"TARVIC ERROR: CANNOT OPEN FRAME " + std::to_string(n) + ": " + mount + "/data_000002.h5: read at byte *"});
      const std::string words = ": Input/output error";
      ASSERT_EQ(outcome.lines.size(), 1u);
      EXPECT_EQ(outcome.lines[0].substr(outcome.lines[0].size() - std::min(words.size(), outcome.lines[0].size())),
                words);
      EXPECT_EQ(outcome.pixels, std::vector<int>(mask_.size(), UNTOUCHED));
    }
  }
#endif
}

// A data file on a tmpfs that is full, with the pages of its fifth frame's
// chunk a hole: touching a hole through a mapping there is a signal, where
// read() gives zeros. That frame arrives with zeros in the hole's place, as the
// file holds them; every other frame arrives exactly.
TEST_F(FileFaults, AHoleInAFileOnAFullFileSystemReadsAsZeros) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs takes root";
  const std::string dir = fixture::scratchDir("full-tmpfs");
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m"), 0) << "cannot mount a tmpfs: " << errno;
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  const fixture::Files files = copyInto(files_, dir);
  const std::string data = dir + "/data_000001.h5";
  const std::pair<uint64_t, uint64_t> chunk = chunkPlaces(data).at(4);
  const uint64_t from = (chunk.first + PAGE - 1) / PAGE * PAGE;
  const uint64_t to = (chunk.first + chunk.second) / PAGE * PAGE;
  ASSERT_LT(from, to);
  const int fd = open(data.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                      static_cast<off_t>(to - from)), 0);
  close(fd);
  run("dd if=/dev/zero of='" + dir + "/filler' bs=4096 status=none 2>/dev/null");  // until the tmpfs is full
  const std::vector<Outcome> outcomes = readAll(files.master, mask_.size());

  std::vector<char> stored = files_.bytes("frames.bin");
  const size_t frameBytes = mask_.size() * 2;
  std::fill(stored.begin() + static_cast<std::ptrdiff_t>(4 * frameBytes + (from - chunk.first)),
            stored.begin() + static_cast<std::ptrdiff_t>(4 * frameBytes + (to - chunk.first)), 0);
  for (int n = 1; n <= FRAMES; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    const Outcome& outcome = outcomes.at(static_cast<size_t>(n - 1));
    EXPECT_EQ(outcome.errorFlag, 0) << ::testing::PrintToString(outcome.lines);
    EXPECT_EQ(outcome.pixels, expected::hostFrame(files_, stored, mask_, n));
  }
}

// While 16 threads read every frame again and again, the data files are
// copied over in place (cp truncates the file and writes it anew), truncated
// and restored, and appended to. Every frame either arrives exactly or fails
// with a line; the host is never stopped.
//
// A cut that takes away bytes the file was written with ends at a page
// boundary, as cp's cut to nothing does (the cut after the append takes away
// only what was appended). A cut that ends inside a page has the system zero
// the rest of that page before it lets the pages after it go, and a read
// that began before the cut can return those zeros as the file's bytes,
// whole and without an error; once the file is restored, its size and time
// of last change can be as they were (they change in steps of a clock tick),
// so no reader can tell.
TEST_F(FileFaults, DataFilesChangedInPlaceWhileThreadsReadGiveFramesExactlyOrLines) {
  const fixture::Files files = copyInto(files_, fixture::scratchDir("changed-in-place"));
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  std::atomic<bool> reading{true};
  std::atomic<int> wrong{0}, failed{0}, silent{0};
  auto reader = [&](int thread) {
    std::vector<int> frame(mask_.size());
    std::vector<int> info(5);
    while (reading.load()) {
      for (int k = 0; k < FRAMES; ++k) {
        int n = (k + thread) % FRAMES + 1;
        int errorFlag = 1;
        plugin().getData(&n, nullptr, nullptr, frame.data(), info.data(), &errorFlag);
        if (errorFlag != 0) {
          ++failed;
        } else if (frame != expected_[static_cast<size_t>(n - 1)]) {
          ++wrong;
        }
      }
    }
  };
  auto changer = [&] {
    const std::string original = files_.dir + "/data_000002.h5";
    const std::string data = files.dir + "/data_000002.h5";
    const uintmax_t size = fs::file_size(original);
    for (int round = 0; round < 300; ++round) {
      switch (round % 3) {
        case 0:
          run("cp '" + original + "' '" + data + "'");
          break;
        case 1:
          fs::resize_file(data, size / 2 / PAGE * PAGE);
          fs::copy_file(original, data, fs::copy_options::overwrite_existing);
          break;
        default:
          std::ofstream(data, std::ios::binary | std::ios::app) << std::string(PAGE, 'x');
          fs::resize_file(data, size);
          break;
      }
    }
    reading = false;
  };
  const Output output = captureOutput([&] {
    std::thread changing(changer);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) threads.emplace_back(reader, t);
    changing.join();
    for (std::thread& thread : threads) thread.join();
  });
  EXPECT_EQ(wrong.load(), 0);
  // A line for every failure, each whole.
  size_t lines = 0;
  for (const std::string& line : output.err) {
    if (line.rfind("TARVIC ERROR: CANNOT OPEN FRAME ", 0) == 0 || line.rfind("TARVIC ERROR: CANNOT READ FRAME ", 0) == 0) {
      ++lines;
    } else if (line.rfind("TARVIC ERROR: ", 0) != 0 && line.rfind("exception during path resolve: ", 0) != 0) {
      ++silent;
    }
  }
  EXPECT_EQ(silent.load(), 0) << ::testing::PrintToString(output.err);
  EXPECT_EQ(lines, static_cast<size_t>(failed.load()));
  closeFile();
}

// Frames of 4 x 4 tiles in a data file that `cp` copies over in place, by
// turns with another collection of the same layout and other pixels, while
// 16 threads read: each tile is read with a pread of its own, so a frame read
// across a copy would take tiles of both. Every frame arrives whole from one
// of the two, or fails with a line.
TEST_F(FileFaults, TiledFramesOfADataFileCopiedOverInPlaceNeverMixTwoVersions) {
  for (const char* filter : {"none", "bitshuffle", "deflate"}) {
    SCOPED_TRACE(filter);
    std::vector<std::string> args{"--filter", filter,   "--width",           "64", "--height", "64", "--frames",
                                  "12",       "--frames-per-file", "6",  "--tile",   "16", "16"};
    std::vector<std::string> otherArgs = args;
    otherArgs.insert(otherArgs.end(), {"--seed", "2"});
    const fixture::Files ours = fixture::make(std::string("file-faults-tiles-") + filter, args);
    const fixture::Files theirs = fixture::make(std::string("file-faults-tiles-other-") + filter, otherArgs);
    const fixture::Files files = copyInto(ours, fixture::scratchDir(std::string("tiles-in-place-") + filter));
    // Both as the host sees them through the open collection's mask.
    const std::vector<int> mask = expected::hostMask(ours);
    std::vector<std::vector<int>> oursExpected, theirsExpected;
    for (int n = 1; n <= FRAMES; ++n) {
      oursExpected.push_back(expected::hostFrame(ours, ours.bytes("frames.bin"), mask, n));
      theirsExpected.push_back(expected::hostFrame(theirs, theirs.bytes("frames.bin"), mask, n));
    }
    ASSERT_NE(oursExpected.back(), theirsExpected.back());
    ASSERT_EQ(openFile(files.master).errorFlag, 0);
    Header header;
    ASSERT_EQ(getHeader(&header).errorFlag, 0);
    readWhileCopiedOver(files.dir + "/data_000002.h5", theirs.dir + "/data_000002.h5", ours.dir + "/data_000002.h5",
                        oursExpected, theirsExpected);
    closeFile();
  }
}

// Frames of a data file kept in two external raw data files, the second of
// which `cp` copies over in place, by turns with that of another collection
// of the same layout and other pixels, while 16 threads read. A frame of
// many pages is read in several steps, so a read across a copy would take
// pages of both versions. Every frame arrives whole from one of the two
// raw files the second could hold, or fails with a line.
TEST_F(FileFaults, FramesOfAnExternalRawFileCopiedOverInPlaceNeverMixTwoVersions) {
  const std::vector<std::string> args{"--external-raw", "relative", "--width", "1024", "--height", "1024",
                                      "--frames", "12", "--frames-per-file", "6"};
  std::vector<std::string> otherArgs = args;
  otherArgs.insert(otherArgs.end(), {"--seed", "2"});
  const fixture::Files ours = fixture::make("file-faults-raw", args);
  const fixture::Files theirs = fixture::make("file-faults-raw-other", otherArgs);
  const fixture::Files files = copyInto(ours, fixture::scratchDir("raw-in-place"));
  std::string rawName;  // the second raw file of the second data file
  for (const fs::directory_entry& entry : fs::directory_iterator(files.dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("data_000002.h5.", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".raw2") == 0) {
      rawName = name;
    }
  }
  ASSERT_FALSE(rawName.empty());
  // The frames with the second raw file of either collection: the data
  // file's elements from its first half and one byte on lie in it.
  const std::vector<char> oursStored = ours.bytes("frames.bin");
  const std::vector<char> theirsStored = theirs.bytes("frames.bin");
  ASSERT_EQ(oursStored.size(), theirsStored.size());
  const size_t fileBytes = oursStored.size() / 2;
  std::vector<char> withTheirs = oursStored;
  std::copy(theirsStored.begin() + static_cast<std::ptrdiff_t>(fileBytes + fileBytes / 2 + 1), theirsStored.end(),
            withTheirs.begin() + static_cast<std::ptrdiff_t>(fileBytes + fileBytes / 2 + 1));
  const std::vector<int> mask = expected::hostMask(ours);
  std::vector<std::vector<int>> oursExpected, theirsExpected;
  for (int n = 1; n <= FRAMES; ++n) {
    oursExpected.push_back(expected::hostFrame(ours, oursStored, mask, n));
    theirsExpected.push_back(expected::hostFrame(ours, withTheirs, mask, n));
  }
  ASSERT_NE(oursExpected.back(), theirsExpected.back());
  setenv("HDF5_EXTFILE_PREFIX", "${ORIGIN}", 1);
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  readWhileCopiedOver(files.dir + "/" + rawName, theirs.dir + "/" + rawName, ours.dir + "/" + rawName, oursExpected,
                      theirsExpected);
  unsetenv("HDF5_EXTFILE_PREFIX");
  closeFile();
}

// A FIFO where the plugin expects a file: the master, the first data file, a
// later data file, a virtual dataset's source. Opening one with open(O_RDONLY)
// would wait for a writer forever; each is refused with a line that says
// what it is, and the calls return.
TEST_F(FileFaults, AFifoWhereAFileIsExpectedIsRefusedAndEveryCallReturns) {
  auto fifoInPlaceOf = [](const fixture::Files& files, const std::string& name) {
    const std::string path = files.dir + "/" + name;
    fs::remove(path);
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
  };
  {
    const fixture::Files files = copyInto(files_, fixture::scratchDir("fifo-master"));
    const std::string fifo = fifoInPlaceOf(files, files.value("master"));
    const CallResult opened = openFile(fifo);
    EXPECT_EQ(opened.errorFlag, -4);
    expectLines(opened.output.err,
                {"TARVIC ERROR: " + fifo + " is a FIFO, not a regular file", "TARVIC ERROR: CANNOT OPEN " + fifo});
    closeFile();
  }
  {
    const fixture::Files files = copyInto(files_, fixture::scratchDir("fifo-first-data-file"));
    const std::string fifo = fifoInPlaceOf(files, "data_000001.h5");
    ASSERT_EQ(openFile(files.master).errorFlag, 0);
    Header header;
    const CallResult result = getHeader(&header);
    EXPECT_EQ(result.errorFlag, -4);
    ASSERT_FALSE(result.output.err.empty());
    EXPECT_EQ(result.output.err.front(), "TARVIC ERROR: " + fifo + " is a FIFO, not a regular file");
    closeFile();
  }
  {
    const fixture::Files files = copyInto(files_, fixture::scratchDir("fifo-data-file"));
    const std::string fifo = fifoInPlaceOf(files, "data_000002.h5");
    ASSERT_EQ(openFile(files.master).errorFlag, 0);
    Header header;
    ASSERT_EQ(getHeader(&header).errorFlag, 0);
    std::vector<int> frame(mask_.size());
    EXPECT_EQ(getData(1, frame).errorFlag, 0);
    const CallResult result = getData(7, frame);
    EXPECT_EQ(result.errorFlag, -2);
    expectLines(result.output.err, {"TARVIC ERROR: " + fifo + " is a FIFO, not a regular file", RESOLVE_LINE,
                                    "TARVIC ERROR: CANNOT OPEN FRAME 7"});
    closeFile();
  }
  {
    const fixture::Files virtualFiles = fixture::make("file-faults-vds", {"--vds", "data-files", "--frames", "4"});
    const fixture::Files files = copyInto(virtualFiles, fixture::scratchDir("fifo-source"));
    const std::string fifo = fifoInPlaceOf(files, "data_000002.h5");
    ASSERT_EQ(openFile(files.master).errorFlag, 0);
    Header header;
    ASSERT_EQ(getHeader(&header).errorFlag, 0);
    std::vector<int> frame(expected::hostMask(files).size());
    EXPECT_EQ(getData(1, frame).errorFlag, 0);
    const CallResult result = getData(3, frame);
    EXPECT_EQ(result.errorFlag, -2);
    expectLines(result.output.err,
                {"TARVIC ERROR: " + fifo + " is a FIFO, not a regular file", "TARVIC ERROR: CANNOT OPEN FRAME 3"});
    closeFile();
  }
}

}  // namespace
