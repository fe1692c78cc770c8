// tarvic xds-inp: an XDS.INP from the master's metadata.

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "data/Dataset.h"
#include "data/H5File.h"
#include "data/MasterLayout.h"
#include "tools/CheckedOutput.h"
#include "tools/Geometry.h"
#include "tools/XdsInp.h"
#include "tools/commands/Command.h"

namespace {

// Gathers what an XDS.INP needs into one XdsInpSource, from the plugin's header, the master file
// itself, the command line and the environment, then has xdsInp turn it into text and notes. The
// notes go to the standard error stream, the text to the standard output or a file. Paths are made
// absolute on the way in, so they do not depend on the directory XDS is started in. An incomplete
// text is still written, and the exit status tells of it.
const char* const HELP = R"(Usage: tarvic xds-inp MASTER [--detector NAME] [-o FILE] [--plugin PATH]

Writes an XDS.INP for the collection of the master file MASTER to the standard
output, or to FILE with -o, that XDS runs as it is: the frame size from the
plugin's header; the pixel size, the detector's place (ORGX, ORGY,
DETECTOR_DISTANCE and its axes, from the NeXus transformations where the
master has them, else from its beam centre and distance), the wavelength, the
rotation (STARTING_ANGLE, a positive OSCILLATION_RANGE, ROTATION_AXIS), the
polarisation, the sensor thickness, the counts XDS trusts (OVERLOAD,
MINIMUM_VALID_PIXEL_VALUE) from the master; TRUSTED_REGION,
NAME_TEMPLATE_OF_DATA_FRAMES (the master's name with ?????? for 'master'), the
frame ranges and LIB (the plugin).

Each value is followed by where it came from in a '!' comment; a value the
master lacks is written commented out, or as the value XDS users take for it,
marked assumed. DETECTOR= is --detector NAME (one of the names XDS knows), else
the site's TARVIC_XDS_DETECTOR, else inferred from the master's description
of its detector, said so on the standard error stream.

A path XDS cannot read as one value (a blank, '!', '=', '?', a newline or
another control character) and a rotation of no increment are refused. A
keyword whose transformations cannot be used (a chain that loops or names a
missing transformation, a vector that is not a unit vector, units of the
wrong kind, too few values for the frames) is left out with a line saying why.

Exit status 0, 1 when the plugin cannot read the collection, when XDS.INP
cannot be written for it or a keyword was left out, 2 for a --detector XDS
does not know, 3 when the output cannot be written.
)";

std::string absolutePath(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

// The frames' stored type, from the master's frame dataset or its first data
// file's; typeClass -1 when neither can be read.
ElementType pixelType(const H5File& master) {
  // The master's own frames are tried first, then data file 1. A dataset that is absent and one
  // that throws are treated alike: the loop goes on to the next path.
  for (const std::string& path : {std::string(master_layout::MASTER_FRAMES), master_layout::dataFilePath(1)}) {
    try {
      if (const std::optional<Dataset> frames = Dataset::find(master, path)) return frames->elementType();
    } catch (const std::exception&) {
      // The frames' type is then not known.
    }
  }
  return {};
}

int run(const CommandLine& line) {
  const std::string& master = line.operands[0];
  const std::string output = line.text("--output");
  const Plugin plugin(pluginPath(line));
  const std::unique_ptr<PluginCollection> collection = openCollection(plugin, master);
  checkHeader(collection->header(), master);
  const H5File file(master);
  XdsInpSource source;
  source.master = absolutePath(master);
  // A bare file name has no parent folder, nor has the empty name that stands for the standard
  // output; both take the current directory. From /data/run, -o out/XDS.INP gives /data/run/out.
  const std::filesystem::path folder = std::filesystem::path(output).parent_path();
  source.folder = absolutePath(folder.empty() ? "." : folder.string());
  source.header = collection->header();
  source.geometry = readGeometry(file);
  source.pixelType = pixelType(file);
  source.plugin = absolutePath(plugin.path());
  source.detector = line.text("--detector");
  // getenv gives null for an unset variable, and a std::string must not be built from null; unset
  // and empty therefore come out the same.
  const char* site = std::getenv("TARVIC_XDS_DETECTOR");
  source.siteDetector = site == nullptr ? "" : site;
  const XdsInpText inp = xdsInp(source);
  for (const std::string& note : inp.notes) std::cerr << "tarvic: " << note << "\n";
  if (output.empty()) {
    std::cout << inp.text;
  } else {
    writeFile(output, inp.text);
    std::cout << "wrote XDS.INP for frames 1 to " << source.header.numberOfFrames << " to " << output << "\n";
  }
  // The text has been written by now even when incomplete; the status lets a script notice that
  // something was left out.
  return inp.complete ? EXIT_OK : EXIT_COLLECTION_FAILED;
}

}  // namespace

extern const Command XDS_INP_COMMAND;
const Command XDS_INP_COMMAND{
    "xds-inp", 1, "xds-inp MASTER", "an XDS.INP from the master's metadata", HELP,
    {{"--detector", OptionKind::Text}, {"--output", OptionKind::File, "-o"}}, run};
