/*
 * Holds what the commands share: reading parsed options, turning text into numbers and frame
 * ranges, opening a collection through the plugin, and wording failures. A command parses its
 * frame range first, calls chooseChannel before openCollection because the plugin reads that
 * setting on opening, then runs checkHeader and checkFrameRange on the header it gets. Wrong
 * command lines leave as ToolError, while a plugin failure leaves as CollectionFailed, which has
 * no base class, so a handler for std::exception does not catch it.
 */
#include "tools/commands/Command.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "data/Dataset.h"
#include "data/H5File.h"
#include "data/MasterLayout.h"
#include "tools/FileTrouble.h"

std::string CommandLine::text(const std::string& option, const std::string& fallback) const {
  const auto found = values_.find(option);
  return found == values_.end() ? fallback : found->second.text;
}

double CommandLine::number(const std::string& option, double fallback) const {
  const auto found = values_.find(option);
  return found == values_.end() ? fallback : found->second.number;
}

// Zero stands for "not given" here, so the processor count is used instead. hardware_concurrency
// may itself return 0 when the count is unknown, and the lower bound of 1 covers that.
unsigned CommandLine::threads() const {
  const unsigned given = static_cast<unsigned>(number("--threads", 0));
  return given > 0 ? given : std::max(1u, std::thread::hardware_concurrency());
}

ToolError usage(const std::string& message, const Command* command) {
  return ToolError(EXIT_USAGE, message + "\n(see 'tarvic " + (command ? std::string(command->name) + " --help" : "help") + "')");
}

bool parseInteger(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol reports overflow only through errno and never clears it, so an old ERANGE would
  // otherwise make a good number fail.
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  // The whole text has to be consumed: "12x" stops at the x and is refused. `value` is written
  // even when the result is false, so callers must test the result first.
  return errno == 0 && *end == '\0' && end != text.c_str();
}

std::string pluginPath(const CommandLine& line) {
  return line.has("--plugin") ? line.text("--plugin") : Plugin::besideExecutable();
}

// Built from constants only, so it is ready before any global that needs run-time construction.
// The export row copies it into a vector in another source file and relies on that.
const Option CHANNEL_OPTION{"--channel", OptionKind::Count, nullptr, 1, 4294967295.0};
const char* const CHANNEL_HELP = R"(
With --channel N, frames of channels (a detector counting above several energy
thresholds) are read as the frames of channel N (counted from 1, as `tarvic
info` lists them), as XDS reads them with TARVIC_CHANNEL=N; without it, those
of the first.
)";

void chooseChannel(const CommandLine& line) {
  // The last argument makes the option replace a TARVIC_CHANNEL already in the environment;
  // without the option, the variable stays as it was.
  if (line.has("--channel")) ::setenv("TARVIC_CHANNEL", line.text("--channel").c_str(), 1);
}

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

std::string collectionFailureText(const CollectionFailed& failure) {
  // The file is examined first, because a concrete trouble with it tells the user more than the
  // plugin's general code.
  const std::string trouble = fileTrouble(failure.master);
  if (!trouble.empty()) return "cannot read " + failure.master + ": " + trouble;
  return "the plugin cannot read " + failure.master + ": " + errorCodeText(failure.errorFlag) +
         " (error code " + std::to_string(failure.errorFlag) + "; its lines above say why)";
}

void writeLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::cerr << line << "\n";
  std::cerr.flush();
}

namespace {

// The master a data file's name belongs to: its last data_NNNNNN as "master".
std::string masterBeside(const std::string& dataFile) {
  // A "data_" inside a folder name must not count, hence the comparison with the last slash. For
  // /d/lyso_data_000012.h5 the digits are skipped and the name becomes /d/lyso_master.h5. Without
  // digits after "data_", or when fileTrouble finds fault with that master, the result is empty.
  const size_t folderEnd = dataFile.rfind('/');
  const size_t at = dataFile.rfind("data_");
  if (at == std::string::npos || (folderEnd != std::string::npos && at < folderEnd)) return "";
  size_t digits = at + 5;
  while (digits < dataFile.size() && std::isdigit(static_cast<unsigned char>(dataFile[digits]))) ++digits;
  if (digits == at + 5) return "";
  const std::string master = dataFile.substr(0, at) + "master" + dataFile.substr(digits);
  return fileTrouble(master).empty() ? master : "";
}

}  // namespace

void refuseDataFile(const std::string& path) {
  try {
    const H5File file(path);
    // Having an instrument group, or lacking frames at the data file's place, is enough to let the
    // file through.
    if (Dataset::locate(file, "/entry/instrument") || !Dataset::locate(file, master_layout::MASTER_FRAMES)) return;
  } catch (const std::exception&) {
    return;  // the plugin says what is wrong with it
  }
  const std::string master = masterBeside(path);
  // Thrown outside the try block, whose handler swallows standard exceptions and would let the
  // file pass.
  throw ToolError(EXIT_COLLECTION_FAILED,
                  path + " is a data file of a collection (frames, no instrument), not its master file: " +
                      (master.empty() ? "give the master file that links to it"
                                      : "give the master file beside it, " + master));
}

void checkHeader(const Header& header, const std::string& master) {
  if (header.width < 1 || header.height < 1 || header.numberOfFrames < 1) {
    throw ToolError(EXIT_COLLECTION_FAILED, "the plugin reports " + std::to_string(header.numberOfFrames) +
                                                " frames of " + std::to_string(header.width) + " x " +
                                                std::to_string(header.height) + " pixels in " + master);
  }
}

std::unique_ptr<PluginCollection> openCollection(const Plugin& plugin, const std::string& master,
                                                 PluginReport* headerFailure) {
  refuseDataFile(master);
  try {
    auto collection = std::make_unique<PluginCollection>(plugin, master);
    writeLines(collection->messages());
    return collection;
  } catch (const PluginReport& report) {
    writeLines(report.lines);
    // Only a header failure can be handed back, and only to a caller that passed `headerFailure`;
    // every other report becomes CollectionFailed. The plugin's lines are already written by then,
    // so neither path loses them.
    if (headerFailure == nullptr || std::string(report.entryPoint) != "plugin_get_header") {
      throw CollectionFailed{master, report.errorFlag};
    }
    *headerFailure = report;
    return nullptr;
  }
}

FrameRange parseFrameRange(const std::string& text, const Command* command) {
  // The search starts at the second character so that a leading minus is read as a sign: "-5" is
  // the single number -5, left for checkFrameRange to refuse, while "3-7" splits into 3 and 7.
  const size_t dash = text.find('-', 1);
  long first = 0, last = 0;
  const bool parsed = dash == std::string::npos
                          ? parseInteger(text, first) && (last = first, true)
                          : parseInteger(text.substr(0, dash), first) && parseInteger(text.substr(dash + 1), last);
  // As first is not above last here, testing first against the lower limit and last against the
  // upper one covers both casts to int.
  if (!parsed || first > last || first < INT_MIN || last > INT_MAX) {
    throw usage("frames are given as one number N or as A-B (A up to B), not '" + text + "'", command);
  }
  return {static_cast<int>(first), static_cast<int>(last)};
}

void checkFrameRange(const FrameRange& range, const std::string& text, int frames) {
  if (range.first >= 1 && range.last <= frames) return;
  throw ToolError(EXIT_USAGE, (range.first == range.last ? "frame " + text + " is" : "frames " + text + " are") +
                                  " out of range: the collection has frames 1 to " + std::to_string(frames));
}
