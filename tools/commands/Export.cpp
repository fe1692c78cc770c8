// tarvic export: frames written as pictures or as data files.

#include <cstdint>
#include <iostream>

#include "data/H5File.h"
#include "tools/Export.h"
#include "tools/Geometry.h"
#include "tools/ImageWriters.h"
#include "tools/commands/Command.h"

namespace {

// Defaults, endings and exit statuses are spelled out by hand here, so a change to `run` or to the
// option row below needs the same change in this text.
const char* const HELP = R"(Usage: tarvic export MASTER FRAMES OUT [--sum N] [--threads N] [--channel N] [--plugin PATH]
                     [--max COUNT] [--linear | --log] [--bin N]

Writes frames FRAMES of the collection (one frame N, or frames A-B, counted
from 1) to OUT, a file per frame: ?????? in OUT takes the frame number (six
digits), as in frame_??????.cbf; one frame needs none. With --sum N, N frames
are added up into each file (a pixel marked in any of them stays marked); from
one frame N, frames N to N+N-1 into one file. The
files are written on N threads (--threads; default: the number of
processors), with the progress on the standard error stream. The ending of OUT
names the format:
  .png          a picture: counts on a linear grey scale (logarithmic with
                --log) from white (0) to black (COUNT with --max COUNT, by
                default the 99.5th percentile of the pixels not marked, at
                least 20); pixels delivered as -1 in blue, as -2 in red;
                --bin N adds up blocks of N x N pixels into one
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

// Checks run from cheap to costly: options and frame text first, then the plugin and the header,
// and only then the number of files, which depends on both. Reading the operands by index relies
// on the command line having been checked against the three operands the row declares.
int run(const CommandLine& line) {
  const std::string& master = line.operands[0];
  const std::string& frameText = line.operands[1];
  const std::string& output = line.operands[2];
  PictureScale scale;
  // Set only when given, because the check for data formats below takes a set maximum as a sign
  // that the option was used.
  if (line.has("--max")) scale.max = line.number("--max", 0);
  scale.logarithmic = line.has("--log");
  if (scale.logarithmic && line.has("--linear")) throw usage("--linear and --log exclude each other", line.command);
  scale.bin = static_cast<int>(line.number("--bin", 1));
  const int sum = static_cast<int>(line.number("--sum", 1));
  // An unknown ending or options of pictures for data fail before anything is read.
  const bool picture = imageFormatOf(output) == ImageFormat::Png;
  const FrameRange range = parseFrameRange(frameText, line.command);
  // An explicit --bin 1 passes for data files too, since it equals the default and changes
  // nothing.
  if (!picture && (scale.max || scale.logarithmic || line.has("--linear") || scale.bin != 1)) {
    throw usage("--max, --linear, --log and --bin are for pictures (.png)", line.command);
  }
  // Has to come before the collection is opened, which is when the plugin reads the channel from
  // the environment.
  chooseChannel(line);
  const Plugin plugin(pluginPath(line));
  // No header report is asked for, so a failing header throws like other failures and the pointer
  // is not null below.
  const std::unique_ptr<PluginCollection> collection = openCollection(plugin, master);
  const Header& header = collection->header();
  checkHeader(header, master);
  checkFrameRange(range, frameText, header.numberOfFrames);
  FrameRange frames = range;
  // A range such as 1-10 keeps its ends and is divided into groups, whereas a single frame is a
  // starting point: frame 5 with --sum 10 becomes frames 5 to 14. The sum is done in 64 bits
  // because a frame number near the int limit plus N would overflow.
  if (sum > 1 && range.first == range.last) {
    // One frame with --sum N: the N frames from it, added up.
    const int64_t last = int64_t{range.first} + sum - 1;
    if (last > header.numberOfFrames) {
      throw usage("--sum " + std::to_string(sum) + " from frame " + std::to_string(range.first) + " needs frames " +
                      std::to_string(range.first) + "-" + std::to_string(last) + ", but the collection has " +
                      std::to_string(header.numberOfFrames),
                  line.command);
    }
    // Fits an int, as it is no greater than the header's frame count.
    frames.last = static_cast<int>(last);
  }
  // Division rounded up: frames 1-10 with --sum 4 give (9 + 4) / 4 = 3 files, the last group being
  // short. The option's lower limit of 1 keeps the divisor from being zero.
  const int64_t files = (int64_t{frames.last} - frames.first + sum) / sum;
  // Without the placeholder, several files would share one name.
  if (files > 1 && output.find(FRAME_NUMBER_PLACE) == std::string::npos) {
    throw usage("frames " + frameText + " make " + std::to_string(files) + " files: put " + FRAME_NUMBER_PLACE +
                    " in OUT for the frame number",
                line.command);
  }
  ExportOptions options;
  options.first = frames.first;
  options.last = frames.last;
  options.output = output;
  options.sum = sum;
  options.scale = scale;
  options.threads = line.threads();
  options.master = master;
  // Geometry comes from the master directly, through a handle of its own that lasts only for this
  // statement. `options` holds just pointers to this object and to the diagnosis, so both must
  // outlive exportFrames.
  const Geometry geometry = readGeometry(H5File(master));
  options.geometry = &geometry;
  const FrameDiagnosis diagnosis(master, header);
  options.diagnosis = &diagnosis;
  const ExportResult result = exportFrames(*collection, options, std::cout);
  // Unreadable frames take precedence: when some frames could not be read and some files could not
  // be written, the status reports the reading.
  if (result.unreadable > 0) return EXIT_COLLECTION_FAILED;
  return result.unwritable > 0 ? EXIT_ENVIRONMENT : EXIT_OK;
}

}  // namespace

// A const object at namespace scope is private to its source file by default; this declaration
// makes the row visible to the table of commands.
extern const Command EXPORT_COMMAND;
// The upper limits of --sum and --bin fit an int, which the casts in `run` depend on.
const Command EXPORT_COMMAND{
    "export", 3, "export MASTER A-B OUT",
    "write frames as pictures (.png) or as data\n"
    "(.cbf, .tif, .tiff); ?????? in OUT for the number",
    HELP,
    {{"--max", OptionKind::Positive, nullptr, 0, 1e12, "a count"},
     CHANNEL_OPTION,
     {"--linear"},
     {"--log"},
     {"--bin", OptionKind::Count, nullptr, 1, 100000},
     {"--sum", OptionKind::Count, nullptr, 1, 100000},
     {"--threads", OptionKind::Count, nullptr, 1, 1024}},
    run};
