// tarvic: inspect, verify and export detector collections through the tarvic
// plugin, reading them exactly as the host (XDS) does.

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/CheckedOutput.h"
#include "tools/Export.h"
#include "tools/FileTrouble.h"
#include "tools/Geometry.h"
#include "tools/ImageWriters.h"
#include "data/Dataset.h"
#include "data/H5File.h"
#include "data/MasterLayout.h"
#include "tools/Info.h"
#include "tools/Plugin.h"
#include "tools/ToolError.h"
#include "tools/Verify.h"
#include "tools/View.h"
#include "tools/XdsInp.h"

namespace {

// The list of commands here is written by hand, as is the one in the message of run() for a wrong
// help topic. Both have to be kept in step with COMMANDS.
const char* const GENERAL_HELP = R"(Usage: tarvic COMMAND [OPTIONS] ARGUMENTS

Inspect, verify and export the frames of a detector collection (an HDF5 master
file and its data files) through the tarvic plugin, exactly as XDS reads them.

Commands:
  info MASTER              the header XDS gets, where the frames are stored,
                           the pixel mask and the geometry (--json: as JSON)
  verify MASTER            read every frame as XDS would; list the failures
                           (--follow: while the detector still writes them)
  export MASTER A-B OUT    write frames as pictures (.png) or as data
                           (.cbf, .tif, .tiff); ?????? in OUT for the number
  xds-inp MASTER           an XDS.INP from the master's metadata
  view MASTER              look at the frames in a browser (an HTTP server
                           on this machine, for a browser here or through an
                           ssh tunnel)
  help [COMMAND]           this text, or the help of a command

Options of every command:
  --plugin PATH            read through this libtarvic.so instead of the one
                           installed beside tarvic
  -h, --help               the help of the command

Exit status:
  0  success
  1  the collection or a frame cannot be read (the plugin's TARVIC ERROR lines
     on the standard error stream tell why), or frames failed in verify
  2  the command line is wrong (also a frame number out of range)
  3  the plugin cannot be loaded, or the output file cannot be written
)";

const char* const INFO_HELP = R"(Usage: tarvic info MASTER [--json] [--plugin PATH]

Shows what the plugin tells XDS about the collection of the master file MASTER:
the header (width, height, bytes per pixel, pixel sizes, number of frames);
where the frames are stored (in the master file, or in data files: frames per
file, each data file present or missing); the compression filter and chunk
index of the first frame data set; and how many pixels the pixel mask marks
with -1 and with -2; and the geometry the master records (wavelength,
distance, beam centre, pixel size, rotation, axes, sensor, count time, count
cutoff), each value in its unit with the dataset it came from. With --json, all
of it as one JSON object.

The plugin's own lines (errors, warnings) appear on the standard error stream
as XDS would see them. Exit status 0; 1 when the plugin cannot open the
collection or read its header, or a file of frames is missing, cannot be read
or is stored with a filter the plugin cannot decode.
)";

// The default timeout stated here is DEFAULT_FOLLOW_TIMEOUT and the default thread count is chosen
// in runVerify; a change there needs a change in this text.
const char* const VERIFY_HELP = R"(Usage: tarvic verify MASTER [--frames A-B] [--threads N] [--all-errors] [--json]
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

// runExport enforces what this text says about endings: --max, --linear and --bin are refused for
// an output that is not a picture.
const char* const EXPORT_HELP = R"(Usage: tarvic export MASTER FRAMES OUT [--sum N] [--threads N] [--plugin PATH]
                     [--max COUNT] [--linear] [--bin N]

Writes frames FRAMES of the collection (one frame N, or frames A-B, counted
from 1) to OUT, a file per frame: ?????? in OUT takes the frame number (six
digits), as in frame_??????.cbf; one frame needs none. With --sum N, N frames
are added up into each file (a pixel marked in any of them stays marked). The
files are written on N threads (--threads; default: the number of
processors), with the progress on the standard error stream. The ending of OUT
names the format:
  .png          a picture: counts on a logarithmic grey scale (linear with
                --linear) from white (0) to black (COUNT with --max COUNT, by
                default the 99.9th percentile of the measured pixels); pixels
                delivered as -1 in blue, as -2 in red; --bin N adds up blocks
                of N x N pixels into one
  .cbf          the pixels exactly as XDS gets them: 32-bit signed integers,
                byte-offset compressed (CBFlib), with a miniCBF header of the
                master's geometry (wavelength, distance, beam centre, start
                angle and increment, exposure time, count cutoff, sensor)
  .tif, .tiff   the pixels exactly as XDS gets them: 32-bit signed integer
                samples, uncompressed (libtiff)

Exit status 0, 1 when the plugin cannot read the collection or the frame, 2
for a frame number out of range or an unknown ending, 3 when OUT cannot be
written.
)";

const char* const XDS_INP_HELP = R"(Usage: tarvic xds-inp MASTER [--detector NAME] [-o FILE] [--plugin PATH]

Writes an XDS.INP for the collection of the master file MASTER to the standard
output, or to FILE with -o: the frame size from the plugin's header; the pixel
size, beam centre (ORGX, ORGY), detector distance, wavelength, rotation
(STARTING_ANGLE, OSCILLATION_RANGE, ROTATION_AXIS), the detector's axes, the
sensor thickness and the count cutoff (OVERLOAD) from the master, converted
from the units it states them in; NAME_TEMPLATE_OF_DATA_FRAMES (the master's
name with ?????? for 'master'), the frame ranges and LIB (the plugin).

Each value is followed by the dataset it came from in a '!' comment. A value
the master lacks is written commented out, saying what to put there. DETECTOR=
is written from --detector NAME only; without it a commented line asks for the
detector's name.

Exit status 0, 1 when the plugin cannot read the collection, 3 when the output
cannot be written.
)";

// The defaults for the port and the address come from the initializers of ViewOptions, not from
// parseArguments.
const char* const VIEW_HELP = R"(Usage: tarvic view MASTER [--port N] [--bind ADDR] [--open] [--plugin PATH]

Serves a page that shows the frames of the collection, read through the plugin
exactly as XDS reads them, and the small API it reads them with. Prints the
page's address, http://127.0.0.1:PORT/?token=TOKEN, as the first line on the
standard output; open it in a browser (--open starts the user's browser on
it: $BROWSER, else xdg-open). From another machine, forward the port through
ssh (ssh -L PORT:127.0.0.1:PORT NODE) and open the same address there.

The token is random and new each time: every request must carry it, so other
users of the machine cannot read the frames. Only the collection given is
served. Stops on Ctrl-C (SIGINT) or SIGTERM.

Options:
  --port N     the port to listen on (default 0: a free one)
  --bind ADDR  the address to listen on (default 127.0.0.1, this machine
               only; 0.0.0.0 lets every machine that can reach this one in)
  --open       start the user's browser on the page

Exit status 0 after Ctrl-C, 1 when the plugin cannot read the collection, 3
when the address cannot be bound.
)";

// One entry of the command table. parseArguments checks the operands against it, and run() prints
// its help.
struct Command {
  const char* name;
  // The exact number of operands, neither a minimum nor a maximum.
  size_t operands;
  const char* help;
};

// What makes a word a command. A new entry also needs its own branch in run(), where a command
// that matches no branch is run as export.
const Command COMMANDS[] = {
    {"info", 1, INFO_HELP},
    {"verify", 1, VERIFY_HELP},
    {"export", 3, EXPORT_HELP},
    {"xds-inp", 1, XDS_INP_HELP},
    {"view", 1, VIEW_HELP},
};

// Matches the whole name, with no abbreviations. The pointer leads into the static table and stays
// valid for the whole run; null means that there is no such command.
const Command* findCommand(const std::string& name) {
  for (const Command& command : COMMANDS) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// Long enough to ride over a pause of the detector between runs or a network
// file system that shows new bytes late; short enough that a writer that died
// ends the run within a minute.
constexpr double DEFAULT_FOLLOW_TIMEOUT = 60;

// The parsed command line, one structure for the options of all commands. parseArguments accepts
// an option only for the commands it belongs to, so the fields of other commands keep their
// defaults.
struct Arguments {
  const Command* command = nullptr;
  // In the order given; the run functions index them without a check, relying on the count that
  // parseArguments has verified.
  std::vector<std::string> operands;
  bool help = false;
  // Empty: pluginPath takes the plugin installed beside the executable.
  std::string plugin;
  unsigned threads = 0;  // 0: as many as processors
  bool allErrors = false;
  bool follow = false;
  double timeoutSeconds = DEFAULT_FOLLOW_TIMEOUT;
  bool json = false;     // info, verify: one JSON object on the standard output
  // Kept as typed, since the range can be checked only once the header is known; empty for the
  // whole collection.
  std::string frames;    // verify --frames A-B
  PictureScale scale;    // export: how a picture shows counts
  int sum = 1;           // export: frames added up into each file
  std::string detector;  // xds-inp: DETECTOR=
  std::string output;    // xds-inp: the file to write instead of the standard output
  ViewOptions view;
};

// Builds the error and returns it; the caller has to throw it. With a command the hint names that
// command's --help, with null it names the general help.
ToolError usage(const std::string& message, const Command* command) {
  return ToolError(EXIT_USAGE, message + "\n(see 'tarvic " + (command ? std::string(command->name) + " --help" : "help") + "')");
}

// Stream formatting keeps the limits in messages short: 86400 stays 86400 and 1e12 becomes 1e+12,
// where std::to_string would append six decimals.
std::string numberText(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// A decimal integer, nothing else.
bool parseInteger(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno when the number does not fit a long but does not clear it on success, so a
  // value left by an earlier call would look like an overflow.
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  // Refuses a number out of range, trailing characters such as the x in 12x, and text without
  // digits. `value` is overwritten even when the result is false, so callers must look at the
  // result first.
  return errno == 0 && *end == '\0' && end != text.c_str();
}

// Sorts the words after the command's name into options and operands, which may be mixed in any
// order. A word that does not fit is thrown as a usage error, so the caller receives only a
// complete set of arguments.
Arguments parseArguments(const Command& command, const std::vector<std::string>& words) {
  Arguments arguments;
  arguments.command = &command;
  bool optionsEnded = false;
  bool timeoutGiven = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    long number = 0;
    // A lone "-", a word without a leading dash and a negative number are operands. Letting -3
    // through here means that checkFrameRange can refuse it as out of range, which says more than
    // an unknown option would.
    if (optionsEnded || word.size() < 2 || word[0] != '-' || parseInteger(word, number)) {  // -3 is a frame number
      arguments.operands.push_back(word);
      continue;
    }
    // After a bare -- even words that begin with a dash are operands, which makes a file name such
    // as -x.h5 possible.
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = word;
    std::string value;
    bool hasValue = false;
    const size_t equals = word.find('=');
    // Only long options are split at the equals sign: --frames=5-9 gives the name --frames and the
    // value 5-9. A short form such as -o=FILE stays whole and ends up as an unknown option.
    if (word.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = word.substr(0, equals);
      value = word.substr(equals + 1);
      hasValue = true;
    }
    // Takes the value after the equals sign, else the next word. It captures `i` by reference, so
    // taking the next word also moves the loop past it; calling it twice for one option would
    // swallow a further word.
    auto takeValue = [&]() {
      if (hasValue) return value;
      if (i + 1 >= words.size()) throw usage("option " + name + " needs a value", &command);
      return words[++i];
    };
    // A whole number from `low` to `high`.
    auto takeCount = [&](long low, long high) {
      const std::string text = takeValue();
      long count = 0;
      if (!parseInteger(text, count) || count < low || count > high) {
        throw usage(name + " takes a number from " + std::to_string(low) + " to " + std::to_string(high) + ", not '" +
                        text + "'",
                    &command);
      }
      return count;
    };
    // A number above 0, up to `high`; `what` names it.
    auto takePositive = [&](const std::string& what, double high) {
      const std::string text = takeValue();
      char* end = nullptr;
      const double given = std::strtod(text.c_str(), &end);
      // The form !(given > 0) refuses NaN as well as zero and negative numbers, and the upper
      // limit refuses infinity; strtod accepts the words for both.
      if (text.empty() || *end != '\0' || !(given > 0) || given > high) {
        throw usage(name + " takes " + what + " above 0, up to " + numberText(high) + ", not '" + text + "'",
                    &command);
      }
      return given;
    };
    const std::string commandName = command.name;
    // Options without a value are matched only when none was attached, so --help=x or --json=yes
    // falls through to the unknown option at the end. The same happens to an option that belongs
    // to another command.
    if ((name == "-h" || name == "--help") && !hasValue) {
      arguments.help = true;
    } else if (name == "--plugin") {
      arguments.plugin = takeValue();
    } else if (name == "--json" && !hasValue &&
               (commandName == "info" || commandName == "verify")) {
      arguments.json = true;
    } else if (name == "--max" && commandName == "export") {
      arguments.scale.max = takePositive("a count", 1e12);
    } else if (name == "--linear" && !hasValue && commandName == "export") {
      arguments.scale.linear = true;
    } else if ((name == "--bin" || name == "--sum") && commandName == "export") {
      (name == "--bin" ? arguments.scale.bin : arguments.sum) = static_cast<int>(takeCount(1, 100000));
    } else if (name == "--frames" && commandName == "verify") {
      arguments.frames = takeValue();
    } else if (name == "--detector" && commandName == "xds-inp") {
      arguments.detector = takeValue();
    } else if ((name == "-o" || name == "--output") && commandName == "xds-inp") {
      arguments.output = takeValue();
    } else if (name == "--threads" && (commandName == "verify" || commandName == "export")) {
      arguments.threads = static_cast<unsigned>(takeCount(1, 1024));
    } else if (name == "--all-errors" && !hasValue && commandName == "verify") {
      arguments.allErrors = true;
    } else if (name == "--follow" && !hasValue && commandName == "verify") {
      arguments.follow = true;
    } else if (name == "--timeout" && commandName == "verify") {
      arguments.timeoutSeconds = takePositive("a number of seconds", 86400);
      timeoutGiven = true;
    } else if (name == "--port" && std::string(command.name) == "view") {
      const std::string text = takeValue();
      long port = 0;
      // Port 0 is accepted because it asks for a free port; 65535 is the highest TCP port.
      if (!parseInteger(text, port) || port < 0 || port > 65535) {
        throw usage("--port takes a number from 0 to 65535, not '" + text + "'", &command);
      }
      arguments.view.port = static_cast<int>(port);
    } else if (name == "--bind" && std::string(command.name) == "view") {
      arguments.view.bind = takeValue();
    } else if (name == "--open" && !hasValue && std::string(command.name) == "view") {
      arguments.view.openBrowser = true;
    } else {
      throw usage("unknown option " + word + " for " + command.name, &command);
    }
  }
  // The default timeout is not zero, so the value alone cannot tell whether the option was given;
  // hence the separate flag. The check waits until after the loop because --follow may come after
  // --timeout.
  if (timeoutGiven && !arguments.follow) throw usage("--timeout goes with --follow", &command);
  // The operands are not counted when help is asked for, so that "tarvic export --help" works
  // without any.
  if (!arguments.help && arguments.operands.size() != command.operands) {
    throw usage(std::string(command.name) + " takes " + std::to_string(command.operands) +
                    (command.operands == 1 ? " argument" : " arguments") + ", not " +
                    std::to_string(arguments.operands.size()),
                &command);
  }
  return arguments;
}

// Goes to the standard error stream, which main does not redirect, so these lines appear while the
// command is still running and its results are being held back.
void writeLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::cerr << line << "\n";
  std::cerr.flush();
}

// Thrown when the plugin cannot open a collection, after its lines have been written. It does not
// derive from std::exception, so it passes handlers for that type and needs its own in
// runAndReport.
struct CollectionFailed {
  std::string master;
  int errorFlag;
};

// What the plugin's error codes mean.
std::string errorCodeText(int errorFlag) {
  switch (errorFlag) {
    case -2:
      return "a frame is not available";
    case -3:
      return "its pixel size is not supported";
    case -4:
      return "the file or its metadata cannot be read";
    default:
      return "error code " + std::to_string(errorFlag);
  }
}

// The command's words for a collection the plugin cannot read: what is wrong
// with the file, else what the plugin's error code means.
std::string collectionFailureText(const CollectionFailed& failure) {
  // The file is examined only now, after the failure. A plain trouble with the file is a clearer
  // message than the plugin's code, so it goes first.
  const std::string trouble = fileTrouble(failure.master);
  if (!trouble.empty()) return "cannot read " + failure.master + ": " + trouble;
  return "the plugin cannot read " + failure.master + ": " + errorCodeText(failure.errorFlag) +
         " (error code " + std::to_string(failure.errorFlag) + "; its lines above say why)";
}

// The master a data file's name belongs to: its last data_NNNNNN as "master".
std::string masterBeside(const std::string& dataFile) {
  const size_t folderEnd = dataFile.rfind('/');
  // For example /d/lyso_data_000002.h5 gives /d/lyso_master.h5. As in nameTemplate, a match in a
  // folder's name does not count; the 5 below is the length of "data_".
  const size_t at = dataFile.rfind("data_");
  if (at == std::string::npos || (folderEnd != std::string::npos && at < folderEnd)) return "";
  size_t digits = at + 5;
  while (digits < dataFile.size() && std::isdigit(static_cast<unsigned char>(dataFile[digits]))) ++digits;
  // Without a digit after "data_" the name does not follow the pattern, and no master is derived
  // from it.
  if (digits == at + 5) return "";
  const std::string master = dataFile.substr(0, at) + "master" + dataFile.substr(digits);
  // The derived name is only a guess until the file is found to be readable; otherwise the empty
  // result makes the caller's message leave the name out.
  return fileTrouble(master).empty() ? master : "";
}

// A data file of a collection (frames at /entry/data/data, no instrument)
// given in place of its master is refused, naming the master beside it.
void refuseDataFile(const std::string& path) {
  try {
    const H5File file(path);
    // Returns for anything that has an instrument group or has no frames at the place tested. Only
    // a file with frames and no instrument goes on to the refusal.
    if (Dataset::locate(file, "/entry/instrument") || !Dataset::locate(file, master_layout::MASTER_FRAMES)) return;
  } catch (const std::exception&) {
    return;  // the plugin says what is wrong with it
  }
  const std::string master = masterBeside(path);
  // Thrown outside the try block above, whose handler for std::exception is there for files that
  // cannot be examined and returns silently.
  throw ToolError(EXIT_COLLECTION_FAILED,
                  path + " is a data file of a collection (frames, no instrument), not its master file: " +
                      (master.empty() ? "give the master file that links to it"
                                      : "give the master file beside it, " + master));
}

// Frame numbers counted from 1, with both ends included.
struct FrameRange {
  int first = 0;
  int last = 0;
};

// "A-B" (A up to B) or "N" (one frame); throws ToolError (EXIT_USAGE) for
// anything else.
FrameRange parseFrameRange(const std::string& text, const Command* command) {
  // The search starts at the second character, so a leading minus is read as a sign: -3 is the
  // single number -3, while 5-9 splits into 5 and 9. For an empty text nothing is found and
  // parseInteger then refuses it.
  const size_t dash = text.find('-', 1);
  long first = 0, last = 0;
  // For a single number the comma expression copies it into `last` and yields true, so 7 becomes
  // the range 7 to 7.
  const bool parsed = dash == std::string::npos
                          ? parseInteger(text, first) && (last = first, true)
                          : parseInteger(text.substr(0, dash), first) && parseInteger(text.substr(dash + 1), last);
  // With first <= last, testing the lower limit of one and the upper limit of the other is enough
  // for both casts to int below to keep their values.
  if (!parsed || first > last || first < INT_MIN || last > INT_MAX) {
    throw usage("frames are given as one number N or as A-B (A up to B), not '" + text + "'", command);
  }
  return {static_cast<int>(first), static_cast<int>(last)};
}

// Throws ToolError (EXIT_USAGE) for a range outside the header's frames 1 to `frames`.
void checkFrameRange(const FrameRange& range, const std::string& text, int frames) {
  // Needs the header's frame count, so it runs after the collection is open, unlike
  // parseFrameRange. `text` is the range as typed and serves the message only.
  if (range.first >= 1 && range.last <= frames) return;
  throw ToolError(EXIT_USAGE, (range.first == range.last ? "frame " + text + " is" : "frames " + text + " are") +
                                  " out of range: the collection has frames 1 to " + std::to_string(frames));
}

std::string pluginPath(const Arguments& arguments) {
  return arguments.plugin.empty() ? Plugin::besideExecutable() : arguments.plugin;
}

// A header the frames cannot be read with, though the plugin reported success.
void checkHeader(const Header& header, const std::string& master) {
  // The commands rely on this before they use the header: checkFrameRange would otherwise report
  // frames 1 to 0, and backgroundFrames needs at least one frame for its clamp.
  if (header.width < 1 || header.height < 1 || header.numberOfFrames < 1) {
    throw ToolError(EXIT_COLLECTION_FAILED, "the plugin reports " + std::to_string(header.numberOfFrames) +
                                                " frames of " + std::to_string(header.width) + " x " +
                                                std::to_string(header.height) + " pixels in " + master);
  }
}

// Opens the collection through the plugin. The plugin's lines go to the
// standard error stream as the host would see them. A failure throws
// CollectionFailed, except that a failing plugin_get_header returns null with
// its report in `headerFailure` when that is given.
std::unique_ptr<PluginCollection> openCollection(const Plugin& plugin, const std::string& master,
                                           PluginReport* headerFailure = nullptr) {
  // Comes before the plugin is tried, so that a data file given by mistake is answered with the
  // master's name instead of the plugin's own failure.
  refuseDataFile(master);
  try {
    auto collection = std::make_unique<PluginCollection>(plugin, master);
    writeLines(collection->messages());
    return collection;
  } catch (const PluginReport& report) {
    writeLines(report.lines);
    // A header failure is handed back only to a caller that passed a place for the report, as
    // runInfo does. Every other failure ends the command, and then the report is reduced to the
    // master and the error code.
    if (headerFailure == nullptr || std::string(report.entryPoint) != "plugin_get_header") {
      throw CollectionFailed{master, report.errorFlag};
    }
    *headerFailure = report;
    return nullptr;
  }
}

// Prints as much as can be found out, even when the header cannot be read, and decides the exit
// status only afterwards. The storage and geometry sections come from the master itself and can
// show why the plugin failed.
int runInfo(const Arguments& arguments) {
  const std::string& master = arguments.operands[0];
  const Plugin plugin(pluginPath(arguments));
  PluginReport headerFailure;
  const std::unique_ptr<PluginCollection> collection = openCollection(plugin, master, &headerFailure);
  // Null when the header failed; the functions that describe the collection receive it together
  // with the error flag.
  const Header* header = collection ? &collection->header() : nullptr;
  size_t unreadable = 0;
  if (arguments.json) {
    const InfoJson json = infoJson(master, plugin.path(), header, headerFailure.errorFlag);
    std::cout << json.text;
    unreadable = json.unreadable;
  } else {
    std::cout << "collection " << master << "\n";
    std::cout << "  plugin:           " << plugin.path();
    if (collection) std::cout << " (" << collection->banner() << ")";
    std::cout << "\n";
    describeHeader(header, headerFailure.errorFlag, std::cout);
    unreadable = describeStorage(master, header, std::cout);
    // Trouble with the geometry is reported as part of the text and leaves the exit status alone;
    // the sections already printed are kept.
    try {
      describeGeometry(readGeometry(H5File(master)), std::cout);
    } catch (const std::exception& error) {
      std::cout << "geometry\n  cannot be read: " << error.what() << "\n";
    }
  }
  // Stands after the report so that the description is not lost. It also guards the use of *header
  // below, which is null exactly when there is no collection.
  if (!collection) {
    std::cerr << "tarvic: the plugin cannot read the header of " << master << ": "
              << errorCodeText(headerFailure.errorFlag) << " (error code " << headerFailure.errorFlag << ")\n";
    return EXIT_COLLECTION_FAILED;
  }
  checkHeader(*header, master);
  if (unreadable > 0) {
    std::cerr << "tarvic: " << unreadable << (unreadable == 1 ? " file" : " files")
              << " of frames cannot be read (missing, unreadable or stored with a filter the plugin cannot decode)\n";
    return EXIT_COLLECTION_FAILED;
  }
  return EXIT_OK;
}

// The collection opened for --follow: a header that fails (the first data
// file not written yet) is asked for again, quietly, until it succeeds or the
// timeout passes; then the last failure's lines are shown.
std::unique_ptr<PluginCollection> openCollectionToFollow(const Plugin& plugin, const std::string& master, double timeout) {
  refuseDataFile(master);
  // A steady clock, so that a change of the system time neither cuts the wait short nor prolongs
  // it.
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    try {
      auto collection = std::make_unique<PluginCollection>(plugin, master);
      writeLines(collection->messages());
      return collection;
    } catch (const PluginReport& report) {
      const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Only a failing header is worth waiting for; a failure of another entry point ends the
      // command at once. The time is compared after an attempt, so even a very short timeout
      // allows one try.
      if (std::string(report.entryPoint) != "plugin_get_header" || waited >= timeout) {
        writeLines(report.lines);
        throw CollectionFailed{master, report.errorFlag};
      }
    }
    // Keeps the loop from occupying a processor and from hammering the file system while the
    // writer is busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int runVerify(const Arguments& arguments) {
  const std::string& master = arguments.operands[0];
  // The text is parsed before the plugin is loaded, so a mistyped range fails at once as a usage
  // error. The range 1 to 0 is a filler that is not read, because the later use depends on the
  // same test for an empty text.
  const FrameRange range = arguments.frames.empty() ? FrameRange{1, 0} : parseFrameRange(arguments.frames, arguments.command);
  const Plugin plugin(pluginPath(arguments));
  const std::unique_ptr<PluginCollection> collection = arguments.follow
                                                     ? openCollectionToFollow(plugin, master, arguments.timeoutSeconds)
                                                     : openCollection(plugin, master);
  checkHeader(collection->header(), master);
  VerifyOptions options;
  // Without --frames the limits in VerifyOptions keep their defaults.
  if (!arguments.frames.empty()) {
    checkFrameRange(range, arguments.frames, collection->header().numberOfFrames);
    options.first = range.first;
    options.last = range.last;
  }
  // Handed on by address below, so it has to live until verifyCollection has returned; the same
  // holds for the collection it describes.
  const FrameDiagnosis diagnosis(master, collection->header());
  options.diagnosis = &diagnosis;
  options.json = arguments.json;
  // hardware_concurrency may return 0 when the number is not known, hence at least one thread.
  options.threads = arguments.threads > 0 ? arguments.threads : std::max(1u, std::thread::hardware_concurrency());
  options.listAllFailures = arguments.allErrors;
  if (arguments.follow) {
    // The callable takes its own copies of the master's name and the header, so it depends on no
    // local variable of this function.
    const Header header = collection->header();
    options.follow = [master, header] { return writingState(master, header); };
    // The same number of seconds has already limited the wait for the header in
    // openCollectionToFollow; following starts with the full time again.
    options.timeoutSeconds = arguments.timeoutSeconds;
  }
  return verifyCollection(*collection, options, std::cout) == 0 ? EXIT_OK : EXIT_COLLECTION_FAILED;
}

// The checks run from cheap to costly: first what the words alone can show, then what needs the
// header, and only then are the frames read.
int runExport(const Arguments& arguments) {
  const std::string& master = arguments.operands[0];
  const std::string& frameText = arguments.operands[1];
  const std::string& output = arguments.operands[2];
  // An unknown ending or options of pictures for data fail before anything is read.
  const bool picture = imageFormatOf(output) == ImageFormat::Png;
  const FrameRange range = parseFrameRange(frameText, arguments.command);
  // A bin of 1 is the default and changes nothing, so --bin 1 is let through for data as well.
  if (!picture && (arguments.scale.max || arguments.scale.linear || arguments.scale.bin != 1)) {
    throw usage("--max, --linear and --bin are for pictures (.png)", arguments.command);
  }
  const Plugin plugin(pluginPath(arguments));
  const std::unique_ptr<PluginCollection> collection = openCollection(plugin, master);
  const Header& header = collection->header();
  checkHeader(header, master);
  checkFrameRange(range, frameText, header.numberOfFrames);
  // The number of files, rounded up: frames 1-10 with --sum 4 give (9 + 4) / 4 = 3. It comes after
  // checkFrameRange, which bounds the range; before that the subtraction could overflow on extreme
  // numbers.
  const int files = (range.last - range.first + arguments.sum) / arguments.sum;
  // Without a place for the number, several files would all have the same name and overwrite one
  // another.
  if (files > 1 && output.find(FRAME_NUMBER_PLACE) == std::string::npos) {
    throw usage("frames " + frameText + " make " + std::to_string(files) + " files: put " + FRAME_NUMBER_PLACE +
                    " in OUT for the frame number",
                arguments.command);
  }
  ExportOptions options;
  options.first = range.first;
  options.last = range.last;
  options.output = output;
  options.sum = arguments.sum;
  options.scale = arguments.scale;
  options.threads = arguments.threads > 0 ? arguments.threads : std::max(1u, std::thread::hardware_concurrency());
  options.master = master;
  // Geometry and diagnosis are passed by address in the options, so both locals must outlive the
  // call of exportFrames.
  const Geometry geometry = readGeometry(H5File(master));
  options.geometry = &geometry;
  const FrameDiagnosis diagnosis(master, header);
  options.diagnosis = &diagnosis;
  const ExportResult result = exportFrames(*collection, options, std::cout);
  // When some frames could not be read and some files could not be written, the status for the
  // unreadable frames wins.
  if (result.unreadable > 0) return EXIT_COLLECTION_FAILED;
  return result.unwritable > 0 ? EXIT_ENVIRONMENT : EXIT_OK;
}

// Makes the path absolute and removes "." and ".." from the text alone, without resolving symbolic
// links. A link named NAME_master.h5 therefore keeps its name, which nameTemplate needs. In the
// folder /d, run/../a_master.h5 becomes /d/a_master.h5.
std::string absolutePath(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

int runXdsInp(const Arguments& arguments) {
  const std::string& master = arguments.operands[0];
  const Plugin plugin(pluginPath(arguments));
  const std::unique_ptr<PluginCollection> collection = openCollection(plugin, master);
  checkHeader(collection->header(), master);
  XdsInpSource source;
  // Both paths are made absolute so that the XDS.INP still works when XDS is started in another
  // folder.
  source.master = absolutePath(master);
  source.header = collection->header();
  source.geometry = readGeometry(H5File(master));
  source.plugin = absolutePath(plugin.path());
  source.detector = arguments.detector;
  // The whole text is ready before any output is opened, so a failure while gathering the values
  // leaves an existing file untouched.
  const std::string text = xdsInp(source);
  if (arguments.output.empty()) {
    std::cout << text;
  } else {
    // With -o the standard output carries only the confirmation; without it, only the XDS.INP
    // itself, so that it can be redirected.
    writeFile(arguments.output, text);
    std::cout << "wrote XDS.INP for frames 1 to " << source.header.numberOfFrames << " to " << arguments.output << "\n";
  }
  return EXIT_OK;
}

int runView(const Arguments& arguments) {
  const std::string& master = arguments.operands[0];
  const Plugin plugin(pluginPath(arguments));
  const std::unique_ptr<PluginCollection> collection = openCollection(plugin, master);
  checkHeader(collection->header(), master);
  // Blocks until the server is told to stop. The collection and the temporary geometry are passed
  // by reference, and both live until the call returns.
  serveView(*collection, readGeometry(H5File(master)), arguments.view);
  return EXIT_OK;
}

// Takes the words without the program's name, answers help and --version itself and passes the
// rest to the function of the command. The result is the exit status; failures leave as exceptions
// for runAndReport.
int run(const std::vector<std::string>& words) {
  if (words.empty()) {
    // A call without a command is an error, so the help goes to the standard error stream here,
    // while help that was asked for goes to the standard output.
    std::cerr << GENERAL_HELP;
    return EXIT_USAGE;
  }
  const std::string& first = words[0];
  if (first == "help" || first == "-h" || first == "--help") {
    if (words.size() == 1) {
      std::cout << GENERAL_HELP;
      return EXIT_OK;
    }
    const Command* command = findCommand(words[1]);
    // Also refuses a further word after the topic. The null command makes the hint point to the
    // general help.
    if (command == nullptr || words.size() > 2) throw usage("help takes one of: info, verify, export, xds-inp, view", nullptr);
    std::cout << command->help;
    return EXIT_OK;
  }
  if (first == "--version") {
    std::cout << "tarvic " << TARVIC_VERSION << "\n";
    return EXIT_OK;
  }
  const Command* command = findCommand(first);
  if (command == nullptr) throw usage("unknown command '" + first + "'", nullptr);
  const Arguments arguments = parseArguments(*command, std::vector<std::string>(words.begin() + 1, words.end()));
  // Looked at after parsing, so a wrong option next to --help is still reported as an error.
  if (arguments.help) {
    std::cout << command->help;
    return EXIT_OK;
  }
  // The std::string makes this a comparison of characters; comparing the const char* with a
  // literal directly would compare addresses.
  if (command->name == std::string("info")) return runInfo(arguments);
  if (command->name == std::string("verify")) return runVerify(arguments);
  if (command->name == std::string("xds-inp")) return runXdsInp(arguments);
  if (command->name == std::string("view")) return runView(arguments);
  // What is left is export, the one command without a test of its own.
  return runExport(arguments);
}

// Turns each kind of failure into one message and an exit status: a ToolError brings its own, a
// CollectionFailed means the collection could not be read, and other standard exceptions count as
// trouble with the environment.
int runAndReport(const std::vector<std::string>& words) {
  try {
    return run(words);
  } catch (const ToolError& error) {
    std::cerr << "tarvic: " << error.what() << "\n";
    return error.exitStatus;
  } catch (const CollectionFailed& failure) {
    std::cerr << "tarvic: " << collectionFailureText(failure) << "\n";
    return EXIT_COLLECTION_FAILED;
  } catch (const std::exception& error) {
    std::cerr << "tarvic: " << error.what() << "\n";
    return EXIT_ENVIRONMENT;
  }
}

}  // namespace

// The command's results are gathered and written to the standard output at
// the end, where a failed write is seen and reported.
int main(int argc, char** argv) {
  std::ostringstream results;
  // From here on std::cout writes into `results`. A command that has to show something at once
  // must write to the descriptor itself, as serveView does with its URL.
  std::streambuf* const standardOutput = std::cout.rdbuf(results.rdbuf());
  const int status = runAndReport(std::vector<std::string>(argv + 1, argv + argc));
  // Put back before `results` is destroyed; std::cout is flushed once more at exit and would
  // otherwise use a buffer that no longer exists.
  std::cout.rdbuf(standardOutput);
  try {
    // Done whatever the status is, since a failed command can have results too, such as the
    // summary of verify with its list of failures.
    writeAll(STDOUT_FILENO, results.str(), "the standard output");
  } catch (const ToolError& error) {
    std::cerr << "tarvic: " << error.what() << "\n";
    // A failure of the command itself outranks the failed write; only a run that was successful so
    // far takes the status of the write error.
    return status == EXIT_OK ? error.exitStatus : status;
  }
  return status;
}
