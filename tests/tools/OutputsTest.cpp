// The command's outputs touch only what they write: a file is written whole
// beside its place and renamed into it, so a failure leaves the user's files
// as they were; a symbolic link is replaced, not written through; a pipe is
// written in place, and one that no one reads fails at once instead of
// hanging. JSON is valid whatever bytes a file name holds.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <sstream>

#include "support/fixtures.h"
#include "tools/Json.h"
#include "tools/ReadBack.h"
#include "tools/RunCommand.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The names in `dir`, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The command under a time limit, so that one that hangs fails (status 124).
CommandResult runWithin(int seconds, const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {std::to_string(seconds), TARVIC_COMMAND_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return runTarvicAt("/usr/bin/timeout", words);
}

// The 32-bit frames hold the largest count next to pixels delivered as -1: a
// difference CBFlib cannot store, so export refuses those frames as .cbf.
fixture::Files unstorableInCbf() {
  return fixture::make("export-u32", {"--pixel", "u32", "--width", "33", "--height", "17", "--filter", "lz4"});
}

TEST(Outputs, AFailedExportLeavesTheFilesThereAsTheyWere) {
  const fixture::Files files = unstorableInCbf();
  const std::string out = fixture::scratchDir("outputs-kept");
  const int frames = std::stoi(files.value("nframes"));
  for (int n = 1; n <= frames; ++n) writeText(out + "/frame_00000" + std::to_string(n) + ".cbf", "earlier " + std::to_string(n));
  fs::create_symlink("precious.txt", out + "/link.cbf");
  writeText(out + "/precious.txt", "precious");
  const std::vector<std::string> before = namesIn(out);

  const CommandResult range = runTarvic({"export", files.master, "1-" + std::to_string(frames), out + "/frame_??????.cbf"});
  EXPECT_EQ(range.status, 3) << range.err;
  const CommandResult link = runTarvic({"export", files.master, "1", out + "/link.cbf"});
  EXPECT_EQ(link.status, 3) << link.err;

  EXPECT_EQ(namesIn(out), before) << "no file removed, no temporary file left";
  for (int n = 1; n <= frames; ++n) {
    const std::string name = out + "/frame_00000" + std::to_string(n) + ".cbf";
    const std::string text = readFile(name);
    // Each file is the earlier one, or a whole new CBF where the frame could be stored.
    EXPECT_TRUE(text == "earlier " + std::to_string(n) || text.rfind("###CBF", 0) == 0) << name;
  }
  EXPECT_TRUE(contains(range.err, "cannot store this frame exactly")) << range.err;
  EXPECT_TRUE(fs::is_symlink(out + "/link.cbf"));
  EXPECT_EQ(readFile(out + "/precious.txt"), "precious");
}

// An output that is a link is replaced by the file written, as -o does; the
// file it led to stays as it was.
TEST(Outputs, ALinkIsReplacedNotWrittenThrough) {
  const fixture::Files files = fixture::make("outputs-frames", {"--frames", "2"});
  const std::string out = fixture::scratchDir("outputs-links");
  writeText(out + "/precious.txt", "precious");
  for (const char* name : {"frame.tif", "frame.png", "frame.cbf", "XDS.INP"}) {
    SCOPED_TRACE(name);
    const std::string path = out + "/" + name;
    fs::create_symlink("precious.txt", path);
    const CommandResult result = std::string(name) == "XDS.INP" ? runTarvic({"xds-inp", files.master, "-o", path})
                                                                : runTarvic({"export", files.master, "1", path});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(readFile(out + "/precious.txt"), "precious");
  }
  EXPECT_EQ(namesIn(out), (std::vector<std::string>{"XDS.INP", "frame.cbf", "frame.png", "frame.tif", "precious.txt"}));
}

// A descriptor for writing to the pipe at `path` once a reader has it open.
// A reader that has not opened it after 20 s fails the test, and is let go.
int waitForReader(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) return fd;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no reader opened " << path;
      return open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A pipe is written in place when a reader (another process) takes it; with
// none, the command fails at once instead of waiting, and the pipe stays.
TEST(Outputs, APipeIsWrittenInPlaceAndOneNoOneReadsFails) {
  const fixture::Files files = fixture::make("outputs-frames", {"--frames", "2"});
  const std::string out = fixture::scratchDir("outputs-pipes");
  const std::string pipe = out + "/pipe.tif";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"export", files.master, "1", pipe}, {"xds-inp", files.master, "-o", pipe}}) {
    SCOPED_TRACE(arguments[0]);
    const CommandResult unread = runWithin(20, arguments);
    EXPECT_EQ(unread.status, 3) << unread.err;
    EXPECT_TRUE(contains(unread.err, "cannot write " + pipe + ": it is a pipe that no one reads")) << unread.err;
    struct stat status {};
    ASSERT_EQ(lstat(pipe.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
  }
  // With a reader, the bytes come through the pipe.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"export", files.master, "1", pipe}, {"xds-inp", files.master, "-o", pipe}}) {
    SCOPED_TRACE(arguments[0]);
    std::future<std::string> read = std::async(std::launch::async, [&] { return readFile(pipe); });
    // The command starts once the reader has the pipe open: a writer's open
    // that does not wait succeeds only then. This end stays open until the
    // command has ended, so the reader meets the end of the bytes only after
    // the command's.
    const int held = waitForReader(pipe);
    const CommandResult written = runWithin(20, arguments);
    close(held);
    EXPECT_EQ(written.status, 0) << written.err;
    const std::string bytes = read.get();
    EXPECT_TRUE(arguments[0] == "export" ? bytes.rfind("II*", 0) == 0 : contains(bytes, "NAME_TEMPLATE_OF_DATA_FRAMES="))
        << bytes.substr(0, 16);
  }
  EXPECT_EQ(namesIn(out), std::vector<std::string>{"pipe.tif"});
}

// Stopped by a signal while it writes, export removes its temporary files and
// dies of that signal; the files it had put in place are whole.
TEST(Outputs, AnExportStoppedByASignalLeavesNoTemporaryFile) {
  const int frames = 40;
  const fixture::Files files = fixture::make(
      "outputs-many-frames", {"--frames", std::to_string(frames), "--width", "512", "--height", "512", "--pixel", "u16"});
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    const std::string out = fixture::scratchDir("outputs-stopped-" + std::to_string(number));
    const std::string pattern = out + "/frame_??????.png", range = "1-" + std::to_string(frames);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The signals at their default actions, as in a shell's foreground job.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const int stop : {SIGINT, SIGTERM, SIGHUP}) signal(stop, SIG_DFL);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execl(TARVIC_COMMAND_PATH, TARVIC_COMMAND_PATH, "export", files.master.c_str(), range.c_str(), pattern.c_str(),
            "--threads", "2", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Stopped once a file is in place and another is being written.
    bool placed = false, inProgress = false;
    int status = 0;
    while (!(placed && inProgress) && waitpid(pid, &status, WNOHANG) == 0) {
      placed = inProgress = false;
      std::error_code error;  // a temporary file may go while it is listed
      for (const auto& entry : fs::directory_iterator(out, error)) {
        const std::string name = entry.path().filename().string();
        (name.find(".tarvic-") != std::string::npos ? inProgress : placed) = true;
      }
    }
    ASSERT_TRUE(placed && inProgress) << "the export ended before it could be stopped";
    ASSERT_EQ(kill(pid, number), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << "status " << status;

    const std::vector<std::string> names = namesIn(out);
    EXPECT_LT(names.size(), static_cast<size_t>(frames));
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      if (name.find(".tarvic-") != std::string::npos) {
        ADD_FAILURE() << "a temporary file is left";
        continue;
      }
      try {
        EXPECT_EQ(readPng(out + "/" + name).width, 512u);
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
      }
    }
  }
}

TEST(Outputs, AnEmptyOutputNameIsRefused) {
  const CommandResult result = runTarvic({"xds-inp", "master.h5", "-o", ""});
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(contains(result.err, "-o takes a file name, not an empty one")) << result.err;
  EXPECT_EQ(runTarvic({"xds-inp", "master.h5", "--output="}).status, 2);
}

// UTF-8 goes out as it is; a byte of no well-formed UTF-8 sequence becomes
// U+FFFD, escaped.
TEST(Json, StringsAreValidForAnyBytes) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"quote \" back \\ tab \t line \n bell \x07", "\"quote \\\" back \\\\ tab \\t line \\n bell \\u0007\""},
      {"caf\xc3\xa9 \xe2\x84\xab \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x84\xab \xf0\x9f\x98\x80\""},
      {"latin-1 caf\xe9", "\"latin-1 caf\\ufffd\""},
      {"stray \x80 and \xff", "\"stray \\ufffd and \\ufffd\""},
      {"cut \xe2\x84", "\"cut \\ufffd\\ufffd\""},
      {"overlong \xc0\xaf", "\"overlong \\ufffd\\ufffd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
      {"beyond \xf4\x90\x80\x80", "\"beyond \\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"last \xf4\x8f\xbf\xbf", "\"last \xf4\x8f\xbf\xbf\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Json().value(c.text).text(), c.json + "\n");
  }
}

// info --json on a master whose folder's name is not UTF-8 is read by a
// strict JSON reader (Python's), the name's stray byte as U+FFFD.
TEST(Json, AFileNameThatIsNotUtf8GivesValidJson) {
  const fixture::Files files = fixture::make("outputs-frames", {"--frames", "2"});
  const std::string folder = fixture::scratchDir("outputs-json") + "/run\xe9";
  fs::copy(fs::path(files.master).parent_path(), folder, fs::copy_options::recursive);
  const std::string master = folder + "/" + fs::path(files.master).filename().string();
  const std::string json = fixture::scratchDir("outputs-json-out") + "/info.json";
  const CommandResult result = runTarvic({"info", master, "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  writeText(json, result.out);
  const int status = std::system(("/usr/bin/python3 -c 'import json, sys; t = json.load(open(sys.argv[1], "
                                  "encoding=\"utf-8\")); assert \"run\\ufffd\" in json.dumps(t, ensure_ascii=False)' " +
                                  json)
                                     .c_str());
  EXPECT_EQ(status, 0) << result.out;
}

}  // namespace
