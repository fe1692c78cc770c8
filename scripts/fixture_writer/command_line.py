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
    byte_order little (as --byte-order) /
    nframes N / frames_per_file F / frames_per_chunk C / filter NAME /
    index NAME (the index asked for; none when contiguous) / seed S /
    writer NAME (as --writer)
    nimages N / ntrigger N / x_pixel_size V / y_pixel_size V   (the value as
                         stored, Python repr; absent when not written)
    mask_type u32 / mask_bytes 4   (as --mask; absent with --no-mask)
    mask_rules nxmx      the rules the mask is read by: nxmx (--nxmx: bits 1
                         to 15 mark -2), else detector (bits 1 to 4)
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
    chunk_shape FILE PATH D0xD1x...   for each chunked dataset: its chunk
                         dimensions, from the layout message in the file's bytes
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
import os
import shutil

import h5py
import numpy as np

from fixture_writer import geometry, layouts
from fixture_writer.collection import FILTERS, Writer
from fixture_writer.file_bytes import describe
from fixture_writer.rewriters import REWRITERS, check_read_back
from fixture_writer.values import MASK_TYPES, MASK_U24, PIXEL_TYPES, stored_scalar
from fixture_writer.virtual import VDS_KINDS

INDEXES = ["btree1", "fixed", "extensible", "btree2", "single", "implicit"]
GROUP_KINDS = ["plain", "tracked", "dense"]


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
    add("--filter", choices=list(FILTERS), default="none",
        help="chunk filter: HDF5 LZ4 filter (32004), bitshuffle (32008) with LZ4, zstd or no "
             "compression, zstd (32015), deflate (1) at h5py's gzip level 4, the byte shuffle (2) "
             "then deflate or LZ4, the Fletcher-32 checksum (3) alone or after shuffle and deflate; "
             "HDF5's scale-offset filter (6) for integers, alone or before deflate; "
             "Blosc (32001) with BloscLZ, LZ4, zlib or zstd after its byte shuffle (blosc-lz4), "
             "its bitshuffle (blosc-lz4-bitshuffle) or neither (blosc-lz4-noshuffle); "
             "lzf (32000) for a filter a reader refuses. zstd and bitshuffle-zstd need --writer h5wasm")
    add("--pixel", choices=sorted(PIXEL_TYPES), default="u16", help="pixel type (default u16)")
    add("--byte-order", choices=["little", "big"], default="little",
        help="byte order of the stored frames, mask, pixel sizes, nimages and ntrigger (default "
             "little); frames.bin and mask.bin hold the machine's order either way")
    add("--width", type=int, default=12, help="frame width in pixels (default 12)")
    add("--height", type=int, default=10, help="frame height in pixels (default 10)")
    add("--frames", type=int, default=5, help="total number of frames (default 5)")
    add("--frames-per-file", type=int,
        help="frames per data file (default 2, 1 with --index single); the last data "
             "file is short when --frames is not a multiple")
    add("--frames-per-chunk", type=int, default=1,
        help="frames in each chunk of the frame datasets (default 1, as detectors write)")
    add("--tile", type=int, nargs=2, metavar=("ROWS", "COLUMNS"),
        help="chunks of ROWS x COLUMNS pixels of --frames-per-chunk frames: each frame split "
             "into tiles, edge chunks reaching past the frame where they do not divide it")
    add("--auto-chunks", action="store_true",
        help="the chunk shape h5py chooses itself (chunks=True) instead of whole frames")
    add("--partly-written-frames", type=integer_list, default=[], metavar="A,B",
        help="frames (from 1) of which only the first row of chunks is written (with --tile); "
             "the rest holds the fill value")
    add("--fill-value", type=int, help="fill value of the frame datasets (default: the library's, 0)")
    add("--contiguous", action="store_true",
        help="frame datasets stored contiguous instead of chunked (no filter, no index)")
    add("--external-raw", choices=["relative", "absolute"],
        help="frame datasets stored contiguous in two raw files beside the file that holds "
             "each (H5Pset_external), named relative to that folder or by absolute path: "
             "FILE.DATASET.raw1 from its byte 16 (the first half and one byte), "
             "FILE.DATASET.raw2 (the rest, its size unlimited); 'external_raw PATH' names each "
             "(absolute)")
    add("--channels", type=int,
        help="frames of channels: every frame dataset (frames, channels, height, width), "
             "channel k the frames of --seed + k (from 0); /entry/data/channel names them "
             "threshold_1, ...; each has a group threshold_K_channel (NXdetector_channel) "
             "beside the detector with its threshold_energy; frames.bin holds them frame by "
             "frame, channel by channel within a frame; 'channels N'. With --vds data-files "
             "a virtual dataset of the same rank over them (or of one channel: --vds-channel)")
    add("--channel-chunk", type=int, default=1, help="channels of a chunk with --channels (default 1)")
    add("--channel-masks", action="store_true",
        help="with --channels: no detector mask, a pixel_mask in each threshold_K_channel "
             "(the usual mask rolled by 7 K pixels), in mask_K.bin (K from 1; mask.bin: "
             "the first's)")
    add("--misshapen-channel-mask", type=int, metavar="K",
        help="with --channel-masks: the mask of channel K (from 1) only its first 3 x 3 pixels")
    add("--vds-channel", type=int,
        help="with --channels and --vds data-files: a virtual dataset of frames that takes "
             "channel K (from 0) of each source")
    add("--in-master", action="store_true",
        help="frames in the master file as /entry/data/data, no data files")
    add("--external", choices=["relative", "subdir", "absolute"], default="relative",
        help="data files next to the master (default), in the subfolder data/, or in "
             "absolute/ linked by absolute path")
    add("--renamed-groups", action="store_true",
        help="the master's NeXus groups under other names, found by NX_class: /entry as "
             "/entry_0000, instrument as beamline, detector as det1, beam as incident, sample "
             "as crystal, and a group aaa_other of no class before the entry; absolute "
             "depends_on paths follow them")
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
        help="frames (from 1) whose chunks are written directly as they are, with a filter "
             "mask that skips every filter, in a filtered dataset of one frame per chunk")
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
    add("--mask-chunked", type=integer_list, nargs="?", const=[], metavar="ROWS[,COLUMNS]",
        help="store the mask chunked, chunks of ROWS rows (default: the whole mask) and "
             "COLUMNS columns (default: the whole width)")
    add("--mask-filter", choices=["bitshuffle", "blosc", "deflate"],
        help="with --mask-chunked: the mask's chunks compressed with bitshuffle and LZ4 (32008), "
             "Blosc with LZ4 after its byte shuffle (32001) or deflate (1)")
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
    add("--no-extremes", action="store_true",
        help="frames without the type's extreme values, so that their range fits fewer bits than "
             "the type's (as the scale-offset filter packs them)")
    add("--bitshuffle-block", type=int, metavar="ELEMENTS",
        help="with --filter bitshuffle: blocks of ELEMENTS elements (a multiple of 8) instead of "
             "the filter's default")
    add("--constant-frames", type=int, metavar="V",
        help="every pixel of every frame holds V (frames of any size that compress to almost "
             "nothing); frames.bin is not written")
    add("--pattern", choices=["noise", "diffraction"], default="noise",
        help="the frames' values: counts spread evenly over the type's range (noise, the default), "
             "or a diffraction frame: a background falling off from the beam centre (--beam-centre), "
             "a diffuse ring and spots; with it the default mask marks module gaps (1) and a few "
             "dead pixels (2) only")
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
             "frames each; with --missing-data-file K block K-1 is deleted), pixels (every "
             "pixel a mapping of its own from pixels.h5, whose frames are mirrored). frames.bin "
             "holds what h5py reads through it, 'nframes' its extent as h5py opens it, and "
             "one 'vds_mapping FILE DATASET SOURCE VIRTUAL' line per virtual_sources() "
             "entry, each selection 'all' or 'regular:' start,stride,count,block per "
             "dimension joined by ';' (U = unlimited; a single run as start,1,1,length) or "
             "'blocks:' npoints")
    add("--vds-fill", type=int, default=7, help="fill value of the virtual dataset (default 7)")
    add("--vds-type", choices=sorted(PIXEL_TYPES),
        help="the virtual dataset's declared type, little-endian, when it is not the sources' "
             "(--pixel, --byte-order): the library converts their values to it as it reads them; "
             "frames.bin and 'pixel_type' are then of this type")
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
    geometry.add_options(add)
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
    if args.mask_filter and args.mask_chunked is None:
        fail("--mask-filter needs --mask-chunked")
    if args.mask_chunked is not None and len(args.mask_chunked) > 2:
        fail("--mask-chunked takes ROWS or ROWS,COLUMNS")
    if (args.tile or args.auto_chunks) and (args.contiguous or args.index == "single"):
        fail("--tile and --auto-chunks need a chunk index of several chunks")
    if args.tile and (args.auto_chunks or min(args.tile) < 1):
        fail("--tile takes positive ROWS and COLUMNS, without --auto-chunks")
    if args.partly_written_frames and (not args.tile or args.tile[0] >= args.height):
        fail("--partly-written-frames needs --tile of fewer rows than the frame")
    if any(n < 1 or n > args.frames for n in args.partly_written_frames):
        fail("--partly-written-frames must lie in 1..%d" % args.frames)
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
            ("--filter " + args.filter, args.filter in ("shuffle-lz4", "shuffle-deflate", "shuffle-deflate-fletcher32")),
            ("--compact-metadata", args.compact_metadata),
            ("--continuation", args.continuation), ("--unwritten-frames", args.unwritten_frames),
            ("--raw-frames", args.raw_frames), ("--unfiltered-edge-chunks", args.unfiltered_edge_chunks),
            ("--mask u24", args.mask == MASK_U24), ("--group-kinds dense", "dense" in (args.group_kinds or []))]
            if used]
        if refused:
            fail("--writer h5wasm writes superblock 0, whole datasets, one filter and no attributes: "
                 "not " + ", ".join(refused))
    # h5py has no zstd filter, and Debian's bitshuffle filter (version 0.3)
    # stores its blocks uncompressed when asked for zstd, under zstd's parameter.
    if args.filter in ("zstd", "bitshuffle-zstd") and args.writer != "h5wasm":
        fail("--filter %s needs --writer h5wasm" % args.filter)
    if args.byte_order == "big" and (args.writer == "h5wasm" or args.mask == MASK_U24):
        fail("--byte-order big goes without --writer h5wasm and --mask u24")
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
    if args.raw_frames and args.filter == "none":
        fail("--raw-frames needs a --filter that h5py writes")
    if args.unfiltered_edge_chunks and args.filter not in ("lz4", "bitshuffle"):
        fail("--unfiltered-edge-chunks needs --filter lz4 or bitshuffle")
    if args.filter.startswith("blosc") and (args.writer != "h5py" or args.frames_per_chunk > 1 or args.tile
                                            or args.auto_chunks or args.raw_frames or args.unwritten_frames
                                            or args.partly_written_frames or args.constant_frames is not None):
        fail("--filter %s writes whole frames, one per chunk, with h5py" % args.filter)
    if args.mask_filter == "blosc" and args.mask == MASK_U24:
        fail("--mask-filter blosc needs a mask of a numpy type")
    if args.bitshuffle_block is not None and args.filter != "bitshuffle":
        fail("--bitshuffle-block needs --filter bitshuffle")
    if args.raw_frames and (args.frames_per_chunk != 1 or set(args.raw_frames) & set(args.unwritten_frames)):
        fail("--raw-frames needs one frame per chunk, and frames that are written")
    if any(n < 1 or n > args.frames for n in args.raw_frames):
        fail("--raw-frames must lie in 1..%d" % args.frames)
    if args.unwritten_frames and args.frames_per_chunk != 1:
        fail("--unwritten-frames needs one frame per chunk")
    if any(n < 1 or n > args.frames for n in args.unwritten_frames):
        fail("--unwritten-frames must lie in 1..%d" % args.frames)
    files = -(-args.frames // args.frames_per_file)
    if args.orientation and (args.nxmx or not args.geometry):
        fail("--orientation goes with --geometry, without --nxmx")
    if args.break_chain and not args.chain:
        fail("--break-chain goes with --chain")
    if args.chain and not args.geometry:
        fail("--chain goes with --geometry")
    if args.geometry and args.soft_links:
        fail("--geometry goes without --soft-links")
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


def main(argv):
    if "--layout" in argv:
        return layouts.main(argv)
    args = parse_arguments(argv)
    out = os.path.abspath(args.out)
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    writer = Writer(args)
    mask, frames, written, data_files = writer.write(out)
    if args.renamed_groups:
        layouts.rename_groups(os.path.join(out, "master.h5"))
    if args.writer in REWRITERS:
        REWRITERS[args.writer](args, out, written)
    # (frames.bin of --vds is what h5py reads through the virtual dataset)
    converted = (args.byte_order == "big" or frames.dtype.kind == "f") and not args.vds
    chunked = args.tile or args.auto_chunks or args.frames_per_chunk > 1 or args.mask_filter not in (None, "blosc")
    if args.writer in REWRITERS or args.raw_frames or args.unfiltered_edge_chunks or converted or chunked:
        check_read_back(args, out, mask, frames, None if args.vds else data_files)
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
                "pixel_type %s" % (args.vds_type or args.pixel), "byte_order %s" % args.byte_order,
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
        manifest += ["mask_type %s" % args.mask, "mask_bytes %d" % width,
                     "mask_rules %s" % ("nxmx" if args.nxmx else "detector")]
        native = np.ascontiguousarray(mask, dtype=mask.dtype.newbyteorder("="))
        raw = native.view(np.uint8).reshape(-1, mask.dtype.itemsize)[:, :width]
        with open(os.path.join(out, "mask.bin"), "wb") as f:
            f.write(raw.tobytes())
    if args.constant_frames is None:
        with open(os.path.join(out, "frames.bin"), "wb") as f:
            f.write(frames.astype(frames.dtype.newbyteorder("=")).tobytes())
    manifest += geometry.manifest_lines(args, writer.chain_lines)
    manifest += ["data_file %d %s" % entry for entry in data_files]
    manifest += ["unwritten_frame %d" % n for n in sorted(set(args.unwritten_frames))]
    manifest += writer.vds_lines
    manifest += writer.raw_lines
    if args.channels:
        manifest.append("channels %d" % (frames.shape[1] if frames.ndim == 4 else 1))
    for k, channel_mask in enumerate(writer.channel_masks, 1):
        with open(os.path.join(out, "mask_%d.bin" % k), "wb") as f:
            f.write(np.ascontiguousarray(channel_mask, dtype=channel_mask.dtype.newbyteorder("=")).tobytes())
    if args.missing_data_file is not None and not args.vds:
        k, target = data_files[args.missing_data_file - 1]
        os.remove(os.path.join(out, target))
        manifest.append("missing_data_file %d %s" % (k, target))
        gone = os.path.relpath(os.path.join(out, target), out)
        described = [line for line in described if line.split()[1] != gone]
    manifest += described
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")
