"""The experiment's geometry (--geometry): known values written in the units
the options choose, where each master layout keeps them, and the manifest's
geometry_* lines that state them in the units XDS.INP takes."""

import h5py
import numpy as np

from fixture_writer import chains

# The values, in the units XDS.INP takes them in (mm, A, degrees, s).
WAVELENGTH_A = 0.97625
DISTANCE_MM = 123.4
BEAM_CENTRE_PX = (31.5, 20.25)
START_DEG = 10.1
INCREMENT_DEG = 0.1
SENSOR_MM = 0.45
COUNT_TIME_S = 0.0099
FRAME_TIME_S = 0.01
COUNT_CUTOFF = 12345
ROTATION_VECTOR = (0.6, 0.8, 0.0)
FAST_VECTOR = (-1.0, 0.0, 0.0)
SLOW_VECTOR = (0.0, -1.0, 0.0)

LENGTH_PER_MM = {"m": 1e-3, "mm": 1.0, "um": 1e3, "nm": 1e6}
WAVELENGTH_PER_A = {"A": 1.0, "nm": 0.1}
ANGLE_PER_DEG = {"deg": 1.0, "rad": np.pi / 180}
UNIT_NAMES = {"A": "angstrom", "deg": "degree", "rad": "rad", "m": "m", "mm": "mm", "um": "um", "nm": "nm"}


def add_options(add):
    add("--geometry", action="store_true",
        help="write the experiment's geometry with known values (wavelength, distance, beam centre, "
             "rotation, sensor, count time, count cutoff, detector axes) where the master's layout keeps "
             "them; the manifest states them as geometry_* lines in mm, A, degrees and s")
    add("--length-unit", choices=sorted(LENGTH_PER_MM), default="m",
        help="with --geometry: the unit of the distance and the sensor thickness (default m)")
    add("--wavelength-unit", choices=sorted(WAVELENGTH_PER_A), default="A",
        help="with --geometry: the unit of the wavelength (default A, stored as 'angstrom')")
    add("--angle-unit", choices=sorted(ANGLE_PER_DEG), default="deg",
        help="with --geometry: the unit of the rotation's angles (default deg, stored as 'degree')")
    add("--distance-units", metavar="TEXT",
        help="with --geometry: the distance's units attribute as TEXT instead of --length-unit's name "
             "(a unit no reader knows, say); 'none' leaves the attribute out")
    add("--no-distance", action="store_true",
        help="with --geometry --nxmx: no /entry/instrument/detector/distance; the distance is then only "
             "the translation along the beam that the detector's depends_on names")
    add("--beam-centre-unit", choices=["pixels", "length"], default="pixels",
        help="with --geometry: the beam centre in pixels (default) or as a length in --length-unit")
    add("--beam-centre", type=lambda text: tuple(float(v) for v in text.split(",")), default=BEAM_CENTRE_PX,
        metavar="X,Y", help="with --geometry: the beam centre in pixels (default %r,%r)" % BEAM_CENTRE_PX)
    add("--description", metavar="TEXT",
        help="with --geometry: TEXT as /entry/instrument/detector/description")
    add("--orientation", action="store_true",
        help="with --geometry, in the detector's layout: the detector's axes in geometry/orientation/value "
             "and the rotation's axis in the sample's transformations (/entry/sample/transformations/omega)")
    chains.add_options(add)


class Values:
    """Stores datasets with a units attribute: variable-length strings in NXmx
    masters, fixed-length ones in the detector's layout, so that both kinds
    are read."""

    def __init__(self, writer, master, nxmx):
        self.writer = writer
        self.master = master
        self.nxmx = nxmx

    def text(self, value):
        return value if self.nxmx else np.bytes_(value)

    def put(self, path, value, units=None, chunks=None, **attributes):
        """Stores `value` at `path`, with a units attribute unless `units` is
        None or 'none'; an array in chunks of `chunks` values when given."""
        group, name = path.rsplit("/", 1)
        parent = self.writer.groups(self.master, group)
        if isinstance(value, (str, bytes)):
            dataset = parent.create_dataset(name, data=self.text(value))
        else:
            array = np.asarray(value)
            dataset = (self.writer.scalar(parent, name, array) if array.ndim == 0
                       else parent.create_dataset(name, data=array, chunks=chunks))
        if units not in (None, "none"):
            dataset.attrs["units"] = self.text(units)
        for key, attribute in attributes.items():
            dataset.attrs[key] = self.text(attribute) if isinstance(attribute, str) else attribute
        return dataset


def write_geometry(writer, master, args):
    """Writes the geometry into the master, as its layout keeps it."""
    length = LENGTH_PER_MM[args.length_unit]
    angle = ANGLE_PER_DEG[args.angle_unit]
    angle_unit = UNIT_NAMES[args.angle_unit]
    values = Values(writer, master, args.nxmx)
    distance_units = args.distance_units or args.length_unit
    detector = "/entry/instrument/detector"
    # The pixel size in mm, for a beam centre stated as a length.
    pixel_mm = (args.x_pixel_size * 1e3, args.y_pixel_size * 1e3)
    for axis, centre, size in zip("xy", args.beam_centre, pixel_mm):
        if args.beam_centre_unit == "length":
            values.put(detector + "/beam_center_" + axis, np.float64(centre * size * length), args.length_unit)
        else:
            values.put(detector + "/beam_center_" + axis, np.float32(centre), "pixel")
    values.put(detector + "/sensor_thickness", np.float64(SENSOR_MM * length), args.length_unit)
    values.put(detector + "/sensor_material", "Si")
    if args.description is not None:
        values.put(detector + "/description", args.description)
    values.put(detector + "/frame_time", np.float64(FRAME_TIME_S), "s")
    omegas = np.array([(START_DEG + k * INCREMENT_DEG) * angle for k in range(args.frames)])
    wavelength = WAVELENGTH_A * WAVELENGTH_PER_A[args.wavelength_unit]
    wavelength_unit = UNIT_NAMES[args.wavelength_unit]
    if args.nxmx:
        values.put("/entry/instrument/beam/incident_wavelength", np.float64(wavelength), wavelength_unit)
        if not args.no_distance:
            values.put(detector + "/distance", np.float64(DISTANCE_MM * length), distance_units)
        master["/entry"].create_dataset("definition", data="NXmx")
        for path, kind in (("/entry/instrument/beam", "NXbeam"), ("/entry/sample", "NXsample")):
            writer.groups(master, path).attrs["NX_class"] = np.bytes_(kind)
        values.put(detector + "/count_time", np.float64(COUNT_TIME_S), "s")
        values.put(detector + "/saturation_value", np.int32(COUNT_CUTOFF))
        if args.chain:
            return chains.write_chains(values, args, omegas, angle, angle_unit)
        # The detector's place: along the beam from the sample.
        values.put(detector + "/depends_on", detector + "/transformations/translation")
        values.put(detector + "/transformations/translation", np.float64(DISTANCE_MM * length), args.length_unit,
                   transformation_type="translation", vector=np.array([0.0, 0.0, 1.0]), depends_on=".")
        # The sample's chain: phi, which stays put, on omega, which scans.
        values.put("/entry/sample/depends_on", "/entry/sample/transformations/phi")
        values.put("/entry/sample/transformations/phi", np.full(args.frames, 30.0 * angle), angle_unit,
                   transformation_type="rotation", vector=np.array([1.0, 0.0, 0.0]), depends_on="omega")
        values.put("/entry/sample/transformations/omega", omegas, angle_unit, transformation_type="rotation",
                   vector=np.array(ROTATION_VECTOR), depends_on=".")
        values.put("/entry/sample/transformations/omega_increment_set", np.float64(INCREMENT_DEG * angle), angle_unit)
        for name, vector, size in (("fast", FAST_VECTOR, args.x_pixel_size), ("slow", SLOW_VECTOR, args.y_pixel_size)):
            values.put(detector + "/module/%s_pixel_direction" % name, np.float64(size), "m",
                       transformation_type="translation", vector=np.array(vector))
    else:
        values.put("/entry/instrument/monochromator/wavelength", np.float32(wavelength), wavelength_unit)
        values.put(detector + "/detector_distance", np.float32(DISTANCE_MM * length), distance_units)
        # Big-endian, as some writers store their scalars.
        values.put(detector + "/count_time", np.array(COUNT_TIME_S, dtype=">f8"), "s")
        values.put(detector + "/detectorSpecific/countrate_correction_count_cutoff", np.uint32(COUNT_CUTOFF))
        values.put("/entry/sample/goniometer/omega", omegas.astype("<f4"), angle_unit)
        values.put("/entry/sample/goniometer/omega_range_average", np.float32(INCREMENT_DEG * angle), angle_unit)
        if args.chain:
            # The NXmx groups beside the detector's own, as detectors write both.
            master["/entry"].create_dataset("definition", data=np.bytes_("NXmx"))
            for path, kind in (("/entry/instrument", "NXinstrument"), (detector, "NXdetector"),
                               ("/entry/data", "NXdata"), ("/entry/instrument/beam", "NXbeam"),
                               ("/entry/sample", "NXsample")):
                writer.groups(master, path).attrs["NX_class"] = np.bytes_(kind)
            values.put("/entry/instrument/beam/incident_wavelength", np.float64(wavelength), wavelength_unit)
            values.put(detector + "/saturation_value", np.int32(COUNT_CUTOFF))
            return chains.write_chains(values, args, omegas, angle, angle_unit)
        if args.orientation:
            values.put(detector + "/geometry/orientation/value", np.array(FAST_VECTOR + SLOW_VECTOR))
            values.put("/entry/sample/depends_on", "/entry/sample/transformations/omega")
            values.put("/entry/sample/transformations/omega", omegas, angle_unit, transformation_type="rotation",
                       vector=np.array(ROTATION_VECTOR), depends_on=".")
    return []


def manifest_lines(args, chain_lines):
    """The geometry_* lines: each value in mm, A, degrees, s or counts; the
    xds_* lines of --chain."""
    if not args.geometry:
        return []
    lines = ["geometry_wavelength %r" % WAVELENGTH_A, "geometry_distance %r" % DISTANCE_MM,
             "geometry_beam_centre_x %r" % args.beam_centre[0], "geometry_beam_centre_y %r" % args.beam_centre[1],
             "geometry_start_angle %r" % START_DEG, "geometry_angle_increment %r" % INCREMENT_DEG,
             "geometry_sensor_thickness %r" % SENSOR_MM, "geometry_count_time %r" % COUNT_TIME_S,
             "geometry_frame_time %r" % FRAME_TIME_S, "geometry_count_cutoff %d" % COUNT_CUTOFF]
    if args.chain:
        lines += chain_lines
    elif args.nxmx or args.orientation:
        lines += ["geometry_rotation_axis %r %r %r" % ROTATION_VECTOR,
                  "geometry_detector_x_axis %r %r %r" % FAST_VECTOR,
                  "geometry_detector_y_axis %r %r %r" % SLOW_VECTOR]
    return lines
