#pragma once
// The experiment's geometry as a master file records it: wavelength,
// detector distance, beam centre, pixel size, the rotation (start, increment,
// axis), the detector's axes, the sensor, the count time and the count
// cutoff. Each value is converted from the unit its `units` attribute names
// (m, mm, µm; Å, nm; degrees, radians; s, ms, µs) into the one unit stated
// here, and carries the dataset it came from.
//
// Both master layouts are read: the detector's own (detectorSpecific in the
// detector's group, the rotation in the sample's goniometer) and NeXus NXmx
// (the rotation the sample's depends_on names, the detector's module axes).
// Which one is chosen as Collection chooses it; a value the chosen layout
// lacks is looked for where the other keeps it. The groups (entry,
// instrument, detector, beam, sample) are those master_layout finds, by
// their usual names or by NX_class.
//
// This interface is stable: the XDS.INP writer, `info`, the CBF header and
// the viewer's resolution rings read it, the detector's distance and beam
// centre from its chains where they place it, so all say the same.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/H5File.h"

// One value of the geometry.
struct GeometryValue {
  std::optional<double> value;  // in `unit`; nothing when the master lacks it or it cannot be used
  const char* unit = "";        // "mm", "A", "deg", "pixels", "s", "counts"
  std::string source;           // the dataset it came from; empty when the master has none
  std::string stored;           // the value as stored, with the stored unit ("0.1234 m")
  std::string problem;          // why a stored value cannot be used; empty when it can
  bool single = false;          // stored as 32-bit floating point: `value` holds a float's digits only

  explicit operator bool() const { return value.has_value(); }
};

using Vector3 = std::array<double, 3>;

// A direction, as a unit vector of the file's coordinate frame.
struct GeometryDirection {
  std::optional<std::array<double, 3>> value;  // nothing when the master lacks it
  std::string source;                          // the dataset whose `vector` attribute gives it
  std::string problem;

  explicit operator bool() const { return value.has_value(); }
};

// The detector placed by its module's transformation chains, in the NeXus
// frame (the sample at the origin, the beam along +z), in mm: the centre of
// the frame's first pixel and the unit vectors along a row and down the
// rows. Set only when the module's pixel directions depend on a chain.
struct DetectorPlacement {
  std::optional<Vector3> origin;  // nothing without a chain, or when it cannot be used
  Vector3 fast{}, slow{};
  double fastPixel = 0, slowPixel = 0;  // mm: the pixel directions' values
  std::string source;                   // the module whose transformations placed it
  std::string problem;                  // why a chain given cannot be used
  bool centred = false;                 // the geometry's beam centre and distance are the chain's (axes at right angles)
};

// The incident beam's polarisation, as XDS states it: the fraction of its
// intensity polarised in the plane whose normal is given (NeXus frame).
struct Polarisation {
  std::optional<double> fraction;
  Vector3 planeNormal{};
  std::string source;
  std::string problem;
};

struct Geometry {
  enum class Layout { DETECTOR, NXMX };
  Layout layout = Layout::DETECTOR;

  GeometryValue wavelength;                   // A
  // Where the detector's chains place it (`placement`, its axes at right
  // angles), the foot of the normal from the crystal and the signed distance
  // along the normal, from the transformations of the module; else as stored.
  GeometryValue detectorDistance;             // mm
  GeometryValue beamCentreX, beamCentreY;     // pixels, numbered as XDS numbers them (the first pixel's centre at 1)
  GeometryValue pixelSizeX, pixelSizeY;       // mm
  GeometryValue startAngle;                   // deg: the rotation's value at the first frame
  GeometryValue angleIncrement;               // deg per frame
  std::string rotationAxisName;               // the rotation's dataset's name ("omega"); empty without one
  GeometryDirection rotationAxis;             // the rotation's `vector`, turned by the axes it is mounted on
  std::string rotationProblem;                // why the sample's chain cannot give the rotation
  GeometryDirection detectorXAxis;            // along a row (the fast pixel direction)
  GeometryDirection detectorYAxis;            // down the rows (the slow pixel direction)
  GeometryValue sensorThickness;              // mm
  std::string sensorMaterial;                 // as stored ("Si"); empty without one
  std::string sensorMaterialSource;
  GeometryValue countTime;                    // s
  GeometryValue frameTime;                    // s
  GeometryValue countCutoff;                  // counts: the highest count that is valid
  GeometryValue underload;                    // counts: the lowest count that is valid
  DetectorPlacement placement;
  Polarisation polarisation;
  std::string detectorDescription;            // the detector's own words for itself; empty without them
  std::string detectorDescriptionSource;
  // Each transformation's number of values, for a check against the
  // frames: those that place the detector, and the sample's.
  std::vector<std::pair<std::string, size_t>> detectorValueCounts, sampleValueCounts;
};

// Reads the geometry from the master file. A value the master lacks is
// left empty; one it holds in a unit not known, of a type that is not a
// number, or in structures that cannot be read is left empty with its
// problem. Throws nothing.
Geometry readGeometry(const H5File& master);
