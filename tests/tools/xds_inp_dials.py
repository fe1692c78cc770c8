#!/usr/bin/python3
"""tarvic xds-inp against DIALS on the same masters.

For each kind of NXmx transformation chain the fixture writer makes (a
detector on the beam axis, on a 2-theta arm, with a mirrored readout, a phi
scan on a chi arm; lengths in m, mm, um and nm; in an NXmx master and in one
of the detector's own layout), the master is read by
tarvic xds-inp and by dials.import, whose experiment dials.export writes as
an XDS.INP. The two files must describe the same experiment:

- ORGX/ORGY to 0.01 pixel, once DIALS's numbering is brought to XDS's: DIALS
  takes a module's origin for the corner of its first pixel, so its ORGX is
  half a pixel less than the foot of the normal counted from that pixel's
  centre, as NXmx places it;
- the signed distance along the detector's normal to 0.001 mm;
- the rotation axis and the beam in the detector's axes to 0.001 (DIALS
  writes the beam as s0, of length 1/wavelength: both are made unit vectors);
- where the direct beam meets the detector, worked out from our file and
  from DIALS's models (its file rounds the beam to three decimals);
- the other keywords both write, to the precision DIALS writes them in.

The polarisation is not compared: DIALS reads no Stokes vector and writes
its own default. A descending scan is not given to DIALS, which refuses a
negative oscillation (the unit tests hold it to the fixture writer's values).

Exit status 0 when every master agrees, 1 when one does not, 77 when DIALS
is not installed (outside CI only: with CI set, that is a failure)."""

import argparse
import math
import os
import shutil
import subprocess
import sys

# name, fixture writer options (added to a 487 x 619 detector of 0.172 mm pixels, which dials.export knows)
NXMX = ["--nxmx", "--no-mask"]
CASES = [
    ("flat-m", NXMX + ["--chain", "flat", "--length-unit", "m"]),
    ("two-theta-mm", NXMX + ["--chain", "two-theta", "--length-unit", "mm", "--angle-unit", "rad"]),
    ("mirrored-um", NXMX + ["--chain", "mirrored", "--length-unit", "um"]),
    ("kappa-nm", NXMX + ["--chain", "kappa", "--length-unit", "nm"]),
    # The detector's own layout with the NXmx chains beside it, as detectors write it.
    ("detector-layout-two-theta", ["--chain", "two-theta"]),
]
# Masters whose modules dials.export cannot write (a size it does not know for each module): compared with
# dxtbx's models, panel by panel. dxtbx cannot read a mask split into modules: the masters have none.
MODEL_CASES = [
    ("modules-vds", NXMX + ["--chain", "modules", "--vds", "modules", "--length-unit", "mm"]),
]
# Keywords both write, and how far apart they may be (DIALS rounds to a few decimals).
SHARED = {"NX": 0, "NY": 0, "QX": 1e-4, "QY": 1e-4, "X-RAY_WAVELENGTH": 1e-5, "STARTING_ANGLE": 1e-3,
          "OSCILLATION_RANGE": 1e-3, "OVERLOAD": 0, "MINIMUM_VALID_PIXEL_VALUE": 0, "SENSOR_THICKNESS": 1e-3,
          "TRUSTED_REGION": 1e-6, "DATA_RANGE": 0}
TEXT = ["DETECTOR", "NAME_TEMPLATE_OF_DATA_FRAMES"]


def keywords(text):
    """Every KEYWORD= value of an XDS.INP (several may share a line), without comments."""
    found = {}
    for line in text.splitlines():
        line = line.split("!", 1)[0]
        words = line.replace("=", "= ").split()
        keyword = None
        for word in words:
            if word.endswith("="):
                keyword = word[:-1]
                found[keyword] = []
            elif keyword:
                found[keyword].append(word)
    return found


def numbers(values, keyword):
    return [float(word) for word in values[keyword]]


def unit(vector):
    length = math.sqrt(sum(v * v for v in vector))
    return [v / length for v in vector]


def beam_position(values):
    """Where the beam meets the detector, in XDS's pixel numbers."""
    beam = unit(numbers(values, "INCIDENT_BEAM_DIRECTION"))
    x, y = unit(numbers(values, "DIRECTION_OF_DETECTOR_X-AXIS")), unit(numbers(values, "DIRECTION_OF_DETECTOR_Y-AXIS"))
    normal = [x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]]
    distance = numbers(values, "DETECTOR_DISTANCE")[0]
    along = distance / sum(b * n for b, n in zip(beam, normal))
    point = [along * b for b in beam]
    return [numbers(values, "ORGX")[0] + sum(p * a for p, a in zip(point, x)) / numbers(values, "QX")[0],
            numbers(values, "ORGY")[0] + sum(p * a for p, a in zip(point, y)) / numbers(values, "QY")[0]]


def dxtbx_beam_position(experiments):
    """Where the direct beam meets the detector in DIALS's experiment, in
    XDS's pixel numbers: dxtbx counts from the first pixel's corner the
    module's origin, which NXmx puts at that pixel's centre, numbered 1 in XDS."""
    from dxtbx.model.experiment_list import ExperimentListFactory

    experiment = ExperimentListFactory.from_json_file(experiments, check_format=False)[0]
    panel = experiment.detector[0]
    # In mm, then pixels: dxtbx's own pixel coordinates allow for the parallax in the sensor, XDS.INP's do not.
    fast, slow = panel.get_beam_centre(experiment.beam.get_s0())
    size = panel.get_pixel_size()
    return [fast / size[0] + 1, slow / size[1] + 1]


def compare_models(ours, experiments, master):
    """The differences between our XDS.INP's geometry and each panel of
    DIALS's models: the foot of the normal in the frame's pixels (the panel's
    data_origin added, XDS numbering), the signed distance, the rotation
    axis and the beam in the panel's axes."""
    import h5py
    from dxtbx.model.experiment_list import ExperimentListFactory

    experiment = ExperimentListFactory.from_json_file(experiments, check_format=False)[0]
    axis = experiment.goniometer.get_rotation_axis()
    beam = experiment.beam.get_unit_s0()
    problems = []
    with h5py.File(master, "r") as f:
        for panel in experiment.detector:
            fast, slow, normal = panel.get_fast_axis(), panel.get_slow_axis(), panel.get_normal()
            origin = panel.get_origin()
            distance = sum(o * n for o, n in zip(origin, normal))
            foot = [distance * n - o for n, o in zip(normal, origin)]
            size = panel.get_pixel_size()
            first = f[panel.get_name() + "/data_origin"][()]
            expected = {
                "ORGX": [sum(a * b for a, b in zip(foot, fast)) / size[0] + first[1] + 1],
                "ORGY": [sum(a * b for a, b in zip(foot, slow)) / size[1] + first[0] + 1],
                "DETECTOR_DISTANCE": [distance],
                "ROTATION_AXIS": [sum(a * b for a, b in zip(axis, v)) for v in (fast, slow, normal)],
                "INCIDENT_BEAM_DIRECTION": [sum(a * b for a, b in zip(beam, v)) for v in (fast, slow, normal)],
            }
            for keyword, values in expected.items():
                found = numbers(ours, keyword)
                if keyword in ("ROTATION_AXIS", "INCIDENT_BEAM_DIRECTION"):
                    found = unit(found)
                tolerance = 0.01 if keyword.startswith("ORG") else 0.001
                if len(found) != len(values) or any(abs(a - b) > tolerance for a, b in zip(found, values)):
                    problems.append("%s of %s: tarvic %s, dxtbx %s" % (keyword, panel.get_name(), found, values))
    return problems


def compare(ours, theirs, beam):
    """The differences between our XDS.INP's keywords and DIALS's; `beam`
    where DIALS's models put the direct beam."""
    problems = []

    def near(what, a, b, tolerance):
        if not all(abs(x - y) <= tolerance for x, y in zip(a, b)) or len(a) != len(b):
            problems.append("%s: tarvic %s, DIALS %s" % (what, a, b))

    for keyword in ["ORGX", "ORGY"]:
        near(keyword + " (DIALS's + 0.5)", numbers(ours, keyword), [v + 0.5 for v in numbers(theirs, keyword)], 0.01)
    near("DETECTOR_DISTANCE", numbers(ours, "DETECTOR_DISTANCE"), numbers(theirs, "DETECTOR_DISTANCE"), 0.001)
    for keyword in ["ROTATION_AXIS", "INCIDENT_BEAM_DIRECTION", "DIRECTION_OF_DETECTOR_X-AXIS",
                    "DIRECTION_OF_DETECTOR_Y-AXIS"]:
        near(keyword, unit(numbers(ours, keyword)), unit(numbers(theirs, keyword)), 0.001)
    near("the direct beam's position", beam_position(ours), beam, 0.01)
    for keyword, tolerance in SHARED.items():
        near(keyword, numbers(ours, keyword), numbers(theirs, keyword), tolerance)
    for keyword in TEXT:
        if ours[keyword] != theirs[keyword]:
            problems.append("%s: tarvic %s, DIALS %s" % (keyword, ours[keyword], theirs[keyword]))
    return problems


def run(command, cwd):
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise SystemExit("%s failed (%d):\n%s" % (" ".join(command), result.returncode, result.stdout))
    return result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tarvic", required=True)
    parser.add_argument("--fixture-writer", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    args.tarvic, args.fixture_writer = os.path.abspath(args.tarvic), os.path.abspath(args.fixture_writer)
    os.makedirs(args.work, exist_ok=True)
    missing = [tool for tool in ("dials.import", "dials.export") if shutil.which(tool) is None]
    if missing:
        print("DIALS is not installed (%s): apt-get install python3-dials" % ", ".join(missing))
        return 1 if os.environ.get("CI") else 77
    failed = 0
    for name, options in CASES + MODEL_CASES:
        folder = os.path.join(args.work, name)
        shutil.rmtree(folder, ignore_errors=True)
        run([sys.executable, args.fixture_writer, "--out", folder, "--frames", "3", "--width", "487", "--height",
             "619", "--x-pixel-size", "0.000172", "--y-pixel-size", "0.000172", "--geometry"]
            + options, args.work)
        run([args.tarvic, "xds-inp", "master.h5", "-o", "XDS.INP", "--detector", "PILATUS"], folder)
        run(["dials.import", "master.h5"], folder)
        with open(os.path.join(folder, "XDS.INP")) as f:
            ours = keywords(f.read())
        experiments = os.path.join(folder, "imported.expt")
        if (name, options) in MODEL_CASES:
            problems = compare_models(ours, experiments, os.path.join(folder, "master.h5"))
        else:
            run(["dials.export", "imported.expt", "format=xds"], folder)
            with open(os.path.join(folder, "xds", "XDS.INP")) as f:
                theirs = keywords(f.read())
            problems = compare(ours, theirs, dxtbx_beam_position(experiments))
        for problem in problems:
            print("%s: %s" % (name, problem))
        print("%s: %s" % (name, "differs" if problems else "agrees"))
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
