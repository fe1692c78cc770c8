"""Writes a collection with h5py: the master file with its metadata, and the
frames in data files, in the master or (fixture_writer.virtual) behind a
virtual dataset, stored as the options ask."""

import ctypes
import os
import subprocess

import h5py
import hdf5plugin
import numpy as np

from fixture_writer import blosc
from fixture_writer.geometry import write_geometry
from fixture_writer.values import MASK_U24, frame_values, mask_values, stored_scalar
from fixture_writer.virtual import write_vds

# Library-version bounds (low, high) that give each superblock version.
LIBVER = {0: (h5py.h5f.LIBVER_EARLIEST, h5py.h5f.LIBVER_LATEST),
          2: (h5py.h5f.LIBVER_V18, h5py.h5f.LIBVER_V18),
          3: (h5py.h5f.LIBVER_V110, h5py.h5f.LIBVER_V110)}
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


# The frame datasets' filters (--filter), as create_dataset takes them. h5py
# has no zstd filter: its datasets name filter 32015 (optional, so that their
# chunks are stored unfiltered), or bitshuffle with zstd, which h5wasm then
# applies (--writer h5wasm).
FILTERS = {
    "none": {}, "lz4": hdf5plugin.LZ4(), "bitshuffle": hdf5plugin.Bitshuffle(cname="lz4"),
    "bitshuffle-zstd": hdf5plugin.Bitshuffle(cname="zstd"), "bitshuffle-none": hdf5plugin.Bitshuffle(cname="none"),
    "zstd": {"compression": 32015, "compression_opts": (3,), "allow_unknown_filter": True},
    "deflate": {"compression": "gzip"}, "shuffle-deflate": {"compression": "gzip", "shuffle": True},
    "fletcher32": {"fletcher32": True},
    "shuffle-deflate-fletcher32": {"compression": "gzip", "shuffle": True, "fletcher32": True},
    "shuffle-lz4": dict(shuffle=True, **hdf5plugin.LZ4()), "lzf": {"compression": "lzf"},
    "scaleoffset": {"scaleoffset": 0}, "scaleoffset-deflate": {"scaleoffset": 0, "compression": "gzip"},
}
# Blosc (32001) with each codec, after Blosc's byte shuffle ("blosc-lz4"), its
# bitshuffle ("blosc-lz4-bitshuffle") or neither ("blosc-lz4-noshuffle"): its
# chunks are written as they are (fixture_writer/blosc.py).
FILTERS.update({name: {} for name in blosc.NAMES})


class Writer:
    def __init__(self, args):
        self.args = args
        self.vds_lines = []  # the manifest lines of --vds
        self.raw_lines = []  # the manifest lines of --external-raw
        self.channel_masks = []  # of --channel-masks, channel by channel
        self.chain_lines = []  # the manifest's xds_* lines of --chain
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
        if frames.ndim == 4:
            return self.channel_dataset(parent, name, frames)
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
        chunks = (per_chunk,) + (tuple(args.tile) if args.tile else (height, width))
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        if args.fill_value is not None:
            dcpl.set_fill_value(np.array(args.fill_value, dtype=frames.dtype))
        if args.index == "implicit":
            dcpl.set_alloc_time(h5py.h5d.ALLOC_TIME_EARLY)
        compression = FILTERS[args.filter]
        if args.bitshuffle_block is not None:
            compression = hdf5plugin.Bitshuffle(nelems=args.bitshuffle_block, cname="lz4")
        if args.unfiltered_edge_chunks:
            # h5py's create_dataset sets the chunk shape anew, which clears the
            # chunk options: the dataset is made from the property list itself.
            dcpl.set_chunk(chunks)
            dcpl.set_filter(compression["compression"], h5py.h5z.FLAG_OPTIONAL, compression["compression_opts"])
            if self.lib.H5Pset_chunk_opts(dcpl.id, DONT_FILTER_PARTIAL_CHUNKS) < 0:
                raise RuntimeError("H5Pset_chunk_opts failed")
            space = h5py.h5s.create_simple(frames.shape, tuple(h5py.h5s.UNLIMITED if m is None else m
                                                               for m in maxshape))
            dataset = h5py.Dataset(h5py.h5d.create(parent.id, name.encode(), h5py.h5t.py_create(frames.dtype),
                                                   space, dcpl=dcpl))
        elif args.external_raw:
            return self.external_raw_dataset(parent, name, frames)
        elif args.filter in blosc.NAMES:
            dataset = parent.create_dataset(
                name, shape=frames.shape, maxshape=maxshape, chunks=chunks, dtype=frames.dtype, dcpl=dcpl,
                compression=blosc.FILTER, compression_opts=blosc.filter_options(args.filter, frames.dtype, chunks),
                allow_unknown_filter=True)
            blosc.write_chunks(dataset, args.filter, frames)
            return self.frame_attributes(dataset, first, n)
        else:
            dataset = parent.create_dataset(name, shape=frames.shape, maxshape=maxshape,
                                            chunks=None if args.contiguous else args.auto_chunks or chunks,
                                            dtype=frames.dtype, dcpl=dcpl, **compression)
        # Constant frames are written at once: chunks of many large frames are
        # then compressed once each, not again for each of their frames.
        for k in range(0 if args.constant_frames is None else n, n):
            if first + k in args.raw_frames:
                # every filter skipped
                skipped = (1 << dataset.id.get_create_plist().get_nfilters()) - 1
                dataset.id.write_direct_chunk((k, 0, 0), np.ascontiguousarray(frames[k]).tobytes(),
                                              filter_mask=skipped)
            elif first + k in args.partly_written_frames:
                dataset[k, :args.tile[0]] = frames[k, :args.tile[0]]
            elif first + k not in args.unwritten_frames:
                dataset[k] = frames[k]
        if args.constant_frames is not None:
            dataset[...] = frames
        return self.frame_attributes(dataset, first, n)

    def frame_attributes(self, dataset, first, n):
        """The frame numbers of a frame dataset, and its index in the format asked for."""
        dataset.attrs["image_nr_low"] = np.uint64(first)
        dataset.attrs["image_nr_high"] = np.uint64(first + n - 1)
        if self.args.index == "btree1" and self.args.superblock == 3:
            if self.lib.H5Dformat_convert(dataset.id.id) < 0:
                raise RuntimeError("H5Dformat_convert failed")
        return dataset

    def channel_dataset(self, parent, name, frames):
        """A (frames, channels, height, width) dataset (--channels) in chunks of
        --frames-per-chunk frames of --channel-chunk channels, the filter asked for."""
        args = self.args
        n, channels, height, width = frames.shape
        chunks = (args.frames_per_chunk, args.channel_chunk, height, width)
        dataset = parent.create_dataset(name, data=frames, maxshape=(None, channels, height, width),
                                        chunks=None if args.contiguous else chunks, **FILTERS[args.filter])
        dataset.attrs["image_nr_low"] = np.uint64(1)
        return dataset

    def write_channels(self, master, detector):
        """The channels' names (/entry/data/channel), and for each channel
        threshold_K_channel (NXdetector_channel) with its threshold energy and,
        with --channel-masks, its own pixel mask."""
        args = self.args
        names = ["threshold_%d" % (k + 1) for k in range(args.channels)]
        master["/entry/data"].create_dataset("channel", data=np.array([n.encode() for n in names]))
        masks = []
        for k, name in enumerate(names):
            group = self.groups(master, detector + "/" + name + "_channel")
            group.attrs["NX_class"] = np.bytes_("NXdetector_channel")
            energy = group.create_dataset("threshold_energy", data=np.float32(4000.0 + 2500.0 * k))
            energy.attrs["units"] = np.bytes_("eV")
            if args.channel_masks:
                mask = np.roll(mask_values(args), 7 * k)
                if args.misshapen_channel_mask == k + 1:
                    mask = mask[:3, :3]  # fits no frame of the channels
                group.create_dataset("pixel_mask", data=mask)
                masks.append(mask)
        return masks

    def external_raw_dataset(self, parent, name, frames):
        """A contiguous dataset of `frames` whose bytes lie in two raw files beside
        the file that holds it (--external-raw): the first part, which ends
        inside an element, 16 bytes into FILE.NAME.raw1, the rest from the start
        of FILE.NAME.raw2, its size unlimited. The library opens them from the
        current directory, which is that folder while they are written."""
        folder, stem = os.path.split(os.path.abspath(parent.file.filename))
        first = frames.nbytes // 2 + 1
        names = ["%s.%s.raw%d" % (stem, name, k) for k in (1, 2)]
        stored = [os.path.join(folder, n) if self.args.external_raw == "absolute" else n for n in names]
        with open(os.path.join(folder, names[0]), "wb") as f:
            f.write(b"\xa5" * 16)
        previous = os.getcwd()
        os.chdir(folder)
        try:
            dataset = parent.create_dataset(name, shape=frames.shape, dtype=frames.dtype,
                                            external=[(stored[0], 16, first), (stored[1], 0, h5py.h5f.UNLIMITED)])
            dataset[...] = frames
            parent.file.flush()
        finally:
            os.chdir(previous)
        self.raw_lines += ["external_raw %s" % os.path.join(folder, n) for n in names]
        return dataset

    def metadata_layout(self):
        """The creation properties of the metadata datasets: compact with
        --compact-metadata, else the library's default (contiguous)."""
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        if self.args.compact_metadata:
            dcpl.set_layout(h5py.h5d.COMPACT)
        return dcpl

    def scalar(self, group, name, value):
        """A scalar dataset holding `value` (a numpy scalar array), in the byte order asked for."""
        if self.args.byte_order == "big":
            value = big_endian(value)
        dataset = h5py.h5d.create(group.id, name.encode(), h5py.h5t.py_create(value.dtype),
                                  h5py.h5s.create(h5py.h5s.SCALAR), dcpl=self.metadata_layout())
        dataset.write(h5py.h5s.ALL, h5py.h5s.ALL, value)
        return h5py.Dataset(dataset)

    def write(self, out):
        args = self.args
        mask = None if args.no_mask or args.channel_masks else mask_values(args)
        frames = frame_values(args, mask)
        if args.channels:
            # Channel k a frame set of its own (seed + k), frames of channels.
            seed = args.seed
            per_channel = []
            for k in range(args.channels):
                args.seed = seed + k
                per_channel.append(frame_values(args, mask))
            args.seed = seed
            frames = np.stack(per_channel, axis=1)
        if args.byte_order == "big":
            mask = None if mask is None else big_endian(mask)
            frames = big_endian(frames)
        fill = args.fill_value or 0
        for n in args.unwritten_frames:
            frames[n - 1] = fill
        for n in args.partly_written_frames:
            frames[n - 1, args.tile[0]:] = fill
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
            if args.geometry:
                self.chain_lines = write_geometry(self, master, args)
            if args.channels:
                self.groups(master, "/entry/data")
                self.channel_masks = self.write_channels(master, detector)
            if mask is not None:
                name = "stored_pixel_mask" if soft else "pixel_mask"
                dcpl = self.metadata_layout()
                if args.mask_chunked is not None:
                    rows, columns = (args.mask_chunked + [args.height, args.width][len(args.mask_chunked):])[:2]
                    dcpl.set_chunk((rows or args.height, columns))
                if args.mask_filter == "deflate":
                    dcpl.set_deflate(4)
                elif args.mask_filter == "blosc":
                    dcpl.set_filter(blosc.FILTER, h5py.h5z.FLAG_OPTIONAL,
                                    blosc.filter_options("blosc-lz4", mask.dtype, dcpl.get_chunk()))
                elif args.mask_filter == "bitshuffle":
                    bitshuffle = hdf5plugin.Bitshuffle(cname="lz4")
                    dcpl.set_filter(bitshuffle["compression"], h5py.h5z.FLAG_OPTIONAL, bitshuffle["compression_opts"])
                stored = h5py.h5t.py_create(mask.dtype).copy()
                if args.mask == MASK_U24:
                    stored.set_size(3)
                space = h5py.h5s.create_simple(mask.shape)
                created = h5py.h5d.create(master[specific or detector].id, name.encode(), stored, space, dcpl=dcpl)
                if args.mask_filter == "blosc":
                    blosc.write_chunks(h5py.Dataset(created), "blosc-lz4", mask)
                else:
                    created.write(h5py.h5s.ALL, h5py.h5s.ALL, mask)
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
        if self.channel_masks:
            mask = self.channel_masks[0]  # mask.bin: the first channel's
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


def big_endian(values):
    return values.astype(values.dtype.newbyteorder(">"))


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
