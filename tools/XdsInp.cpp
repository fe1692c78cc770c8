/*
 * Writes the text of an XDS.INP from a collection's header and the geometry read from its master,
 * each value followed by a note of its origin. xdsInp() checks the detector names and hands the
 * source to a Writer, which first refuses paths XDS cannot read and then writes the sections in a
 * fixed order. Lines collects the text and keeps it within the line length XDS reads.
 * DetectorFrame restates directions in the detector's own axes, so that the beam, the rotation
 * axis and the polarisation normal agree with one another. A value the master lacks is inferred,
 * assumed or left as a commented-out keyword, depending on the keyword. rotation() has to run
 * before frames(), which uses the increment it stores.
 */
#include "tools/XdsInp.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <tuple>

#include "tools/ToolError.h"

namespace {

// The width of the keyword and value, before the comment.
constexpr size_t VALUE_COLUMNS = 44;
// The background is taken from the first frames of this many degrees (at least one frame).
constexpr double BACKGROUND_DEGREES = 5;
// Used when the increment is unknown, as degrees cannot be turned into a number of frames then.
constexpr int BACKGROUND_FRAMES_WITHOUT_INCREMENT = 10;
// The part of a synchrotron beam's intensity polarised in the horizontal
// plane, as XDS users give it when the beamline states none.
constexpr double USUAL_POLARISATION = 0.99;
// The corners of a rectangular detector are within this many times its
// half-width from its centre.
const char* const TRUSTED_REGION = "0.0 1.41";
// Written when the master's description names no detector of the list; detector() then also adds a
// note asking for the right one.
const char* const PHOTON_COUNTING_DETECTOR = "PILATUS";

using Vector3 = std::array<double, 3>;

double dot(const Vector3& a, const Vector3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vector3 scaled(const Vector3& v, double factor) { return {v[0] * factor, v[1] * factor, v[2] * factor}; }
// Right-handed: {1,0,0} crossed with {0,1,0} gives {0,0,1}, the normal of the default frame.
Vector3 cross(const Vector3& a, const Vector3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// With 6 decimals, -0.00000001 prints as "-0.000000" and loses its sign here, while "-0.100000"
// holds a digit other than 0 and keeps it.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  // No minus sign on a value that rounds to zero.
  return text[0] == '-' && std::string(text).find_first_not_of("-0.") == std::string::npos ? text + 1 : text;
}

std::string vectorText(const Vector3& v) { return fixed(v[0], 6) + " " + fixed(v[1], 6) + " " + fixed(v[2], 6); }

// `text` for a comment: every byte that would end the line or hide what
// follows (a newline, a control character) shown as '?', and each '=' as
// ':', so that no keyword is seen in a comment by a reader less careful than
// XDS.
std::string printable(std::string text) {
  // Each byte is replaced by one byte, so a text keeps its length. Bytes above 0x7f pass
  // unchanged, which leaves UTF-8 whole.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    if (c == '=') c = ':';
  }
  return text;
}

// `path` for a message: control characters as \n, \t or \xNN.
std::string shown(const std::string& path) {
  std::string text;
  for (const char c : path) {
    // Through unsigned char, because where char is signed the bytes of UTF-8 letters are negative
    // and would pass for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Four characters and the closing null, such as \x1b, fit in the eight bytes.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    } else {
      text += c;
    }
  }
  return text;
}

// Gathers the file's text and keeps its lines within XDS_LINE_LENGTH: comments are broken, a note
// that does not fit moves to lines of its own above the keyword, and a keyword line that is too
// long throws, since cutting it would change its value. Notes and comments pass through
// printable(); keywords and values do not, so the caller answers for their characters.
class Lines {
 public:
  // A comment of any length, over as many lines as it takes, broken at blanks.
  void comment(const std::string& text) {
    // Two columns go to the "! " before each piece.
    constexpr size_t WIDTH = XDS_LINE_LENGTH - 2;
    std::string rest = printable(text);
    // The test comes last, so an empty text still writes one comment line.
    do {
      size_t end = rest.size();
      if (end > WIDTH) {
        // The search includes position WIDTH itself, so a blank just past a full line allows the
        // whole width to be used.
        end = rest.rfind(' ', WIDTH);
        // A word longer than the line is cut at the width. A blank at position 0 is no place to
        // break either, as it would write an empty piece.
        if (end == std::string::npos || end == 0) end = WIDTH;
      }
      out_ << "! " << rest.substr(0, end) << "\n";
      // The blank at the break is dropped, so the next line does not begin with it.
      rest.erase(0, end < rest.size() && rest[end] == ' ' ? end + 1 : end);
    } while (!rest.empty());
  }
  void blank() { out_ << "\n"; }
  void line(const std::string& keywordAndValue, const std::string& why) {
    const std::string note = printable(why);
    // Checked on the keyword and value alone, before the note, which can be moved elsewhere.
    if (keywordAndValue.size() > XDS_LINE_LENGTH) {
      throw ToolError(EXIT_COLLECTION_FAILED, "the line '" + shown(keywordAndValue) + "' would be longer than the " +
                                                  std::to_string(XDS_LINE_LENGTH) +
                                                  " characters XDS reads of a line: give it a shorter path (a link)");
    }
    // Notes line up at column 44, and a longer value still gets one blank before its '!': 20
    // characters are padded to 44, 50 characters to 51.
    const size_t padded = std::max(VALUE_COLUMNS, keywordAndValue.size() + 1);
    // The 2 is the "! " in front of the note. When the sum is too long, the note goes above and
    // the value keeps its line.
    if (!note.empty() && padded + 2 + note.size() > XDS_LINE_LENGTH) {
      comment(note);
      out_ << keywordAndValue << "\n";
      return;
    }
    out_ << keywordAndValue;
    if (!note.empty()) out_ << std::string(padded - keywordAndValue.size(), ' ') << "! " << note;
    out_ << "\n";
  }
  void number(const std::string& keyword, double value, int decimals, const std::string& why) {
    line(keyword + "= " + fixed(value, decimals), why);
  }
  void direction(const std::string& keyword, const Vector3& value, const std::string& why) {
    line(keyword + "= " + vectorText(value), why);
  }
  // The keyword commented out, with why and what to put there.
  void missing(const std::string& keyword, const std::string& why, const std::string& wanted) {
    // The '!' makes XDS skip the line, so the file stays readable with the value still to be
    // filled in.
    line("!" + keyword + "=", why + ": put here " + wanted);
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

std::string sourceOf(const GeometryValue& value) { return value.source + " (" + value.stored + ")"; }

// An empty source means that nothing was found in the master; otherwise the source and its problem
// are joined so that they read as one sentence.
std::string whyMissing(const std::string& source, const std::string& problem) {
  return source.empty() ? "not in the master" : source + " " + problem;
}

// The detector's frame: the unit vectors along a row, down the rows and
// along the normal (the first two crossed), in the file's coordinates, and
// the vectors XDS is given stated in it.
struct DetectorFrame {
  Vector3 x{1, 0, 0}, y{0, 1, 0}, normal{0, 0, 1};
  bool turned = false;  // the file's vectors are restated in the detector's axes
  std::string source;   // where the detector's axes came from; empty when assumed

  // Each component is the vector's projection on one axis. For a row axis of {-1,0,0} and a column
  // axis of {0,1,0} the normal is {0,0,-1}, and a beam along {0,0,1} becomes {0,0,-1}.
  Vector3 of(const Vector3& v) const { return turned ? Vector3{dot(v, x), dot(v, y), dot(v, normal)} : v; }
};

DetectorFrame detectorFrame(const Geometry& g) {
  DetectorFrame frame;
  // One axis alone fixes no frame. The defaults are returned then, and their empty source tells
  // rotation() to call them assumed.
  if (!g.detectorXAxis || !g.detectorYAxis) return frame;
  frame.x = *g.detectorXAxis.value;
  frame.y = *g.detectorYAxis.value;
  frame.normal = cross(frame.x, frame.y);
  frame.source = g.placement.origin ? "by the transformations of " + g.placement.source
                                     : g.detectorXAxis.source == g.detectorYAxis.source
                                         ? g.detectorXAxis.source
                                         : g.detectorXAxis.source + " and " + g.detectorYAxis.source;
  // Restated only where the axes are perpendicular: XDS's frame needs no more.
  frame.turned = std::fabs(dot(frame.x, frame.y)) < 1e-3;
  // Axes within the tolerance may still be slightly off perpendicular, so their product is brought
  // back to length 1 before vectors are projected on it. For other axes the normal keeps its raw
  // length, as only the sign of its product with the beam is used.
  if (frame.turned) frame.normal = scaled(frame.normal, 1 / std::sqrt(dot(frame.normal, frame.normal)));
  return frame;
}

// Compared exactly, case included: "pilatus" is not known.
bool known(const std::string& name) {
  const std::vector<std::string>& all = xdsDetectors();
  return std::find(all.begin(), all.end(), name) != all.end();
}

// The XDS value a detector's own description names: a word of it that is
// one of XDS's values, or one followed by digits; the longest such value.
std::string detectorNamed(const std::string& description) {
  // Letters and digits build upper-case words and anything else separates them. Starting with one
  // empty word lets the loop append to words.back() from the first character.
  std::vector<std::string> words(1);
  for (const char c : description) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      words.back() += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (!words.back().empty()) {
      words.emplace_back();
    }
  }
  std::string best;
  for (const std::string& word : words) {
    for (const std::string& name : xdsDetectors()) {
      // Only a longer name replaces the best so far: MAR345 first matches MAR followed by digits,
      // then MAR345 itself, which wins.
      if (word.compare(0, name.size(), name) != 0 || name.size() <= best.size()) continue;
      // EIGER2 gives EIGER, because what follows the name is all digits; a word such as MARKED
      // does not give MAR.
      if (word.size() == name.size() || std::all_of(word.begin() + name.size(), word.end(), ::isdigit)) best = name;
    }
  }
  return best;
}

// The highest count XDS is to trust when the master states no cutoff: the
// highest the plugin delivers of the stored type (its all-ones value
// becomes -1).
std::optional<double> typeMaximum(const ElementType& type) {
  if (type.typeClass == H5DatatypeMsg::INTEGER) {
    // The sign bit holds no count, so a signed 16-bit type has 15 bits left.
    const int bits = static_cast<int>(type.size) * 8 - (type.isSigned ? 1 : 0);
    // Types of four bytes or more are capped at the largest int32.
    if (type.size >= 4) return 2147483647.0;
    // Unsigned 16-bit gives 65536 - 2 = 65534, since 65535 is the all-ones value; signed 16-bit
    // gives 32768 - 1 = 32767.
    return std::ldexp(1.0, bits) - (type.isSigned ? 1 : 2);
  }
  if (type.typeClass == H5DatatypeMsg::FLOAT) return 2147483647.0;
  // Any other class has no known maximum, and counts() then writes OVERLOAD commented out.
  return std::nullopt;
}

std::string knownList() {
  std::string list;
  for (const std::string& name : xdsDetectors()) list += (list.empty() ? "" : ", ") + name;
  return list;
}

int backgroundFrames(double increment, int frames) {
  // Written as a negation so that a NaN takes this branch as well as zero and negative values.
  if (!(increment > 0)) return std::min(frames, BACKGROUND_FRAMES_WITHOUT_INCREMENT);
  // The small subtraction keeps a quotient that rounding has put just above a whole number from
  // costing one frame more. Increments of 0.1, 0.3 and 10 degrees give 50, 17 and 1 frames.
  const double count = std::ceil(BACKGROUND_DEGREES / increment - 1e-9);
  // Clamped while still a double, since a tiny increment could give a count too large for an int.
  // The clamp needs at least one frame.
  return static_cast<int>(std::clamp(count, 1.0, static_cast<double>(frames)));
}

// Holds the state of one run: the text in out_, the notes and completeness in result_, and the
// increment passed from rotation() to frames(). A Writer is meant for a single write(), as a
// second one would add to the same text and notes.
class Writer {
 public:
  explicit Writer(const XdsInpSource& source) : source_(source), g_(source.geometry), frame_(detectorFrame(g_)) {}

  XdsInpText write() {
    // The paths go into the file unquoted, so a character that ends a value or starts a comment
    // would cut them short. The check runs before anything is written, and on the master's own
    // path, since the frames' template adds question marks on purpose.
    for (const auto& [keyword, path] : {std::pair<const char*, const std::string&>{"master file", source_.master},
                                        {"plugin", source_.plugin}}) {
      const std::string part = unreadablePathPart(path);
      if (!part.empty()) {
        throw ToolError(EXIT_COLLECTION_FAILED, std::string("the ") + keyword + "'s path '" + shown(path) + "' holds " +
                                                    part + ", which XDS's keyword parser cannot read in a path: " +
                                                    "rename it, or link it from a path without one");
      }
    }
    header();
    detector();
    geometry();
    rotation();
    frames();
    result_.text = out_.text();
    return result_;
  }

 private:
  // Marks the result incomplete. Only values whose chain is unusable come here; one that is merely
  // absent from the master is commented out by value() without touching complete.
  void leftOut(const std::string& keyword, const std::string& why) {
    result_.complete = false;
    result_.notes.push_back(keyword + " left out: " + printable(why));
  }

  // Why the transformations cannot give each frame its values: one of them
  // holds more than one value, yet fewer than there are frames.
  std::string valueCountProblem(const std::vector<std::pair<std::string, size_t>>& counts) const {
    const size_t frames = static_cast<size_t>(source_.header.numberOfFrames);
    for (const auto& [path, count] : counts) {
      // One value holds for the whole scan, and at least as many values as frames covers each of
      // them. For 100 frames, counts of 1, 100 and 101 pass and 50 is reported.
      if (count > 1 && count < frames) {
        return path + " holds " + std::to_string(count) + " values for " + std::to_string(frames) + " frames";
      }
    }
    return "";
  }

  void header() {
    // Written as a comment rather than a line with a note, because a long master path can then run
    // over several lines.
    out_.comment("XDS.INP for " + source_.master + ", written by tarvic " + TARVIC_VERSION);
    out_.comment("Each value is followed by the dataset of the master it came from, or by how it was chosen; a keyword");
    out_.comment("the master gives no value for is commented out (a '!' before it), saying what to put there.");
    out_.blank();
    out_.line("JOB= XYCORR INIT COLSPOT IDXREF DEFPIX INTEGRATE CORRECT", "");
    out_.blank();
  }

  void detector() {
    // The order of precedence is the command line, then the site's setting, then the master's
    // description, then the fallback. Only the last two add a note, as they are guesses.
    if (!source_.detector.empty()) {
      out_.line("DETECTOR= " + source_.detector, "as given with --detector");
    } else if (!source_.siteDetector.empty()) {
      out_.line("DETECTOR= " + source_.siteDetector, "the site's, from TARVIC_XDS_DETECTOR");
    } else {
      const std::string named = detectorNamed(g_.detectorDescription);
      const std::string name = named.empty() ? PHOTON_COUNTING_DETECTOR : named;
      const std::string how =
          named.empty() ? "inferred: XDS's name for a photon-counting pixel detector, as HDF5 frames come from"
                        : "inferred from " + g_.detectorDescriptionSource + " ('" + g_.detectorDescription + "')";
      out_.line("DETECTOR= " + name, how);
      // The reason may quote the description stored in the file, so it goes through printable()
      // for the note too.
      result_.notes.push_back("DETECTOR= " + name + " is " + printable(how) +
                              "; give the detector with --detector NAME, or for every collection of a site in "
                              "TARVIC_XDS_DETECTOR");
    }
    out_.line("NX= " + std::to_string(source_.header.width), "the frames' width as the plugin delivers them");
    out_.line("NY= " + std::to_string(source_.header.height), "the frames' height as the plugin delivers them");
    value("QX", g_.pixelSizeX, 6, "the pixel's width in mm");
    value("QY", g_.pixelSizeY, 6, "the pixel's height in mm");
  }

  // A value from the master, or the keyword commented out with what the
  // master lacks and what to put there.
  void value(const std::string& keyword, const GeometryValue& value, int decimals, const std::string& wanted) {
    // A value that is set is written with its source; one that is not has its source and problem
    // explain the gap.
    if (value) {
      out_.number(keyword, *value.value, decimals, sourceOf(value));
    } else {
      out_.missing(keyword, whyMissing(value.source, value.problem), wanted);
    }
  }

  // A keyword the master's chains give no usable value for: left out, said why.
  void badChain(const std::string& keyword, const std::string& problem, const std::string& wanted) {
    // Reported twice on purpose: in the file where the value belongs, and in the notes through
    // leftOut(), which also marks the result incomplete.
    out_.missing(keyword, problem, wanted);
    leftOut(keyword, problem);
  }

  // Three cases: a faulty chain, a chain that gave the placement, and plain values from the
  // master.
  void geometry() {
    const DetectorPlacement& placement = g_.placement;
    const std::string detectorProblem =
        !placement.problem.empty() ? placement.problem : valueCountProblem(g_.detectorValueCounts);
    if (!detectorProblem.empty()) {
      // All three keywords are worked out from the one chain, so a fault in it leaves out all of
      // them.
      for (const char* keyword : {"ORGX", "ORGY", "DETECTOR_DISTANCE"}) badChain(keyword, detectorProblem, "its value");
    } else if (placement.centred) {
      // Geometry holds the chain's foot of the normal and distance along it.
      for (const auto& [keyword, placed, decimals] :
           {std::tuple<const char*, const GeometryValue&, int>{"ORGX", g_.beamCentreX, 2},
            {"ORGY", g_.beamCentreY, 2},
            {"DETECTOR_DISTANCE", g_.detectorDistance, 3}}) {
        // The values are read without a test, so placement.centred has to mean that all three are
        // set.
        out_.number(keyword, *placed.value, decimals, placed.stored + ", by " + placed.source);
      }
    } else {
      value("ORGX", g_.beamCentreX, 2, "the beam centre's column in pixels");
      value("ORGY", g_.beamCentreY, 2, "the beam centre's row in pixels");
      // A copy, because the geometry is const here and the sign may change. With a normal of
      // {0,0,-1}, a distance of 200 mm is written as -200.000.
      GeometryValue distance = g_.detectorDistance;
      // Signed along the detector's normal: negative for a normal towards the crystal.
      if (distance && dot(frame_.normal, BEAM) < 0) *distance.value = -*distance.value;
      value("DETECTOR_DISTANCE", distance, 3, "the distance from the crystal to the detector in mm");
    }
    value("SENSOR_THICKNESS", g_.sensorThickness, 4, "the sensor's thickness in mm");
    counts();
    out_.line(std::string("TRUSTED_REGION= ") + TRUSTED_REGION, "the whole detector, its corners too");
    out_.blank();
    value("X-RAY_WAVELENGTH", g_.wavelength, 6, "the wavelength in A");
    polarisation();
  }

  void counts() {
    // The master's cutoff comes first, then the highest count of the pixel type, then the keyword
    // commented out.
    const std::optional<double> typeHighest = typeMaximum(source_.pixelType);
    if (g_.countCutoff) {
      value("OVERLOAD", g_.countCutoff, 0, "");
    } else if (typeHighest) {
      out_.number("OVERLOAD", *typeHighest, 0, "the highest count the frames' type delivers (the master states no cutoff)");
    } else {
      // The cutoff is not set in this branch, so value() writes the keyword commented out, with
      // what the master lacks.
      value("OVERLOAD", g_.countCutoff, 0, "the highest valid count of a pixel");
    }
    if (g_.underload) {
      out_.number("MINIMUM_VALID_PIXEL_VALUE", *g_.underload.value, 0, sourceOf(g_.underload));
      if (*g_.underload.value < 0) {
        result_.notes.push_back("MINIMUM_VALID_PIXEL_VALUE= " + fixed(*g_.underload.value, 0) +
                                " (the master's underload) takes the pixels the plugin delivers as -1 and -2 "
                                "(masked) for counts");
      }
    } else {
      // A minimum of 0 leaves out the pixels delivered as -1 and -2.
      out_.line("MINIMUM_VALID_PIXEL_VALUE= 0",
                source_.pixelType.isSigned ? "the master states no underload: negative counts are not trusted"
                                           : "the plugin delivers masked and invalid pixels as -1 and -2");
    }
  }

  void polarisation() {
    const Polarisation& p = g_.polarisation;
    if (p.fraction) {
      out_.number("FRACTION_OF_POLARIZATION", *p.fraction, 4, p.source);
      // The normal is restated in the same axes as the beam and the rotation axis; in any other
      // frame the three would not fit together.
      out_.direction("POLARIZATION_PLANE_NORMAL", frame_.of(p.planeNormal), p.source);
      return;
    }
    // A polarisation that is stated but unusable earns a note. One that is simply absent is
    // assumed with no more than the remark in the file.
    if (!p.problem.empty()) {
      result_.notes.push_back("the polarisation is assumed: " + printable(p.source + " " + p.problem));
    }
    const std::string why = p.problem.empty() ? "assumed: the usual synchrotron beam, polarised horizontally"
                                              : "assumed (" + p.source + " " + p.problem + ")";
    out_.number("FRACTION_OF_POLARIZATION", USUAL_POLARISATION, 4, why);
    // {0,1,0} is the vertical in the file's coordinates, the normal of a horizontal plane, so it
    // has to pass through frame_.of() too.
    out_.direction("POLARIZATION_PLANE_NORMAL", frame_.of({0, 1, 0}), why);
  }

  // Writes the scan's angles and axis, then the beam and the detector's axes, with the directions
  // stated in the same frame.
  void rotation() {
    const std::string problem =
        !g_.rotationProblem.empty() ? g_.rotationProblem : valueCountProblem(g_.sampleValueCounts);
    if (!problem.empty()) {
      for (const char* keyword : {"STARTING_ANGLE", "OSCILLATION_RANGE", "ROTATION_AXIS"}) {
        badChain(keyword, problem, "its value");
      }
      // Zero makes frames() fall back on a fixed number of background frames.
      increment_ = 0;
    } else {
      // Only an increment that is stated as zero stops the run; a missing one is written as a
      // keyword to fill in.
      if (g_.angleIncrement && *g_.angleIncrement.value == 0) {
        throw ToolError(EXIT_COLLECTION_FAILED, g_.angleIncrement.source + " gives an increment of 0 degrees: " +
                                                    "the frames are stills, not a rotation, and XDS integrates rotations");
      }
      // XDS takes a positive range: a descending scan turns the other way about the opposite axis.
      const bool descending = g_.angleIncrement && *g_.angleIncrement.value < 0;
      // Start angle, increment and axis are negated together, which leaves each frame's
      // orientation as it was. A start of 90, an increment of -0.1 and the axis {1,0,0} become
      // -90, 0.1 and {-1,0,0}: frame n is then at -90 + 0.1n about -x, the same as 90 - 0.1n about
      // x.
      const double sign = descending ? -1 : 1;
      const std::string reversed = descending ? ", negated: the scan descends" : "";
      if (g_.startAngle) {
        out_.number("STARTING_ANGLE", sign * *g_.startAngle.value, 4, sourceOf(g_.startAngle) + reversed);
      } else {
        value("STARTING_ANGLE", g_.startAngle, 4, "the rotation angle of the first frame in degrees");
      }
      if (g_.angleIncrement) {
        // Stored without its sign, as backgroundFrames() treats a negative increment as unknown.
        increment_ = std::fabs(*g_.angleIncrement.value);
        out_.number("OSCILLATION_RANGE", increment_, 4, sourceOf(g_.angleIncrement) + reversed);
      } else {
        value("OSCILLATION_RANGE", g_.angleIncrement, 4, "the rotation per frame in degrees");
      }
      if (g_.rotationAxis) {
        out_.direction("ROTATION_AXIS", frame_.of(scaled(*g_.rotationAxis.value, sign)),
                       g_.rotationAxis.source + (frame_.turned ? ", in the detector's axes" : "") + reversed);
      } else if (!g_.rotationAxis.problem.empty()) {
        // An axis that the master gives but that cannot be used is not replaced by the assumed
        // one, which could contradict the file; the conventional axis stands in only where none is
        // given.
        out_.missing("ROTATION_AXIS", g_.rotationAxis.source + " " + g_.rotationAxis.problem, "the rotation axis");
      } else {
        // The assumed axis takes the sign as well, or a descending scan would turn the wrong way.
        out_.direction("ROTATION_AXIS", frame_.of(scaled({1, 0, 0}, sign)),
                       "assumed: the conventional axis, horizontal across the beam" + reversed);
      }
    }
    const std::string beamWhy = frame_.turned ? "the beam along the NeXus frame's +z, in the detector's axes"
                                              : "assumed: the beam along +z";
    out_.direction("INCIDENT_BEAM_DIRECTION", frame_.of(BEAM), beamWhy);
    if (frame_.source.empty()) {
      out_.direction("DIRECTION_OF_DETECTOR_X-AXIS", {1, 0, 0}, "assumed: the conventional axes");
      out_.direction("DIRECTION_OF_DETECTOR_Y-AXIS", {0, 1, 0}, "assumed: the conventional axes");
    } else {
      // In a turned frame these come out as {1,0,0} and {0,1,0}, to within the tolerance. Axes
      // that are not perpendicular are written as the file gives them, and the beam and the
      // rotation axis then stay in the file's coordinates too.
      out_.direction("DIRECTION_OF_DETECTOR_X-AXIS", frame_.of(frame_.x), "along a row, " + frame_.source);
      out_.direction("DIRECTION_OF_DETECTOR_Y-AXIS", frame_.of(frame_.y), "down the rows, " + frame_.source);
    }
    out_.blank();
  }

  void frames() {
    std::string templateName = nameTemplate(source_.master);
    if (templateName.empty()) {
      // The keyword begins with '!', so the line is a comment that asks for a link; the ranges
      // below are written all the same.
      out_.line("!NAME_TEMPLATE_OF_DATA_FRAMES=",
                "the master's name holds no 'master', which XDS puts back for ??????: link it as NAME_master.h5 and "
                "put NAME_??????.h5 here");
    } else {
      const std::string keyword = "NAME_TEMPLATE_OF_DATA_FRAMES= ";
      std::string why = "the master's name with ?????? for 'master'";
      if (keyword.size() + templateName.size() > XDS_LINE_LENGTH) {
        namespace fs = std::filesystem;
        // The master's folder seen from the folder of XDS.INP: frames in /data/a and an XDS.INP in
        // /data/proc give ../a/ before the file name. Both folders are made canonical first, so
        // that each ".." climbs a real folder and not a symbolic link.
        const fs::path relative = fs::weakly_canonical(fs::path(templateName).parent_path())
                                      .lexically_relative(fs::weakly_canonical(source_.folder)) /
                                  fs::path(templateName).filename();
        // The relative path is not always shorter, so it is measured again before it is used.
        if (keyword.size() + relative.string().size() > XDS_LINE_LENGTH) {
          throw ToolError(EXIT_COLLECTION_FAILED,
                          "the frames' template " + shown(templateName) + " is too long for a line of XDS.INP (XDS reads " +
                              std::to_string(XDS_LINE_LENGTH) + " characters), from " + source_.folder +
                              " too: write XDS.INP in a folder nearer to the frames, or link them from a shorter path");
        }
        templateName = relative.string();
        why = "relative to the folder of XDS.INP, where XDS is to run: the whole path is too long for a line";
      }
      out_.line(keyword + templateName, why);
    }
    const std::string frames = std::to_string(source_.header.numberOfFrames);
    out_.line("DATA_RANGE= 1 " + frames, "every frame of the header");
    out_.line("SPOT_RANGE= 1 " + frames, "every frame");
    // increment_ is 0 unless rotation() found a usable increment, and the note on the next line
    // follows the same test.
    out_.line("BACKGROUND_RANGE= 1 " + std::to_string(backgroundFrames(increment_, source_.header.numberOfFrames)),
              increment_ > 0 ? "the frames of the first 5 degrees" : "the first frames");
    out_.line("LIB= " + source_.plugin, "the plugin that reads the frames");
  }

  static constexpr Vector3 BEAM = {0, 0, 1};

  // Held by reference, so the source must outlive the Writer. g_ and frame_ are built from it in
  // the order declared here, which must not be changed.
  const XdsInpSource& source_;
  const Geometry& g_;
  const DetectorFrame frame_;
  Lines out_;
  XdsInpText result_;
  // Degrees per frame, not negative; 0 while unknown.
  double increment_ = 0;
};

}  // namespace

// Built once and kept for the life of the program, so the reference stays valid. The checks of
// given names, the guess from a description and the list in error messages all read it, so a name
// added here reaches each of them.
const std::vector<std::string>& xdsDetectors() {
  static const std::vector<std::string> names = {"ADSC",      "CCDBRANDEIS", "CCDBRUKER", "CCDCHESS", "CCDD2AM",
                                                 "CCDMAR",    "CCDNONIUS",   "CCDSATURN", "CCDSIEMENS", "EIGER",
                                                 "MAR",       "MAR345",      "PILATUS",   "RAXIS",    "SIEMENS"};
  return names;
}

std::string nameTemplate(const std::string& master) {
  const size_t folderEnd = master.rfind('/');
  // The last occurrence counts, so in master_1_master.h5 only the second one is replaced.
  const size_t at = master.rfind("master");
  // A match before the last slash lies in a folder's name: /master/x.h5 gives an empty template.
  if (at == std::string::npos || (folderEnd != std::string::npos && at < folderEnd)) return "";
  return master.substr(0, at) + "??????" + master.substr(at + 6);
}

std::string unreadablePathPart(const std::string& path) {
  // Returns at the first character that cannot stand in a path, worded to follow "holds" in the
  // error message. A newline is tested before the other control characters to get its own name; a
  // tab counts among those.
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') return "a newline";
    if (byte < 0x20 || byte == 0x7f) return "a control character";
    if (c == ' ') return "a blank, which ends a value";
    if (c == '!') return "a '!', which starts a comment";
    if (c == '=') return "a '=', which ends a keyword";
    if (c == '?') return "a '?', which XDS replaces with the frame's number";
  }
  return "";
}

XdsInpText xdsInp(const XdsInpSource& source) {
  // Both names are checked before anything is written, the site's even when --detector overrides
  // it, so a mistyped setting shows up at once.
  if (!source.detector.empty() && !known(source.detector)) {
    throw ToolError(EXIT_USAGE, "--detector " + shown(source.detector) + " is not a detector XDS knows: " + knownList());
  }
  if (!source.siteDetector.empty() && !known(source.siteDetector)) {
    throw ToolError(EXIT_USAGE, "TARVIC_XDS_DETECTOR=" + shown(source.siteDetector) + " is not a detector XDS knows: " + knownList());
  }
  return Writer(source).write();
}
