#!/usr/bin/python3
"""Writes a collection of detector HDF5 files with the real HDF5 library.

The collection has the layout a pixel-array detector writes: a master file
with the metadata under /entry and either external links
/entry/data/data_NNNNNN into data files that each hold a stack of frames as
/entry/data/data, or (--in-master) the frames themselves as /entry/data/data.

Everything goes into the folder given with --out:

  master.h5              the master file
  data_000001.h5 ...     the data files (in data/ with --external subdir, in
                         absolute/ with --external absolute)
  frames.bin             every frame's stored pixel values, frame after frame
                         in frame-number order, raw, native byte order. The
                         values come from --seed; every frame holds 0, the
                         type's all-ones value and one less, and the values
                         either side of the highest bit (-1, -2, the minimum
                         and maximum for i32) on pixels whose mask value has
                         none of bits 0 to 4 set, at places that move from
                         frame to frame. A frame
                         never written (--unwritten-frames) holds the fill
                         value 0, a frame of a deleted data file
                         (--missing-data-file) what was written before
  mask.bin               the stored pixel mask, raw, native byte order
  manifest.txt           one "key value" line each:
    master master.h5
    width W / height H / bytes_per_pixel B / pixel_type u16 (as --pixel) /
    nframes N / frames_per_file F / frames_per_chunk C / filter NAME /
    index NAME (the index asked for; none when contiguous) / seed S /
    writer NAME (as --writer)
    nimages N / ntrigger N / x_pixel_size V / y_pixel_size V   (the value as
                         stored, Python repr; absent when not written)
    mask_type u32 / mask_bytes 4   (as --mask; absent with --no-mask)
    data_file K PATH     PATH relative to the folder, or absolute with
                         --external absolute
    missing_data_file K PATH   a data file deleted after writing
    unwritten_frame N    a frame (counted from 1) never written
    superblock FILE VERSION    byte 8 of each file's superblock
    address FILE PATH ADDR     for every group and dataset of every file, and
                         for every path that leads through a soft or external
                         link: FILE (relative to the folder) is the file that
                         holds the object and ADDR (decimal) its object-header
                         address there, PATH the path as reached from the file
                         the walk started in (the master for paths through an
                         external link, e.g. "address data_000001.h5
                         /entry/data/data_000001 ADDR")
    chunk_index FILE PATH KIND for each chunked dataset: btree1, single,
                         implicit, fixed, extensible or btree2, decoded from
                         the layout message in the file's bytes
    links FILE PATH KIND for each group: symbol_table, compact or dense, from
                         the group's object header
    creation_order FILE PATH KIND   for each group: tracked when its link info
                         message keeps the links' creation order, else untracked
    user_block FILE SIZE where each file's superblock starts (0 without a user
                         block), from the file's bytes
    header FILE PATH VERSION BLOCKS   object-header version and number of
                         header blocks (1 + continuation blocks) of every
                         group and dataset

Frame numbers (--unwritten-frames) and data-file numbers (--missing-data-file)
count from 1, as the detector names its files.
"""

import argparse
import ctypes
import json
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

import h5py
import hdf5plugin
import numpy as np

PIXEL_TYPES = {"u8": "<u1", "u16": "<u2", "u32": "<u4", "i32": "<i4", "u64": "<u8"}
MASK_TYPES = {"u8": "<u1", "u16": "<u2", "u32": "<u4", "u64": "<u8",
              "i8": "<i1", "i16": "<i2", "i32": "<i4", "i64": "<i8"}
# A mask of 3-byte unsigned integers: held as u4 in memory, stored in 3 bytes.
MASK_U24 = "u24"
VDS_KINDS = ["data-files", "same-file", "strided", "modules", "unlimited", "reshaped", "images", "growing", "nested"]
INDEXES = ["btree1", "fixed", "extensible", "btree2", "single", "implicit"]
GROUP_KINDS = ["plain", "tracked", "dense"]
SIGNATURE = b"\x89HDF\r\n\x1a\n"
# Library-version bounds (low, high) that give each superblock version.
LIBVER = {0: (h5py.h5f.LIBVER_EARLIEST, h5py.h5f.LIBVER_LATEST),
          2: (h5py.h5f.LIBVER_V18, h5py.h5f.LIBVER_V18),
          3: (h5py.h5f.LIBVER_V110, h5py.h5f.LIBVER_V110)}
UNDEF = 0xFFFFFFFFFFFFFFFF
DONT_FILTER_PARTIAL_CHUNKS = 0x0002  # H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS of H5Pset_chunk_opts

DETECTOR = "/entry/instrument/detector"
SPECIFIC = DETECTOR + "/detectorSpecific"


def hdf5_library():
    """The HDF5 C library h5py runs on, for the few calls h5py does not wrap."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            name = os.path.basename(path)
            if name.startswith("libhdf5") and "_hl" not in name and ".so" in name:
                return ctypes.CDLL(path)
    raise RuntimeError("the HDF5 library h5py uses is not loaded")


def integer_list(text):
    return [int(item, 0) for item in text.split(",") if item.strip()]


def group_kinds(text):
    kinds = [kind.strip() for kind in text.split(",")]
    if not kinds or any(kind not in GROUP_KINDS for kind in kinds):
        raise argparse.ArgumentTypeError("group kinds are %s: %s" % (", ".join(GROUP_KINDS), text))
    return kinds


def numpy_type(text):
    try:
        kind = np.dtype(text)
    except TypeError:
        raise argparse.ArgumentTypeError("not a numpy type: %s" % text)
    if kind.kind not in "iuf":
        raise argparse.ArgumentTypeError("not a number type: %s" % text)
    return kind.newbyteorder("<")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="Negative numbers in a list need the = form, e.g. --mask-values=-1,0.")
    add = parser.add_argument
    add("--out", required=True, help="folder to write into (created; emptied first)")
    add("--superblock", type=int, choices=[0, 2, 3], default=3,
        help="superblock version through the library-version bounds: 0 = earliest "
             "(version-1 object headers, symbol-table groups), 2 = v108, 3 = v110 (default). "
             "With 0, the library moves the members of a group that gets an external link "
             "(the master's /entry/data) into link messages, dense ones beyond 8 links, "
             "while the parent's symbol table entry keeps its stale cached symbol table")
    add("--links", choices=["compact", "dense"], default="compact",
        help="link storage of every group in files with superblock 2 or 3: compact link "
             "messages (default) or dense (fractal heap and version-2 B-tree), set through "
             "the link phase change (no compact links at all)")
    add("--group-kinds", type=group_kinds, metavar="K,K",
        help="how each group of every file keeps its links, by depth: the root group, "
             "/entry, its members (instrument, data), detector, detectorSpecific; the last "
             "kind holds for the depths after it. plain: no link creation order (a symbol "
             "table with superblock 0, compact link messages otherwise); tracked: the link "
             "creation order tracked and indexed, as h5py's track_order=True does (link "
             "messages, compact); dense: tracked, and dense from the first link")
    add("--index", choices=INDEXES,
        help="chunk index of the frame datasets: btree1 (layout version 3; the default and "
             "the only one for superblock 0 and 2; with superblock 3 the dataset is converted "
             "with H5Dformat_convert), fixed (fixed shape), extensible (one unlimited "
             "dimension; default for superblock 3), btree2 (two unlimited dimensions), single "
             "(one frame per dataset, exactly one chunk), implicit (fixed shape, no filter, "
             "early allocation)")
    add("--filter", choices=["none", "lz4", "bitshuffle", "deflate", "shuffle-lz4"], default="none",
        help="chunk filter: HDF5 LZ4 filter (32004) or bitshuffle with LZ4 (32008); for "
             "pipelines a reader refuses, deflate (1) or the shuffle filter (2) then LZ4")
    add("--pixel", choices=sorted(PIXEL_TYPES), default="u16", help="pixel type (default u16)")
    add("--width", type=int, default=12, help="frame width in pixels (default 12)")
    add("--height", type=int, default=10, help="frame height in pixels (default 10)")
    add("--frames", type=int, default=5, help="total number of frames (default 5)")
    add("--frames-per-file", type=int,
        help="frames per data file (default 2, 1 with --index single); the last data "
             "file is short when --frames is not a multiple")
    add("--frames-per-chunk", type=int, default=1,
        help="frames in each chunk of the frame datasets (default 1, as detectors write)")
    add("--contiguous", action="store_true",
        help="frame datasets stored contiguous instead of chunked (no filter, no index)")
    add("--in-master", action="store_true",
        help="frames in the master file as /entry/data/data, no data files")
    add("--external", choices=["relative", "subdir", "absolute"], default="relative",
        help="data files next to the master (default), in the subfolder data/, or in "
             "absolute/ linked by absolute path")
    add("--soft-links", action="store_true",
        help="reach paths through soft links: /entry/data -> /entry/data_store (absolute), "
             "/entry/instrument -> instrument_store (relative), and as last components "
             "detectorSpecific/pixel_mask -> stored_pixel_mask (relative) and "
             "detectorSpecific/nimages -> /entry/instrument/detector/detectorSpecific/"
             "stored_nimages (absolute, itself through the soft link /entry/instrument)")
    add("--pixel-size-links", action="store_true",
        help="store the pixel sizes as px and py in the detector group and reach them "
             "through soft links: x_pixel_size -> px (relative) and y_pixel_size -> "
             "/entry/instrument/detector/py (absolute; through /entry/instrument, itself a "
             "soft link with --soft-links)")
    add("--user-block", type=int, metavar="SIZE",
        help="a user block of SIZE bytes (512, 1024, 2048, ...) before the superblock of "
             "every file: the file's addresses count from its end")
    add("--user-block-by", choices=["library", "h5jam"], default="library",
        help="who writes the user block: the library (the file creation property, as h5py's "
             "userblock_size) or h5jam, which puts a text block before each finished file")
    add("--missing-data-file", type=int, metavar="K", help="delete data file K after writing")
    add("--unwritten-frames", type=integer_list, default=[], metavar="A,B",
        help="frames (from 1) never written: their chunks are not allocated "
             "(not with --index implicit)")
    add("--raw-frames", type=integer_list, default=[], metavar="A,B",
        help="frames (from 1) whose chunks are written directly as they are, with filter "
             "mask 1 (the filter skipped), in a filtered dataset of one frame per chunk")
    add("--unfiltered-edge-chunks", action="store_true",
        help="set the chunk option that leaves partial edge chunks unfiltered (layout "
             "message version 4, flag bit 0): with --frames-per-chunk not dividing the frames "
             "of a file, its last chunk is stored raw")
    add("--mask", choices=sorted(MASK_TYPES) + [MASK_U24], default="u32",
        help="mask type (default u32; u24 is a 3-byte unsigned integer)")
    add("--mask-values", type=integer_list, metavar="V,V",
        help="mask values, repeated over the mask row by row (default: 0 before each of "
             "1, 2, 3, 4, 8, 16, 30, 31, 32, 64 and, where the type holds them, 2147483648, "
             "4294967295)")
    add("--mask-chunked", type=int, nargs="?", const=0, metavar="ROWS",
        help="store the mask chunked, chunks of ROWS rows (default: the whole mask)")
    add("--no-mask", action="store_true", help="no pixel mask")
    add("--compact-metadata", action="store_true",
        help="store the pixel sizes, nimages, ntrigger and the mask with the compact layout "
             "(their data inside the object header)")
    add("--pixel-size-type", type=numpy_type, default="f4",
        help="numpy type of x_pixel_size and y_pixel_size (f4 default, f8, i2, ...); "
             "integer types store the size in micrometres")
    add("--x-pixel-size", type=float, default=7.5e-05, help="x pixel size (default 7.5e-05)")
    add("--y-pixel-size", type=float, default=7.25e-05,
        help="y pixel size (default 7.25e-05, unlike x so that a swap shows)")
    add("--no-pixel-size", action="store_true", help="no x_pixel_size and y_pixel_size")
    add("--nimages", type=int, help="nimages value (default frames / ntrigger)")
    add("--nimages-type", type=numpy_type, default="u4", help="numpy type of nimages (default u4)")
    add("--no-nimages", action="store_true", help="no nimages")
    add("--ntrigger", type=int, default=1, help="ntrigger value (default 1)")
    add("--ntrigger-type", type=numpy_type, default="u4", help="numpy type of ntrigger (default u4)")
    add("--no-ntrigger", action="store_true", help="no ntrigger")
    add("--no-data", action="store_true", help="master file without any data path")
    add("--continuation", action="store_true",
        help="add attributes to every group and dataset once the files are complete, so "
             "that their object headers continue in further blocks")
    add("--seed", type=int, default=1, help="seed of the pixel values (default 1)")
    add("--nxmx", action="store_true",
        help="a NeXus NXmx master: no detectorSpecific group (no nimages, no ntrigger), the "
             "mask at /entry/instrument/detector/pixel_mask, NX_class attributes as "
             "fixed-length strings on every group")
    add("--vds", choices=VDS_KINDS,
        help="frames behind /entry/data/data as a virtual dataset (no data_NNNNNN links): "
             "data-files (one source per data file data_NNNNNN.h5), same-file (sources in "
             "the master), strided (strided and partial source and virtual selections, "
             "unmapped pixels), modules (four module files module_K.h5 with gaps between "
             "them), reshaped (frames 1 and 2 are the halves of one source frame, the rest "
             "one source frame each), images (one file image_K.h5 per frame, each a "
             "two-dimensional /entry/data/data), growing (an unlimited mapping of one "
             "source growing.h5 from its frame 1 on, written with one frame more), nested (the whole of "
             "inner.h5's /entry/data/data, itself a virtual dataset over data files), unlimited (an unlimited mapping over frames_%%b.h5, --frames-per-file "
             "frames each; with --missing-data-file K block K-1 is deleted). frames.bin "
             "holds what h5py reads through it, 'nframes' its extent as h5py opens it, and "
             "one 'vds_mapping FILE DATASET SOURCE VIRTUAL' line per virtual_sources() "
             "entry, each selection 'all' or 'regular:' start,stride,count,block per "
             "dimension joined by ';' (U = unlimited; a single run as start,1,1,length) or "
             "'blocks:' npoints")
    add("--vds-fill", type=int, default=7, help="fill value of the virtual dataset (default 7)")
    add("--writer", choices=["h5py", "h5wasm", "h5repack"], default="h5py",
        help="who writes the files in the end: h5py (HDF5 %s, default); h5wasm (the HDF5 "
             "1.14 of npm's h5wasm with the filters of h5wasm-plugins, run by Node.js from "
             "scripts/h5wasm): every file written by h5py is written anew from what h5py "
             "reads, group by group, with the same link creation order tracking, dataset shapes, "
             "chunks and filter, in the library's default format (superblock 0: give "
             "--superblock 0); h5repack: every file written by h5py is repacked with "
             "--h5repack's arguments. Either way every frame and the mask are read back "
             "with h5py and compared with what was written" % h5py.version.hdf5_version)
    add("--h5repack", default="", metavar="ARGS",
        help="with --writer h5repack: h5repack's arguments for every file, e.g. \"--latest\" "
             "or \"-f UD=32004,0,0\" (every dataset it can chunk, LZ4)")
    add("--h5repack-layout", metavar="LAYOUT",
        help="with --writer h5repack: the frame datasets' layout, as h5repack's -l takes it "
             "after the path: CHUNK=1x10x12, CONTI or COMPA")
    add("--h5repack-filter", metavar="FILTER",
        help="with --writer h5repack: the frame datasets' filter, as h5repack's -f takes it "
             "after the path: UD=32004,0,0 (LZ4), UD=32008,0,2,0,2 (bitshuffle with LZ4), "
             "NONE; the plugins come from the library's plugin folder")
    args = parser.parse_args(argv)

    def fail(message):
        parser.error(message)

    if args.contiguous:
        if args.index is not None or args.filter != "none" or args.unwritten_frames:
            fail("--contiguous goes without --index, --filter and --unwritten-frames")
        args.index = "none"
    if args.index is None:
        args.index = "extensible" if args.superblock == 3 else "btree1"
    if args.frames_per_file is None:
        args.frames_per_file = 1 if args.index == "single" else 2
    if args.in_master:
        args.frames_per_file = args.frames
    if args.nimages is None:
        args.nimages = max(1, args.frames // max(1, args.ntrigger))

    if args.index not in ("btree1", "none") and args.superblock != 3:
        fail("--index %s needs --superblock 3" % args.index)
    if args.compact_metadata and args.mask_chunked is not None:
        fail("--compact-metadata goes without --mask-chunked")
    if args.group_kinds and args.links == "dense":
        fail("--group-kinds goes without --links dense")
    if args.user_block is not None and (args.user_block < 512 or args.user_block & (args.user_block - 1)):
        fail("--user-block must be 512, 1024, 2048 or a larger power of two")
    if args.writer != "h5repack" and (args.h5repack or args.h5repack_layout or args.h5repack_filter):
        fail("--h5repack, --h5repack-layout and --h5repack-filter go with --writer h5repack")
    if args.writer != "h5py" and (args.user_block is not None or args.vds or args.nxmx):
        fail("--user-block, --vds and --nxmx go with --writer h5py")
    if args.writer == "h5wasm":
        refused = [option for option, used in [
            ("--superblock 2 or 3", args.superblock != 0), ("--links dense", args.links == "dense"),
            ("--filter shuffle-lz4", args.filter == "shuffle-lz4"), ("--compact-metadata", args.compact_metadata),
            ("--continuation", args.continuation), ("--unwritten-frames", args.unwritten_frames),
            ("--raw-frames", args.raw_frames), ("--unfiltered-edge-chunks", args.unfiltered_edge_chunks),
            ("--mask u24", args.mask == MASK_U24), ("--group-kinds dense", "dense" in (args.group_kinds or []))]
            if used]
        if refused:
            fail("--writer h5wasm writes superblock 0, whole datasets, one filter and no attributes: "
                 "not " + ", ".join(refused))
    if args.links == "dense" and args.superblock == 0:
        fail("--links dense needs --superblock 2 or 3 (superblock 0 keeps symbol tables)")
    if min(args.width, args.height, args.frames, args.frames_per_file, args.frames_per_chunk) < 1:
        fail("width, height, frames, frames per file and frames per chunk must be positive")
    if args.index == "single" and (args.frames_per_file != 1 or args.frames_per_chunk != 1):
        fail("--index single holds one frame per dataset: --frames-per-file 1"
             + (" (--in-master needs --frames 1)" if args.in_master else ""))
    if args.index == "implicit" and args.filter != "none":
        fail("--index implicit works without a filter only")
    if args.index == "implicit" and args.unwritten_frames:
        fail("--index implicit allocates every chunk: --unwritten-frames is not possible")
    if (args.raw_frames or args.unfiltered_edge_chunks) and args.filter not in ("lz4", "bitshuffle"):
        fail("--raw-frames and --unfiltered-edge-chunks need --filter lz4 or bitshuffle")
    if args.raw_frames and (args.frames_per_chunk != 1 or set(args.raw_frames) & set(args.unwritten_frames)):
        fail("--raw-frames needs one frame per chunk, and frames that are written")
    if any(n < 1 or n > args.frames for n in args.raw_frames):
        fail("--raw-frames must lie in 1..%d" % args.frames)
    if args.unwritten_frames and args.frames_per_chunk != 1:
        fail("--unwritten-frames needs one frame per chunk")
    if any(n < 1 or n > args.frames for n in args.unwritten_frames):
        fail("--unwritten-frames must lie in 1..%d" % args.frames)
    files = -(-args.frames // args.frames_per_file)
    if args.vds and (args.in_master or args.soft_links):
        fail("--vds goes without --in-master and --soft-links")
    if args.missing_data_file is not None and args.vds not in (None, "unlimited"):
        fail("--missing-data-file with --vds needs --vds unlimited")
    if args.missing_data_file is not None and (args.in_master or not 1 <= args.missing_data_file <= files):
        fail("--missing-data-file must name one of the %d data files" % (0 if args.in_master else files))
    for name in ("nimages", "ntrigger"):
        kind = getattr(args, name + "_type")
        value = getattr(args, name)
        if kind.kind not in "iu" or not np.iinfo(kind).min <= value <= np.iinfo(kind).max:
            fail("--%s %d does not fit --%s-type %s" % (name, value, name, kind.str[1:]))
    return args


# --- values ---------------------------------------------------------------------

def mask_values(args):
    """The mask as an array of its values (a 3-byte mask held as u4)."""
    kind = np.dtype(MASK_TYPES.get(args.mask, "<u4"))
    low, high = (0, (1 << 24) - 1) if args.mask == MASK_U24 else (np.iinfo(kind).min, np.iinfo(kind).max)
    if args.mask_values is not None:
        values = args.mask_values
        if any(not low <= v <= high for v in values):
            raise SystemExit("make_fixture.py: a mask value does not fit %s" % args.mask)
    else:
        values = []
        for value in [1, 2, 3, 4, 8, 16, 30, 31, 32, 64, 2147483648, 4294967295]:
            if low <= value <= high:
                values += [0, value]
    count = args.width * args.height
    repeated = (values * (count // len(values) + 1))[:count]
    return np.array(repeated, dtype=kind).reshape(args.height, args.width)


def frame_values(args, mask):
    """Deterministic, varied frames with the type's extreme values on pixels the
    mask leaves as measured, at places that move from frame to frame."""
    kind = np.dtype(PIXEL_TYPES[args.pixel])
    info = np.iinfo(kind)
    rng = np.random.default_rng(args.seed)
    count = args.width * args.height
    top = min(int(info.max), 60000)
    frames = rng.integers(0, top, size=(args.frames, count), endpoint=True, dtype=np.uint64)
    frames = frames.astype(kind)
    bits = 8 * kind.itemsize
    if kind.kind == "u":
        extremes = [0, info.max, info.max - 1, info.max >> 1, (info.max >> 1) + 1]
    else:
        extremes = [0, -1, -2, info.max, info.min]
    if bits == 64:
        extremes += [0x7FFFFFFF, 0x80000000 if kind.kind == "u" else -0x80000000]
    if mask is not None:
        free = np.flatnonzero((mask.reshape(-1).astype(np.int64) & 31) == 0)
    else:
        free = np.arange(count)
    if len(free) == 0:
        free = np.arange(count)
    for n in range(args.frames):
        for s, value in enumerate(extremes):
            frames[n, free[(n * len(extremes) + s) % len(free)]] = value
    return frames.reshape(args.frames, args.height, args.width)


def stored_scalar(value, kind):
    if kind.kind == "f":
        return np.array(value, dtype=kind)
    if value != int(value):
        value = round(value * 1e6)
    return np.array(int(value), dtype=kind)


# --- writing ----------------------------------------------------------------------

class Writer:
    def __init__(self, args):
        self.args = args
        self.vds_lines = []  # the manifest lines of --vds
        self.lib = hdf5_library()
        self.lib.H5Pset_link_phase_change.argtypes = [ctypes.c_int64, ctypes.c_uint, ctypes.c_uint]
        self.lib.H5Dformat_convert.argtypes = [ctypes.c_int64]
        self.lib.H5Pset_chunk_opts.argtypes = [ctypes.c_int64, ctypes.c_uint]

    def storage(self, plist, depth):
        """Sets the link storage of a group `depth` links below the root group (0: the
        root itself) in its creation property list."""
        kinds = self.args.group_kinds
        kind = kinds[min(depth, len(kinds) - 1)] if kinds else "plain"
        if kind != "plain":
            order = h5py.h5p.CRT_ORDER_TRACKED | h5py.h5p.CRT_ORDER_INDEXED
            plist.set_link_creation_order(order)
            plist.set_attr_creation_order(order)
        if self.args.links == "dense" or kind == "dense":
            if self.lib.H5Pset_link_phase_change(plist.id, 0, 0) < 0:
                raise RuntimeError("H5Pset_link_phase_change failed")

    def open_file(self, path):
        fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
        self.storage(fcpl, 0)
        if self.args.user_block is not None and self.args.user_block_by == "library":
            fcpl.set_userblock(self.args.user_block)
        fapl = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
        fapl.set_libver_bounds(*LIBVER[self.args.superblock])
        fid = h5py.h5f.create(path.encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl, fapl=fapl)
        return h5py.File(fid)

    def group(self, parent, name):
        """The group `name` of `parent`, created with the chosen link storage."""
        if name in parent:
            return parent[name]
        gcpl = h5py.h5p.create(h5py.h5p.GROUP_CREATE)
        self.storage(gcpl, len([part for part in parent.name.split("/") if part]) + 1)
        return h5py.Group(h5py.h5g.create(parent.id, name.encode(), gcpl=gcpl))

    def groups(self, root, path):
        node = root
        for name in path.strip("/").split("/"):
            node = self.group(node, name)
        return node

    def frame_dataset(self, parent, name, frames, first):
        """A (frames, height, width) dataset chunked one frame per chunk; frame k
        of `frames` is frame first + k of the collection."""
        args = self.args
        n, height, width = frames.shape
        per_chunk = args.frames_per_chunk
        # A fixed shape of exactly one chunk would make the library choose the
        # single-chunk index, so fixed and implicit datasets may hold one frame
        # more than a chunk (and the last data file may be shorter than its
        # maximum extent).
        fixed = max(args.frames_per_file, per_chunk + 1)
        maxshape = {"btree1": (None, height, width), "extensible": (None, height, width),
                    "btree2": (None, None, width), "single": frames.shape, "none": None,
                    }.get(args.index, (fixed, height, width))
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        if args.index == "implicit":
            dcpl.set_alloc_time(h5py.h5d.ALLOC_TIME_EARLY)
        compression = {"none": {}, "lz4": hdf5plugin.LZ4(),
                       "bitshuffle": hdf5plugin.Bitshuffle(cname="lz4"),
                       "deflate": {"compression": "gzip"},
                       "shuffle-lz4": dict(shuffle=True, **hdf5plugin.LZ4())}[args.filter]
        if args.unfiltered_edge_chunks:
            # h5py's create_dataset sets the chunk shape anew, which clears the
            # chunk options: the dataset is made from the property list itself.
            dcpl.set_chunk((per_chunk, height, width))
            dcpl.set_filter(compression["compression"], h5py.h5z.FLAG_OPTIONAL, compression["compression_opts"])
            if self.lib.H5Pset_chunk_opts(dcpl.id, DONT_FILTER_PARTIAL_CHUNKS) < 0:
                raise RuntimeError("H5Pset_chunk_opts failed")
            space = h5py.h5s.create_simple(frames.shape, tuple(h5py.h5s.UNLIMITED if m is None else m
                                                               for m in maxshape))
            dataset = h5py.Dataset(h5py.h5d.create(parent.id, name.encode(), h5py.h5t.py_create(frames.dtype),
                                                   space, dcpl=dcpl))
        else:
            dataset = parent.create_dataset(name, shape=frames.shape, maxshape=maxshape,
                                            chunks=None if args.contiguous else (per_chunk, height, width),
                                            dtype=frames.dtype, dcpl=dcpl, **compression)
        for k in range(n):
            if first + k in args.raw_frames:
                dataset.id.write_direct_chunk((k, 0, 0), np.ascontiguousarray(frames[k]).tobytes(), filter_mask=1)
            elif first + k not in args.unwritten_frames:
                dataset[k] = frames[k]
        dataset.attrs["image_nr_low"] = np.uint64(first)
        dataset.attrs["image_nr_high"] = np.uint64(first + n - 1)
        if args.index == "btree1" and args.superblock == 3:
            if self.lib.H5Dformat_convert(dataset.id.id) < 0:
                raise RuntimeError("H5Dformat_convert failed")
        return dataset

    def metadata_layout(self):
        """The creation properties of the metadata datasets: compact with
        --compact-metadata, else the library's default (contiguous)."""
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        if self.args.compact_metadata:
            dcpl.set_layout(h5py.h5d.COMPACT)
        return dcpl

    def scalar(self, group, name, value):
        """A scalar dataset holding `value` (a numpy scalar array)."""
        dataset = h5py.h5d.create(group.id, name.encode(), h5py.h5t.py_create(value.dtype),
                                  h5py.h5s.create(h5py.h5s.SCALAR), dcpl=self.metadata_layout())
        dataset.write(h5py.h5s.ALL, h5py.h5s.ALL, value)
        return h5py.Dataset(dataset)

    def write(self, out):
        args = self.args
        mask = None if args.no_mask else mask_values(args)
        frames = frame_values(args, mask)
        for n in args.unwritten_frames:
            frames[n - 1] = 0
        soft = args.soft_links
        data_group = "/entry/data_store" if soft else "/entry/data"
        specific = SPECIFIC.replace("/entry/instrument", "/entry/instrument_store") if soft else SPECIFIC
        detector = specific.rsplit("/", 1)[0]
        written = ["master.h5"]
        data_files = []

        master = self.open_file(os.path.join(out, "master.h5"))
        with master:
            entry = self.groups(master, "/entry")
            entry.attrs["NX_class"] = np.bytes_("NXentry")
            if args.nxmx:
                specific = None
                detector = DETECTOR
                for path, kind in (("/entry/instrument", "NXinstrument"), (DETECTOR, "NXdetector"),
                                   ("/entry/data", "NXdata")):
                    self.groups(master, path).attrs["NX_class"] = np.bytes_(kind)
            else:
                self.groups(master, specific)
            if not args.no_pixel_size:
                for axis in "xy":
                    value = stored_scalar(getattr(args, axis + "_pixel_size"), args.pixel_size_type)
                    name = axis + "_pixel_size"
                    stored = "p" + axis if args.pixel_size_links else name
                    dataset = self.scalar(master[detector], stored, value)
                    dataset.attrs["units"] = np.bytes_("m" if value.dtype.kind == "f" else "um")
                    if stored != name:
                        master[detector][name] = h5py.SoftLink(stored if axis == "x" else DETECTOR + "/" + stored)
            if mask is not None:
                name = "stored_pixel_mask" if soft else "pixel_mask"
                dcpl = self.metadata_layout()
                if args.mask_chunked is not None:
                    dcpl.set_chunk((args.mask_chunked or args.height, args.width))
                stored = h5py.h5t.py_create(mask.dtype).copy()
                if args.mask == MASK_U24:
                    stored.set_size(3)
                space = h5py.h5s.create_simple(mask.shape)
                h5py.h5d.create(master[specific or detector].id, name.encode(), stored, space,
                                dcpl=dcpl).write(h5py.h5s.ALL, h5py.h5s.ALL, mask)
                if soft:
                    master[specific]["pixel_mask"] = h5py.SoftLink("stored_pixel_mask")
            for name in ("nimages", "ntrigger"):
                if getattr(args, "no_" + name) or args.nxmx:
                    continue
                value = np.array(getattr(args, name), dtype=getattr(args, name + "_type"))
                stored = "stored_" + name if soft and name == "nimages" else name
                self.scalar(master[specific], stored, value)
                if stored != name:
                    master[specific][name] = h5py.SoftLink(SPECIFIC + "/" + stored)
            if not args.no_data:
                store = self.groups(master, data_group)
                if args.vds:
                    frames, files = write_vds(self, master, store, frames, out)
                    written += files
                    data_files += [(k, f) for k, f in enumerate(files, 1)]
                elif args.in_master:
                    self.frame_dataset(store, "data", frames, 1)
                else:
                    folder = {"relative": "", "subdir": "data", "absolute": "absolute"}[args.external]
                    if folder:
                        os.makedirs(os.path.join(out, folder), exist_ok=True)
                    for k, first in enumerate(range(0, args.frames, args.frames_per_file), 1):
                        name = "data_%06d" % k
                        relative = os.path.join(folder, name + ".h5")
                        path = os.path.join(out, relative)
                        with self.open_file(path) as data:
                            self.frame_dataset(self.groups(data, "/entry/data"), "data",
                                               frames[first:first + args.frames_per_file], first + 1)
                        target = os.path.abspath(path) if args.external == "absolute" else relative
                        store[name] = h5py.ExternalLink(target, "/entry/data/data")
                        written.append(relative)
                        data_files.append((k, target))
            if soft:
                master["/entry"]["data"] = h5py.SoftLink("/entry/data_store")
                master["/entry"]["instrument"] = h5py.SoftLink("instrument_store")
        if args.continuation:
            for relative in written:
                self.continue_headers(os.path.join(out, relative))
        if args.user_block is not None and args.user_block_by == "h5jam":
            for relative in written:
                jam(os.path.join(out, relative), args.user_block)
        return mask, frames, written, data_files

    def continue_headers(self, path):
        """Grows every object header once the file is complete, so that it no
        longer fits its first block."""
        with h5py.File(path, "r+") as f:
            objects = [f]
            f.visit(lambda name: objects.append(f[name]))
            for obj in objects:
                for a in range(3):
                    obj.attrs["padding_%d" % a] = np.arange(24, dtype="<u4")


# --- virtual datasets ----------------------------------------------------------------

def selection_text(space):
    """A selection as the manifest's vds_mapping lines give it."""
    if space.get_select_type() == h5py.h5s.SEL_ALL:
        return "all"
    if space.is_regular_hyperslab():
        dims = []
        for start, stride, count, block in zip(*space.get_regular_hyperslab()):
            if count != h5py.h5s.UNLIMITED and block != h5py.h5s.UNLIMITED and (count == 1 or stride == block):
                stride, count, block = 1, 1, count * block
            dims.append(",".join("U" if v == h5py.h5s.UNLIMITED else str(v) for v in (start, stride, count, block)))
        return "regular:" + ";".join(dims)
    return "blocks:%d" % space.get_select_npoints()


def vds_sources(args, frames, kind):
    """The source datasets of a virtual dataset kind: a list of (file name
    relative to the folder, frames) and the layout filled in by `place`."""
    n, height, width = frames.shape
    if kind == "same-file":
        return [("stack_%d" % k, frames[first:first + args.frames_per_file])
                for k, first in enumerate(range(0, n, args.frames_per_file), 1)]
    if kind in ("data-files", "nested"):
        return [("data_%06d.h5" % k, frames[first:first + args.frames_per_file])
                for k, first in enumerate(range(0, n, args.frames_per_file), 1)]
    if kind == "unlimited":
        return [("frames_%d.h5" % b, frames[first:first + args.frames_per_file])
                for b, first in enumerate(range(0, n, args.frames_per_file))]
    if kind == "modules":
        gap = 2
        rows, columns = (height - gap) // 2, (width - gap) // 2
        if min(rows, columns) < 1:
            raise SystemExit("make_fixture.py: --vds modules needs frames of at least 3 x 3")
        return [("module_%d.h5" % (2 * r + c + 1),
                 frames[:, r * (rows + gap):r * (rows + gap) + rows, c * (columns + gap):c * (columns + gap) + columns])
                for r in range(2) for c in range(2)]
    if kind == "strided":
        # A: twice the frames, two more rows; B: half the columns, half the rows.
        half = width // 2
        a = np.zeros((2 * n, height + 2, width), dtype=frames.dtype)
        a[0:2 * n:2, 2:, 0:2 * half:2] = frames[:, :, 0:half]          # even virtual frames' left half, strided
        a[1:2 * n:2, 0:height, half:2 * half] = frames[:, :, 0:half]    # odd virtual frames' left half
        b = frames[:, 0:height // 2, half:].copy()
        return [("strided_a.h5", a), ("strided_b.h5", b)]
    if kind == "reshaped":
        return [("reshaped.h5", frames)]
    if kind == "growing":
        return [("growing.h5", np.concatenate([frames[:1], frames]))]
    if kind == "images":
        return [("image_%d.h5" % (k + 1), frames[k]) for k in range(n)]
    raise SystemExit("make_fixture.py: unknown --vds %s" % kind)


def unlimited_vds(group, dtype, shape, per, fill):
    """Creates `group`'s dataset "data" of extent `shape` (frames, height,
    width), unlimited along the frames: one mapping of blocks of `per` frames,
    block b taken from frames_%b.h5's /entry/data/data."""
    n, height, width = shape
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_fill_value(np.array(fill, dtype=dtype))
    space = h5py.h5s.create_simple((n, height, width), (h5py.h5s.UNLIMITED, height, width))
    virtual = h5py.h5s.create_simple((n, height, width), (h5py.h5s.UNLIMITED, height, width))
    virtual.select_hyperslab((0, 0, 0), (h5py.h5s.UNLIMITED, 1, 1), (per, 1, 1), (per, height, width))
    dcpl.set_virtual(virtual, b"frames_%b.h5", b"/entry/data/data", h5py.h5s.create_simple((per, height, width)))
    h5py.h5d.create(group.id, b"data", h5py.h5t.py_create(dtype), space, dcpl=dcpl)


def write_vds(writer, master, store, frames, out):
    """Writes the sources of --vds and the virtual dataset /entry/data/data
    over them; returns what h5py reads through it and the files written."""
    args = writer.args
    kind = args.vds
    n, height, width = frames.shape
    same_file = kind == "same-file"
    sources = vds_sources(args, frames, kind)
    written = []
    for name, data in sources:
        if same_file:
            writer.frame_dataset(store, name, data, 1)
            continue
        with writer.open_file(os.path.join(out, name)) as f:
            group = writer.groups(f, "/entry/data")
            if data.ndim == 2:
                group.create_dataset("data", data=data, chunks=data.shape)
            else:
                writer.frame_dataset(group, "data", data, 1)
        written.append(name)

    if kind == "growing":
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_fill_value(np.array(args.vds_fill, dtype=frames.dtype))
        unlimited = (h5py.h5s.UNLIMITED, height, width)
        # Written one frame short of the source, which gives it all.
        space = h5py.h5s.create_simple((n - 1, height, width), unlimited)
        virtual = h5py.h5s.create_simple((n - 1, height, width), unlimited)
        virtual.select_hyperslab((0, 0, 0), (1, 1, 1), block=(h5py.h5s.UNLIMITED, height, width))
        source_space = h5py.h5s.create_simple((n + 1, height, width), unlimited)
        source_space.select_hyperslab((1, 0, 0), (1, 1, 1), block=(h5py.h5s.UNLIMITED, height, width))
        dcpl.set_virtual(virtual, b"growing.h5", b"/entry/data/data", source_space)
        h5py.h5d.create(store.id, b"data", h5py.h5t.py_create(frames.dtype), space, dcpl=dcpl)
    elif kind == "unlimited":
        unlimited_vds(store, frames.dtype, frames.shape, args.frames_per_file, args.vds_fill)
    else:
        layout = h5py.VirtualLayout(shape=frames.shape, dtype=frames.dtype)
        def source(name, data):
            if same_file:
                return h5py.VirtualSource(store[name])
            return h5py.VirtualSource(name, "/entry/data/data", shape=data.shape)
        if kind == "images":
            for k, (name, data) in enumerate(sources):
                layout[k] = source(name, data)
        elif kind == "nested":
            inner = h5py.VirtualLayout(shape=frames.shape, dtype=frames.dtype)
            for (name, data), first in zip(sources, range(0, n, args.frames_per_file)):
                inner[first:first + len(data)] = source(name, data)
            with writer.open_file(os.path.join(out, "inner.h5")) as f:
                writer.groups(f, "/entry/data").create_virtual_dataset("data", inner, fillvalue=args.vds_fill)
            written.append("inner.h5")
            layout[:] = h5py.VirtualSource("inner.h5", "/entry/data/data", shape=frames.shape)
        elif kind in ("data-files", "same-file"):
            for (name, data), first in zip(sources, range(0, n, args.frames_per_file)):
                layout[first:first + len(data)] = source(name, data)
        elif kind == "modules":
            gap = 2
            rows, columns = (height - gap) // 2, (width - gap) // 2
            for k, (name, data) in enumerate(sources):
                r, c = divmod(k, 2)
                layout[:, r * (rows + gap):r * (rows + gap) + rows,
                       c * (columns + gap):c * (columns + gap) + columns] = source(name, data)
        elif kind == "reshaped":
            if height % 2 or n < 3:
                raise SystemExit("make_fixture.py: --vds reshaped needs an even height and 3 frames")
            (name, data), = sources
            whole = source(name, data)
            layout[0:2, 0:height // 2, :] = whole[0:1, :, :]
            layout[2:n] = whole[1:n - 1]
        else:  # strided
            half = width // 2
            (a_name, a), (b_name, b) = sources
            a_source = source(a_name, a)
            layout[0:n:2, :, 0:half] = a_source[0:2 * n:4, 2:, 0:2 * half:2]
            layout[1:n:2, :, 0:half] = a_source[1:2 * n:4, 0:height, half:2 * half]
            layout[:, 0:height // 2, half:] = source(b_name, b)
        master["/entry/data"].create_virtual_dataset("data", layout, fillvalue=args.vds_fill)

    if args.missing_data_file is not None:
        gone = written[args.missing_data_file - 1]
        os.remove(os.path.join(out, gone))
        written.remove(gone)
        writer.vds_lines.append("missing_data_file %d %s" % (args.missing_data_file, gone))
    master.flush()
    vds = master["/entry/data/data"]
    for mapping in vds.virtual_sources():
        writer.vds_lines.append("vds_mapping %s %s %s %s" % (mapping.file_name, mapping.dset_name,
                                                             selection_text(mapping.src_space),
                                                             selection_text(mapping.vspace)))
    previous = os.getcwd()
    os.chdir(out)  # sources are found relative to the folder
    try:
        read = vds[()]
    finally:
        os.chdir(previous)
    args.frames = read.shape[0]
    return read, written


def jam(path, size):
    """Puts a user block of `size` bytes of text before the finished file at `path`."""
    block = path + ".userblock"
    line = b"a user block written by h5jam before the HDF5 file\n"
    with open(block, "wb") as f:
        f.write((line * (size // len(line) + 1))[:size])
    jammed = path + ".jammed"
    subprocess.run(["h5jam", "-i", path, "-u", block, "-o", jammed], check=True, stdout=subprocess.DEVNULL)
    os.replace(jammed, path)
    os.remove(block)


# --- other writers -----------------------------------------------------------------

H5WASM_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "h5wasm")
BITSHUFFLE = 32008
# numpy kind and size: the struct-style type h5wasm takes
H5WASM_TYPES = {("u", 1): "B", ("u", 2): "H", ("u", 4): "I", ("u", 8): "Q",
                ("i", 1): "b", ("i", 2): "h", ("i", 4): "i", ("i", 8): "q", ("f", 4): "f", ("f", 8): "d"}


def tracks_order(group):
    return group.id.get_create_plist().get_link_creation_order() != 0


def h5wasm_dataset(dataset, values):
    """The job item that makes `dataset` anew, its values written to the file `values`."""
    kind = dataset.dtype
    plist = dataset.id.get_create_plist()
    if (kind.kind, kind.itemsize) not in H5WASM_TYPES or plist.get_layout() == h5py.h5d.COMPACT:
        raise SystemExit("make_fixture.py: h5wasm cannot write %s (%s, layout %d)"
                         % (dataset.name, kind, plist.get_layout()))
    filters = [plist.get_filter(i) for i in range(plist.get_nfilters())]
    if len(filters) > 1:
        raise SystemExit("make_fixture.py: h5wasm writes one filter, %s has %d" % (dataset.name, len(filters)))
    code, options = (None, [])
    if filters:
        code, _, stored, _ = filters[0]
        # The bitshuffle filter stores its version and the element size before
        # the block size and the compression it was given.
        options = list(stored[3:] if code == BITSHUFFLE else stored)
    with open(values, "wb") as out:
        out.write(np.ascontiguousarray(dataset[()]).astype(kind.newbyteorder("<")).tobytes())
    return {"dataset": dataset.name, "dtype": "<" + H5WASM_TYPES[(kind.kind, kind.itemsize)],
            "shape": list(dataset.shape), "maxshape": list(dataset.maxshape) if dataset.chunks else None,
            "chunks": list(dataset.chunks) if dataset.chunks else None, "filter": code,
            "filter_options": options, "data": values}


def h5wasm_items(f, values):
    """What make_fixture_h5wasm.mjs creates, in order, to write the file `f` anew;
    dataset values go to files whose names start with `values`."""
    items = []

    def walk(group):
        for name in group:
            path = group.name.rstrip("/") + "/" + name
            link = group.get(name, getlink=True)
            if isinstance(link, h5py.SoftLink):
                items.append({"soft": link.path, "name": path})
            elif isinstance(link, h5py.ExternalLink):
                items.append({"external": link.filename, "target": link.path, "name": path})
            elif isinstance(group[name], h5py.Group):
                items.append({"group": path, "track_order": tracks_order(group[name])})
                walk(group[name])
            else:
                items.append(h5wasm_dataset(group[name], "%s%d.bin" % (values, len(items))))

    walk(f)
    return items


def rewrite_with_h5wasm(args, out, written):
    if not os.path.isdir(os.path.join(H5WASM_DIR, "node_modules", "h5wasm")):
        raise SystemExit("make_fixture.py: h5wasm is not installed in %s (scripts/install-deps.sh installs it)"
                         % H5WASM_DIR)
    scratch = tempfile.mkdtemp(prefix=".h5wasm-", dir=out)
    try:
        job = {"files": []}
        for number, relative in enumerate(written):
            path = os.path.join(out, relative)
            with h5py.File(path, "r") as f:
                job["files"].append({"path": path + ".h5wasm", "track_order": tracks_order(f),
                                     "items": h5wasm_items(f, os.path.join(scratch, "%d-" % number))})
        with open(os.path.join(scratch, "job.json"), "w") as f:
            json.dump(job, f)
        subprocess.run(["node", os.path.join(H5WASM_DIR, "make_fixture_h5wasm.mjs"),
                        os.path.join(scratch, "job.json")], check=True)
        for relative in written:
            os.replace(os.path.join(out, relative) + ".h5wasm", os.path.join(out, relative))
    finally:
        shutil.rmtree(scratch)


def rewrite_with_h5repack(args, out, written):
    for relative in written:
        path = os.path.join(out, relative)
        command = ["h5repack"] + shlex.split(args.h5repack)
        with h5py.File(path, "r") as f:
            frames = []
            f.visititems(lambda name, obj: frames.append("/" + name)
                         if isinstance(obj, h5py.Dataset) and obj.ndim == 3 else None)
        for dataset in frames:
            if args.h5repack_layout:
                command += ["-l", dataset + ":" + args.h5repack_layout]
            if args.h5repack_filter:
                command += ["-f", dataset + ":" + args.h5repack_filter]
        subprocess.run(command + [path, path + ".repacked"], check=True)
        os.replace(path + ".repacked", path)


def check_read_back(out, mask, frames, data_files):
    """What h5py reads from the files is what was written."""
    parts = []
    for _, target in data_files or [(0, "master.h5")]:
        with h5py.File(os.path.join(out, target), "r") as f:
            parts.append(f["/entry/data/data"][()])
    if not np.array_equal(np.concatenate(parts), frames):
        raise SystemExit("make_fixture.py: the frames h5py reads differ from those written")
    if mask is not None:
        with h5py.File(os.path.join(out, "master.h5"), "r") as f:
            stored = f[SPECIFIC + "/pixel_mask"][()]
        if not np.array_equal(stored, mask):
            raise SystemExit("make_fixture.py: the pixel mask h5py reads differs from the one written")


REWRITERS = {"h5wasm": rewrite_with_h5wasm, "h5repack": rewrite_with_h5repack}


# --- reading back from the files' own bytes ----------------------------------------

def superblock_position(data):
    """Where the superblock starts: at 0, 512, 1024, 2048, ... (after a user block)."""
    position = 0
    while position + len(SIGNATURE) <= len(data):
        if data[position:position + len(SIGNATURE)] == SIGNATURE:
            return position
        position = 2 * position if position else 512
    raise RuntimeError("no HDF5 signature")

class HeaderReader:
    """Decodes object headers (versions 1 and 2, with continuation blocks) from
    a file's bytes, enough to tell the layout and the group storage."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        # Addresses count from the superblock.
        self.user_block = superblock_position(data)
        self.data = data[self.user_block:]

    def messages(self, address):
        data = self.data
        blocks = []
        found = []
        if data[address:address + 4] == b"OHDR":
            version = data[address + 4]
            flags = data[address + 5]
            pos = address + 6 + (16 if flags & 0x20 else 0) + (4 if flags & 0x10 else 0)
            width = 1 << (flags & 3)
            size = int.from_bytes(data[pos:pos + width], "little")
            pending = [(pos + width, size)]
            first = True
            while pending:
                start, length = pending.pop(0)
                if not first:
                    start, length = start + 4, length - 8  # "OCHK" signature, checksum
                blocks.append(start)
                first = False
                end = start + length
                pos = start
                header = 4 + (2 if flags & 0x04 else 0)
                while pos + header <= end:
                    kind = data[pos]
                    size = struct.unpack_from("<H", data, pos + 1)[0]
                    body = pos + header
                    found.append((kind, body, size))
                    if kind == 0x10:
                        offset, length_ = struct.unpack_from("<QQ", data, body)
                        pending.append((offset, length_))
                    pos = body + size
        else:
            version = data[address]
            count, _, size = struct.unpack_from("<HII", data, address + 2)
            pending = [(address + 16, size)]
            while pending and len(found) < count:
                start, length = pending.pop(0)
                blocks.append(start)
                pos, end = start, start + length
                while pos + 8 <= end and len(found) < count:
                    kind, size = struct.unpack_from("<HH", data, pos)
                    body = pos + 8
                    found.append((kind, body, size))
                    if kind == 0x10:
                        pending.append(struct.unpack_from("<QQ", data, body))
                    pos = body + size
        return version, len(blocks), found

    def chunk_index(self, address):
        for kind, body, _ in self.messages(address)[2]:
            if kind == 8:
                version, layout_class = self.data[body], self.data[body + 1]
                if layout_class != 2:
                    return None
                if version == 3:
                    return "btree1"
                nd, width = self.data[body + 3], self.data[body + 4]
                index = self.data[body + 5 + nd * width]
                return {1: "single", 2: "implicit", 3: "fixed", 4: "extensible", 5: "btree2"}[index]
        raise RuntimeError("no layout message at %d" % address)

    def link_storage(self, address):
        for kind, body, _ in self.messages(address)[2]:
            if kind == 0x11:
                return "symbol_table"
            if kind == 0x02:
                flags = self.data[body + 1]
                heap = struct.unpack_from("<Q", self.data, body + 2 + (8 if flags & 1 else 0))[0]
                return "compact" if heap == UNDEF else "dense"
        return "compact"

    def creation_order(self, address):
        for kind, body, _ in self.messages(address)[2]:
            if kind == 0x02 and self.data[body + 1] & 1:
                return "tracked"
        return "untracked"


def describe(out, written):
    """The manifest lines that tell where every object is and how it is stored."""
    lines = []
    seen = set()
    readers = {}

    def relative(filename):
        return os.path.relpath(os.path.realpath(filename), os.path.realpath(out))

    def reader(name):
        if name not in readers:
            readers[name] = HeaderReader(os.path.join(out, name))
        return readers[name]

    def visit(obj, path, start, hard, stack):
        where = relative(obj.file.filename)
        address = h5py.h5o.get_info(obj.id).addr
        if (where, path) not in seen:
            seen.add((where, path))
            lines.append("address %s %s %d" % (where, path, address))
        if hard:
            version, blocks, _ = reader(where).messages(address)
            lines.append("header %s %s %d %d" % (where, path, version, blocks))
            if isinstance(obj, h5py.Dataset) and obj.chunks is not None:
                lines.append("chunk_index %s %s %s" % (where, path, reader(where).chunk_index(address)))
            if isinstance(obj, h5py.Group):
                lines.append("links %s %s %s" % (where, path, reader(where).link_storage(address)))
                lines.append("creation_order %s %s %s" % (where, path, reader(where).creation_order(address)))
        if not isinstance(obj, h5py.Group) or (where, address) in stack:
            return
        for name in sorted(obj):
            link = obj.get(name, getlink=True)
            child = obj.get(name)
            if child is None:
                continue
            visit(child, path.rstrip("/") + "/" + name, start, hard and isinstance(link, h5py.HardLink),
                  stack | {(where, address)})

    for name in written:
        with h5py.File(os.path.join(out, name), "r") as f:
            visit(f, "/", name, True, frozenset())
        lines.append("superblock %s %d" % (name, reader(name).data[8]))
        lines.append("user_block %s %d" % (name, reader(name).user_block))
    return lines


def main(argv):
    args = parse_arguments(argv)
    out = os.path.abspath(args.out)
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    writer = Writer(args)
    mask, frames, written, data_files = writer.write(out)
    if args.writer in REWRITERS:
        REWRITERS[args.writer](args, out, written)
    if args.writer in REWRITERS or args.raw_frames or args.unfiltered_edge_chunks:
        check_read_back(out, mask, frames, data_files)
    # External links in the master are found relative to the master's folder.
    previous = os.getcwd()
    os.chdir(out)
    try:
        described = describe(out, written)
    finally:
        os.chdir(previous)

    manifest = ["master master.h5",
                "width %d" % args.width, "height %d" % args.height,
                "bytes_per_pixel %d" % frames.dtype.itemsize,
                "pixel_type %s" % args.pixel,
                "nframes %d" % args.frames, "frames_per_file %d" % args.frames_per_file,
                "frames_per_chunk %d" % args.frames_per_chunk,
                "filter %s" % args.filter, "index %s" % args.index, "seed %d" % args.seed,
                "writer %s" % args.writer]
    if not args.no_nimages:
        manifest.append("nimages %d" % args.nimages)
    if not args.no_ntrigger:
        manifest.append("ntrigger %d" % args.ntrigger)
    if not args.no_pixel_size:
        for axis in "xy":
            value = stored_scalar(getattr(args, axis + "_pixel_size"), args.pixel_size_type)
            manifest.append("%s_pixel_size %r" % (axis, value.item()))
    if mask is not None:
        width = 3 if args.mask == MASK_U24 else mask.dtype.itemsize
        manifest += ["mask_type %s" % args.mask, "mask_bytes %d" % width]
        raw = np.ascontiguousarray(mask).view(np.uint8).reshape(-1, mask.dtype.itemsize)[:, :width]
        with open(os.path.join(out, "mask.bin"), "wb") as f:
            f.write(raw.tobytes())
    with open(os.path.join(out, "frames.bin"), "wb") as f:
        f.write(frames.astype(frames.dtype.newbyteorder("=")).tobytes())
    manifest += ["data_file %d %s" % entry for entry in data_files]
    manifest += ["unwritten_frame %d" % n for n in sorted(set(args.unwritten_frames))]
    manifest += writer.vds_lines
    if args.missing_data_file is not None and not args.vds:
        k, target = data_files[args.missing_data_file - 1]
        os.remove(os.path.join(out, target))
        manifest.append("missing_data_file %d %s" % (k, target))
        gone = os.path.relpath(os.path.join(out, target), out)
        described = [line for line in described if line.split()[1] != gone]
    manifest += described
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
