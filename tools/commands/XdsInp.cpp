// tarvic xds-inp: an XDS.INP from the master's metadata.

#include <filesystem>
#include <iostream>

#include "data/H5File.h"
#include "tools/CheckedOutput.h"
#include "tools/Geometry.h"
#include "tools/XdsInp.h"
#include "tools/commands/Command.h"

namespace {

const char* const HELP = R"(Usage: tarvic xds-inp MASTER [--detector NAME] [-o FILE] [--plugin PATH]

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

std::string absolutePath(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

int run(const CommandLine& line) {
  const std::string& master = line.operands[0];
  const std::string output = line.text("--output");
  const Plugin plugin(pluginPath(line));
  const std::unique_ptr<PluginCollection> collection = openCollection(plugin, master);
  checkHeader(collection->header(), master);
  XdsInpSource source;
  source.master = absolutePath(master);
  source.header = collection->header();
  source.geometry = readGeometry(H5File(master));
  source.plugin = absolutePath(plugin.path());
  source.detector = line.text("--detector");
  const std::string text = xdsInp(source);
  if (output.empty()) {
    std::cout << text;
  } else {
    writeFile(output, text);
    std::cout << "wrote XDS.INP for frames 1 to " << source.header.numberOfFrames << " to " << output << "\n";
  }
  return EXIT_OK;
}

}  // namespace

extern const Command XDS_INP_COMMAND;
const Command XDS_INP_COMMAND{
    "xds-inp", 1, "xds-inp MASTER", "an XDS.INP from the master's metadata", HELP,
    {{"--detector", OptionKind::Text}, {"--output", OptionKind::Text, "-o"}}, run};
