#include "tools/Geometry.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <vector>

#include "data/MasterLayout.h"
#include "hdf5/H5Superblock.h"
#include "hdf5/H5Value.h"
#include "path/PathResolver.h"
#include "tools/MasterValues.h"

namespace {

using master_layout::Groups;

// A chain of transformations longer than this is taken for a cycle.
constexpr size_t MAX_TRANSFORMATIONS = 32;
// How far from 1 a unit vector's length, and from 0 the product of
// directions meant to be perpendicular, may be.
constexpr double UNIT_TOLERANCE = 1e-3;

double dot(const Vector3& a, const Vector3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vector3 plus(const Vector3& a, const Vector3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vector3 scaled(const Vector3& v, double factor) { return {v[0] * factor, v[1] * factor, v[2] * factor}; }

// The order matters: each value is an index into KIND_UNITS. A new kind needs an entry there and a
// case in unitsOf().
enum class Kind { LENGTH, WAVELENGTH, ANGLE, TIME, COUNT, BEAM_CENTRE };

struct Unit {
  const char* name;
  double factor;  // to the kind's unit
};

const char* const MICRO_SIGN = "\xc2\xb5";
const char* const GREEK_MU = "\xce\xbc";

// The units each kind is read in, with the factor to the unit Geometry holds it in.
std::vector<Unit> unitsOf(Kind kind) {
  switch (kind) {
    case Kind::LENGTH:
      return {{"m", 1e3},          {"metre", 1e3},  {"metres", 1e3},       {"meter", 1e3},      {"meters", 1e3},
              {"cm", 10},          {"mm", 1},       {"millimetre", 1},     {"millimetres", 1},  {"millimeter", 1},
              {"millimeters", 1},  {"um", 1e-3},    {"micron", 1e-3},      {"microns", 1e-3},   {"micrometre", 1e-3},
              {"micrometres", 1e-3}, {"micrometer", 1e-3}, {"micrometers", 1e-3}, {"nm", 1e-6}};
    case Kind::WAVELENGTH:
      return {{"a", 1}, {"angstrom", 1}, {"angstroms", 1}, {"\xc3\x85", 1}, {"\xe2\x84\xab", 1},
              {"nm", 10}, {"pm", 1e-2}, {"m", 1e10}};
    case Kind::ANGLE:
      return {{"deg", 1}, {"degree", 1}, {"degrees", 1}, {"\xc2\xb0", 1},
              {"rad", 180 / M_PI}, {"radian", 180 / M_PI}, {"radians", 180 / M_PI}};
    case Kind::TIME:
      return {{"s", 1}, {"sec", 1}, {"second", 1}, {"seconds", 1}, {"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}};
    case Kind::COUNT:
      return {{"counts", 1}, {"count", 1}, {"", 1}, {"1", 1}};
    case Kind::BEAM_CENTRE:
      return {{"pixel", 1}, {"pixels", 1}};
  }
  return {};
}

// For each kind (in the order of Kind): the unit a value is taken in when it
// states none, and the unit Geometry holds it in.
struct KindUnits {
  // The two may differ: a length without units is taken in metres and held in millimetres, so a
  // bare 0.15 becomes 150.
  const char* assumed;
  const char* held;
};
constexpr KindUnits KIND_UNITS[] = {
    {"m", "mm"}, {"A", "A"}, {"deg", "deg"}, {"s", "s"}, {"", "counts"}, {"pixels", "pixels"},
};

const char* defaultUnit(Kind kind) { return KIND_UNITS[static_cast<int>(kind)].assumed; }
const char* unitName(Kind kind) { return KIND_UNITS[static_cast<int>(kind)].held; }

// The factor from `stated` to the kind's unit, or nothing for a unit not known.
std::optional<double> factorOf(std::string stated, Kind kind) {
  std::string folded;
  for (size_t i = 0; i < stated.size(); ++i) {
    // Either micro sign is two bytes long and becomes one u, so the second byte is skipped. A
    // length in micrometres written with the sign is thus found as um, with factor 1e-3.
    if (stated.compare(i, 2, MICRO_SIGN) == 0 || stated.compare(i, 2, GREEK_MU) == 0) {
      folded += 'u';
      ++i;
    } else {
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(stated[i])));
    }
  }
  for (const Unit& unit : unitsOf(kind)) {
    if (folded == unit.name) return unit.factor;
  }
  // Nothing is returned rather than a factor of 1, so an unknown unit cannot pass as a converted
  // value.
  return std::nullopt;
}

std::string numberText(double value) {
  char text[32];
  // Seven digits suit values stored as 4-byte floats: 7.5e-05 widened to double is about
  // 7.50000036e-05 and still prints as 7.5e-05.
  std::snprintf(text, sizeof text, "%.7g", value);
  return text;
}

// A dataset's numbers in the kind's unit.
struct Measured {
  std::string source;           // empty when the master lacks the dataset
  std::vector<double> values;   // converted
  std::vector<double> stored;   // as stored
  std::string storedUnit;
  std::string problem;
  bool single = false;          // stored as 32-bit floating point
};

Measured measure(const MasterDataset& dataset, Kind kind) {
  Measured measured;
  measured.source = dataset.path();
  try {
    const StoredValue value = dataset.value();
    if (value.isText) {
      measured.problem = "holds text, not a number";
      return measured;
    }
    if (value.numbers.empty()) {
      measured.problem = "holds no value";
      return measured;
    }
    const std::optional<StoredValue> units = dataset.attribute("units");
    const bool stated = units && units->isText;
    measured.storedUnit = stated ? units->text : defaultUnit(kind);
    const std::optional<double> factor = factorOf(measured.storedUnit, kind);
    if (!factor) {
      measured.problem = "in units '" + measured.storedUnit + "', which are not a known " +
                         (kind == Kind::BEAM_CENTRE ? "length or pixels" : "unit of " + std::string(unitName(kind)));
      return measured;
    }
    measured.stored = value.numbers;
    measured.single = value.single;
    for (double stored : value.numbers) measured.values.push_back(stored * *factor);
    if (!stated && !measured.storedUnit.empty()) measured.storedUnit += " (no units attribute)";
  } catch (const std::exception& error) {
    measured.problem = std::string("cannot be read: ") + error.what();
  }
  return measured;
}

Measured measure(const H5File& master, const std::string& path, Kind kind) {
  try {
    const std::optional<MasterDataset> dataset = MasterDataset::find(master, path);
    // A missing dataset gives an empty source, while the handler below fills the source in, so a
    // dataset that cannot be read is not mistaken for a missing one.
    if (!dataset) return {};
    return measure(*dataset, kind);
  } catch (const std::exception& error) {
    Measured measured;
    measured.source = path;
    measured.problem = std::string("cannot be read: ") + error.what();
    return measured;
  }
}

// The first of `paths` the master holds.
Measured measureFirst(const H5File& master, const std::vector<std::string>& paths, Kind kind) {
  for (const std::string& path : paths) {
    Measured measured = measure(master, path, kind);
    // A dataset that is present but unusable also ends the search. Its problem is then reported
    // instead of being hidden by a value from a later path.
    if (!measured.source.empty()) return measured;
  }
  return {};
}

GeometryValue valueOf(const Measured& measured, Kind kind, size_t index = 0) {
  GeometryValue value;
  value.unit = unitName(kind);
  value.source = measured.source;
  value.problem = measured.problem;
  if (measured.source.empty() || !measured.problem.empty()) return value;
  if (index >= measured.values.size()) {
    value.problem = "holds " + std::to_string(measured.values.size()) + " values";
    return value;
  }
  value.value = measured.values[index];
  value.single = measured.single;
  value.stored = numberText(measured.stored[index]) + (measured.storedUnit.empty() ? "" : " " + measured.storedUnit);
  return value;
}

GeometryValue valueAt(const H5File& master, const std::vector<std::string>& paths, Kind kind) {
  return valueOf(measureFirst(master, paths, kind), kind);
}

std::optional<StoredValue> attributeOf(const MasterDataset& dataset, const char* name) {
  try {
    // An attribute that cannot be read is treated like one that is missing.
    return dataset.attribute(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string textAttribute(const MasterDataset& dataset, const char* name) {
  const std::optional<StoredValue> value = attributeOf(dataset, name);
  return value && value->isText ? value->text : "";
}

// The unit vector a dataset's `vector` attribute gives.
GeometryDirection directionOf(const MasterDataset& dataset) {
  GeometryDirection direction;
  direction.source = dataset.path();
  const std::optional<StoredValue> vector = attributeOf(dataset, "vector");
  if (!vector) {
    // Clearing the source marks the direction as not given, as opposed to given but wrong.
    direction.source.clear();
    return direction;
  }
  // Any other count of numbers gives length 0 and is refused below together with the zero vector.
  const double length = vector->numbers.size() == 3 ? std::hypot(vector->numbers[0], vector->numbers[1], vector->numbers[2]) : 0;
  // Written as a negation so that a NaN length is refused too.
  if (!(length > 0) || !std::isfinite(length)) {
    direction.problem = "its vector attribute is not a vector of three numbers";
    return direction;
  }
  // Scaled to length 1: (3, 0, 4) has length 5 and becomes (0.6, 0, 0.8).
  direction.value = std::array<double, 3>{vector->numbers[0] / length, vector->numbers[1] / length,
                                          vector->numbers[2] / length};
  return direction;
}

GeometryDirection directionAt(const H5File& master, const std::string& path) {
  try {
    // The dataset's own value is not read here; the direction lies in its vector attribute.
    const std::optional<MasterDataset> dataset = MasterDataset::find(master, path);
    if (dataset) return directionOf(*dataset);
  } catch (const std::exception& error) {
    GeometryDirection direction;
    direction.source = path;
    direction.problem = std::string("cannot be read: ") + error.what();
    return direction;
  }
  return {};
}

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A NeXus depends_on value, which names a transformation absolute or from
// the group `folder`.
std::string dependencyPath(const std::string& named, const std::string& folder) {
  if (named.empty() || named == "." || named[0] == '/') return named;
  return folder + "/" + (named.compare(0, 2, "./") == 0 ? named.substr(2) : named);
}

// A NeXus transformation: a rotation about `vector` by its value in degrees,
// or a translation along it by its value in mm, after a fixed `offset` (mm)
// from the transformation it depends on: x -> R x + offset, or
// x -> x + offset + value * vector.
struct Transformation {
  std::string path;
  bool rotation = false;
  Vector3 vector{};
  Vector3 offset{};
  std::vector<double> values;
};

using Matrix3 = std::array<Vector3, 3>;  // by rows

constexpr Matrix3 IDENTITY = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

Vector3 times(const Matrix3& m, const Vector3& v) {
  return {dot(m[0], v), dot(m[1], v), dot(m[2], v)};
}

Matrix3 times(const Matrix3& a, const Matrix3& b) {
  Matrix3 product{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) product[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  }
  return product;
}

// The right-handed rotation about the unit vector `axis` by `degrees`.
Matrix3 rotationAbout(const Vector3& axis, double degrees) {
  const double angle = degrees * M_PI / 180, c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  const double x = axis[0], y = axis[1], z = axis[2];
  return {{{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
           {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
           {t * x * z - s * y, t * y * z + s * x, t * z * z + c}}};
}

// A rigid motion: x -> rotation x + shift.
struct Motion {
  Matrix3 rotation = IDENTITY;
  Vector3 shift{};

  Vector3 apply(const Vector3& x) const { return plus(times(rotation, x), shift); }
};

// `motion` followed by `step` at its value `index` (its only value when it has one).
Motion followedBy(const Motion& motion, const Transformation& step, size_t index) {
  const double value = step.values[std::min(index, step.values.size() - 1)];
  Motion next;
  if (step.rotation) {
    const Matrix3 turn = rotationAbout(step.vector, value);
    next.rotation = times(turn, motion.rotation);
    next.shift = plus(times(turn, motion.shift), step.offset);
  } else {
    next.rotation = motion.rotation;
    next.shift = plus(motion.shift, plus(step.offset, scaled(step.vector, value)));
  }
  return next;
}

// The transformations from the one `named` names on, each depending on the
// next, or why they cannot be used.
struct Chain {
  std::vector<Transformation> steps;
  std::string problem;

  // The motion of the whole chain, each transformation at its value `index`.
  Motion motion(size_t index = 0) const {
    Motion motion;
    for (const Transformation& step : steps) motion = followedBy(motion, step, index);
    return motion;
  }
  std::string source() const {
    std::string text;
    for (const Transformation& step : steps) text += (text.empty() ? "" : " on ") + step.path;
    return text;
  }
};

std::optional<Vector3> vectorAttribute(const MasterDataset& dataset, const char* name) {
  const std::optional<StoredValue> value = attributeOf(dataset, name);
  if (!value || value->isText || value->numbers.size() != 3) return std::nullopt;
  return Vector3{value->numbers[0], value->numbers[1], value->numbers[2]};
}

// The transformation `dataset` holds; throws std::runtime_error with what is
// wrong with it.
Transformation transformationOf(const MasterDataset& dataset) {
  Transformation step;
  step.path = dataset.path();
  const std::string type = textAttribute(dataset, "transformation_type");
  if (type != "rotation" && type != "translation") {
    throw std::runtime_error(step.path + " is neither a rotation nor a translation (transformation_type '" + type + "')");
  }
  step.rotation = type == "rotation";
  const std::optional<Vector3> vector = vectorAttribute(dataset, "vector");
  if (!vector) throw std::runtime_error(step.path + " has no vector of three numbers");
  const double length = std::sqrt(dot(*vector, *vector));
  if (!(length > 0) || !std::isfinite(length)) throw std::runtime_error(step.path + " has a zero vector");
  if (std::fabs(length - 1) > UNIT_TOLERANCE) {
    throw std::runtime_error(step.path + "'s vector (" + numberText((*vector)[0]) + " " + numberText((*vector)[1]) + " " +
                             numberText((*vector)[2]) + ") is not a unit vector");
  }
  step.vector = scaled(*vector, 1 / length);
  const Measured values = measure(dataset, step.rotation ? Kind::ANGLE : Kind::LENGTH);
  if (!values.problem.empty()) {
    throw std::runtime_error(step.path + " " + values.problem + (step.rotation ? ", for a rotation" : ", for a translation"));
  }
  step.values = values.values;
  if (const std::optional<Vector3> offset = vectorAttribute(dataset, "offset")) {
    const std::string units = textAttribute(dataset, "offset_units");
    const std::string stated = units.empty() && !step.rotation ? textAttribute(dataset, "units") : units;
    const std::optional<double> factor = stated.empty() ? std::nullopt : factorOf(stated, Kind::LENGTH);
    if (!factor) throw std::runtime_error(step.path + "'s offset is in units '" + stated + "', which are not a length");
    step.offset = scaled(*offset, *factor);
  }
  return step;
}

Chain chainFrom(const H5File& master, const std::string& named, const std::string& folder) {
  Chain chain;
  std::set<std::string> seen;
  try {
    for (std::string next = dependencyPath(named, folder); !next.empty() && next != ".";) {
      if (!seen.insert(next).second) throw std::runtime_error("the chain of transformations comes back to " + next);
      if (chain.steps.size() >= MAX_TRANSFORMATIONS) {
        throw std::runtime_error("the chain of transformations is longer than " + std::to_string(MAX_TRANSFORMATIONS));
      }
      const std::optional<MasterDataset> dataset = MasterDataset::find(master, next);
      if (!dataset) throw std::runtime_error("the chain names " + next + ", which the master lacks");
      chain.steps.push_back(transformationOf(*dataset));
      next = dependencyPath(textAttribute(*dataset, "depends_on"), folderOf(next));
    }
  } catch (const std::exception& error) {
    chain.problem = error.what();
  }
  return chain;
}

// The chain the text of the dataset at `path` names (a depends_on field);
// nothing when the master lacks it.
std::optional<Chain> chainNamedAt(const H5File& master, const std::string& path) {
  try {
    const std::optional<MasterDataset> dependsOn = MasterDataset::find(master, path);
    if (!dependsOn) return std::nullopt;
    return chainFrom(master, dependsOn->value().text, folderOf(path));
  } catch (const std::exception& error) {
    Chain chain;
    chain.problem = path + " cannot be read: " + error.what();
    return chain;
  }
}

void noteValueCounts(std::vector<std::pair<std::string, size_t>>& counts, const Chain& chain) {
  for (const Transformation& step : chain.steps) counts.emplace_back(step.path, step.values.size());
}

// Fills in the axis name, start angle, direction and increment from one axis. The increment comes
// from the first of incrementPaths that exists, else from the axis's own first two values.
void setRotation(Geometry& geometry, const H5File& master, const MasterDataset& axis,
                 const std::vector<std::string>& incrementPaths) {
  const Measured values = measure(axis, Kind::ANGLE);
  geometry.rotationAxisName = axis.path().substr(axis.path().rfind('/') + 1);
  geometry.startAngle = valueOf(values, Kind::ANGLE);
  geometry.rotationAxis = directionOf(axis);
  const Measured increment = measureFirst(master, incrementPaths, Kind::ANGLE);
  // An increment dataset is used even if it has a problem, which is then reported. With fewer than
  // two angles there is nothing to work a step out from, and the increment stays missing.
  if (!increment.source.empty() || values.values.size() < 2) {
    geometry.angleIncrement = valueOf(increment, Kind::ANGLE);
    return;
  }
  // The step from the first frame's value to the second's.
  geometry.angleIncrement = valueOf(values, Kind::ANGLE, 1);
  // The subtraction below needs a value. For angles 10 and 10.1 degrees it leaves 0.1 as the
  // increment.
  if (!geometry.angleIncrement) return;
  *geometry.angleIncrement.value -= values.values[0];
  geometry.angleIncrement.stored = numberText(values.stored[1] - values.stored[0]) + " " + values.storedUnit +
                                   " (from its first two values)";
}

// The rotation the sample's transformations scan: the first rotation whose
// values change from frame to frame, else the first rotation; its axis is
// turned by the rotations it is mounted on (chi, kappa, omega at their first
// frame's values).
void readSampleRotation(Geometry& geometry, const H5File& master, const Groups& groups, bool takeAngles) {
  const std::optional<Chain> chain = chainNamedAt(master, groups.sample + "/depends_on");
  if (!chain) return;
  if (!chain->problem.empty()) {
    geometry.rotationProblem = chain->problem;
    geometry.rotationAxis = {};
    geometry.rotationAxis.source = groups.sample + "/depends_on";
    geometry.rotationAxis.problem = chain->problem;
    return;
  }
  noteValueCounts(geometry.sampleValueCounts, *chain);
  size_t scanned = chain->steps.size();
  for (size_t k = 0; k < chain->steps.size(); ++k) {
    const Transformation& step = chain->steps[k];
    if (!step.rotation) continue;
    if (scanned == chain->steps.size()) scanned = k;
    if (step.values.size() >= 2 && step.values[1] != step.values[0]) {
      scanned = k;
      break;
    }
  }
  if (scanned == chain->steps.size()) return;
  const Transformation& axis = chain->steps[scanned];
  Matrix3 mounting = IDENTITY;
  for (size_t k = scanned + 1; k < chain->steps.size(); ++k) {
    if (chain->steps[k].rotation) mounting = times(rotationAbout(chain->steps[k].vector, chain->steps[k].values[0]), mounting);
  }
  const std::optional<MasterDataset> dataset = MasterDataset::find(master, axis.path);
  if (takeAngles && dataset) setRotation(geometry, master, *dataset, {axis.path + "_increment_set"});
  geometry.rotationAxis.value = times(mounting, axis.vector);
  geometry.rotationAxis.source = axis.path;
  geometry.rotationAxis.problem.clear();
  if (scanned + 1 < chain->steps.size()) geometry.rotationAxis.source += " on " + chain->steps[scanned + 1].path;
}

// The detector's own layout keeps the rotation in the sample's goniometer group.
void readGoniometerRotation(Geometry& geometry, const H5File& master, const Groups& groups) {
  const std::string goniometer = groups.sample + "/goniometer";
  try {
    const std::optional<MasterDataset> omega = MasterDataset::find(master, goniometer + "/omega");
    if (omega) {
      setRotation(geometry, master, *omega, {goniometer + "/omega_range_average", goniometer + "/omega_increment"});
    }
  } catch (const std::exception& error) {
    geometry.startAngle.source = goniometer + "/omega";
    geometry.startAngle.problem = std::string("cannot be read: ") + error.what();
  }
}

// One module's pixel directions placed by their chains, with the frame's
// first pixel where the module's data_origin puts it; nothing when the
// module's fast pixel direction depends on no transformation. Throws
// std::runtime_error with what is wrong.
std::optional<DetectorPlacement> modulePlacement(Geometry& geometry, const H5File& master, const std::string& module) {
  const std::optional<MasterDataset> fast = MasterDataset::find(master, module + "/fast_pixel_direction");
  const std::optional<MasterDataset> slow = MasterDataset::find(master, module + "/slow_pixel_direction");
  if (!fast || !slow || textAttribute(*fast, "depends_on").empty()) return std::nullopt;
  const Transformation fastStep = transformationOf(*fast), slowStep = transformationOf(*slow);
  if (fastStep.rotation || slowStep.rotation) throw std::runtime_error("a pixel direction of " + module + " is a rotation");
  const Chain fastChain = chainFrom(master, textAttribute(*fast, "depends_on"), module);
  const Chain slowChain = chainFrom(master, textAttribute(*slow, "depends_on"), module);
  for (const Chain* chain : {&fastChain, &slowChain}) {
    if (!chain->problem.empty()) throw std::runtime_error(chain->problem);
    noteValueCounts(geometry.detectorValueCounts, *chain);
  }
  DetectorPlacement placement;
  const Motion fastMotion = fastChain.motion(), slowMotion = slowChain.motion();
  placement.fast = times(fastMotion.rotation, fastStep.vector);
  placement.slow = times(slowMotion.rotation, slowStep.vector);
  if (std::fabs(dot(placement.fast, placement.slow)) > UNIT_TOLERANCE) {
    throw std::runtime_error(module + "'s fast and slow pixel directions are not perpendicular");
  }
  placement.fastPixel = fastStep.values.at(0);
  placement.slowPixel = slowStep.values.at(0);
  // The frame's first pixel: the module's, less the module's place in the frame.
  Vector3 origin = plus(fastMotion.apply(fastStep.offset), times(slowMotion.rotation, slowStep.offset));
  const Measured dataOrigin = measure(master, module + "/data_origin", Kind::COUNT);
  if (dataOrigin.problem.empty() && dataOrigin.values.size() >= 2) {
    const size_t n = dataOrigin.values.size();
    origin = plus(origin, plus(scaled(placement.fast, -dataOrigin.values[n - 1] * placement.fastPixel),
                               scaled(placement.slow, -dataOrigin.values[n - 2] * placement.slowPixel)));
  }
  placement.origin = origin;
  placement.source = module;
  return placement;
}

// The detector placed by its modules' chains: every module placed must put
// the frame's pixels on one grid in one plane, as XDS sees one detector.
void readPlacement(Geometry& geometry, const H5File& master, const std::vector<std::string>& modules) {
  DetectorPlacement& placement = geometry.placement;
  try {
    for (const std::string& module : modules) {
      const std::optional<DetectorPlacement> placed = modulePlacement(geometry, master, module);
      if (!placed) continue;
      if (!placement.origin) {
        placement = *placed;
        continue;
      }
      const Vector3 apart = plus(*placed->origin, scaled(*placement.origin, -1));
      const double tolerance = 0.01 * std::min(placement.fastPixel, placement.slowPixel);  // a hundredth of a pixel
      if (std::fabs(dot(placed->fast, placement.fast) - 1) > UNIT_TOLERANCE ||
          std::fabs(dot(placed->slow, placement.slow) - 1) > UNIT_TOLERANCE ||
          std::sqrt(dot(apart, apart)) > tolerance) {
        throw std::runtime_error(module + " does not lie on the pixel grid of " + placement.source +
                                 ": XDS would need the modules as segments");
      }
    }
  } catch (const std::exception& error) {
    placement = {};
    placement.problem = error.what();
  }
}

// The beam centre and distance of a detector its chains place, with axes at
// right angles: the foot of the normal from the crystal (at the origin), in
// pixels numbered as XDS numbers them and as `beam_center_x`/`_y` are taken
// (the first pixel's centre at 1), and the signed distance along the normal
// (their cross product). They take the place of the stored values, which do
// not give the foot of the normal for a detector on an arm or read mirrored.
void placeBeamCentre(Geometry& geometry) {
  DetectorPlacement& placement = geometry.placement;
  if (!placement.origin || std::fabs(dot(placement.fast, placement.slow)) >= UNIT_TOLERANCE) return;
  placement.centred = true;
  const Vector3& x = placement.fast;
  const Vector3& y = placement.slow;
  Vector3 normal = {x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
  normal = scaled(normal, 1 / std::sqrt(dot(normal, normal)));
  const Vector3& origin = *placement.origin;
  const double distance = dot(origin, normal);
  const Vector3 foot = plus(scaled(normal, distance), scaled(origin, -1));
  const std::string source = "the transformations of " + placement.source;
  auto placed = [&](GeometryValue& value, double number, const char* unit, const char* how) {
    value = {};
    value.value = number;
    value.unit = unit;
    value.source = source;
    value.stored = how;
  };
  placed(geometry.beamCentreX, dot(foot, x) / placement.fastPixel + 1, unitName(Kind::BEAM_CENTRE), "the normal's foot");
  placed(geometry.beamCentreY, dot(foot, y) / placement.slowPixel + 1, unitName(Kind::BEAM_CENTRE), "the normal's foot");
  placed(geometry.detectorDistance, distance, unitName(Kind::LENGTH), "along the normal");
}

// The distance along the beam the detector's transformations put it at, for
// a master that states no distance of its own.
GeometryValue distanceFromTransformations(const H5File& master, const std::string& detector) {
  GeometryValue distance;
  distance.unit = unitName(Kind::LENGTH);
  const std::optional<Chain> chain = chainNamedAt(master, detector + "/depends_on");
  if (!chain || chain->steps.empty()) return distance;
  distance.source = chain->source();
  distance.problem = chain->problem;
  if (!chain->problem.empty()) return distance;
  distance.value = chain->motion().shift[2];
  distance.stored = "the detector's transformations along the beam";
  return distance;
}

// The detector's NXdetector_module groups, by name; its member `module`
// when it names none.
std::vector<std::string> modulesOf(const H5File& master, const std::string& detector) {
  std::vector<std::string> modules;
  try {
    const std::optional<ResolvedPath> group = Dataset::locate(master, detector);
    if (group && !group->externalLink) {
      std::vector<std::string> names = PathResolver(H5Superblock::find(master.reader())).memberNames(group->objectHeader);
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) {
        const std::optional<ResolvedPath> member = Dataset::locate(master, detector + "/" + name);
        if (member && !member->externalLink &&
            h5value::textAttribute(member->objectHeader, "NX_class") == std::string("NXdetector_module")) {
          modules.push_back(detector + "/" + name);
        }
      }
    }
  } catch (const std::exception&) {
    // A detector whose members cannot be listed is taken by its usual module's name.
  }
  if (modules.empty()) modules.push_back(detector + "/module");
  return modules;
}

// The detector's axes of a master in the detector's own layout:
// geometry/orientation/value holds the direction along a row, then the one
// down the rows.
void readOrientation(Geometry& geometry, const H5File& master, const std::string& detector) {
  const Measured orientation = measure(master, detector + "/geometry/orientation/value", Kind::COUNT);
  if (orientation.source.empty()) return;
  GeometryDirection* axes[] = {&geometry.detectorXAxis, &geometry.detectorYAxis};
  for (int k = 0; k < 2; ++k) {
    GeometryDirection& axis = *axes[k];
    axis.source = orientation.source;
    if (!orientation.problem.empty() || orientation.values.size() != 6) {
      axis.problem = orientation.problem.empty() ? "holds " + std::to_string(orientation.values.size()) + " numbers, not 6"
                                                 : orientation.problem;
      continue;
    }
    const Vector3 v = {orientation.values[3 * k], orientation.values[3 * k + 1], orientation.values[3 * k + 2]};
    const double length = std::sqrt(dot(v, v));
    if (!(length > 0) || std::fabs(length - 1) > UNIT_TOLERANCE) {
      axis.problem = "does not hold unit vectors";
      continue;
    }
    axis.value = scaled(v, 1 / length);
  }
}

// NXbeam's incident_polarisation_stokes (I, Q, U, V; Q and U of the plane
// the electric field swings in, from the x axis): the fraction of the
// intensity polarised in the plane of the beam and the field's main
// direction, and that plane's normal.
void readPolarisation(Geometry& geometry, const H5File& master, const std::string& beam) {
  Polarisation& polarisation = geometry.polarisation;
  const Measured stokes = measure(master, beam + "/incident_polarisation_stokes", Kind::COUNT);
  if (stokes.source.empty()) return;
  polarisation.source = stokes.source;
  if (!stokes.problem.empty() || stokes.values.size() < 4 || !(stokes.values[0] > 0)) {
    polarisation.problem = stokes.problem.empty() ? "holds no Stokes vector I Q U V with I above 0" : stokes.problem;
    return;
  }
  const double i = stokes.values[0], q = stokes.values[1], u = stokes.values[2];
  const double degree = std::hypot(q, u) / i;
  if (!(degree <= 1 + UNIT_TOLERANCE)) {
    polarisation.problem = "holds a Stokes vector polarised more than fully";
    return;
  }
  const double angle = 0.5 * std::atan2(u, q);
  polarisation.fraction = (1 + std::min(degree, 1.0)) / 2;
  polarisation.planeNormal = {-std::sin(angle), std::cos(angle), 0};
}

// Tries the dataset in pixels first and as a length only if that fails. A centre without units is
// therefore taken in pixels, the unit assumed for this kind.
GeometryValue beamCentre(const H5File& master, const std::string& path, const GeometryValue& pixelSize) {
  GeometryValue centre;
  centre.unit = unitName(Kind::BEAM_CENTRE);
  const Measured inPixels = measure(master, path, Kind::BEAM_CENTRE);
  if (inPixels.problem.empty() || inPixels.source.empty()) return valueOf(inPixels, Kind::BEAM_CENTRE);
  // A centre stated as a length from the first pixel's corner.
  const Measured asLength = measure(master, path, Kind::LENGTH);
  // When neither reading works, the problem from the pixel reading is reported.
  if (!asLength.problem.empty()) return valueOf(inPixels, Kind::BEAM_CENTRE);
  // Both lengths are in millimetres, so their quotient is in pixels: a centre of 0.075 m is 75 mm,
  // and with pixels of 0.075 mm that is 1000.
  centre = valueOf(asLength, Kind::LENGTH);
  centre.unit = unitName(Kind::BEAM_CENTRE);
  if (!pixelSize || !(*pixelSize.value > 0)) {
    // The length is withdrawn, since it would otherwise be shown as a number of pixels; the source
    // and the stored text remain.
    centre.value.reset();
    centre.problem = "a length, and the pixel size is not known";
    return centre;
  }
  *centre.value /= *pixelSize.value;
  return centre;
}

}  // namespace

Geometry readGeometry(const H5File& master) {
  Geometry geometry;
  const Groups groups = master_layout::findGroups(master, true);
  const std::string& detector = groups.detector;
  bool detectorLayout = true;
  try {
    detectorLayout = Dataset::locate(master, groups.detectorSpecific()).has_value();
  } catch (const std::exception&) {
    // A master whose paths cannot be followed is taken in the detector's layout.
  }
  geometry.layout = detectorLayout ? Geometry::Layout::DETECTOR : Geometry::Layout::NXMX;
  auto inOrder = [&](const std::string& own, const std::string& nxmx) {
    return detectorLayout ? std::vector<std::string>{own, nxmx} : std::vector<std::string>{nxmx, own};
  };
  geometry.wavelength =
      valueAt(master, {groups.beam + "/incident_wavelength", groups.instrument + "/monochromator/wavelength"},
              Kind::WAVELENGTH);
  geometry.detectorDistance = valueAt(master, inOrder(detector + "/detector_distance", detector + "/distance"), Kind::LENGTH);
  if (geometry.detectorDistance.source.empty()) geometry.detectorDistance = distanceFromTransformations(master, detector);
  geometry.pixelSizeX = valueAt(master, {detector + "/x_pixel_size"}, Kind::LENGTH);
  geometry.pixelSizeY = valueAt(master, {detector + "/y_pixel_size"}, Kind::LENGTH);
  geometry.beamCentreX = beamCentre(master, detector + "/beam_center_x", geometry.pixelSizeX);
  geometry.beamCentreY = beamCentre(master, detector + "/beam_center_y", geometry.pixelSizeY);
  geometry.sensorThickness = valueAt(master, {detector + "/sensor_thickness"}, Kind::LENGTH);
  geometry.countTime = valueAt(master, {detector + "/count_time"}, Kind::TIME);
  geometry.frameTime = valueAt(master, {detector + "/frame_time"}, Kind::TIME);
  geometry.countCutoff = valueAt(master,
                                 inOrder(groups.detectorSpecific() + "/countrate_correction_count_cutoff",
                                         detector + "/saturation_value"),
                                 Kind::COUNT);
  try {
    if (const std::optional<MasterDataset> material = MasterDataset::find(master, detector + "/sensor_material")) {
      geometry.sensorMaterial = material->value().text;
      geometry.sensorMaterialSource = material->path();
    }
  } catch (const std::exception&) {
    // Without a material the sensor is described by its thickness alone.
  }
  geometry.underload = valueAt(master, {detector + "/underload_value"}, Kind::COUNT);
  for (const char* name : {"/description", "/local_name", "/type"}) {
    try {
      const std::optional<MasterDataset> words = MasterDataset::find(master, detector + name);
      if (!words) continue;
      const StoredValue text = words->value();
      if (!text.isText || text.text.empty()) continue;
      geometry.detectorDescription = text.text;
      geometry.detectorDescriptionSource = words->path();
      break;
    } catch (const std::exception&) {
      // A description that cannot be read describes nothing.
    }
  }
  if (detectorLayout) readGoniometerRotation(geometry, master, groups);
  readSampleRotation(geometry, master, groups, geometry.startAngle.source.empty());
  if (!detectorLayout && geometry.startAngle.source.empty()) readGoniometerRotation(geometry, master, groups);
  const std::vector<std::string> modules = modulesOf(master, detector);
  geometry.detectorXAxis = directionAt(master, modules.front() + "/fast_pixel_direction");
  geometry.detectorYAxis = directionAt(master, modules.front() + "/slow_pixel_direction");
  if (!geometry.detectorXAxis && !geometry.detectorYAxis) readOrientation(geometry, master, detector);
  readPlacement(geometry, master, modules);
  if (geometry.placement.origin) {
    geometry.detectorXAxis.value = geometry.placement.fast;
    geometry.detectorYAxis.value = geometry.placement.slow;
  }
  placeBeamCentre(geometry);
  readPolarisation(geometry, master, groups.beam);
  return geometry;
}
