// tarvic verify: every frame read as the host reads it, the failures listed,
// also while the detector still writes them.

#include <chrono>
#include <iostream>
#include <thread>

#include "tools/Verify.h"
#include "tools/commands/Command.h"

namespace {

const char* const HELP = R"(Usage: tarvic verify MASTER [--frames A-B] [--threads N] [--all-errors] [--json] [--channel N]
                     [--follow [--timeout S]] [--plugin PATH]

Reads every frame of the collection (frames A to B with --frames) through the
plugin, as XDS does: N threads
(default: the number of processors) ask for frame numbers taken from a shared
counter, each with its own buffer. Shows the progress on a terminal as a bar,
elsewhere as a line at every tenth of the way, on the standard error stream.

Ends with a summary on the standard output: the frames read; the frames that
failed, grouped by cause and file ("frames 51-100: data_000002.h5: no such
file"), with the plugin's lines for the first frame of each cause (for every
failed frame with --all-errors); and the rate of the frames read. With --json,
one JSON object.

With --follow, reads a collection while the detector still writes it (data
files open in HDF5's single-writer/multiple-reader mode): the frames not read
yet are asked for again and again, a moment apart, until every frame is read,
or the writer has finished (no file still open, every frame announced written)
and one more pass has read what it could, or no frame was read or written for
S seconds (--timeout, default 60). A header that cannot be read yet (the first
data file not written yet) is asked for again until the timeout passes. The bar then shows the frames read (#) and
those written but not yet read (=); the summary says how following ended.

Exit status 0 when every frame was read, 1 when any frame failed or the
collection cannot be opened.
)";

// Long enough to ride over a pause of the detector between runs or a network
// file system that shows new bytes late; short enough that a writer that died
// ends the run within a minute.
constexpr double DEFAULT_FOLLOW_TIMEOUT = 60;

// The collection opened for --follow: a header that fails (the first data
// file not written yet) is asked for again, quietly, until it succeeds or the
// timeout passes; then the last failure's lines are shown.
std::unique_ptr<PluginCollection> openCollectionToFollow(const Plugin& plugin, const std::string& master, double timeout) {
  refuseDataFile(master);
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    try {
      auto collection = std::make_unique<PluginCollection>(plugin, master);
      writeLines(collection->messages());
      return collection;
    } catch (const PluginReport& report) {
      const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (std::string(report.entryPoint) != "plugin_get_header" || waited >= timeout) {
        writeLines(report.lines);
        throw CollectionFailed{master, report.errorFlag};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int run(const CommandLine& line) {
  const std::string& master = line.operands[0];
  const std::string frames = line.text("--frames");
  const FrameRange range = frames.empty() ? FrameRange{1, 0} : parseFrameRange(frames, line.command);
  const bool follow = line.has("--follow");
  const double timeout = line.number("--timeout", DEFAULT_FOLLOW_TIMEOUT);
  chooseChannel(line);
  const Plugin plugin(pluginPath(line));
  const std::unique_ptr<PluginCollection> collection =
      follow ? openCollectionToFollow(plugin, master, timeout) : openCollection(plugin, master);
  checkHeader(collection->header(), master);
  VerifyOptions options;
  if (!frames.empty()) {
    checkFrameRange(range, frames, collection->header().numberOfFrames);
    options.first = range.first;
    options.last = range.last;
  }
  const FrameDiagnosis diagnosis(master, collection->header());
  options.diagnosis = &diagnosis;
  options.json = line.has("--json");
  options.threads = line.threads();
  options.listAllFailures = line.has("--all-errors");
  if (follow) {
    const Header header = collection->header();
    options.follow = [master, header] { return writingState(master, header); };
    options.timeoutSeconds = timeout;
  }
  return verifyCollection(*collection, options, std::cout) == 0 ? EXIT_OK : EXIT_COLLECTION_FAILED;
}

}  // namespace

extern const Command VERIFY_COMMAND;
const Command VERIFY_COMMAND{
    "verify", 1, "verify MASTER",
    "read every frame as XDS would; list the failures\n"
    "(--follow: while the detector still writes them)",
    HELP,
    {{"--json"},
     {"--frames", OptionKind::Text},
     {"--threads", OptionKind::Count, nullptr, 1, 1024},
     {"--all-errors"},
     {"--follow"},
     CHANNEL_OPTION,
     {"--timeout", OptionKind::Positive, nullptr, 0, 86400, "a number of seconds", "--follow"}},
    run};
