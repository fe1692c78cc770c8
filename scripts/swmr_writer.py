#!/usr/bin/python3
"""Writes a collection the way a detector does while it collects, in HDF5's
single-writer/multiple-reader (SWMR) mode, one step at a time.

First, complete and closed: the master file (pixel sizes, pixel mask, nimages
announcing every frame, external links /entry/data/data_NNNNNN to data files
that do not exist yet), frames.bin, mask.bin and manifest.txt as
make_fixture.py writes them (the keys master, width, height,
bytes_per_pixel, pixel_type, nframes, frames_per_file, filter, index,
mask_type, mask_bytes, data_file). Then the frames, each one a step: the data
file that holds it is created when its first frame is due (the file before it
is closed then), opened with the latest file format in SWMR mode, and the frame
dataset, created empty and unlimited along the frames, grows by the frame,
which is then flushed. Step nframes + 1 closes the last data file and ends the
writer.

The writer takes step S only once the control file (--control) holds a number
of at least S, and after each step replaces the status file (--status) with
the number of steps taken. A reader thus sees a collection exactly as far as
it allowed it. --interval pauses between steps all the same. While it waits,
the writer ends once the process --parent (by default its parent when it
starts) has ended.

With --in-master the frames grow in the master file itself, as
/entry/data/data: the master is written first with everything but the frames,
then opened in SWMR mode for them (step 0), and step nframes + 1 closes it.

With --vds data-files the master's /entry/data/data is instead a virtual
dataset written before any data file exists: its extent is every frame, and
one fixed mapping per data file names that file's /entry/data/data, selecting
the frames it will hold once complete. A reader thus reads a data file's frames
through it while the file grows, and finds the files not yet created missing.
With --vds unlimited it is one unlimited mapping instead, of extent 0 when
written: block b of --frames-per-file frames (from 0) from frames_%b.h5, the
data files then named frames_0.h5, frames_1.h5, ... A reader sees the frames
grow by the block as the data files are created.
With --nxmx the master is an NXmx master (NX_class on its groups, the mask at
/entry/instrument/detector/pixel_mask, no detectorSpecific group).

The collection options are those of make_fixture.py (--frames,
--frames-per-file, --width, --height, --pixel, --filter, --seed, --mask,
--in-master, --nxmx, --vds ...), with --index extensible (default) or
btree2: the chunk indexes of datasets that grow while SWMR readers read them.
"""

import argparse
import os
import sys
import time

import h5py
import hdf5plugin
import numpy as np

from fixture_writer import collection, geometry, values  # beside this script
from fixture_writer.command_line import parse_arguments as collection_arguments
from fixture_writer.virtual import unlimited_vds


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--control", required=True, help="file holding the number of steps allowed")
    parser.add_argument("--status", required=True, help="file replaced by the number of steps taken")
    parser.add_argument("--interval", type=float, default=0.0, help="seconds to pause after each step")
    parser.add_argument("--parent", type=int, default=os.getppid(),
                        help="process id of the process that started the writer (default: the parent now)")
    own, rest = parser.parse_known_args(argv)
    args = collection_arguments(rest)
    if args.index not in ("extensible", "btree2") or args.superblock != 3:
        parser.error("the frames grow with --index extensible or btree2, superblock 3")
    if args.vds not in (None, "data-files", "unlimited"):
        parser.error("the frames grow behind --vds data-files or unlimited only")
    return own, args


def replace(path, text):
    """Replaces the file at `path` in one step (readers never see half of it)."""
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def allowed(control):
    try:
        with open(control) as f:
            return int(f.read().strip() or 0)
    except (FileNotFoundError, ValueError):
        return 0


def wait_for(control, step, parent):
    """Waits until step `step` is allowed; ends the writer when the process
    `parent` that started it has gone (a test that ended without letting it
    finish), even if it went before the writer got here."""
    while allowed(control) < step:
        if os.getppid() != parent:
            raise SystemExit("swmr_writer.py: the process that started the writer has ended")
        time.sleep(0.001)


def write_master(writer, args, out, mask):
    with writer.open_file(os.path.join(out, "master.h5")) as master:
        detector = writer.groups(master, collection.DETECTOR)
        for axis in "xy":
            writer.scalar(detector, axis + "_pixel_size",
                          values.stored_scalar(getattr(args, axis + "_pixel_size"), args.pixel_size_type))
        data = writer.groups(master, "/entry/data")
        if args.geometry:
            geometry.write_geometry(writer, master, args)
        if args.nxmx:
            for path, kind in (("/entry", "NXentry"), ("/entry/instrument", "NXinstrument"),
                               (collection.DETECTOR, "NXdetector"), ("/entry/data", "NXdata")):
                master[path].attrs["NX_class"] = np.bytes_(kind)
            detector.create_dataset("pixel_mask", data=mask)
        else:
            specific = writer.groups(master, collection.SPECIFIC)
            specific.create_dataset("pixel_mask", data=mask)
            writer.scalar(specific, "nimages", np.array(args.nimages, dtype=args.nimages_type))
            writer.scalar(specific, "ntrigger", np.array(args.ntrigger, dtype=args.ntrigger_type))
        if args.in_master:
            return
        if args.vds == "unlimited":
            unlimited_vds(data, values.PIXEL_TYPES[args.pixel], (0, args.height, args.width),
                          args.frames_per_file, args.vds_fill)
            return
        if args.vds:
            layout = h5py.VirtualLayout(shape=(args.frames, args.height, args.width),
                                        dtype=values.PIXEL_TYPES[args.pixel])
            for k, first in enumerate(range(0, args.frames, args.frames_per_file), 1):
                count = min(args.frames_per_file, args.frames - first)
                layout[first:first + count] = h5py.VirtualSource(
                    "data_%06d.h5" % k, "/entry/data/data", shape=(count, args.height, args.width))
            data.create_virtual_dataset("data", layout, fillvalue=args.vds_fill)
            return
        for k in range(1, data_files(args) + 1):
            data["data_%06d" % k] = h5py.ExternalLink("data_%06d.h5" % k, "/entry/data/data")


def data_files(args):
    return 0 if args.in_master else -(-args.frames // args.frames_per_file)


def data_file(args, k):
    """The name of data file `k` (from 1)."""
    return "frames_%d.h5" % (k - 1) if args.vds == "unlimited" else "data_%06d.h5" % k


def write_manifest(args, out, mask, frames):
    with open(os.path.join(out, "frames.bin"), "wb") as f:
        f.write(frames.astype(frames.dtype.newbyteorder("=")).tobytes())
    with open(os.path.join(out, "mask.bin"), "wb") as f:
        f.write(mask.astype(mask.dtype.newbyteorder("=")).tobytes())
    lines = ["master master.h5", "width %d" % args.width, "height %d" % args.height,
             "bytes_per_pixel %d" % frames.dtype.itemsize, "pixel_type %s" % args.pixel,
             "nframes %d" % args.frames, "frames_per_file %d" % args.frames_per_file,
             "filter %s" % args.filter, "index %s" % args.index,
             "mask_type %s" % args.mask, "mask_bytes %d" % mask.dtype.itemsize,
             "mask_rules %s" % ("nxmx" if args.nxmx else "detector")]
    lines += ["%s_pixel_size %r" % (axis, values.stored_scalar(getattr(args, axis + "_pixel_size"), args.pixel_size_type).item())
              for axis in "xy"]
    lines += geometry.manifest_lines(args, [])
    lines += ["data_file %d %s" % (k, data_file(args, k)) for k in range(1, data_files(args) + 1)]
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def open_for_frames(args, path):
    """The file the frames go into, in SWMR mode, with its frame dataset: a new
    data file, or the master file opened again (--in-master)."""
    f = h5py.File(path, "a" if args.in_master else "w", libver="latest")
    height, width = args.height, args.width
    compression = {"none": {}, "lz4": hdf5plugin.LZ4(), "bitshuffle": hdf5plugin.Bitshuffle(cname="lz4")}
    if args.filter not in compression:
        raise SystemExit("swmr_writer.py: --filter none, lz4 or bitshuffle")
    maxshape = (None, height, width) if args.index == "extensible" else (None, None, width)
    dataset = f.require_group("/entry/data").create_dataset(
        "data", shape=(0, height, width), maxshape=maxshape, chunks=(1, height, width),
        dtype=values.PIXEL_TYPES[args.pixel], **compression[args.filter])
    f.swmr_mode = True
    return f, dataset


def main(argv):
    own, args = parse_arguments(argv)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    mask = values.mask_values(args)
    frames = values.frame_values(args, mask)
    write_master(collection.Writer(args), args, out, mask)
    write_manifest(args, out, mask, frames)
    current = open_for_frames(args, os.path.join(out, "master.h5")) if args.in_master else None
    replace(own.status, "0")

    for n in range(1, args.frames + 1):
        wait_for(own.control, n, own.parent)
        index = (n - 1) % args.frames_per_file
        if index == 0 and not args.in_master:
            if current is not None:
                current[0].close()
            current = open_for_frames(args, os.path.join(out, data_file(args, (n - 1) // args.frames_per_file + 1)))
        dataset = current[1]
        dataset.resize(index + 1, axis=0)
        dataset[index] = frames[n - 1]
        dataset.flush()
        replace(own.status, str(n))
        time.sleep(own.interval)
    wait_for(own.control, args.frames + 1, own.parent)
    current[0].close()
    replace(own.status, str(args.frames + 1))


if __name__ == "__main__":
    main(sys.argv[1:])
