// tarvic xds-inp on collections with a known geometry, written in several
// units, of every kind the fixture writer makes: each value of the XDS.INP is
// the one the master holds, in the units XDS takes (mm, A, degrees).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <tuple>

#include "support/fixtures.h"
#include "support/live_writer.h"
#include "tools/ReadBack.h"
#include "tools/RunCommand.h"

namespace {

// The keywords of an XDS.INP: the numbers of each one set, and those written
// commented out (!KEYWORD=).
struct XdsInp {
  // The words between a keyword's '=' and its comment. A keyword set on several lines gathers the
  // words of them all, so an unexpected second line shows up as extra words.
  std::map<std::string, std::vector<std::string>> values;
  // A commented-out keyword is here as well, under its name with the '!' kept, such as "!ORGX".
  std::map<std::string, std::string> comments;  // the comment after each keyword set
  // These names are without the '!', so a test can look for the plain keyword.
  std::vector<std::string> commentedOut;

  // A keyword that is not set gives an empty list; a word that does not start as a number makes
  // std::stod throw, which fails the test.
  std::vector<double> numbers(const std::string& keyword) const {
    std::vector<double> numbers;
    const auto found = values.find(keyword);
    if (found == values.end()) return numbers;
    for (const std::string& word : found->second) numbers.push_back(std::stod(word));
    return numbers;
  }
  // NaN stands for a keyword that is absent or does not hold exactly one number. NaN equals
  // nothing and is near nothing, so a test that compares it fails instead of passing by accident.
  double number(const std::string& keyword) const {
    const std::vector<double> all = numbers(keyword);
    return all.size() == 1 ? all[0] : NAN;
  }
};

// A comment too long for the keyword's line is on the lines before it.
XdsInp parse(const std::string& text) {
  XdsInp inp;
  std::istringstream lines(text);
  std::string before;  // the comment lines just before
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    // The blank after '!' is what tells prose from a commented-out keyword such as "!ORGX=". This
    // check comes before any use of '=', so prose that holds an equals sign is not read as a
    // keyword.
    if (line.compare(0, 2, "! ") == 0) {
      before += (before.empty() ? "" : " ") + line.substr(2);
      continue;
    }
    // The prose belongs to the very next line and no other. It is cleared here whatever that line
    // is, so a heading followed by an empty line is not attached to a keyword further down.
    const std::string previous = before;
    before.clear();
    if (equals == std::string::npos) continue;
    // The search starts at the second character, so that the '!' in front of a commented-out
    // keyword is not taken for the start of its comment.
    const size_t comment = line.find('!', 1);
    std::string keyword = line.substr(0, equals);
    if (keyword[0] == '!') {
      inp.commentedOut.push_back(keyword.substr(1));
      inp.comments[keyword] = comment == std::string::npos ? previous : line.substr(comment + 1);
      continue;
    }
    // The words lie strictly between '=' and '!'. In "QX= 0.075 ! mm" the '=' is at 2 and the '!'
    // at 10, so 10 - 2 - 1 = 7 characters are taken from position 3, which is " 0.075 ". Without a
    // comment the rest of the line is taken.
    std::istringstream words(line.substr(equals + 1, comment == std::string::npos ? std::string::npos : comment - equals - 1));
    for (std::string word; words >> word;) inp.values[keyword].push_back(word);
    // A comment on the keyword's own line normally starts with the blank after its '!'. The blank
    // added here gives a comment from the lines before the same form, which the search for "
    // /entry/" in expectGeometry relies on.
    inp.comments[keyword] = comment == std::string::npos ? " " + previous : line.substr(comment + 1);
  }
  return inp;
}

double manifestNumber(const fixture::Files& files, const std::string& key) { return std::stod(files.value(key)); }

// Reads blank-separated numbers and stops at the first word that is not one, so a key with an
// empty value gives an empty vector.
std::vector<double> manifestVector(const fixture::Files& files, const std::string& key) {
  std::istringstream words(files.value(key));
  std::vector<double> vector;
  for (double v; words >> v;) vector.push_back(v);
  return vector;
}

// Every geometry value of `inp` against what the manifest says the master holds.
void expectGeometry(const XdsInp& inp, const fixture::Files& files) {
  constexpr double CLOSE = 1e-3;  // a wrong unit is off by a factor of 10 at least
  // Compared as text, so the size must be written just as the manifest has it, as a bare whole
  // number.
  EXPECT_EQ(inp.values.at("NX").at(0), files.value("width"));
  EXPECT_EQ(inp.values.at("NY").at(0), files.value("height"));
  // The manifest has pixel sizes in metres and XDS.INP in mm: 0.000075 becomes 0.075. The values
  // further down are compared without a factor, so the manifest must hold them in XDS's units
  // however the master stores them.
  EXPECT_NEAR(inp.number("QX"), manifestNumber(files, "x_pixel_size") * 1e3, 1e-6);
  EXPECT_NEAR(inp.number("QY"), manifestNumber(files, "y_pixel_size") * 1e3, 1e-6);
  EXPECT_NEAR(inp.number("ORGX"), manifestNumber(files, "geometry_beam_centre_x"), 0.01);
  EXPECT_NEAR(inp.number("ORGY"), manifestNumber(files, "geometry_beam_centre_y"), 0.01);
  EXPECT_NEAR(inp.number("DETECTOR_DISTANCE"), manifestNumber(files, "geometry_distance"), CLOSE);
  EXPECT_NEAR(inp.number("X-RAY_WAVELENGTH"), manifestNumber(files, "geometry_wavelength"), 1e-5);
  EXPECT_NEAR(inp.number("STARTING_ANGLE"), manifestNumber(files, "geometry_start_angle"), CLOSE);
  EXPECT_NEAR(inp.number("OSCILLATION_RANGE"), manifestNumber(files, "geometry_angle_increment"), CLOSE);
  EXPECT_NEAR(inp.number("SENSOR_THICKNESS"), manifestNumber(files, "geometry_sensor_thickness"), 1e-4);
  EXPECT_EQ(inp.number("OVERLOAD"), manifestNumber(files, "geometry_count_cutoff"));
  EXPECT_EQ(inp.number("MINIMUM_VALID_PIXEL_VALUE"), 0);
  const std::string frames = files.value("nframes");
  EXPECT_EQ(inp.values.at("DATA_RANGE"), (std::vector<std::string>{"1", frames}));
  // The file's vectors restated in the detector's axes: along a row, down the rows, their cross product.
  if (!files.values("geometry_detector_x_axis").empty()) {
    const std::vector<double> x = manifestVector(files, "geometry_detector_x_axis");
    const std::vector<double> y = manifestVector(files, "geometry_detector_y_axis");
    const std::vector<double> axis = manifestVector(files, "geometry_rotation_axis");
    // The cross product x × y, the third axis of the detector's frame. For x = (-1, 0, 0) and y =
    // (0, -1, 0) it is (0, 0, 1).
    const std::vector<double> normal = {x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
    // Gives the components of `v` along x, y and the normal, which holds as long as x and y are
    // perpendicular unit vectors. With the axes (-1, 0, 0) and (0, -1, 0), a rotation axis of (-1,
    // 0, 0) becomes (1, 0, 0), while the beam (0, 0, 1) stays as it is.
    auto in = [&](const std::vector<double>& v) {
      auto dot = [&](const std::vector<double>& w) { return v[0] * w[0] + v[1] * w[1] + v[2] * w[2]; };
      return std::vector<double>{dot(x), dot(y), dot(normal)};
    };
    const std::map<std::string, std::vector<double>> expected = {{"ROTATION_AXIS", in(axis)},
                                                                 {"INCIDENT_BEAM_DIRECTION", in({0, 0, 1})},
                                                                 {"DIRECTION_OF_DETECTOR_X-AXIS", {1, 0, 0}},
                                                                 {"DIRECTION_OF_DETECTOR_Y-AXIS", {0, 1, 0}}};
    for (const auto& [keyword, vector] : expected) {
      const std::vector<double> found = inp.numbers(keyword);
      // Guards the indexing below. A failed ASSERT leaves only this function; the test that called
      // it goes on.
      ASSERT_EQ(found.size(), 3u) << keyword;
      for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(found[k], vector[k], 1e-6) << keyword;
    }
  } else {
    // The conventional axes, each marked assumed.
    const std::map<std::string, std::vector<double>> conventional = {{"ROTATION_AXIS", {1, 0, 0}},
                                                                     {"INCIDENT_BEAM_DIRECTION", {0, 0, 1}},
                                                                     {"DIRECTION_OF_DETECTOR_X-AXIS", {1, 0, 0}},
                                                                     {"DIRECTION_OF_DETECTOR_Y-AXIS", {0, 1, 0}}};
    // Compared exactly, without a tolerance: the components are 0 and 1, which a double holds
    // without rounding.
    for (const auto& [keyword, vector] : conventional) {
      EXPECT_EQ(inp.numbers(keyword), vector) << keyword;
      EXPECT_TRUE(contains(inp.comments.at(keyword), "assumed")) << keyword;
    }
  }
  // Every value set from the master names the dataset it came from.
  for (const char* keyword : {"QX", "ORGX", "DETECTOR_DISTANCE", "X-RAY_WAVELENGTH", "STARTING_ANGLE",
                              "OSCILLATION_RANGE", "SENSOR_THICKNESS", "OVERLOAD"}) {
    EXPECT_TRUE(contains(inp.comments.at(keyword), " /entry/")) << keyword << ":" << inp.comments.at(keyword);
  }
}

// One way of writing the same collection. `name` goes into both the fixture's name and the test's,
// so it has to be unique within a suite; `args` are added to the fixture writer's common options.
// GeometryOfRenamedGroups takes its cases in this form too.
struct GeometryCase {
  const char* name;
  std::vector<std::string> args;
};

class XdsInpFromGeometry : public testing::TestWithParam<GeometryCase> {};

// A case changes only how the master is written. What is expected comes from the manifest of that
// same fixture, so a unit or a layout that is read wrongly shows as a difference between the two.
TEST_P(XdsInpFromGeometry, ValuesMatchTheMasterUnitForUnit) {
  std::vector<std::string> args = {"--frames", "6", "--width", "40", "--height", "30", "--geometry"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const fixture::Files files = fixture::make(std::string("xds-inp-") + GetParam().name, args);
  const CommandResult result = runTarvic({"xds-inp", files.master});
  ASSERT_EQ(result.status, 0) << result.err;
  expectGeometry(parse(result.out), files);
}

// The cases mix the two layouts with units, storage and virtual datasets, because a conversion can
// be right in one layout and missing in the other. The case without a distance still has to give
// DETECTOR_DISTANCE, and those with the beam centre as a length still have to give ORGX and ORGY
// as the manifest has them.
INSTANTIATE_TEST_SUITE_P(
    Collections, XdsInpFromGeometry,
    testing::Values(
        GeometryCase{"detector", {}},
        GeometryCase{"detector-orientation", {"--orientation", "--angle-unit", "rad"}},
        GeometryCase{"detector-um-nm-rad", {"--length-unit", "um", "--wavelength-unit", "nm", "--angle-unit", "rad"}},
        GeometryCase{"detector-compact-in-master", {"--in-master", "--compact-metadata", "--length-unit", "mm"}},
        GeometryCase{"detector-vds", {"--vds", "data-files", "--beam-centre-unit", "length"}},
        GeometryCase{"nxmx", {"--nxmx"}},
        GeometryCase{"nxmx-mm-nm-rad-length-centre",
                     {"--nxmx", "--length-unit", "mm", "--wavelength-unit", "nm", "--angle-unit", "rad",
                      "--beam-centre-unit", "length"}},
        GeometryCase{"nxmx-vds-um", {"--nxmx", "--vds", "modules", "--length-unit", "um"}},
        GeometryCase{"nxmx-distance-from-translation", {"--nxmx", "--no-distance", "--length-unit", "um"}}),
    [](const testing::TestParamInfo<GeometryCase>& param) {
      // GoogleTest takes only letters, digits and underscores in these names: "detector-um-nm-rad"
      // becomes "detector_um_nm_rad".
      std::string name = param.param.name;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

// The command runs while `writer` is still in scope, and the live master is held to the same
// checks as a finished one, including a DATA_RANGE that ends at the manifest's nframes.
TEST(XdsInp, ALiveCollectionGivesItsGeometryWhileItIsWritten) {
  fixture::LiveWriter writer("xds-inp-live",
                             {"--frames", "6", "--frames-per-file", "3", "--geometry", "--angle-unit", "rad"},
                             2);
  const CommandResult result = runTarvic({"xds-inp", writer.files().master});
  ASSERT_EQ(result.status, 0) << result.err;
  expectGeometry(parse(result.out), writer.files());
}

TEST(XdsInp, AValueTheMasterLacksIsCommentedOutSayingWhatToPutThere) {
  const fixture::Files files = fixture::make("xds-inp-no-geometry", {"--frames", "3", "--width", "8", "--height", "6"});
  const CommandResult result = runTarvic({"xds-inp", files.master});
  ASSERT_EQ(result.status, 0) << result.err;
  const XdsInp inp = parse(result.out);
  for (const char* keyword : {"ORGX", "ORGY", "DETECTOR_DISTANCE", "X-RAY_WAVELENGTH", "STARTING_ANGLE",
                              "OSCILLATION_RANGE", "SENSOR_THICKNESS"}) {
    // Both halves are needed: the keyword must not be set, and its commented-out line must be
    // there for the user to fill in. A keyword that was simply dropped would pass the first check
    // alone.
    EXPECT_EQ(inp.values.count(keyword), 0u) << keyword;
    EXPECT_NE(std::find(inp.commentedOut.begin(), inp.commentedOut.end(), keyword), inp.commentedOut.end()) << keyword;
  }
  EXPECT_TRUE(contains(result.out, "!ORGX=")) << result.out;
  EXPECT_TRUE(contains(result.out, "not in the master: put here the beam centre's column in pixels")) << result.out;
  // What XDS cannot run without is inferred or assumed, and says so.
  const std::map<std::string, std::string> guessed = {
      {"DETECTOR", "inferred"}, {"ROTATION_AXIS", "assumed"}, {"INCIDENT_BEAM_DIRECTION", "assumed"},
      {"DIRECTION_OF_DETECTOR_X-AXIS", "assumed"}, {"FRACTION_OF_POLARIZATION", "assumed"},
      {"OVERLOAD", "the frames' type"}};
  for (const auto& [keyword, how] : guessed) {
    // Stops the test before comments.at, which would throw for a keyword that is not there.
    ASSERT_EQ(inp.values.count(keyword), 1u) << keyword;
    EXPECT_TRUE(contains(inp.comments.at(keyword), how)) << keyword << ":" << inp.comments.at(keyword);
  }
  EXPECT_EQ(inp.number("OVERLOAD"), 65534) << "16-bit frames: 65535 is delivered as -1";
  // The guess is reported on the standard error as well as in the file, along with the variable
  // that settles it for a site.
  EXPECT_TRUE(contains(result.err, "tarvic: DETECTOR= PILATUS is inferred")) << result.err;
  EXPECT_TRUE(contains(result.err, "TARVIC_XDS_DETECTOR")) << result.err;
  // What the plugin's header gives is there all the same.
  EXPECT_EQ(inp.number("NX"), 8);
  EXPECT_EQ(inp.values.at("DATA_RANGE"), (std::vector<std::string>{"1", "3"}));
}

// A distance without a units attribute is taken in metres, as detectors
// write it; one in units no reader knows is left for the user to give.
TEST(XdsInp, TakesAValueWithoutUnitsInTheUsualOneAndLeavesUnknownUnitsOut) {
  const std::vector<std::string> args = {"--frames", "2", "--width", "8", "--height", "6", "--geometry"};
  // `without` keeps the detector's own layout and drops the units attribute; `unknown` uses NXmx
  // and gives the attribute a word that is no known unit.
  std::vector<std::string> without = args, unknown = args;
  without.insert(without.end(), {"--distance-units", "none"});
  unknown.insert(unknown.end(), {"--nxmx", "--length-unit", "mm", "--distance-units", "furlong"});
  CommandResult result = runTarvic({"xds-inp", fixture::make("xds-inp-no-units", without).master});
  ASSERT_EQ(result.status, 0) << result.err;
  // 0.1234 taken as metres is 123.4 mm.
  EXPECT_NEAR(parse(result.out).number("DETECTOR_DISTANCE"), 123.4, 1e-3);
  EXPECT_TRUE(contains(result.out, "/entry/instrument/detector/detector_distance (0.1234 m (no units attribute))"))
      << result.out;
  result = runTarvic({"xds-inp", fixture::make("xds-inp-unknown-units", unknown).master});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(parse(result.out).values.count("DETECTOR_DISTANCE"), 0u);
  // parse joins the comment lines before a keyword with single blanks, so this sentence is found
  // whole even where the file breaks it over several lines.
  EXPECT_TRUE(contains(parse(result.out).comments.at("!DETECTOR_DISTANCE"),
                       "/entry/instrument/detector/distance in units 'furlong', which are not a known "
                       "unit of mm: put here the distance from the crystal to the detector in mm"))
      << result.out;
}

TEST(XdsInp, NamesTheDetectorTheFramesAndThePlugin) {
  const fixture::Files files = fixture::make("xds-inp-no-geometry", {"--frames", "3", "--width", "8", "--height", "6"});
  // XDS finds the master by putting 'master' back for the question marks.
  const std::string dir = fixture::scratchDir("xds-inp-names");
  const std::string master = dir + "/insulin_master.h5";
  std::filesystem::create_symlink(files.master, master);
  for (const auto& entry : std::filesystem::directory_iterator(files.dir)) {
    // The other files keep their names and only the master gets a new one, so the new folder holds
    // a complete collection under another master name.
    if (entry.path().filename() != "master.h5") std::filesystem::create_symlink(entry.path(), dir + "/" + entry.path().filename().string());
  }
  const std::string output = dir + "/XDS.INP";
  const CommandResult result = runTarvic({"xds-inp", master, "--detector", "EIGER", "-o", output});
  ASSERT_EQ(result.status, 0) << result.err;
  std::ifstream in(output);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const XdsInp inp = parse(text);
  EXPECT_EQ(inp.values.at("DETECTOR"), std::vector<std::string>{"EIGER"});
  size_t libs = 0;
  // Counts every occurrence, commented-out lines and prose included, so a second library line in
  // any form fails the test.
  for (size_t at = text.find("LIB="); at != std::string::npos; at = text.find("LIB=", at + 1)) ++libs;
  EXPECT_EQ(libs, 1u) << "the plugin's LIB= alone: " << text;
  // A detector name XDS does not know ends with status 2, whereas the data file given as a master
  // below ends with 1.
  const CommandResult unknown = runTarvic({"xds-inp", master, "--detector", "NAME-OF-IT"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(contains(unknown.err, "--detector NAME-OF-IT is not a detector XDS knows: ADSC,")) << unknown.err;
  EXPECT_EQ(inp.values.at("NAME_TEMPLATE_OF_DATA_FRAMES"), std::vector<std::string>{dir + "/insulin_??????.h5"});
  // The built plugin's path may be relative or hold "..", so it is brought to the absolute,
  // normalised form before it is compared as text.
  EXPECT_EQ(inp.values.at("LIB"), std::vector<std::string>{std::filesystem::absolute(TARVIC_PLUGIN_PATH).lexically_normal().string()});
  // A master whose name holds no "master" cannot be named by a template.
  const CommandResult unnamed = runTarvic({"xds-inp", files.master.substr(0, files.master.size() - 9) + "data_000001.h5"});
  EXPECT_EQ(unnamed.status, 1) << "a data file, not a master";
  std::filesystem::create_symlink(files.master, dir + "/run1.h5");
  // Only the template is left for the user here: the command still succeeds, with the keyword
  // commented out.
  const CommandResult plain = runTarvic({"xds-inp", dir + "/run1.h5"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(contains(plain.out, "!NAME_TEMPLATE_OF_DATA_FRAMES=")) << plain.out;
}

TEST(XdsInp, AFailedWriteEndsTheCommandWithTheReason) {
  const fixture::Files files = fixture::make("xds-inp-no-geometry", {"--frames", "3", "--width", "8", "--height", "6"});
  for (const char* command : {"xds-inp", "info"}) {
    // /dev/full can be opened like a file, but a write to it fails for lack of space. The error
    // therefore arises when the output is written out, and a command that did not check that would
    // end with status 0.
    const CommandResult full = runTarvicWritingTo("/dev/full", {command, files.master});
    EXPECT_EQ(full.status, 3) << command;
    EXPECT_TRUE(contains(full.err, "tarvic: cannot write the standard output: no space left on device")) << full.err;
  }
  // With -o the message has to name the path given, not the standard output.
  CommandResult result = runTarvic({"xds-inp", files.master, "-o", "/dev/full"});
  EXPECT_EQ(result.status, 3);
  EXPECT_TRUE(contains(result.err, "tarvic: cannot write /dev/full: no space left on device")) << result.err;
}

// Masters whose detector and sample are placed by NXmx transformation
// chains: the XDS.INP states the foot of the detector's normal from the
// crystal, the signed distance along it and the rotation axis and beam in
// the detector's axes, as the fixture writer works them out from its vectors.
struct ChainCase {
  const char* kind;
  const char* lengthUnit;
  const char* angleUnit;
};

// Separate from XdsInpFromGeometry because the expected numbers come from other manifest keys,
// those starting with "xds_", and not from the stored geometry.
class XdsInpFromChains : public testing::TestWithParam<ChainCase> {};

// Scales to length 1: (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8). A zero vector becomes NaN,
// which fails every EXPECT_NEAR.
std::vector<double> unit(std::vector<double> v) {
  const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (double& x : v) x /= length;
  return v;
}

TEST_P(XdsInpFromChains, GivesTheGeometryOfTheChains) {
  const ChainCase& c = GetParam();
  std::vector<std::string> args = {"--frames", "6", "--width", "40", "--height", "30", "--geometry", "--nxmx",
                                   "--chain", c.kind, "--length-unit", c.lengthUnit, "--angle-unit", c.angleUnit};
  // Making a std::string of one side compares the characters; two const char* would be compared as
  // addresses. This chain describes several modules, so the frames have to be written as modules
  // too.
  if (c.kind == std::string("modules")) args.insert(args.end(), {"--vds", "modules"});
  // Kind and length unit together name the fixture and, further down, the test, so no two cases
  // may share both.
  const fixture::Files files = fixture::make(std::string("xds-inp-chain-") + c.kind + "-" + c.lengthUnit, args);
  const CommandResult result = runTarvic({"xds-inp", files.master});
  ASSERT_EQ(result.status, 0) << result.err;
  const XdsInp inp = parse(result.out);
  EXPECT_NEAR(inp.number("ORGX"), manifestNumber(files, "xds_orgx"), 0.01);
  EXPECT_NEAR(inp.number("ORGY"), manifestNumber(files, "xds_orgy"), 0.01);
  EXPECT_NEAR(inp.number("DETECTOR_DISTANCE"), manifestNumber(files, "xds_distance"), 0.001);
  EXPECT_NEAR(inp.number("STARTING_ANGLE"), manifestNumber(files, "xds_starting_angle"), 0.001);
  // The expected value is a constant, not one from the manifest, so that a negative step passed
  // through as it is cannot agree with itself.
  EXPECT_NEAR(inp.number("OSCILLATION_RANGE"), 0.1, 1e-4) << "positive, whichever way the scan runs";
  EXPECT_NEAR(inp.number("FRACTION_OF_POLARIZATION"), manifestNumber(files, "xds_polarisation"), 1e-4);
  EXPECT_EQ(inp.number("MINIMUM_VALID_PIXEL_VALUE"), manifestNumber(files, "xds_underload"));
  const std::map<std::string, std::vector<double>> vectors = {
      {"ROTATION_AXIS", manifestVector(files, "xds_rotation_axis")},
      {"INCIDENT_BEAM_DIRECTION", manifestVector(files, "xds_incident_beam")},
      {"DIRECTION_OF_DETECTOR_X-AXIS", {1, 0, 0}},
      {"DIRECTION_OF_DETECTOR_Y-AXIS", {0, 1, 0}}};
  for (const auto& [keyword, expected] : vectors) {
    const std::vector<double> found = inp.numbers(keyword);
    ASSERT_EQ(found.size(), 3u) << keyword;
    // Only the direction is compared, as the vector found is scaled to length 1 first. The
    // expected one is not scaled, so the manifest must hold unit vectors.
    const std::vector<double> direction = unit(found);
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(direction[k], expected[k], 1e-3) << keyword << " " << k;
  }
  // The chains must supply everything: a single keyword left for the user fails the case.
  EXPECT_TRUE(inp.commentedOut.empty()) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, XdsInpFromChains,
                         testing::Values(ChainCase{"flat", "m", "deg"}, ChainCase{"two-theta", "mm", "rad"},
                                         ChainCase{"mirrored", "um", "deg"}, ChainCase{"kappa", "nm", "deg"},
                                         ChainCase{"descending", "m", "rad"}, ChainCase{"modules", "mm", "deg"}),
                         [](const testing::TestParamInfo<ChainCase>& param) {
                           // "two-theta" with "mm" becomes "two_theta_mm", for the same limit on
                           // test names as above.
                           std::string name = std::string(param.param.kind) + "_" + param.param.lengthUnit;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

// The number after `key` in `text`, or NaN when it is not there.
double numberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  // Takes the first place where `key` occurs. strtod skips blanks and stops at the first character
  // that cannot belong to the number, such as a comma or a brace; if no number follows it gives 0,
  // so the key has to reach right up to the value.
  return at == std::string::npos ? std::nan("") : std::strtod(text.c_str() + at + key.size(), nullptr);
}

// `info` and the CBF header take the beam centre and distance the chains
// give, as XDS.INP does, not the stored ones (here where the beam meets a
// detector on an arm, far from the foot of its normal), the beam centre in
// the same numbers as ORGX/ORGY.
TEST(XdsInp, InfoAndTheCbfHeaderPlaceTheDetectorAsXdsInpDoes) {
  for (const char* kind : {"two-theta", "mirrored"}) {
    SCOPED_TRACE(kind);
    // The stored beam centre is set to 12,8 so that it lies well away from the one the chain
    // gives. Output that used the stored value would then fail the comparisons below.
    const fixture::Files files =
        fixture::make(std::string("geometry-shared-") + kind,
                      {"--frames", "2", "--width", "40", "--height", "30", "--geometry", "--nxmx", "--chain", kind,
                       "--beam-centre", "12,8"});
    const CommandResult xdsInp = runTarvic({"xds-inp", files.master});
    ASSERT_EQ(xdsInp.status, 0) << xdsInp.err;
    const XdsInp inp = parse(xdsInp.out);
    const double orgx = inp.number("ORGX"), orgy = inp.number("ORGY"), distance = inp.number("DETECTOR_DISTANCE");
    // The fixture's stored values are not the chain's: otherwise this shows nothing.
    EXPECT_GT(std::fabs(orgx - manifestNumber(files, "geometry_beam_centre_x")) +
                  std::fabs(orgy - manifestNumber(files, "geometry_beam_centre_y")),
              1.0);

    const CommandResult json = runTarvic({"info", files.master, "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The key includes the opening of the JSON object, so the number follows at once; this relies
    // on "value" being the object's first member and on there being no blanks. The tolerance
    // leaves room for a number rounded to two decimals, which is off by 0.005 at most.
    EXPECT_NEAR(numberAfter(json.out, "\"beam_centre_x\":{\"value\":"), orgx, 0.006);
    EXPECT_NEAR(numberAfter(json.out, "\"beam_centre_y\":{\"value\":"), orgy, 0.006);
    EXPECT_NEAR(numberAfter(json.out, "\"detector_distance\":{\"value\":"), distance, 0.0006);
    EXPECT_TRUE(contains(json.out, "\"source\":\"the transformations of /entry/instrument/detector/")) << json.out;
    const CommandResult text = runTarvic({"info", files.master});
    EXPECT_TRUE(contains(text.out, "the normal's foot)")) << text.out;
    EXPECT_TRUE(contains(text.out, "along the normal)")) << text.out;

    const std::string cbf = fixture::scratchDir(std::string("geometry-shared-cbf-") + kind) + "/frame.cbf";
    const CommandResult exported = runTarvic({"export", files.master, "1", cbf});
    ASSERT_EQ(exported.status, 0) << exported.err;
    // Read back through CBFlib, so the check covers the header as another program would get it,
    // not just the text the command meant to write.
    const std::string header = readCbf(cbf).headerContents;
    double x = 0, y = 0;
    ASSERT_EQ(std::sscanf(header.c_str() + header.find("# Beam_xy"), "# Beam_xy (%lf, %lf)", &x, &y), 2) << header;
    EXPECT_NEAR(x, orgx, 0.006);
    EXPECT_NEAR(y, orgy, 0.006);
    // The header has the distance in metres, hence the factor: 0.1234 there is 123.4 mm here.
    EXPECT_NEAR(numberAfter(header, "# Detector_distance ") * 1e3, distance, 0.006);
  }
}

// A chain that cannot be used leaves out the keywords it gives, each with
// a line saying why; the file is written whole and the command fails.
TEST(XdsInp, ABrokenChainLeavesItsKeywordsOutSayingWhy) {
  struct Case {
    const char* breaking;
    std::vector<std::string> keywords;
    const char* why;
    // For the cases that give no arguments of their own. The off-grid case replaces them, since it
    // needs a detector made of several modules.
    std::vector<std::string> args = {"--chain", "flat"};
  };
  // What the detector's chain gives; the next list is what the sample's chain gives. A broken
  // chain must cost its own list and leave the other alone, which the end of the loop checks.
  const std::vector<std::string> detector = {"ORGX", "ORGY", "DETECTOR_DISTANCE"};
  const std::vector<std::string> rotation = {"STARTING_ANGLE", "OSCILLATION_RANGE", "ROTATION_AXIS"};
  const std::vector<Case> cases = {
      {"loop", detector, "the chain of transformations comes back to /entry/instrument/detector/"},
      {"missing", detector, "names /entry/instrument/detector/transformations/elevation, which the master lacks"},
      {"zero-vector", detector, "/entry/instrument/detector/transformations/translation has a zero vector"},
      {"non-unit", detector, "translation's vector (0 0 2) is not a unit vector"},
      {"units", rotation, "/entry/sample/transformations/omega in units 'mm'"},
      {"values", rotation, "/entry/sample/transformations/omega holds 2 values for 6 frames"},
      {"off-grid", detector, "/entry/instrument/detector/quadrant_4 does not lie on the pixel grid of "
                             "/entry/instrument/detector/quadrant_1: XDS would need the modules as segments",
       {"--chain", "modules", "--vds", "modules"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--frames", "6", "--width", "40", "--height", "30", "--geometry", "--nxmx",
                                     "--break-chain", c.breaking};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const fixture::Files files = fixture::make(std::string("xds-inp-broken-") + c.breaking, args);
    const std::string output = fixture::scratchDir(std::string("xds-inp-broken-") + c.breaking) + "/XDS.INP";
    // The file is written with -o so that it can be looked at although the command fails.
    const CommandResult result = runTarvic({"xds-inp", files.master, "-o", output});
    EXPECT_EQ(result.status, 1) << c.breaking << ": " << result.err;
    std::ifstream in(output);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The newline in front makes this the keyword itself at the start of a line, not a mention in
    // a comment.
    EXPECT_TRUE(contains(text, "\nLIB= ")) << c.breaking << ": written whole";
    const XdsInp inp = parse(text);
    // Each keyword lost has to show in three ways: not set in the file, named on the standard
    // error, and commented out in the file with the reason.
    for (const std::string& keyword : c.keywords) {
      EXPECT_EQ(inp.values.count(keyword), 0u) << c.breaking << " " << keyword;
      EXPECT_TRUE(contains(result.err, "tarvic: " + keyword + " left out: ")) << c.breaking << ": " << result.err;
      // The count is asked first, so a keyword without a commented-out line gives an empty text
      // and a failed check; at() alone would throw and end the test before the remaining cases.
      EXPECT_TRUE(contains(inp.comments.count("!" + keyword) ? inp.comments.at("!" + keyword) : "", c.why)) << c.breaking << " " << keyword << ": " << text;
    }
    EXPECT_TRUE(contains(result.err, c.why)) << c.breaking << ": " << result.err;
    // The other chain's keywords are there all the same.
    EXPECT_EQ(inp.values.count(c.keywords == detector ? "ROTATION_AXIS" : "ORGX"), 1u) << c.breaking;
  }
}

// Unlike a broken chain, which costs a few keywords, frames that do not rotate leave nothing worth
// writing: the status is 1 in both cases, but here no file may appear.
TEST(XdsInp, RefusesStillsWritingNothing) {
  const fixture::Files files = fixture::make("xds-inp-still", {"--frames", "6", "--width", "40", "--height", "30",
                                                               "--geometry", "--nxmx", "--chain", "flat",
                                                               "--break-chain", "still"});
  const std::string output = fixture::scratchDir("xds-inp-still") + "/XDS.INP";
  const CommandResult result = runTarvic({"xds-inp", files.master, "-o", output});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.err, "tarvic: /entry/sample/transformations/omega gives an increment of 0 degrees: the "
                                   "frames are stills, not a rotation"))
      << result.err;
  EXPECT_FALSE(std::filesystem::exists(output));
}

// XDS's keyword parser ends a value at a blank, a comment at '!', takes
// "WORD=" for a keyword and the question marks of a template for the frame
// number: a path holding any of them, or a control character, is refused
// and nothing is written.
TEST(XdsInp, RefusesAPathXdsWouldReadOtherwise) {
  const fixture::Files files = fixture::make("xds-inp-no-geometry", {"--frames", "3", "--width", "8", "--height", "6"});
  struct Folder {
    // The folder's name on disk, the same name as the message shows it with control characters
    // escaped, and the cause the message has to give.
    std::string name, shown, part;
  };
  // Written out as it is, the first name's newline would start a line that XDS reads as a LIB=
  // keyword of its own. Where a name holds several refused characters, the cause expected is the
  // one that comes first: the newline before the '=', and in the next name the blank before it.
  const std::vector<Folder> folders = {{"run\nLIB=/tmp/evil.so\n", "run\\nLIB=/tmp/evil.so\\n", "a newline"},
                                       {"run LIB=x", "run LIB=x", "a blank"},
                                       {"run!1", "run!1", "a '!'"},
                                       {"run=1", "run=1", "a '='"},
                                       {"run?", "run?", "a '?'"},
                                       {"run\t1", "run\\t1", "a control character"}};
  const std::string base = fixture::scratchDir("xds-inp-paths");
  for (const auto& [folder, shown, part] : folders) {
    const std::string dir = base + "/" + folder;
    // The first name also holds slashes, so it stands for several nested folders;
    // create_directories makes them all.
    std::filesystem::create_directories(dir);
    for (const auto& entry : std::filesystem::directory_iterator(files.dir)) {
      std::filesystem::create_symlink(entry.path(), dir + "/" + entry.path().filename().string());
    }
    // All cases share this path, so a file left behind by one would also fail those after it.
    const std::string output = base + "/XDS.INP";
    const CommandResult result = runTarvic({"xds-inp", dir + "/master.h5", "-o", output});
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_TRUE(contains(result.err, "tarvic: the master file's path '" + base + "/" + shown + "/master.h5' holds " + part))
        << shown << ": " << result.err;
    EXPECT_FALSE(std::filesystem::exists(output)) << shown;
    // The standard output is checked too, so that a refused path cannot get out that way instead
    // of through the file.
    EXPECT_FALSE(contains(result.out, "LIB=")) << shown;
  }
  // The plugin's path too.
  const std::string plugins = base + "/plugin!s";
  std::filesystem::create_directories(plugins);
  std::filesystem::copy_file(TARVIC_PLUGIN_PATH, plugins + "/libtarvic.so");
  // The master's own path is acceptable here, which leaves the '!' in the plugin's folder as the
  // only cause for refusal.
  const CommandResult plugin = runTarvic({"xds-inp", files.master, "--plugin", plugins + "/libtarvic.so"});
  EXPECT_EQ(plugin.status, 1);
  EXPECT_TRUE(contains(plugin.err, "tarvic: the plugin's path '" + plugins + "/libtarvic.so' holds a '!'")) << plugin.err;
}

// XDS reads 132 characters of a line: a template longer than that is
// written relative to the folder of XDS.INP, or refused when even that is too long.
TEST(XdsInp, KeepsEveryLineWithinWhatXdsReads) {
  const fixture::Files files = fixture::make("xds-inp-no-geometry", {"--frames", "3", "--width", "8", "--height", "6"});
  std::string dir = fixture::scratchDir("xds-inp-deep");
  // Each part is 35 characters long, so the six add 210 and an absolute template cannot fit in
  // 132.
  for (int k = 0; k < 6; ++k) dir += "/a-folder-of-a-deep-tree-of-folders";
  std::filesystem::create_directories(dir);
  for (const auto& entry : std::filesystem::directory_iterator(files.dir)) {
    std::filesystem::create_symlink(entry.path(), dir + "/" + entry.path().filename().string());
  }
  // XDS.INP goes into the master's own folder, where the template can be shortened to one starting
  // with "./".
  const CommandResult result = runTarvic({"xds-inp", dir + "/master.h5", "-o", dir + "/XDS.INP"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::ifstream in(dir + "/XDS.INP");
  for (std::string line; std::getline(in, line);) {
    EXPECT_LE(line.size(), 132u) << line;
    if (line.compare(0, 29, "NAME_TEMPLATE_OF_DATA_FRAMES=") == 0) {
      // The keyword with its '=' takes 29 characters and a blank follows, so the value starts at
      // 30; the next blank after that ends it and cuts off a comment on the same line.
      EXPECT_EQ(line.substr(0, line.find(' ', 30)), "NAME_TEMPLATE_OF_DATA_FRAMES= ./??????.h5");
    }
  }
  // The same from the folder itself, by a name without a folder.
  const std::filesystem::path before = std::filesystem::current_path();
  // The working folder belongs to the whole process and the child inherits it. It is put back
  // right after the run, before any check, so that later runs and tests resolve relative paths as
  // before.
  std::filesystem::current_path(dir);
  const CommandResult here = runTarvic({"xds-inp", dir + "/master.h5", "-o", "XDS.INP"});
  std::filesystem::current_path(before);
  EXPECT_EQ(here.status, 0) << here.err;
  // From an unrelated folder the relative form has to name the deep folders as well, so it is no
  // shorter and the command refuses.
  const CommandResult far = runTarvic({"xds-inp", dir + "/master.h5", "-o", fixture::scratchDir("xds-inp-far") + "/XDS.INP"});
  EXPECT_EQ(far.status, 1);
  EXPECT_TRUE(contains(far.err, "is too long for a line of XDS.INP (XDS reads 132 characters)")) << far.err;
  // The plugin's line has no shorter form.
  std::filesystem::copy_file(TARVIC_PLUGIN_PATH, dir + "/libtarvic.so");
  const CommandResult plugin = runTarvic({"xds-inp", files.master, "--plugin", dir + "/libtarvic.so"});
  EXPECT_EQ(plugin.status, 1);
  EXPECT_TRUE(contains(plugin.err, "/libtarvic.so' would be longer than the 132 characters XDS reads of a line"))
      << plugin.err;
}

// DETECTOR= from --detector, else the site's TARVIC_XDS_DETECTOR, else from
// the master's description of its detector.
TEST(XdsInp, TakesTheDetectorFromTheSiteWhenNotGiven) {
  const fixture::Files files = fixture::make("xds-inp-no-geometry", {"--frames", "3", "--width", "8", "--height", "6"});
  // The variable is set in the test's own process, and the commands inherit it.
  setenv("TARVIC_XDS_DETECTOR", "EIGER", 1);
  const CommandResult site = runTarvic({"xds-inp", files.master});
  // With the variable still set to EIGER, the option must win.
  const CommandResult given = runTarvic({"xds-inp", files.master, "--detector", "PILATUS"});
  setenv("TARVIC_XDS_DETECTOR", "NONE-SUCH", 1);
  const CommandResult unknown = runTarvic({"xds-inp", files.master});
  // Unset before the first check: an ASSERT that fails returns from the test at once and would
  // leave the variable set for the tests after it.
  unsetenv("TARVIC_XDS_DETECTOR");
  ASSERT_EQ(site.status, 0) << site.err;
  EXPECT_EQ(parse(site.out).values.at("DETECTOR"), std::vector<std::string>{"EIGER"});
  // A detector the site has chosen is no guess, so the warning about an inferred one must not
  // appear.
  EXPECT_FALSE(contains(site.err, "DETECTOR")) << "nothing guessed: " << site.err;
  EXPECT_EQ(parse(given.out).values.at("DETECTOR"), std::vector<std::string>{"PILATUS"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(contains(unknown.err, "TARVIC_XDS_DETECTOR=NONE-SUCH is not a detector XDS knows")) << unknown.err;
}

// Without a count cutoff in the master, OVERLOAD is the highest count the
// frames' type delivers (its all-ones value becomes -1); without an
// underload, MINIMUM_VALID_PIXEL_VALUE is 0, said so for signed frames.
TEST(XdsInp, TakesTheCountsXdsTrustsFromTheFramesType) {
  // Pixel type, expected OVERLOAD, and whether the comment on negative counts is due. An unsigned
  // type loses its top value: 255 leaves 254 and 65535 leaves 65534. For u32 that would be
  // 4294967294, beyond the int32 range, so its end, 2147483647, is expected. f32 is treated as
  // signed.
  const std::vector<std::tuple<const char*, double, bool>> types = {
      {"u8", 254, false}, {"u16", 65534, false}, {"u32", 2147483647, false},
      {"i16", 32767, true}, {"i32", 2147483647, true}, {"f32", 2147483647, true}};
  for (const auto& [pixel, overload, isSigned] : types) {
    const fixture::Files files =
        fixture::make(std::string("xds-inp-type-") + pixel, {"--frames", "2", "--width", "8", "--height", "6", "--pixel", pixel});
    const CommandResult result = runTarvic({"xds-inp", files.master});
    ASSERT_EQ(result.status, 0) << pixel << ": " << result.err;
    const XdsInp inp = parse(result.out);
    EXPECT_EQ(inp.number("OVERLOAD"), overload) << pixel;
    EXPECT_EQ(inp.number("MINIMUM_VALID_PIXEL_VALUE"), 0) << pixel;
    // Checked both ways: the remark must be there for signed types and must be absent for unsigned
    // ones, where it would make no sense.
    EXPECT_EQ(contains(inp.comments.at("MINIMUM_VALID_PIXEL_VALUE"), "negative counts are not trusted"), isSigned)
        << pixel << ": " << inp.comments.at("MINIMUM_VALID_PIXEL_VALUE");
  }
}

// Without --detector or the site's choice, DETECTOR= is the longest of XDS's
// names that is a word of the detector's description or begins one followed
// by digits; without one, XDS's name for a photon-counting pixel detector.
TEST(XdsInp, InfersTheDetectorFromItsDescription) {
  // Case does not matter and a word may carry digits after the name, so "pilatus9" is PILATUS and
  // "MAR3451" is MAR345. The dash in "CCDMAR-2" ends the word. In "EIGERX" a letter follows the
  // name, so it does not match and the fallback PILATUS is expected, as it is for a text with no
  // name at all.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"PILATUS", "PILATUS"}, {"a pilatus9 of 2 modules", "PILATUS"}, {"MAR3451", "MAR345"},
      {"CCDMAR-2", "CCDMAR"}, {"EIGERX", "PILATUS"}, {"counting pixels", "PILATUS"}};
  for (const auto& [description, detector] : cases) {
    // The descriptions hold blanks, so a hash of the text goes into the fixture's name in their
    // place and keeps the cases apart.
    const fixture::Files files = fixture::make(
        std::string("xds-inp-description-") + std::to_string(std::hash<std::string>()(description)),
        {"--frames", "2", "--width", "8", "--height", "6", "--geometry", "--nxmx", "--description", description});
    const CommandResult result = runTarvic({"xds-inp", files.master});
    ASSERT_EQ(result.status, 0) << description << ": " << result.err;
    const XdsInp inp = parse(result.out);
    EXPECT_EQ(inp.values.at("DETECTOR"), std::vector<std::string>{detector}) << description;
    EXPECT_TRUE(contains(inp.comments.at("DETECTOR"), "inferred")) << description;
    EXPECT_TRUE(contains(result.err, std::string("tarvic: DETECTOR= ") + detector + " is inferred")) << result.err;
  }
}

}  // namespace

// A master whose NeXus groups have other names (the entry /entry_0000, the
// instrument, detector, beam and sample each called otherwise) gives the
// geometry of the same master under the usual names: the groups are found by
// NX_class. In the detector's own layout (with its NXmx groups beside) the
// rotation is the sample's goniometer's; in NXmx the chains' and the beam's.
class GeometryOfRenamedGroups : public testing::TestWithParam<GeometryCase> {};

// `text` with the paths of the renamed groups, and the folder `from`, put
// back as the usual master has them.
std::string withUsualNames(std::string text, const std::string& from, const std::string& to) {
  // The order matters: a path has to come before its own beginnings. If "/entry_0000" were
  // replaced first, "/entry_0000/beamline/det1" would become "/entry/beamline/det1", which no
  // other pair matches. The folder comes first so that it is still whole when it is looked for.
  const std::pair<std::string, std::string> names[] = {{from, to},
                                                       {"/entry_0000/beamline/det1", "/entry/instrument/detector"},
                                                       {"/entry_0000/beamline/incident", "/entry/instrument/beam"},
                                                       {"/entry_0000/beamline", "/entry/instrument"},
                                                       {"/entry_0000/crystal", "/entry/sample"},
                                                       {"/entry_0000", "/entry"}};
  for (const auto& [renamed, usual] : names) {
    // The search goes on after the text just put in, so a replacement that itself contained the
    // name looked for could not loop for ever.
    for (size_t at = text.find(renamed); at != std::string::npos; at = text.find(renamed, at + usual.size())) {
      text.replace(at, renamed.size(), usual);
    }
  }
  return text;
}

TEST_P(GeometryOfRenamedGroups, IsThatOfTheUsualNames) {
  std::vector<std::string> args = {"--frames", "6", "--width", "40", "--height", "30", "--geometry"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const fixture::Files usual = fixture::make(std::string("geometry-usual-") + GetParam().name, args);
  // The two fixtures differ in this one option, so any difference that is left after the names are
  // put back comes from how the groups were found.
  args.push_back("--renamed-groups");
  const fixture::Files renamed = fixture::make(std::string("geometry-renamed-") + GetParam().name, args);

  const CommandResult usualInp = runTarvic({"xds-inp", usual.master});
  const CommandResult renamedInp = runTarvic({"xds-inp", renamed.master});
  ASSERT_EQ(usualInp.status, 0) << usualInp.err;
  ASSERT_EQ(renamedInp.status, 0) << renamedInp.err;
  // Both outputs pass through withUsualNames: their folders differ, and each becomes DIR. The
  // usual output has no renamed groups, so the folder is all that changes in it.
  const XdsInp expected = parse(withUsualNames(usualInp.out, usual.dir, "DIR"));
  const XdsInp got = parse(withUsualNames(renamedInp.out, renamed.dir, "DIR"));
  EXPECT_EQ(got.values, expected.values) << renamedInp.out;
  EXPECT_EQ(got.commentedOut, expected.commentedOut) << renamedInp.out;
  // The comments name the datasets the values came from, so this also checks that each value was
  // read from the matching place and not merely that the numbers agree.
  EXPECT_EQ(got.comments, expected.comments) << renamedInp.out;
  // Two outputs that both lack a value would compare as equal; this makes sure the geometry is
  // really there.
  for (const char* keyword : {"QX", "DETECTOR_DISTANCE", "ORGX", "X-RAY_WAVELENGTH", "STARTING_ANGLE", "ROTATION_AXIS"}) {
    EXPECT_EQ(expected.values.count(keyword), 1u) << keyword << " missing from\n" << usualInp.out;
  }

  const CommandResult usualInfo = runTarvic({"info", usual.master, "--json"});
  const CommandResult renamedInfo = runTarvic({"info", renamed.master, "--json"});
  ASSERT_EQ(usualInfo.status, 0) << usualInfo.err;
  // Compared as whole texts, so the order of the members and the form of the numbers must agree
  // too.
  EXPECT_EQ(withUsualNames(renamedInfo.out, renamed.dir, "DIR"), withUsualNames(usualInfo.out, usual.dir, "DIR"));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, GeometryOfRenamedGroups,
    testing::Values(GeometryCase{"detector-layout", {"--chain", "two-theta"}},
                    GeometryCase{"nxmx", {"--nxmx"}},
                    GeometryCase{"nxmx-kappa", {"--nxmx", "--chain", "kappa", "--length-unit", "mm"}}),
    [](const testing::TestParamInfo<GeometryCase>& param) {
      // The dashes are replaced for the test's name only; the fixture's name keeps them.
      std::string name = param.param.name;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });
