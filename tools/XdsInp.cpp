/*
 * Builds the text of an XDS.INP from the plugin's header and the master's geometry, without
 * opening a file itself. xdsInp goes through the keywords in a fixed order and hands each to one
 * Lines object, which gathers the text in a stream. A geometry value that is present becomes a
 * keyword line with its source, an absent one a commented-out line. nameTemplate and
 * backgroundFrames work out entries that are derived rather than copied.
 */
#include "tools/XdsInp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

// The width of the keyword and value, before the comment.
constexpr size_t VALUE_COLUMNS = 44;
// The background is taken from the first frames of this many degrees (at least one frame).
constexpr double BACKGROUND_DEGREES = 5;
constexpr int BACKGROUND_FRAMES_WITHOUT_INCREMENT = 10;

// Plain decimal notation without an exponent: 0.0001 with 6 decimals gives 0.000100.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

class Lines {
 public:
  void comment(const std::string& text) { out_ << "! " << text << "\n"; }
  void blank() { out_ << "\n"; }
  void line(const std::string& keywordAndValue, const std::string& comment) {
    out_ << keywordAndValue;
    if (!comment.empty()) {
      // Lines the comments up at one column: "NX= 4148" has 8 characters and gets 36 spaces. Text
      // of 44 characters or more gets a single space, which also keeps the unsigned subtraction
      // from wrapping round.
      out_ << std::string(keywordAndValue.size() < VALUE_COLUMNS ? VALUE_COLUMNS - keywordAndValue.size() : 1, ' ')
           << "! " << comment;
    }
    out_ << "\n";
  }
  // A value from the master, or the keyword commented out with what the
  // master lacks and what to put there.
  void value(const std::string& keyword, const GeometryValue& value, int decimals, const std::string& wanted) {
    if (value) {
      line(keyword + "= " + fixed(*value.value, decimals), value.source + " (" + value.stored + ")");
    } else {
      missing(keyword, value.source, value.problem, wanted);
    }
  }
  void direction(const std::string& keyword, const GeometryDirection& direction, const std::string& wanted) {
    if (direction) {
      const std::array<double, 3>& v = *direction.value;
      line(keyword + "= " + fixed(v[0], 6) + " " + fixed(v[1], 6) + " " + fixed(v[2], 6),
           direction.source + " (its vector attribute)");
    } else {
      missing(keyword, direction.source, direction.problem, wanted);
    }
  }
  void missing(const std::string& keyword, const std::string& source, const std::string& problem,
               const std::string& wanted) {
    // An empty source means that no dataset can be named; otherwise the problem is worded to
    // follow the dataset's name. The leading ! makes XDS read the whole line as a comment.
    const std::string why = source.empty() ? "not in the master" : source + " " + problem;
    line("!" + keyword + "=", why + ": put here " + wanted);
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

bool anyDirection(const Geometry& geometry) {
  return geometry.rotationAxis || geometry.detectorXAxis || geometry.detectorYAxis;
}

int backgroundFrames(const Geometry& geometry, int frames) {
  // Written as !(x > 0) so that a NaN increment takes this branch along with zero; neither can be
  // used as a divisor below.
  if (!geometry.angleIncrement || !(std::fabs(*geometry.angleIncrement.value) > 0)) {
    return std::min(frames, BACKGROUND_FRAMES_WITHOUT_INCREMENT);
  }
  // Rounds up to whole frames: at 0.3 degrees per frame 5 / 0.3 is 16.7, so 17 frames. The 1e-9
  // keeps a quotient that floating point left just above a whole number from adding a frame. An
  // increment of 10 degrees is clamped to 1 frame; the clamp itself needs `frames` to be at least
  // 1.
  const double count = std::ceil(BACKGROUND_DEGREES / std::fabs(*geometry.angleIncrement.value) - 1e-9);
  return static_cast<int>(std::clamp(count, 1.0, static_cast<double>(frames)));
}

}  // namespace

std::string nameTemplate(const std::string& master) {
  const size_t folderEnd = master.rfind('/');
  const size_t at = master.rfind("master");
  if (at == std::string::npos || (folderEnd != std::string::npos && at < folderEnd)) return "";
  return master.substr(0, at) + "??????" + master.substr(at + 6);
}

std::string xdsInp(const XdsInpSource& source) {
  const Geometry& g = source.geometry;
  const Header& header = source.header;
  Lines out;
  out.comment("XDS.INP for " + source.master + ", written by tarvic " + TARVIC_VERSION);
  out.comment("Each value is followed by the dataset of the master it came from; a keyword the master gives");
  out.comment("no value for is commented out (!KEYWORD=), saying what to put there.");
  out.blank();
  out.line("JOB= XYCORR INIT COLSPOT IDXREF DEFPIX INTEGRATE CORRECT", "");
  out.blank();
  if (source.detector.empty()) {
    out.line("!DETECTOR=", "put here the detector's name as XDS knows it (or: tarvic xds-inp --detector NAME)");
  } else {
    out.line("DETECTOR= " + source.detector, "as given with --detector");
  }
  out.line("NX= " + std::to_string(header.width), "the frames' width as the plugin delivers them");
  out.line("NY= " + std::to_string(header.height), "the frames' height as the plugin delivers them");
  out.value("QX", g.pixelSizeX, 6, "the pixel's width in mm");
  out.value("QY", g.pixelSizeY, 6, "the pixel's height in mm");
  out.value("ORGX", g.beamCentreX, 2, "the beam centre's column in pixels");
  out.value("ORGY", g.beamCentreY, 2, "the beam centre's row in pixels");
  out.value("DETECTOR_DISTANCE", g.detectorDistance, 3, "the distance from the crystal to the detector in mm");
  out.value("SENSOR_THICKNESS", g.sensorThickness, 4, "the sensor's thickness in mm");
  out.value("OVERLOAD", g.countCutoff, 0, "the highest valid count of a pixel");
  out.line("MINIMUM_VALID_PIXEL_VALUE= 0", "the plugin delivers masked and invalid pixels as -1 and -2");
  out.blank();
  out.value("X-RAY_WAVELENGTH", g.wavelength, 6, "the wavelength in A");
  out.value("STARTING_ANGLE", g.startAngle, 4, "the rotation angle of the first frame in degrees");
  out.value("OSCILLATION_RANGE", g.angleIncrement, 4, "the rotation per frame in degrees");
  out.direction("ROTATION_AXIS", g.rotationAxis, "the rotation axis (often 1 0 0)");
  // One recorded direction or the NXMX layout is enough to tell which coordinate frame applies, so
  // the beam can be stated. Otherwise the line stays commented out, like a value the master lacks.
  if (anyDirection(g) || g.layout == Geometry::Layout::NXMX) {
    out.line("INCIDENT_BEAM_DIRECTION= 0.000000 0.000000 1.000000",
             "the NeXus frame the master's vectors are stated in: the beam along +z");
  } else {
    out.line("!INCIDENT_BEAM_DIRECTION=", "not in the master: put here the beam's direction (often 0 0 1)");
  }
  out.direction("DIRECTION_OF_DETECTOR_X-AXIS", g.detectorXAxis, "the direction along a row of pixels (often 1 0 0)");
  out.direction("DIRECTION_OF_DETECTOR_Y-AXIS", g.detectorYAxis, "the direction down the rows (often 0 1 0)");
  out.blank();
  const std::string templateName = nameTemplate(source.master);
  if (templateName.empty()) {
    out.line("!NAME_TEMPLATE_OF_DATA_FRAMES=",
             "the master's name holds no 'master', which XDS puts back for ??????: link it as NAME_master.h5 and put "
             "NAME_??????.h5 here");
  } else {
    out.line("NAME_TEMPLATE_OF_DATA_FRAMES= " + templateName, "the master's name with ?????? for 'master'");
  }
  const std::string frames = std::to_string(header.numberOfFrames);
  out.line("DATA_RANGE= 1 " + frames, "every frame of the header");
  out.line("SPOT_RANGE= 1 " + frames, "every frame");
  out.line("BACKGROUND_RANGE= 1 " + std::to_string(backgroundFrames(g, header.numberOfFrames)),
           g.angleIncrement ? "the frames of the first 5 degrees" : "the first frames");
  out.line("LIB= " + source.plugin, "the plugin that reads the frames");
  return out.text();
}
