#!/usr/bin/python3
"""Writes one synthetic detector collection for the frame-throughput benchmark.

The files look like what a pixel-array detector writes: a master file with the
pixel sizes, the pixel mask and the image count, and external links
/entry/data/data_000001 ... into data files that each hold a stack of frames
under /entry/data/data, one frame per chunk (--frames-per-chunk: several, not
with zstd), compressed with bitshuffle-LZ4,
the LZ4 filter, bitshuffle-zstd, bitshuffle without compression, zstd, or
deflate (h5py's gzip at level 4) with or without the byte shuffle before it.
The HDF5 library here has no zstd filter: zstd chunks are compressed by the zstd
library itself (libzstd, through ctypes; bitshuffle's blocks transposed by
the bitshuffle library) and written directly.

Frames are diffraction-like: a low Poisson background, a few hundred sharp
spots (some of them saturated), and module gaps that hold the saturation value
and are marked in the mask (bit 0), together with a few dead (bit 1) and hot
(bit 3) pixels.

Run with Debian's /usr/bin/python3 (h5py + hdf5plugin). The folder is left
alone when it already holds a collection written with the same options.
"""

import argparse
import ctypes
import glob
import os
import shutil
import sys

import h5py
import hdf5plugin
import numpy as np

MODULE_WIDTH, MODULE_HEIGHT = 1030, 514  # pixels of one module
GAP_WIDTH, GAP_HEIGHT = 10, 37           # pixels between modules


def gap_mask(height, width):
    rows = (np.arange(height) % (MODULE_HEIGHT + GAP_HEIGHT)) >= MODULE_HEIGHT
    cols = (np.arange(width) % (MODULE_WIDTH + GAP_WIDTH)) >= MODULE_WIDTH
    return rows[:, None] | cols[None, :]


def pixel_mask(height, width, rng):
    mask = np.zeros((height, width), dtype=np.uint32)
    mask[gap_mask(height, width)] = 1
    count = height * width
    dead = rng.choice(count, size=max(1, count // 20000), replace=False)
    hot = rng.choice(count, size=max(1, count // 50000), replace=False)
    mask.flat[dead] |= 2
    mask.flat[hot] |= 8
    return mask


def frame(height, width, dtype, gaps, rng, spots=300, background=0.4):
    all_ones = np.iinfo(dtype).max
    # Counts above what the counter can take come out as all ones (overloaded).
    overload = all_ones if dtype == np.uint16 else 1 << 20
    image = rng.poisson(background, size=(height, width)).astype(np.int64)
    radius = 3
    offsets = np.arange(-radius, radius + 1)
    for _ in range(spots):
        y = int(rng.integers(radius, height - radius))
        x = int(rng.integers(radius, width - radius))
        sigma = rng.uniform(0.6, 1.4)
        # Mostly weak spots, and a few strong enough to overload their centre.
        peak = rng.exponential(2000.0) if rng.random() > 0.02 else 3.0e6
        stamp = peak * np.exp(-(offsets[:, None] ** 2 + offsets[None, :] ** 2) / (2 * sigma * sigma))
        image[y - radius:y + radius + 1, x - radius:x + radius + 1] += stamp.astype(np.int64)
    image[image >= overload] = all_ones
    image[gaps] = all_ones
    return image.astype(dtype)


def compression(name):
    """create_dataset's filter options; for the zstd sets, the pipeline that
    names the filter, whose chunks direct_chunk() makes."""
    return {"bslz4": hdf5plugin.Bitshuffle(nelems=0, cname="lz4"), "lz4": hdf5plugin.LZ4(nbytes=0),
            "bsnone": hdf5plugin.Bitshuffle(nelems=0, cname="none"),
            "deflate": {"compression": "gzip", "compression_opts": 4},
            "shuffle-deflate": {"compression": "gzip", "compression_opts": 4, "shuffle": True},
            "bszstd": {"compression": 32008, "compression_opts": (0, 3, 3)},
            "zstd": {"compression": 32015, "compression_opts": (3,), "allow_unknown_filter": True}}[name]


class ZstdChunks:
    """Chunks of the zstd filter (one frame) and of bitshuffle with zstd (the
    12-byte header, then per block of 8 KiB its 4-byte size and a zstd frame
    of its transposed elements), made by the zstd and bitshuffle libraries."""

    def __init__(self):
        self.zstd = ctypes.CDLL("libzstd.so.1")
        self.zstd.ZSTD_compressBound.restype = ctypes.c_size_t
        self.zstd.ZSTD_compress.restype = ctypes.c_size_t
        self.zstd.ZSTD_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                                            ctypes.c_int]
        self.bshuf = ctypes.CDLL(glob.glob("/usr/lib/*/hdf5/serial/plugins/libh5bshuf.so")[0])
        self.bshuf.bshuf_trans_bit_elem.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                                    ctypes.c_size_t]

    def frame(self, data):
        out = ctypes.create_string_buffer(self.zstd.ZSTD_compressBound(len(data)))
        size = self.zstd.ZSTD_compress(out, len(out), data, len(data), 3)
        return out.raw[:size]

    def chunk(self, name, image):
        raw = np.ascontiguousarray(image).tobytes()
        if name == "zstd":
            return self.frame(raw)
        size = image.dtype.itemsize
        block = 8192 // size
        elements = image.size
        parts = [len(raw).to_bytes(8, "big"), (block * size).to_bytes(4, "big")]
        for first in range(0, elements - elements % 8, block):
            count = min(block, (elements - first) // 8 * 8)
            transposed = ctypes.create_string_buffer(count * size)
            self.bshuf.bshuf_trans_bit_elem(raw[first * size:(first + count) * size], transposed, count, size)
            stored = self.frame(transposed.raw)
            parts += [len(stored).to_bytes(4, "big"), stored]
        parts.append(raw[(elements - elements % 8) * size:])
        return b"".join(parts)


def write_vds_master(out):
    """master-vds.h5: the same collection with its frames behind /entry/data/data,
    a virtual dataset over the data files as NXmx writers make it (the
    detector's own group kept); written once, beside master.h5."""
    path = os.path.join(out, "master-vds.h5")
    if os.path.exists(path):
        return
    with h5py.File(os.path.join(out, "master.h5"), "r") as master, h5py.File(path + ".part", "w") as vds:
        names = sorted(name for name in master["/entry/data"] if name.startswith("data_"))
        shapes = []
        for name in names:
            with h5py.File(os.path.join(out, name + ".h5"), "r") as data_file:
                frames = data_file["/entry/data/data"]
                shapes.append(frames.shape)
                dtype = frames.dtype
        layout = h5py.VirtualLayout(shape=(sum(shape[0] for shape in shapes),) + shapes[0][1:], dtype=dtype)
        first = 0
        for name, shape in zip(names, shapes):
            layout[first:first + shape[0]] = h5py.VirtualSource(name + ".h5", "/entry/data/data", shape=shape)
            first += shape[0]
        master.copy("/entry/instrument", vds.create_group("entry"))
        vds["/entry"].create_group("data").create_virtual_dataset("data", layout, fillvalue=0)
    os.rename(path + ".part", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--width", type=int, required=True)
    parser.add_argument("--height", type=int, required=True)
    parser.add_argument("--pixel", choices=["u16", "u32"], required=True)
    parser.add_argument("--filter", choices=["bslz4", "lz4", "bszstd", "bsnone", "zstd", "deflate", "shuffle-deflate"],
                        required=True)
    parser.add_argument("--frames", type=int, required=True)
    parser.add_argument("--frames-per-file", type=int, required=True)
    parser.add_argument("--frames-per-chunk", type=int, default=1)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    stamp = " ".join(f"{k}={v}" for k, v in sorted(vars(args).items()) if k != "out")
    stamp_path = os.path.join(args.out, "written-with.txt")
    if os.path.exists(stamp_path) and open(stamp_path).read().strip() == stamp:
        write_vds_master(args.out)
        return 0
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)

    dtype = np.uint16 if args.pixel == "u16" else np.uint32
    rng = np.random.default_rng(args.seed)
    height, width = args.height, args.width
    mask = pixel_mask(height, width, rng)
    gaps = gap_mask(height, width)

    nfiles = (args.frames + args.frames_per_file - 1) // args.frames_per_file
    with h5py.File(os.path.join(args.out, "master.h5"), "w") as master:
        detector = master.create_group("/entry/instrument/detector")
        detector["x_pixel_size"] = np.float32(75e-6)
        detector["y_pixel_size"] = np.float32(75e-6)
        specific = detector.create_group("detectorSpecific")
        specific["pixel_mask"] = mask
        specific["nimages"] = np.uint32(args.frames)
        specific["ntrigger"] = np.uint32(1)
        data = master.create_group("/entry/data")
        for k in range(1, nfiles + 1):
            data[f"data_{k:06d}"] = h5py.ExternalLink(f"data_{k:06d}.h5", "/entry/data/data")

    direct = ZstdChunks() if args.filter in ("zstd", "bszstd") else None
    written = 0
    for k in range(1, nfiles + 1):
        count = min(args.frames_per_file, args.frames - written)
        with h5py.File(os.path.join(args.out, f"data_{k:06d}.h5"), "w") as data_file:
            dataset = data_file.create_dataset("/entry/data/data", shape=(count, height, width), dtype=dtype,
                                               chunks=(min(args.frames_per_chunk, count), height, width),
                                               **compression(args.filter))
            for i in range(count):
                image = frame(height, width, dtype, gaps, rng)
                if direct is None:
                    dataset[i] = image
                else:
                    dataset.id.write_direct_chunk((i, 0, 0), direct.chunk(args.filter, image))
        written += count
        print(f"{args.out}: data file {k} of {nfiles}", file=sys.stderr)

    with open(stamp_path, "w") as stamp_file:
        stamp_file.write(stamp + "\n")
    write_vds_master(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
