// tarvic info: what the plugin tells the host about a collection, where its
// frames are stored, its mask and its geometry.

#include <iostream>

#include "data/H5File.h"
#include "tools/Geometry.h"
#include "tools/Info.h"
#include "tools/commands/Command.h"

namespace {

// Reports on one collection: the command line picks the channel and the plugin, the plugin opens
// the master, and its header goes to the reports, written as text or as one JSON object. A
// collection that fails to open does not end the command at once: the report is still written,
// with a null header and the plugin's error code, and the failure becomes the exit status
// afterwards. The count of unreadable files is treated the same way, so the report comes before
// the verdict.
const char* const HELP = R"(Usage: tarvic info MASTER [--json] [--channel N] [--plugin PATH]

Shows what the plugin tells XDS about the collection of the master file MASTER:
the header (width, height, bytes per pixel, pixel sizes, number of frames);
where the frames are stored (in the master file, or in data files: frames per
file, each data file present, missing or shorter than its structures need);
the compression filter and chunk index of the first frame data set; how many
pixels the pixel mask marks with -1 and with -2; and the geometry the master
records (wavelength, distance, beam centre, pixel size, rotation, axes,
sensor, count time, count cutoff), each value in its unit with the dataset it
came from. With --json, all of it as one JSON object.

The plugin's own lines (errors, warnings) appear on the standard error stream
as XDS would see them. Exit status 0; 1 when the plugin cannot open the
collection or read its header, or a file of frames is missing, cut short,
cannot be read or is stored with a filter the plugin cannot decode.

Frames of channels are listed with the names and threshold energies of their
channels.
)";

int run(const CommandLine& line) {
  const std::string& master = line.operands[0];
  chooseChannel(line);
  const Plugin plugin(pluginPath(line));
  PluginReport headerFailure;
  // With a report passed in, a failed header comes back as an empty pointer and its reason in
  // headerFailure, so everything down to the test of collection must cope with having no header.
  const std::unique_ptr<PluginCollection> collection = openCollection(plugin, master, &headerFailure);
  const Header* header = collection ? &collection->header() : nullptr;
  size_t unreadable = 0;
  if (line.has("--json")) {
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
    // The geometry is read from the master directly, not through the plugin, so it can be shown
    // even when the plugin failed. An error here is a line in the report and leaves the exit
    // status alone.
    try {
      describeGeometry(readGeometry(H5File(master)), std::cout);
    } catch (const std::exception& error) {
      std::cout << "geometry\n  cannot be read: " << error.what() << "\n";
    }
  }
  if (!collection) {
    std::cerr << "tarvic: the plugin cannot read the header of " << master << ": "
              << errorCodeText(headerFailure.errorFlag) << " (error code " << headerFailure.errorFlag << ")\n";
    return EXIT_COLLECTION_FAILED;
  }
  // Dereferences header, so it must stay below the return for an empty collection.
  checkHeader(*header, master);
  if (unreadable > 0) {
    std::cerr << "tarvic: " << unreadable << (unreadable == 1 ? " file" : " files")
              << " of frames cannot be read (missing, unreadable or stored with a filter the plugin cannot decode)\n";
    return EXIT_COLLECTION_FAILED;
  }
  return EXIT_OK;
}

}  // namespace

// A const at namespace scope is private to its source file unless it is first declared extern; the
// declaration in tarvic.cpp links to the row through this.
extern const Command INFO_COMMAND;
const Command INFO_COMMAND{
    "info", 1, "info MASTER",
    "the header XDS gets, where the frames are stored,\n"
    "the pixel mask and the geometry (--json: as JSON)",
    HELP, {{"--json"}, CHANNEL_OPTION}, run};
