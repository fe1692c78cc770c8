"""Writes a master of one of the layouts NeXus writers and converters produce
beside the detector's own (--layout NAME): where the mask, the counts, the
pixel sizes and the frames lie differs from layout to layout. Beside the
files it writes expected.bin, every frame as the host must receive it
(int32, native order), worked out from what h5py reads under the NXmx mask
rules (bit 0: -1; any other of bits 1 to 15: -2; the further masks
pixel_mask_N OR-ed into pixel_mask), and manifest.txt with width, height,
nframes and the pixel sizes in metres (x_pixel_size, y_pixel_size; as float32
reprs)."""

import argparse
import os
import shutil

import h5py
import numpy as np

WIDTH, HEIGHT = 12, 10
# Mask values: each rejecting bit of 0 to 15 (8 is the user's mask), and
# bits above 15, which reject nothing.
MASK_VALUES = [0, 1, 2, 4, 8, 16, 32, 64, 256, 0x8000, 0x10000, 0x80000000, 0]


def frames(count, seed):
    rng = np.random.default_rng(seed)
    values = rng.integers(0, 60000, size=(count, HEIGHT, WIDTH), dtype=np.uint16)
    values[:, 0, 0] = 65535  # no valid count
    return values


def mask_values(shift=0):
    flat = [MASK_VALUES[(i + shift) % len(MASK_VALUES)] for i in range(WIDTH * HEIGHT)]
    return np.array(flat, dtype=np.uint32).reshape(HEIGHT, WIDTH)


def nx_group(parent, name, nx_class):
    group = parent.require_group(name)
    group.attrs["NX_class"] = np.bytes_(nx_class)
    return group


def nx_tree(f, entry="entry", instrument="instrument", detector="detector"):
    e = nx_group(f, entry, "NXentry")
    d = nx_group(nx_group(e, instrument, "NXinstrument"), detector, "NXdetector")
    return e, d


def pixel_sizes(detector, value, units, dtype, padding=0):
    """x_pixel_size and y_pixel_size of `value` in `units`; with `padding`
    further attributes each, so many that the library keeps them in dense
    storage."""
    for axis in "xy":
        dataset = detector.create_dataset(axis + "_pixel_size", data=np.array(value, dtype=dtype))
        for k in range(padding):
            dataset.attrs["note_%02d" % k] = np.int32(k)
        if units is not None:
            dataset.attrs["units"] = np.bytes_(units)


def data_files(out, master_data, stack, per_file, target="/data", digits=6, number=1, numbered=False):
    """The frames in data files data_NNNNNN.h5 at `target`, linked from the
    master, the links' numbers of `digits` digits from `number`; with
    `numbered`, each frame dataset says which frames it holds (image_nr_low
    and image_nr_high, from 1)."""
    for k, first in enumerate(range(0, len(stack), per_file), number):
        name = "data_%0*d" % (digits, k)
        with h5py.File(os.path.join(out, name + ".h5"), "w") as data:
            frames = data.create_dataset(target.lstrip("/"), data=stack[first:first + per_file],
                                         chunks=(1, HEIGHT, WIDTH))
            if numbered:
                frames.attrs["image_nr_low"] = np.uint64(first + 1)
                frames.attrs["image_nr_high"] = np.uint64(first + len(frames))
        master_data[name] = h5py.ExternalLink(name + ".h5", target)


def write_numbered_links(out, digits, number, numbered):
    """Data links of another numbering: data_0001, ..., or a first link other than 1."""
    stack = frames(6, 6)
    with h5py.File(os.path.join(out, "master.h5"), "w") as f:
        entry, detector = nx_tree(f)
        pixel_sizes(detector, 7.5e-5, "m", np.float32)
        detector.create_dataset("pixel_mask", data=mask_values())
        data_files(out, nx_group(entry, "data", "NXdata"), stack, 2, digits=digits, number=number, numbered=numbered)
    return [mask_values()], stack


def write_links_of_two_widths(out):
    """Data links data_0001 and data_00002, whose numbers are of 4 and 5 digits."""
    stack = frames(4, 6)
    with h5py.File(os.path.join(out, "master.h5"), "w") as f:
        entry, detector = nx_tree(f)
        pixel_sizes(detector, 7.5e-5, "m", np.float32)
        detector.create_dataset("pixel_mask", data=mask_values())
        data = nx_group(entry, "data", "NXdata")
        data_files(out, data, stack[:2], 2, digits=4, number=1)
        data_files(out, data, stack[2:], 2, digits=5, number=2)
    return [mask_values()], stack


def specific(detector, nimages, ntrigger):
    group = detector.create_group("detectorSpecific")
    group.create_dataset("nimages", data=np.uint32(nimages))
    group.create_dataset("ntrigger", data=np.uint32(ntrigger))
    group.create_dataset("x_pixels_in_detector", data=np.uint32(WIDTH))


def write_specific_meta(out, vds):
    """An NXmx master that also has detectorSpecific (nimages the total of 6
    frames, ntrigger 3), its mask only at the NXmx place, an external link to
    /mask in a _meta.h5 file; frames in data_NNNNNN links to /data, or behind
    a virtual dataset over them."""
    stack = frames(6, 1)
    mask = mask_values()
    with h5py.File(os.path.join(out, "master_meta.h5"), "w") as meta:
        meta.create_dataset("mask", data=mask)
    with h5py.File(os.path.join(out, "master.h5"), "w") as f:
        entry, detector = nx_tree(f)
        pixel_sizes(detector, 7.5e-5, "m", np.float64)
        specific(detector, 6, 3)
        detector["pixel_mask"] = h5py.ExternalLink("master_meta.h5", "/mask")
        data = nx_group(entry, "data", "NXdata")
        if vds:
            for k in (1, 2):
                with h5py.File(os.path.join(out, "data_%06d.h5" % k), "w") as d:
                    d.create_dataset("data", data=stack[3 * (k - 1):3 * k], chunks=(1, HEIGHT, WIDTH))
            layout = h5py.VirtualLayout(shape=stack.shape, dtype=stack.dtype)
            for k in (1, 2):
                layout[3 * (k - 1):3 * k] = h5py.VirtualSource("data_%06d.h5" % k, "data", shape=(3, HEIGHT, WIDTH))
            data.create_virtual_dataset("data", layout)
        else:
            data_files(out, data, stack, 3)
    return [mask], stack


def write_renamed(out, vds=False):
    """Groups not at their usual names, found by NX_class: the entry
    /entry_0000, the NXdetector called det1, the frames in the master named by
    the NXdata's signal (images); a boolean mask; pixel sizes in mm whose
    units lie in dense attribute storage."""
    stack = frames(4, 2)
    flags = (np.arange(WIDTH * HEIGHT) % 7 == 3).reshape(HEIGHT, WIDTH)
    with h5py.File(os.path.join(out, "master.h5"), "w", libver="latest") as f:
        entry, detector = nx_tree(f, "entry_0000", "beamline", "det1")
        f.create_group("aaa_other")  # a group before the entry, of no class
        pixel_sizes(detector, 0.075, "mm", np.float32, padding=10)
        detector.create_dataset("pixel_mask", data=flags)
        data = nx_group(entry, "measurement", "NXdata")
        data.attrs["signal"] = np.bytes_("images")
        data.create_dataset("images", data=stack, chunks=(1, HEIGHT, WIDTH))
    return [flags.astype(np.uint32)], stack


def write_detector_data(out):
    """The frames at NXdetector/data; a float mask with a further mask
    pixel_mask_2 OR-ed into it; integer pixel sizes in um."""
    stack = frames(3, 3)
    first = mask_values().astype(np.float32)
    second = mask_values(5)
    with h5py.File(os.path.join(out, "master.h5"), "w") as f:
        entry, detector = nx_tree(f)
        pixel_sizes(detector, 75, "um", np.int32)
        detector.create_dataset("pixel_mask", data=first)
        detector.create_dataset("pixel_mask_2", data=second)
        detector.create_dataset("data", data=stack, chunks=(1, HEIGHT, WIDTH))
        nx_group(entry, "data", "NXdata")
    return [first.astype(np.uint32), second], stack


def write_moved_data_files(out):
    """Data files copied beside their master from where the links name them:
    both links name an absolute folder that no longer exists; the library
    finds each by its last component beside the master."""
    stack = frames(4, 5)
    with h5py.File(os.path.join(out, "master.h5"), "w") as f:
        entry, detector = nx_tree(f)
        pixel_sizes(detector, 7.5e-5, "m", np.float32)
        detector.create_dataset("pixel_mask", data=mask_values())
        data = nx_group(entry, "data", "NXdata")
        data_files(out, data, stack, 2)
        del data["data_000001"], data["data_000002"]
        data["data_000001"] = h5py.ExternalLink("/beamline/storage/gone/run1/data_000001.h5", "/data")
        data["data_000002"] = h5py.ExternalLink("/beamline/storage/gone/run1/data_000002.h5", "/data")
    return [mask_values()], stack


def write_per_frame_mask(out, short=False):
    """A mask for each frame, [frames, rows, columns], each applied to its
    frame; with `short`, for all frames but the last (expected.bin and nframes
    then give the frames that have a mask)."""
    stack = frames(3, 7)
    masks = np.stack([mask_values(3 * k) for k in range(len(stack) - short)])
    with h5py.File(os.path.join(out, "master.h5"), "w") as f:
        entry, detector = nx_tree(f)
        pixel_sizes(detector, 7.5e-5, "m", np.float32)
        detector.create_dataset("pixel_mask", data=masks, chunks=(1, HEIGHT, WIDTH), compression="gzip")
        nx_group(entry, "data", "NXdata").create_dataset("data", data=stack, chunks=(1, HEIGHT, WIDTH))
    return [masks], stack[:len(masks)]


def write_further_mask_of_another_shape(out):
    """A further mask pixel_mask_2 of another shape than pixel_mask, which
    fits no frame: the header fails."""
    stack = frames(2, 8)
    with h5py.File(os.path.join(out, "master.h5"), "w") as f:
        entry, detector = nx_tree(f)
        pixel_sizes(detector, 7.5e-5, "m", np.float32)
        detector.create_dataset("pixel_mask", data=mask_values())
        detector.create_dataset("pixel_mask_2", data=mask_values()[:5, :6])
        nx_group(entry, "data", "NXdata").create_dataset("data", data=stack, chunks=(1, HEIGHT, WIDTH))
    return [mask_values()], stack


def write_odd_pixel_sizes(out, value, units, dtype):
    """Pixel sizes that give no length: integers without units, which say
    nothing of their scale, or units of something else; the frames in the
    master."""
    stack = frames(2, 4)
    with h5py.File(os.path.join(out, "master.h5"), "w") as f:
        entry, detector = nx_tree(f)
        pixel_sizes(detector, value, units, dtype)
        nx_group(entry, "data", "NXdata").create_dataset("data", data=stack, chunks=(1, HEIGHT, WIDTH))
    return [], stack


# --renamed-groups: the NeXus groups of a master written under their usual
# names moved to other names (longest first), found then by NX_class alone.
RENAMED_GROUPS = [("/entry/instrument/detector", "/entry_0000/beamline/det1"),
                  ("/entry/instrument/beam", "/entry_0000/beamline/incident"),
                  ("/entry/instrument", "/entry_0000/beamline"),
                  ("/entry/sample", "/entry_0000/crystal"),
                  ("/entry", "/entry_0000")]


def renamed(path):
    for usual, other in RENAMED_GROUPS:
        if path == usual or path.startswith(usual + "/"):
            return other + path[len(usual):]
    return path


def rename_groups(master_path):
    """Moves the groups of RENAMED_GROUPS, the outer first, and rewrites the
    absolute paths depends_on datasets and attributes give; puts a group of
    no class before the entry."""
    with h5py.File(master_path, "r+") as f:
        for usual, other in reversed(RENAMED_GROUPS):
            parent, name = usual.rsplit("/", 1)
            moved_parent = renamed(parent) if parent else ""
            if (moved_parent + "/" + name) in f:
                f.move(moved_parent + "/" + name, other)
        f.create_group("aaa_other")
        objects = []
        f.visititems(lambda name, obj: objects.append(obj))

        def rewritten(value):
            text = value.decode() if isinstance(value, bytes) else str(value)
            new = renamed(text) if text.startswith("/") else text
            return np.bytes_(new) if isinstance(value, (bytes, np.bytes_)) else new

        for obj in objects:
            if "depends_on" in obj.attrs:
                obj.attrs["depends_on"] = rewritten(obj.attrs["depends_on"])
            if isinstance(obj, h5py.Dataset) and obj.name.endswith("/depends_on"):
                value = obj[()]
                parent, name = obj.parent, obj.name.rsplit("/", 1)[1]
                del parent[name]
                parent.create_dataset(name, data=rewritten(value))


LAYOUTS = {
    "specific-meta-links": lambda out: write_specific_meta(out, False),
    "specific-meta-vds": lambda out: write_specific_meta(out, True),
    "renamed-groups": write_renamed,
    "detector-data": write_detector_data,
    "integer-pixel-size-without-units": lambda out: write_odd_pixel_sizes(out, 75, None, np.int32),
    "pixel-size-in-seconds": lambda out: write_odd_pixel_sizes(out, 7.5e-5, "s", np.float32),
    "moved-data-files": write_moved_data_files,
    "links-of-4-digits": lambda out: write_numbered_links(out, 4, 1, False),
    "links-from-2": lambda out: write_numbered_links(out, 6, 2, True),
    "links-from-2-unnumbered": lambda out: write_numbered_links(out, 6, 2, False),
    "links-from-0": lambda out: write_numbered_links(out, 4, 0, False),
    "links-of-two-widths": write_links_of_two_widths,
    "per-frame-mask": write_per_frame_mask,
    "per-frame-mask-short": lambda out: write_per_frame_mask(out, True),
    "further-mask-of-another-shape": write_further_mask_of_another_shape,
}
# Where h5py finds the frames (the first data file's, for data files) and the masks.
READ_BACK = {"specific-meta-links": ("/entry/data/data_000001", ["/entry/instrument/detector/pixel_mask"]),
             "specific-meta-vds": ("/entry/data/data", ["/entry/instrument/detector/pixel_mask"]),
             "renamed-groups": ("/entry_0000/measurement/images", ["/entry_0000/beamline/det1/pixel_mask"]),
             "detector-data": ("/entry/instrument/detector/data", ["/entry/instrument/detector/pixel_mask",
                                                                   "/entry/instrument/detector/pixel_mask_2"]),
             "integer-pixel-size-without-units": ("/entry/data/data", []),
             "pixel-size-in-seconds": ("/entry/data/data", []),
             "links-from-0": ("/entry/data/data_0000", ["/entry/instrument/detector/pixel_mask"]),
             "links-of-two-widths": ("/entry/data/data_0001", ["/entry/instrument/detector/pixel_mask"]),
             "moved-data-files": ("/entry/data/data_000001", ["/entry/instrument/detector/pixel_mask"]),
             "links-of-4-digits": ("/entry/data/data_0001", ["/entry/instrument/detector/pixel_mask"]),
             "links-from-2": ("/entry/data/data_000002", ["/entry/instrument/detector/pixel_mask"]),
             "links-from-2-unnumbered": ("/entry/data/data_000002", ["/entry/instrument/detector/pixel_mask"]),
             "per-frame-mask": ("/entry/data/data", ["/entry/instrument/detector/pixel_mask"]),
             "per-frame-mask-short": ("/entry/data/data", ["/entry/instrument/detector/pixel_mask"]),
             "further-mask-of-another-shape": ("/entry/data/data", ["/entry/instrument/detector/pixel_mask"])}
PIXEL_SIZE = {"specific-meta-links": 7.5e-5, "specific-meta-vds": 7.5e-5, "renamed-groups": 0.075e-3,
              "detector-data": 75e-6, "integer-pixel-size-without-units": 0, "pixel-size-in-seconds": 0,
              "links-from-0": 7.5e-5, "links-of-two-widths": 7.5e-5, "moved-data-files": 7.5e-5,
              "links-of-4-digits": 7.5e-5, "links-from-2": 7.5e-5, "links-from-2-unnumbered": 7.5e-5,
              "per-frame-mask": 7.5e-5, "per-frame-mask-short": 7.5e-5,
              "further-mask-of-another-shape": 7.5e-5}


def host_frames(masks, stack):
    """Every frame as the host receives it, under the NXmx mask rules; a mask
    of one plane for every frame, one of several planes for each its own."""
    bits = np.zeros(masks[0].shape if masks else (HEIGHT, WIDTH), dtype=np.uint64)
    for mask in masks:
        bits |= mask.astype(np.uint64)
    marks = np.where(bits & 1, -1, np.where(bits & 0xFFFE, -2, 0)).astype(np.int32)
    values = stack.astype(np.int32)
    values[stack == 65535] = -1
    return np.where(marks != 0, marks, values).astype(np.int32)


def main(argv):
    parser = argparse.ArgumentParser(prog="make_fixture.py --layout")
    parser.add_argument("--layout", choices=sorted(LAYOUTS), required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    name, out = args.layout, os.path.abspath(args.out)
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    masks, stack = LAYOUTS[name](out)
    # What h5py reads through the master's own paths is what was meant.
    frames_path, mask_paths = READ_BACK[name]
    with h5py.File(os.path.join(out, "master.h5"), "r") as f:
        read = f[frames_path][()]
        if not np.array_equal(read[:len(stack)], stack[:len(read)]):
            raise SystemExit("make_fixture.py: h5py reads other frames from " + frames_path)
        for path, mask in zip(mask_paths, masks):
            if not np.array_equal(f[path][()].astype(np.uint32), mask):
                raise SystemExit("make_fixture.py: h5py reads another mask from " + path)
    expected = host_frames(masks, stack)
    with open(os.path.join(out, "expected.bin"), "wb") as f:
        f.write(expected.astype("=i4").tobytes())
    size = repr(float(np.float32(PIXEL_SIZE[name])))
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("master master.h5\nwidth %d\nheight %d\nnframes %d\nx_pixel_size %s\ny_pixel_size %s\n"
                % (WIDTH, HEIGHT, len(stack), size, size))
