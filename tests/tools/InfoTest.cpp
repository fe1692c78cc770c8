// tarvic info: the geometry with units and sources, the one JSON object of
// --json, the exit status for files of frames that cannot be read or are cut
// short, the mask's counts however it is stored, and a data file given in
// place of its master.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"
#include "tools/RunCommand.h"

namespace {

// Shared by the text and the JSON test, so both describe the same collection. Storing the angle in
// radians while degrees are expected makes the conversion visible, and the two pixel sizes differ
// so that a swap of x and y would show.
const std::vector<std::string> GEOMETRY = {"--frames", "4", "--width", "40", "--height", "30", "--geometry",
                                           "--nxmx", "--length-unit", "mm", "--angle-unit", "rad"};

TEST(InfoGeometry, ShowsEachValueInItsUnitWithItsSource) {
  const fixture::Files files = fixture::make("info-geometry", GEOMETRY);
  const CommandResult result = runTarvic({"info", files.master});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(field(result.out, "distance"), "123.4 mm  (/entry/instrument/detector/distance: 123.4 mm)");
  // The converted value comes first and the stored one follows its path in brackets: 0.1762783 rad
  // x 180 / pi = 10.1 deg.
  EXPECT_EQ(field(result.out, "start angle"), "10.1 deg  (/entry/sample/transformations/omega: 0.1762783 rad)");
  EXPECT_EQ(field(result.out, "rotation axis"), "0.6 0.8 0  (/entry/sample/transformations/omega)");
  EXPECT_EQ(field(result.out, "count cutoff"), "12345 counts  (/entry/instrument/detector/saturation_value: 12345)");
}

TEST(InfoJson, IsOneObjectWithTheHeaderTheFilesTheMaskAndTheGeometry) {
  const fixture::Files files = fixture::make("info-geometry", GEOMETRY);
  const CommandResult result = runTarvic({"info", files.master, "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string& json = result.out;
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.substr(json.size() - 2), "}\n");
  EXPECT_TRUE(contains(json, "\"header\":{\"width\":40,\"height\":30,\"bytes_per_pixel\":2,\"pixel_size_x\":7.5e-05,"
                             "\"pixel_size_y\":7.25e-05,\"pixel_size_units\":\"m\",\"frames\":4}"))
      << json;
  const std::string dataFile = files.dir + "/data_000002.h5";
  EXPECT_TRUE(contains(json, "{\"name\":\"data_000002\",\"path\":\"" + dataFile + "\",\"present\":true,\"found_at\":\"" +
                                 dataFile + "\",\"frames\":2,\"filter\":\"none\""))
      << json;
  EXPECT_TRUE(contains(json, "\"mask\":{\"present\":true,\"marked_minus_1\":")) << json;
  EXPECT_TRUE(contains(json, "\"wavelength\":{\"value\":0.97625,\"units\":\"A\","
                             "\"source\":\"/entry/instrument/beam/incident_wavelength\""))
      << json;
  EXPECT_TRUE(contains(json, "\"rotation_axis\":{\"value\":[0.6,0.8,0],")) << json;
}

// Which layout the master was read by, with the mask and the counts that
// decided it.
TEST(InfoLayout, SaysWhichMaskAndWhichCountsAndWhy) {
  struct Case {
    std::vector<std::string> args;
    const char* layout;
    const char* mask;
    const char* counts;
  };
  const std::vector<Case> cases = {
      {{"--nimages", "2", "--ntrigger", "2"},
       "the detector's own (/entry/instrument/detector/detectorSpecific)",
       "/entry/instrument/detector/detectorSpecific/pixel_mask (the detector's rules: bit 0 -1, bits 1 to 4 -2)",
       "nimages x ntrigger = 2 x 2"},
      {{"--layout", "specific-meta-links"},
       "NXmx, with the detector's own group (/entry/instrument/detector/detectorSpecific) for its counts",
       "/entry/instrument/detector/pixel_mask (NXmx rules: bit 0 -1, bits 1 to 15 -2)",
       "6 frames present in /entry/data/data_000001, ... (fewer than nimages x ntrigger = 6 x 3)"},
      {{"--layout", "detector-data"},
       "NXmx",
       "/entry/instrument/detector/pixel_mask (NXmx rules: bit 0 -1, bits 1 to 15 -2), OR "
       "/entry/instrument/detector/pixel_mask_2",
       "3 frames present in /entry/instrument/detector/data"},
  };
  for (const Case& c : cases) {
    const fixture::Files files = fixture::make("info-layout-" + c.args[1], c.args);
    const CommandResult result = runTarvic({"info", files.master});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(field(result.out, "layout"), c.layout) << result.err;
    EXPECT_EQ(field(result.out, "mask"), c.mask);
    EXPECT_EQ(field(result.out, "counts"), c.counts);
  }
}


// The detector layout stores its geometry as 32-bit floats: each number has
// a float's digits, each value the same shape, the storage its parts.
TEST(InfoJson, GivesNumbersWithTheirStoredDigitsAndTheStorageByParts) {
  const fixture::Files files =
      fixture::make("info-json-float", {"--frames", "4", "--width", "40", "--height", "30", "--geometry",
                                        "--filter", "bitshuffle"});
  const CommandResult result = runTarvic({"info", files.master, "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string& json = result.out;
  for (const char* part : {
           "\"wavelength\":{\"value\":0.97625,\"units\":\"A\",",
           "\"detector_distance\":{\"value\":123.4,\"units\":\"mm\",",
           "\"sensor_thickness\":{\"value\":0.45,\"units\":\"mm\",",
           "\"sensor_material\":{\"value\":\"Si\",\"units\":null,\"source\":\"/entry/instrument/detector/sensor_material\"}",
           "\"pixel_size_units\":\"m\"",
           "\"chunk_shape\":[1,30,40],\"chunk_index\":\"",
           "\"filters\":[{\"id\":32008,\"name\":\"bitshuffle\",\"parameters\":[",
       }) {
    EXPECT_TRUE(contains(json, part)) << part << "\n" << json;
  }
}

// The mask is counted from what the plugin applies, also when it is stored
// in compressed chunks: the counts are those of the same mask stored whole.
TEST(InfoMask, CountsAChunkedCompressedMaskAsAWholeOne) {
  const std::vector<std::string> base = {"--frames", "2", "--width", "40", "--height", "30"};
  auto counts = [&](const char* name, std::vector<std::string> args) {
    args.insert(args.begin(), base.begin(), base.end());
    const CommandResult result = runTarvic({"info", fixture::make(name, args).master});
    EXPECT_EQ(result.status, 0) << name << result.err;
    return field(result.out, "marked -1") + " / " + field(result.out, "marked -2");
  };
  const std::string whole = counts("info-mask-whole", {});
  EXPECT_NE(whole, "0 / 0");
  EXPECT_EQ(counts("info-mask-bitshuffle", {"--mask-chunked", "7,16", "--mask-filter", "bitshuffle"}), whole);
  EXPECT_EQ(counts("info-mask-deflate", {"--mask-chunked=8", "--mask-filter", "deflate"}), whole);
}

// A data file shorter than its superblock says is reported before any frame
// is read, with what verify reports for its frames.
TEST(InfoStatus, FailsForADataFileCutShort) {
  const fixture::Files files = fixture::make("info-cut", {"--frames", "4", "--frames-per-file", "2"});
  const std::string dir = fixture::scratchDir("info-cut");
  std::filesystem::copy(files.dir, dir, std::filesystem::copy_options::recursive);
  const std::string cut = dir + "/data_000002.h5";
  const auto size = std::filesystem::file_size(cut);
  std::filesystem::resize_file(cut, size - 100);
  const std::string says = "cut short at " + std::to_string(size - 100) + " of " + std::to_string(size) + " bytes";
  const CommandResult text = runTarvic({"info", dir + "/master.h5"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(field(text.out, "data_000002"), "data_000002.h5, 2 frames, " + says) << text.out;
  const CommandResult json = runTarvic({"info", dir + "/master.h5", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(contains(json.out, "\"problem\":\"" + says + "\"")) << json.out;
  const CommandResult verify = runTarvic({"verify", dir + "/master.h5"});
  EXPECT_TRUE(contains(verify.out, "data_000002.h5: " + says)) << verify.out;
}

// Reading stops short of a frame when a file of frames is missing, cannot be
// read or needs a filter the plugin lacks; info says so before any frame is read.
TEST(InfoStatus, FailsForFramesThatCannotBeRead) {
  // One way to make frames unreadable. An empty shown selects the JSON output, which is searched
  // as a whole; otherwise it names the field of the text output that must contain says.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* shown;  // the field and what it says
    const char* says;
  };
  for (const Case& c : {Case{"info-missing-json", {"--missing-data-file", "2"}, "", "\"problem\":\"missing\""},
                        Case{"info-lzf", {"--filter", "lzf"}, "filter", "lzf (32000), which the plugin cannot decode: "}}) {
    std::vector<std::string> args = {"--frames", "4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const fixture::Files files = fixture::make(c.name, args);
    // The first character of shown is the end mark when the string is empty, which picks --json.
    // The other branch joins two literals into one --plugin= argument, so that run prints text.
    const CommandResult result = runTarvic({"info", files.master, *c.shown ? "--plugin=" TARVIC_PLUGIN_PATH : "--json"});
    // Status 1 does not mean an empty answer: the description is still printed and names the
    // problem.
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_TRUE(contains(*c.shown ? field(result.out, c.shown) : result.out, c.says)) << c.name << result.out;
    // The text starts at " of frames" so that the count of files before it is not pinned.
    EXPECT_TRUE(contains(result.err, " of frames cannot be read (missing, unreadable or stored with a filter")) << result.err;
  }
}

// A master reached through a symbolic link in another folder finds its data
// files beside its real path, and says where.
TEST(InfoDataFile, SaysWhereALinkedFileWasFound) {
  const fixture::Files files = fixture::make("info-data-file", {"--frames", "4"});
  const std::string dir = fixture::scratchDir("info-found-at");
  // This throws if the link already exists, so the scratch folder must not keep one from an
  // earlier run. The link is the only thing the test puts there, so data files looked up beside it
  // would not be found.
  std::filesystem::create_symlink(files.master, dir + "/run1_master.h5");
  const CommandResult result = runTarvic({"info", dir + "/run1_master.h5"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The name is shown as the master gives it, and the folder after "found at" is that of the real
  // master, not of the link.
  EXPECT_EQ(field(result.out, "data_000002"), "data_000002.h5, 2 frames, found at " + files.dir + "/data_000002.h5");
  const CommandResult json = runTarvic({"info", dir + "/run1_master.h5", "--json"});
  EXPECT_TRUE(contains(json.out, "\"found_at\":\"" + files.dir + "/data_000002.h5\"")) << json.out;
}

TEST(InfoDataFile, GivenForTheMasterSaysSoAndNamesTheMasterBesideIt) {
  const fixture::Files files = fixture::make("info-data-file", {"--frames", "4"});
  const std::string dir = fixture::scratchDir("info-data-file");
  // The copies share the prefix run1, which lets the command get from run1_data_000001.h5 to
  // run1_master.h5. The lonely copy has no master of its own prefix.
  std::filesystem::copy_file(files.dir + "/master.h5", dir + "/run1_master.h5");
  std::filesystem::copy_file(files.dir + "/data_000001.h5", dir + "/run1_data_000001.h5");
  std::filesystem::copy_file(files.dir + "/data_000001.h5", dir + "/lonely_data_000001.h5");
  // Three commands that read a master must answer in the same words, so the whole error stream is
  // compared for each.
  for (const char* command : {"info", "verify", "xds-inp"}) {
    CommandResult result = runTarvic({command, dir + "/run1_data_000001.h5"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "tarvic: " + dir + "/run1_data_000001.h5 is a data file of a collection (frames, no "
                          "instrument), not its master file: give the master file beside it, " + dir +
                          "/run1_master.h5\n");
  }
  // Without a lonely_master.h5 in the folder, the message must not name a file, nor offer
  // run1_master.h5 from the same folder; it falls back to general advice.
  const CommandResult result = runTarvic({"info", dir + "/lonely_data_000001.h5"});
  EXPECT_TRUE(contains(result.err, "not its master file: give the master file that links to it")) << result.err;
}

}  // namespace

// Frames of channels: info lists each channel with its name and threshold
// energy and marks the one read; verify and export read the channel
// --channel names, and refuse one the frames do not have as the plugin does.
TEST(Channels, InfoListsThemAndTheCommandsReadTheOneAskedFor) {
  const fixture::Files files =
      fixture::make("info-channels", {"--nxmx", "--in-master", "--channels", "3", "--frames", "2"});
  const CommandResult info = runTarvic({"info", files.master, "--channel", "2"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(field(info.out, "channel 1"), "threshold_1, threshold energy 4000 eV");
  EXPECT_EQ(field(info.out, "channel 2"), "threshold_2, threshold energy 6500 eV  (read)");
  EXPECT_EQ(field(info.out, "channel 3"), "threshold_3, threshold energy 9000 eV");

  EXPECT_EQ(runTarvic({"verify", files.master, "--channel", "3"}).status, 0);
  const CommandResult past = runTarvic({"verify", files.master, "--channel", "4"});
  EXPECT_EQ(past.status, 1);
  EXPECT_TRUE(contains(past.err, "TARVIC ERROR: CANNOT READ /entry/data/data FROM " + files.master +
                                     ": frames of shape 2 x 3 x 10 x 12, of 3 channels, none numbered 4"))
      << past.err;

  const std::string dir = fixture::scratchDir("channel-exports");
  std::vector<std::vector<char>> exported;
  for (const char* channel : {"1", "2", "1"}) {
    const std::string out = dir + "/channel_" + channel + ".cbf";
    ASSERT_EQ(runTarvic({"export", files.master, "1", out, "--channel", channel}).status, 0);
    std::ifstream in(out, std::ios::binary);
    exported.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(exported[0], exported[1]) << "channel 2's frame is another than channel 1's";
  EXPECT_EQ(exported[0], exported[2]);
}

// info --json lists the channels, each with its number, name, threshold
// energy (with its units and the dataset it came from) and whether it is the
// one read; frames without channels have none.
TEST(Channels, InfoJsonListsThemAndMarksTheOneRead) {
  const fixture::Files files =
      fixture::make("info-channels", {"--nxmx", "--in-master", "--channels", "3", "--frames", "2"});
  const CommandResult info = runTarvic({"info", files.master, "--json", "--channel", "2"});
  ASSERT_EQ(info.status, 0) << info.err;
  std::string expected = "\"channels\":[";
  const std::pair<int, const char*> energies[] = {{1, "4000"}, {2, "6500"}, {3, "9000"}};
  for (const auto& [number, energy] : energies) {
    const std::string k = std::to_string(number);
    expected += std::string(number > 1 ? "," : "") + "{\"number\":" + k + ",\"name\":\"threshold_" + k +
                "\",\"threshold_energy\":{\"value\":" + energy +
                ",\"units\":\"eV\",\"source\":\"/entry/instrument/detector/threshold_" + k +
                "_channel/threshold_energy\"},\"read\":" + (number == 2 ? "true" : "false") + "}";
  }
  EXPECT_TRUE(contains(info.out, expected + "]")) << expected << "\n" << info.out;

  const fixture::Files plain = fixture::make("channels-none", {"--frames", "3"});
  const CommandResult none = runTarvic({"info", plain.master, "--json"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(contains(none.out, "\"channels\":null")) << none.out;
}

// A virtual dataset of frames of channels is described by the plan of the
// channel read: one the dataset's mappings do not select takes no frame of
// any source.
TEST(Channels, InfoDescribesAVirtualDatasetByThePlanOfTheChannelRead) {
  const fixture::Files files = fixture::make(
      "channels-virtual-of-channels",
      {"--nxmx", "--vds", "data-files", "--channels", "2", "--frames", "5", "--channel-masks"});
  const std::string first = files.dir + "/data_000001.h5 /entry/data/data, ";
  const std::pair<const char*, const char*> reached[] = {{"2", "2 frames (0 to 1)"}, {"3", "0 frames"}};
  for (const auto& [channel, frames] : reached) {
    SCOPED_TRACE(channel);
    const CommandResult info = runTarvic({"info", files.master, "--channel", channel});
    EXPECT_EQ(field(info.out, "source 1"), first + frames) << info.out;
  }
}

// Frames in external raw data files: info names each file as the reads
// open it (after HDF5_EXTFILE_PREFIX), and where its part begins.
TEST(InfoFrames, NamesTheExternalRawDataFiles) {
  const fixture::Files files = fixture::make("info-external-raw", {"--external-raw", "absolute", "--frames", "3"});
  const CommandResult result = runTarvic({"info", files.master});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "  raw data file:    " + files.dir + "/data_000001.h5.data.raw1 from byte 16\n"))
      << result.out;
  EXPECT_TRUE(contains(result.out, "  raw data file:    " + files.dir + "/data_000001.h5.data.raw2\n")) << result.out;
}
