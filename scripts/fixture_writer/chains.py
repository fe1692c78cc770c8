"""The experiment's geometry as NXmx transformation chains (--chain KIND, with
--geometry, in either layout): the detector placed by its depends_on chain and its
module's module_offset and pixel directions, the sample's rotations by its
own chain, the beam's polarisation as a Stokes vector. Every kind puts the
foot of the detector's normal from the sample on the same pixel, so that
the manifest's xds_* lines state what an XDS.INP must say:

  flat        the detector on the beam axis, its rows along -x, its columns along -y
  two-theta   the same detector on an arm turned 20 degrees about x, the module
              placed by an offset attribute (offset_units) instead of a value
  mirrored    rows along +x: the detector's normal points at the sample
  kappa       a phi scan on chi = 25 degrees (about z) on omega (phi -> chi -> omega),
              phi's values stored in chunks of 2
  descending  an omega scan of falling angles
  modules     the flat detector as the four modules of --vds modules (2 x 2, 2 pixels
              apart), NXdetector_module groups quadrant_1 to quadrant_4, each placed
              by its own module_offset and data_origin

The xds_* lines give ORGX/ORGY (XDS's pixel numbers: the first pixel's centre
is 1; NXmx places a module by its first pixel's centre), the signed distance
and the rotation axis and beam in the detector's axes, as the writer itself
works them out from the vectors below."""

import numpy as np

CHAIN_KINDS = ["flat", "two-theta", "mirrored", "kappa", "descending", "modules"]
# What --break-chain does to a chain once it is written.
BREAKS = {
    "loop": "the detector's translation depends on its module's offset, which depends on it",
    "missing": "the detector's translation depends on a transformation the master lacks",
    "zero-vector": "the detector's translation has the vector 0 0 0",
    "non-unit": "the detector's translation has the vector 0 0 2",
    "units": "the sample's omega is in mm",
    "values": "the sample's omega has 2 values, whatever the number of frames",
    "still": "the sample's omega stays at one angle: every frame a still",
    "off-grid": "with --chain modules: quadrant_4 half a pixel off the others' grid",
}

# The foot of the normal, 0-based from the first pixel's centre.
FOOT_PX = (30.5, 19.25)
DISTANCE_MM = 120.0
TWO_THETA_DEG = 20.0
CHI_DEG = 25.0
STOKES = (1.0, 0.96, 0.0, 0.0)
UNDERLOAD = -1


def add_options(add):
    add("--chain", choices=CHAIN_KINDS,
        help="with --geometry: place the detector and the sample by NXmx transformation chains "
             "of this kind; the manifest's xds_* lines state the geometry XDS.INP takes")
    add("--break-chain", choices=sorted(BREAKS),
        help="with --chain: spoil the chains so: " + "; ".join("%s: %s" % item for item in sorted(BREAKS.items())))


def rotation(axis, degrees):
    """The right-handed rotation about the unit vector `axis`."""
    a = np.radians(degrees)
    x, y, z = axis
    c, s, t = np.cos(a), np.sin(a), 1 - np.cos(a)
    return np.array([[t * x * x + c, t * x * y - s * z, t * x * z + s * y],
                     [t * x * y + s * z, t * y * y + c, t * y * z - s * x],
                     [t * x * z - s * y, t * y * z + s * x, t * z * z + c]])


def modules_of(args):
    """The modules' names, their first pixels' (row, column) in the frame and their sizes."""
    if args.chain != "modules":
        return [("module", (0, 0), (args.height, args.width))]
    if args.vds != "modules":
        raise SystemExit("make_fixture.py: --chain modules goes with --vds modules")
    gap = 2
    rows, columns = (args.height - gap) // 2, (args.width - gap) // 2
    return [("quadrant_%d" % (2 * r + c + 1), (r * (rows + gap), c * (columns + gap)), (rows, columns))
            for r in range(2) for c in range(2)]


def write_module(values, module, first, size, origin, fast, slow, pixel, length, unit, parent, by_offset):
    """An NXdetector_module whose first pixel's centre is at `origin` (mm)."""
    values.writer.groups(values.master, module).attrs["NX_class"] = np.bytes_("NXdetector_module")
    values.put(module + "/data_origin", np.array(first, dtype=np.int32))
    values.put(module + "/data_size", np.array(size, dtype=np.int32))
    if by_offset:
        values.put(module + "/module_offset", np.float64(0), unit, transformation_type="translation",
                   vector=np.array([1.0, 0.0, 0.0]), offset=origin * length, offset_units=unit, depends_on=parent)
    else:
        offset = np.linalg.norm(origin)
        values.put(module + "/module_offset", np.float64(offset * length), unit, transformation_type="translation",
                   vector=origin / offset, depends_on=parent)
    for name, vector, step in (("fast", fast, pixel[0]), ("slow", slow, pixel[1])):
        values.put(module + "/%s_pixel_direction" % name, np.float64(step * length), unit,
                   transformation_type="translation", vector=vector, depends_on=module + "/module_offset")


def write_chains(values, args, omegas, angle, angle_unit):
    """Writes the chains through `values` (geometry.Values); returns the
    manifest's xds_* lines."""
    kind = args.chain
    length = {"m": 1e-3, "mm": 1.0, "um": 1e3, "nm": 1e6}[args.length_unit]
    unit = args.length_unit
    pixel = np.array([args.x_pixel_size, args.y_pixel_size]) * 1e3  # mm
    fast = np.array([1.0 if kind == "mirrored" else -1.0, 0.0, 0.0])
    slow = np.array([0.0, -1.0, 0.0])
    detector = "/entry/instrument/detector"
    transformations = detector + "/transformations"
    values.writer.groups(values.master, transformations).attrs["NX_class"] = np.bytes_("NXtransformations")
    values.put(detector + "/depends_on", transformations + "/translation")
    arm = rotation(np.array([1.0, 0.0, 0.0]), TWO_THETA_DEG) if kind == "two-theta" else np.eye(3)
    values.put(transformations + "/translation", np.float64(DISTANCE_MM * length), unit,
               transformation_type="translation", vector=np.array([0.0, 0.0, 1.0]),
               depends_on="two_theta" if kind == "two-theta" else ".")
    if kind == "two-theta":
        values.put(transformations + "/two_theta", np.float64(TWO_THETA_DEG * angle), angle_unit,
                   transformation_type="rotation", vector=np.array([1.0, 0.0, 0.0]), depends_on=".")
    # The first pixel's centre, from the place the sample's normal meets the module.
    origin = -(FOOT_PX[0] * pixel[0] * fast + FOOT_PX[1] * pixel[1] * slow)
    for module, first, size in modules_of(args):
        # The module's first pixel: `first` (row, column) pixels on from the frame's.
        placed = origin + first[1] * pixel[0] * fast + first[0] * pixel[1] * slow
        write_module(values, detector + "/" + module, first, size, placed, fast, slow, pixel, length, unit,
                     transformations + "/translation", kind == "two-theta")
    values.put("/entry/instrument/beam/incident_polarisation_stokes", np.array(STOKES))
    values.put(detector + "/underload_value", np.int32(UNDERLOAD))

    # The sample: the scanned axis and the axes it is mounted on.
    sample = "/entry/sample/transformations"
    values.writer.groups(values.master, sample).attrs["NX_class"] = np.bytes_("NXtransformations")
    minus_x = np.array([-1.0, 0.0, 0.0])
    if kind == "kappa":
        values.put("/entry/sample/depends_on", sample + "/phi")
        values.put(sample + "/phi", omegas, angle_unit, chunks=(2,), transformation_type="rotation", vector=minus_x,
                   depends_on="chi")
        values.put(sample + "/chi", np.float64(CHI_DEG * angle), angle_unit, transformation_type="rotation",
                   vector=np.array([0.0, 0.0, 1.0]), depends_on="omega")
        values.put(sample + "/omega", np.float64(0), angle_unit, transformation_type="rotation", vector=minus_x,
                   depends_on=".")
        axis = rotation(np.array([0.0, 0.0, 1.0]), CHI_DEG) @ minus_x
    else:
        scan = omegas[::-1] if kind == "descending" else omegas
        values.put("/entry/sample/depends_on", sample + "/omega")
        values.put(sample + "/omega", scan, angle_unit, transformation_type="rotation", vector=minus_x,
                   depends_on=".")
        axis = minus_x
    descending = kind == "descending"
    if descending:
        axis = -axis

    if args.break_chain:
        spoil(values, args, transformations, detector + "/module", sample, omegas)

    # What XDS.INP says, in the detector's axes (rows, columns, their cross product).
    frame = np.array([arm @ fast, arm @ slow, arm @ np.cross(fast, slow)])
    signed = DISTANCE_MM * float(np.dot(arm @ np.cross(fast, slow), arm @ np.array([0.0, 0.0, 1.0])))
    lines = ["xds_orgx %r" % (FOOT_PX[0] + 1), "xds_orgy %r" % (FOOT_PX[1] + 1), "xds_distance %r" % signed,
             "xds_rotation_axis %r %r %r" % tuple(frame @ axis),
             "xds_incident_beam %r %r %r" % tuple(frame @ np.array([0.0, 0.0, 1.0])),
             "xds_starting_angle %r" % (-omegas[-1] / angle if descending else omegas[0] / angle),
             "xds_polarisation %r" % ((1 + STOKES[1] / STOKES[0]) / 2),
             "xds_underload %d" % UNDERLOAD]
    return lines


def spoil(values, args, transformations, module, sample, omegas):
    master = values.master
    translation = master[transformations + "/translation"]
    kind = args.break_chain
    if kind == "off-grid":
        offset = master[transformations.rsplit("/", 1)[0] + "/quadrant_4/module_offset"]
        offset[()] = offset[()] + 0.5 * args.x_pixel_size * 1e3 * {"m": 1e-3, "mm": 1.0, "um": 1e3, "nm": 1e6}[args.length_unit]
    elif kind == "loop":
        translation.attrs["depends_on"] = values.text(module + "/module_offset")
    elif kind == "missing":
        translation.attrs["depends_on"] = values.text("elevation")
    elif kind in ("zero-vector", "non-unit"):
        translation.attrs["vector"] = np.array([0.0, 0.0, 0.0 if kind == "zero-vector" else 2.0])
    elif kind == "units":
        master[sample + "/omega"].attrs["units"] = values.text("mm")
    else:
        omega = master[sample + "/omega"]
        attributes = dict(omega.attrs)
        del master[sample + "/omega"]
        stored = omegas[:2] if kind == "values" else np.full(len(omegas), omegas[0])
        replaced = master[sample].create_dataset("omega", data=stored)
        for key, value in attributes.items():
            replaced.attrs[key] = value
