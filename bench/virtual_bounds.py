#!/usr/bin/python3
"""What small virtual-dataset masters cost the plugin: time and peak memory of
plugin_open + plugin_get_header, and of reading frames, for masters whose few
kilobytes of mappings announce millions of frames or hundreds of thousands of
mappings per frame. Not a test: it prints figures.

    bench/virtual_bounds.py [PLUGIN.so] [--out DIR] [--threads N] [--only NAME]

PLUGIN.so defaults to build/libtarvic.so. The masters are written once with
h5py into DIR (default build-bench/virtual-bounds); each case runs in a process
of its own, so that its peak resident memory is its own.
"""

import argparse
import ctypes
import os
import resource
import subprocess
import sys
import threading
import time

FRAME = (8, 8)


def lookup3(data, initval=0):
    """Jenkins' lookup3 hashlittle, the checksum of HDF5's structures."""
    def rot(x, k):
        return ((x << k) | (x >> (32 - k))) & 0xFFFFFFFF

    length = len(data)
    a = b = c = (0xDEADBEEF + length + initval) & 0xFFFFFFFF
    i = 0
    while length - i > 12:
        a = (a + int.from_bytes(data[i:i + 4], "little")) & 0xFFFFFFFF
        b = (b + int.from_bytes(data[i + 4:i + 8], "little")) & 0xFFFFFFFF
        c = (c + int.from_bytes(data[i + 8:i + 12], "little")) & 0xFFFFFFFF
        a = (a - c) & 0xFFFFFFFF; a ^= rot(c, 4); c = (c + b) & 0xFFFFFFFF
        b = (b - a) & 0xFFFFFFFF; b ^= rot(a, 6); a = (a + c) & 0xFFFFFFFF
        c = (c - b) & 0xFFFFFFFF; c ^= rot(b, 8); b = (b + a) & 0xFFFFFFFF
        a = (a - c) & 0xFFFFFFFF; a ^= rot(c, 16); c = (c + b) & 0xFFFFFFFF
        b = (b - a) & 0xFFFFFFFF; b ^= rot(a, 19); a = (a + c) & 0xFFFFFFFF
        c = (c - b) & 0xFFFFFFFF; c ^= rot(b, 4); b = (b + a) & 0xFFFFFFFF
        i += 12
    tail = data[i:] + bytes(12 - (length - i))
    if length - i == 0:
        return c
    a = (a + int.from_bytes(tail[0:4], "little")) & 0xFFFFFFFF
    b = (b + int.from_bytes(tail[4:8], "little")) & 0xFFFFFFFF
    c = (c + int.from_bytes(tail[8:12], "little")) & 0xFFFFFFFF
    c ^= b; c = (c - rot(b, 14)) & 0xFFFFFFFF
    a ^= c; a = (a - rot(c, 11)) & 0xFFFFFFFF
    b ^= a; b = (b - rot(a, 25)) & 0xFFFFFFFF
    c ^= b; c = (c - rot(b, 16)) & 0xFFFFFFFF
    a ^= c; a = (a - rot(c, 4)) & 0xFFFFFFFF
    b ^= a; b = (b - rot(a, 14)) & 0xFFFFFFFF
    c ^= b; c = (c - rot(b, 24)) & 0xFFFFFFFF
    return c


def replace_in_mapping_object(path, old, new):
    """Replaces `old` by `new` (as long) inside the virtual dataset's mapping
    object of `path` and stores the object's checksum again."""
    data = bytearray(open(path, "rb").read())
    at = data.find(old)
    heap = data.rfind(b"GCOL", 0, at)
    position = heap + 16
    while True:  # the heap's objects: index (2), count (2), reserved (4), size (8), bytes
        size = int.from_bytes(data[position + 8:position + 16], "little")
        start = position + 16
        if start <= at < start + size:
            break
        position = start + (size + 7) // 8 * 8
    data[at:at + len(old)] = new
    data[start + size - 4:start + size] = lookup3(bytes(data[start:start + size - 4])).to_bytes(4, "little")
    open(path, "wb").write(data)


def write_masters(out):
    import h5py
    import numpy as np

    os.makedirs(out, exist_ok=True)
    frames = 4_000_000
    written = 4  # frames actually stored in the source: the rest are never written

    def source(name, n):
        with h5py.File(os.path.join(out, name), "w") as f:
            d = f.create_dataset("data", shape=(n,) + FRAME, maxshape=(None,) + FRAME, chunks=(1,) + FRAME,
                                 dtype="u2")
            d[:written] = np.arange(written * FRAME[0] * FRAME[1], dtype="u2").reshape((written,) + FRAME)

    def nxmx(f):
        f.create_group("/entry/instrument/detector")
        f["/entry/instrument/detector/x_pixel_size"] = 7.5e-5
        f["/entry/instrument/detector/y_pixel_size"] = 7.5e-5
        return f.require_group("/entry/data")

    source("source.h5", frames)
    # One mapping of 4,000,000 frames.
    with h5py.File(os.path.join(out, "all-4m.h5"), "w") as f:
        layout = h5py.VirtualLayout(shape=(frames,) + FRAME, dtype="u2")
        layout[:] = h5py.VirtualSource("source.h5", "data", shape=(frames,) + FRAME)
        nxmx(f).create_virtual_dataset("data", layout, fillvalue=0)
    # Two mappings of every other frame.
    with h5py.File(os.path.join(out, "strided-4m.h5"), "w") as f:
        layout = h5py.VirtualLayout(shape=(frames,) + FRAME, dtype="u2")
        vs = h5py.VirtualSource("source.h5", "data", shape=(frames,) + FRAME)
        layout[0::2] = vs[0:frames // 2]
        layout[1::2] = vs[frames // 2:]
        nxmx(f).create_virtual_dataset("data", layout, fillvalue=0)
    # A virtual dataset over another one of 4,000,000 frames.
    with h5py.File(os.path.join(out, "inner-4m.h5"), "w") as f:
        layout = h5py.VirtualLayout(shape=(frames,) + FRAME, dtype="u2")
        layout[:] = h5py.VirtualSource("source.h5", "data", shape=(frames,) + FRAME)
        f.create_virtual_dataset("data", layout, fillvalue=0)
    with h5py.File(os.path.join(out, "nested-4m.h5"), "w") as f:
        layout = h5py.VirtualLayout(shape=(frames,) + FRAME, dtype="u2")
        layout[:] = h5py.VirtualSource("inner-4m.h5", "data", shape=(frames,) + FRAME)
        nxmx(f).create_virtual_dataset("data", layout, fillvalue=0)
    # An unlimited mapping of blocks of 1 frame whose names hold no %b: the
    # writer's "stack_%b" patched to "stack_00", a dataset in the master itself.
    with h5py.File(os.path.join(out, "no-block-4m.h5"), "w") as f:
        group = nxmx(f)
        group.create_dataset("stack_00", data=np.ones((1,) + FRAME, dtype="u2"), chunks=(1,) + FRAME)
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        space = h5py.h5s.create_simple((frames,) + FRAME, (h5py.h5s.UNLIMITED,) + FRAME)
        virtual = h5py.h5s.create_simple((frames,) + FRAME, (h5py.h5s.UNLIMITED,) + FRAME)
        virtual.select_hyperslab((0, 0, 0), (h5py.h5s.UNLIMITED, 1, 1), (1, 1, 1), (1,) + FRAME)
        dcpl.set_virtual(virtual, b".", b"/entry/data/stack_%b", h5py.h5s.create_simple((1,) + FRAME))
        h5py.h5d.create(group.id, b"data", h5py.h5t.py_create("u2"), space, dcpl=dcpl)
    replace_in_mapping_object(os.path.join(out, "no-block-4m.h5"), b"stack_%b\0", b"stack_00\0")
    # K mappings of one pixel each, every frame from one source.
    for k, (rows, columns) in {128_000: (320, 400), 512_000: (640, 800)}.items():
        name = "pixels-%dk.h5" % (k // 1000)
        with h5py.File(os.path.join(out, name), "w") as f:
            group = nxmx(f)
            group.create_dataset("stack", data=np.arange(2 * rows * columns, dtype="u2").reshape(2, rows, columns),
                                 chunks=(1, rows, columns))
            layout = h5py.VirtualLayout(shape=(2, rows, columns), dtype="u2")
            vs = h5py.VirtualSource(".", "/entry/data/stack", shape=(2, rows, columns))
            for r in range(rows):
                for c in range(columns):
                    layout[:, r, c] = vs[:, r, c]
            group.create_virtual_dataset("data", layout, fillvalue=0)
    # 131,072 mappings of 32-pixel strips of a 4-Mpixel frame, rows upside down,
    # from one bitshuffle-LZ4 source frame.
    import hdf5plugin
    rows, columns, strip = 2048, 2048, 32
    with h5py.File(os.path.join(out, "strips-131k.h5"), "w") as f:
        group = nxmx(f)
        data = (np.arange(2 * rows * columns) % 5000).astype("u2").reshape(2, rows, columns)
        group.create_dataset("stack", data=data, chunks=(1, rows, columns),
                             **hdf5plugin.Bitshuffle(nelems=0, cname="lz4"))
        layout = h5py.VirtualLayout(shape=(2, rows, columns), dtype="u2")
        vs = h5py.VirtualSource(".", "/entry/data/stack", shape=(2, rows, columns))
        for r in range(rows):
            for c in range(0, columns, strip):
                layout[:, r, c:c + strip] = vs[:, rows - 1 - r, c:c + strip]
        group.create_virtual_dataset("data", layout, fillvalue=0)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run_case(plugin_path, master, frames, threads):
    """In this process: the header, then `frames` read by `threads` threads."""
    plugin = ctypes.CDLL(plugin_path)
    info = (ctypes.c_int * 1024)()
    flag = ctypes.c_int(0)
    base = peak_mb()
    start = time.perf_counter()
    plugin.plugin_open(master.encode(), info, ctypes.byref(flag))
    w, h, b, n = (ctypes.c_int() for _ in range(4))
    x, y = ctypes.c_float(), ctypes.c_float()
    plugin.plugin_get_header(ctypes.byref(w), ctypes.byref(h), ctypes.byref(b), ctypes.byref(x), ctypes.byref(y),
                             ctypes.byref(n), info, ctypes.byref(flag))
    header = time.perf_counter() - start
    line = "%-16s header %7.3f s flag %d, %d frames, %+7.1f MB" % (os.path.basename(master), header, flag.value,
                                                                    n.value, peak_mb() - base)
    if flag.value != 0:
        print(line)
        return
    numbers = [f for f in frames if f <= n.value] or [1]
    times = []

    def reader(t):
        array = (ctypes.c_int * (w.value * h.value))()
        f = ctypes.c_int(0)
        for i in range(t, len(numbers), threads):
            number = ctypes.c_int(numbers[i])
            begin = time.perf_counter()
            plugin.plugin_get_data(ctypes.byref(number), None, None, array, info, ctypes.byref(f))
            times.append((time.perf_counter() - begin, f.value))

    start = time.perf_counter()
    workers = [threading.Thread(target=reader, args=(t,)) for t in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    total = time.perf_counter() - start
    flags = sorted(set(f for _, f in times))
    print("%s; %d frames on %d threads %.3f s, slowest %.4f s, flags %s, peak %+7.1f MB" % (
        line, len(numbers), threads, total, max(t for t, _ in times), flags, peak_mb() - base))
    plugin.plugin_close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("plugin", nargs="?", default="build/libtarvic.so")
    parser.add_argument("--out", default="build-bench/virtual-bounds")
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--only")
    parser.add_argument("--case", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        master, frames = args.case
        run_case(os.path.abspath(args.plugin), master, [int(f) for f in frames.split(",")], args.threads)
        return
    if not os.path.exists(os.path.join(args.out, "strips-131k.h5")):
        write_masters(args.out)
    spread = ",".join(str(f) for f in [1, 2, 3, 4] + list(range(1_000_001, 4_000_001, 250_000)) + [4_000_000])
    cases = [("all-4m.h5", spread), ("strided-4m.h5", spread), ("nested-4m.h5", spread),
             ("no-block-4m.h5", spread), ("pixels-128k.h5", "1,2"), ("pixels-512k.h5", "1,2"),
             ("strips-131k.h5", "1,2")]
    for name, frames in cases:
        if args.only and args.only != name:
            continue
        master = os.path.join(args.out, name)
        print("%s: %d bytes" % (name, os.path.getsize(master)), flush=True)
        subprocess.run([sys.executable, __file__, args.plugin, "--threads", str(args.threads), "--case", master,
                        frames], check=False)


if __name__ == "__main__":
    main()
