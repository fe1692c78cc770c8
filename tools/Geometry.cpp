#include "tools/Geometry.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

#include "data/MasterLayout.h"
#include "tools/MasterValues.h"

namespace {

const std::string DETECTOR = "/entry/instrument/detector";
const std::string GONIOMETER = "/entry/sample/goniometer";
// A chain of transformations longer than this is taken for a cycle.
constexpr int MAX_TRANSFORMATIONS = 32;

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
      return {{"counts", 1}, {"count", 1}, {"", 1}};
    case Kind::BEAM_CENTRE:
      return {{"pixel", 1}, {"pixels", 1}};
  }
  return {};
}

// For each kind (in the order of Kind): the unit a value is taken in when it
// states none, and the unit Geometry holds it in.
struct KindUnits {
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
  return std::nullopt;
}

std::string numberText(double value) {
  char text[32];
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
    direction.source.clear();
    return direction;
  }
  const double length = vector->numbers.size() == 3 ? std::hypot(vector->numbers[0], vector->numbers[1], vector->numbers[2]) : 0;
  if (!(length > 0) || !std::isfinite(length)) {
    direction.problem = "its vector attribute is not a vector of three numbers";
    return direction;
  }
  direction.value = std::array<double, 3>{vector->numbers[0] / length, vector->numbers[1] / length,
                                          vector->numbers[2] / length};
  return direction;
}

GeometryDirection directionAt(const H5File& master, const std::string& path) {
  try {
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
  if (named.empty() || named[0] == '/') return named;
  return folder + "/" + (named.compare(0, 2, "./") == 0 ? named.substr(2) : named);
}

// The transformations from the one `first` names on, each depending on the next.
std::vector<MasterDataset> transformationChain(const H5File& master, const std::string& dependsOn) {
  std::vector<MasterDataset> chain;
  try {
    const std::optional<MasterDataset> start = MasterDataset::find(master, dependsOn);
    if (!start) return chain;
    std::string next = dependencyPath(start->value().text, folderOf(dependsOn));
    while (!next.empty() && next != "." && chain.size() < MAX_TRANSFORMATIONS) {
      std::optional<MasterDataset> transformation = MasterDataset::find(master, next);
      if (!transformation) break;
      const std::string folder = folderOf(next);
      next = dependencyPath(textAttribute(*transformation, "depends_on"), folder);
      chain.push_back(std::move(*transformation));
    }
  } catch (const std::exception&) {
    // The chain as far as it could be read.
  }
  return chain;
}

void setRotation(Geometry& geometry, const H5File& master, const MasterDataset& axis,
                 const std::vector<std::string>& incrementPaths) {
  const Measured values = measure(axis, Kind::ANGLE);
  geometry.rotationAxisName = axis.path().substr(axis.path().rfind('/') + 1);
  geometry.startAngle = valueOf(values, Kind::ANGLE);
  geometry.rotationAxis = directionOf(axis);
  const Measured increment = measureFirst(master, incrementPaths, Kind::ANGLE);
  if (!increment.source.empty() || values.values.size() < 2) {
    geometry.angleIncrement = valueOf(increment, Kind::ANGLE);
    return;
  }
  // The step from the first frame's value to the second's.
  geometry.angleIncrement = valueOf(values, Kind::ANGLE, 1);
  if (!geometry.angleIncrement) return;
  *geometry.angleIncrement.value -= values.values[0];
  geometry.angleIncrement.stored = numberText(values.stored[1] - values.stored[0]) + " " + values.storedUnit +
                                   " (from its first two values)";
}

// The rotation the sample's transformations scan: the first rotation whose
// values change from frame to frame, else the first rotation.
std::optional<MasterDataset> scannedRotation(const std::vector<MasterDataset>& chain) {
  std::optional<MasterDataset> first;
  for (const MasterDataset& transformation : chain) {
    if (textAttribute(transformation, "transformation_type") != "rotation") continue;
    if (!first) first = transformation;
    const Measured values = measure(transformation, Kind::ANGLE);
    if (values.values.size() >= 2 && values.values[1] != values.values[0]) return transformation;
  }
  return first;
}

void readNxmxRotation(Geometry& geometry, const H5File& master) {
  const std::optional<MasterDataset> axis = scannedRotation(transformationChain(master, "/entry/sample/depends_on"));
  if (axis) setRotation(geometry, master, *axis, {axis->path() + "_increment_set"});
}

void readGoniometerRotation(Geometry& geometry, const H5File& master) {
  try {
    const std::optional<MasterDataset> omega = MasterDataset::find(master, GONIOMETER + "/omega");
    if (omega) {
      setRotation(geometry, master, *omega, {GONIOMETER + "/omega_range_average", GONIOMETER + "/omega_increment"});
    }
  } catch (const std::exception& error) {
    geometry.startAngle.source = GONIOMETER + "/omega";
    geometry.startAngle.problem = std::string("cannot be read: ") + error.what();
  }
}

// The distance along the beam of the detector's translations, for a master
// that states no distance of its own.
GeometryValue distanceFromTransformations(const H5File& master) {
  GeometryValue distance;
  distance.unit = unitName(Kind::LENGTH);
  double alongBeam = 0;
  std::string sources;
  for (const MasterDataset& transformation : transformationChain(master, DETECTOR + "/depends_on")) {
    if (textAttribute(transformation, "transformation_type") != "translation") continue;
    const Measured length = measure(transformation, Kind::LENGTH);
    const GeometryDirection direction = directionOf(transformation);
    if (length.values.empty() || !direction) continue;
    alongBeam += length.values[0] * (*direction.value)[2];
    sources += (sources.empty() ? "" : " + ") + transformation.path();
  }
  if (sources.empty()) return distance;
  distance.value = alongBeam;
  distance.source = sources;
  distance.stored = "the detector's translations along the beam";
  return distance;
}

GeometryValue beamCentre(const H5File& master, const std::string& path, const GeometryValue& pixelSize) {
  GeometryValue centre;
  centre.unit = unitName(Kind::BEAM_CENTRE);
  const Measured inPixels = measure(master, path, Kind::BEAM_CENTRE);
  if (inPixels.problem.empty() || inPixels.source.empty()) return valueOf(inPixels, Kind::BEAM_CENTRE);
  // A centre stated as a length from the first pixel's corner.
  const Measured asLength = measure(master, path, Kind::LENGTH);
  if (!asLength.problem.empty()) return valueOf(inPixels, Kind::BEAM_CENTRE);
  centre = valueOf(asLength, Kind::LENGTH);
  centre.unit = unitName(Kind::BEAM_CENTRE);
  if (!pixelSize || !(*pixelSize.value > 0)) {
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
  bool detectorLayout = true;
  try {
    detectorLayout = Dataset::locate(master, master_layout::DETECTOR_SPECIFIC).has_value();
  } catch (const std::exception&) {
    // A master whose paths cannot be followed is taken in the detector's layout.
  }
  geometry.layout = detectorLayout ? Geometry::Layout::DETECTOR : Geometry::Layout::NXMX;
  auto inOrder = [&](const std::string& detector, const std::string& nxmx) {
    return detectorLayout ? std::vector<std::string>{detector, nxmx} : std::vector<std::string>{nxmx, detector};
  };
  geometry.wavelength =
      valueAt(master, {"/entry/instrument/beam/incident_wavelength", "/entry/instrument/monochromator/wavelength"},
              Kind::WAVELENGTH);
  geometry.detectorDistance = valueAt(master, inOrder(DETECTOR + "/detector_distance", DETECTOR + "/distance"), Kind::LENGTH);
  if (geometry.detectorDistance.source.empty()) geometry.detectorDistance = distanceFromTransformations(master);
  geometry.pixelSizeX = valueAt(master, {master_layout::X_PIXEL_SIZE}, Kind::LENGTH);
  geometry.pixelSizeY = valueAt(master, {master_layout::Y_PIXEL_SIZE}, Kind::LENGTH);
  geometry.beamCentreX = beamCentre(master, DETECTOR + "/beam_center_x", geometry.pixelSizeX);
  geometry.beamCentreY = beamCentre(master, DETECTOR + "/beam_center_y", geometry.pixelSizeY);
  geometry.sensorThickness = valueAt(master, {DETECTOR + "/sensor_thickness"}, Kind::LENGTH);
  geometry.countTime = valueAt(master, {DETECTOR + "/count_time"}, Kind::TIME);
  geometry.frameTime = valueAt(master, {DETECTOR + "/frame_time"}, Kind::TIME);
  geometry.countCutoff = valueAt(master,
                                 inOrder(std::string(master_layout::DETECTOR_SPECIFIC) + "/countrate_correction_count_cutoff",
                                         DETECTOR + "/saturation_value"),
                                 Kind::COUNT);
  try {
    if (const std::optional<MasterDataset> material = MasterDataset::find(master, DETECTOR + "/sensor_material")) {
      geometry.sensorMaterial = material->value().text;
      geometry.sensorMaterialSource = material->path();
    }
  } catch (const std::exception&) {
    // Without a material the sensor is described by its thickness alone.
  }
  if (detectorLayout) readGoniometerRotation(geometry, master);
  if (geometry.startAngle.source.empty()) readNxmxRotation(geometry, master);
  if (!detectorLayout && geometry.startAngle.source.empty()) readGoniometerRotation(geometry, master);
  geometry.detectorXAxis = directionAt(master, DETECTOR + "/module/fast_pixel_direction");
  geometry.detectorYAxis = directionAt(master, DETECTOR + "/module/slow_pixel_direction");
  return geometry;
}
