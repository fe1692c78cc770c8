"""The frames behind a virtual dataset (--vds): its source files of each
kind, the virtual dataset over them, and the manifest's account of its
mappings."""

import os

import h5py
import numpy as np

from fixture_writer.values import PIXEL_TYPES

VDS_KINDS = ["data-files", "same-file", "strided", "modules", "unlimited", "reshaped", "images", "growing", "nested",
             "pixels"]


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
    n, height, width = frames.shape[0], frames.shape[-2], frames.shape[-1]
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
    if kind == "pixels":
        return [("pixels.h5", frames[:, :, ::-1].copy())]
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


def write_channel_vds(writer, master, frames, out):
    """--vds data-files of frames of channels: a virtual dataset of their rank
    over data files of --frames-per-file frames, or of channel --vds-channel
    of each."""
    args = writer.args
    n, channels, height, width = frames.shape
    sources = vds_sources(args, frames, "data-files")
    written = []
    for name, data in sources:
        with writer.open_file(os.path.join(out, name)) as f:
            writer.frame_dataset(writer.groups(f, "/entry/data"), "data", data, 1)
        written.append(name)
    one = args.vds_channel is not None
    layout = h5py.VirtualLayout(shape=(n, height, width) if one else frames.shape, dtype=frames.dtype)
    for (name, data), first in zip(sources, range(0, n, args.frames_per_file)):
        source = h5py.VirtualSource(name, "/entry/data/data", shape=data.shape)
        layout[first:first + len(data)] = source[:, args.vds_channel] if one else source
    master["/entry/data"].create_virtual_dataset("data", layout, fillvalue=args.vds_fill)
    master.flush()
    previous = os.getcwd()
    os.chdir(out)
    try:
        read = master["/entry/data/data"][()]
    finally:
        os.chdir(previous)
    return read, written


def write_vds(writer, master, store, frames, out):
    """Writes the sources of --vds and the virtual dataset /entry/data/data
    over them; returns what h5py reads through it and the files written."""
    args = writer.args
    kind = args.vds
    if frames.ndim == 4:
        return write_channel_vds(writer, master, frames, out)
    n, height, width = frames.shape
    # The virtual dataset's declared type, which the library converts the sources' to.
    vtype = np.dtype(PIXEL_TYPES[args.vds_type]) if args.vds_type else frames.dtype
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
        dcpl.set_fill_value(np.array(args.vds_fill, dtype=vtype))
        unlimited = (h5py.h5s.UNLIMITED, height, width)
        # Written one frame short of the source, which gives it all.
        space = h5py.h5s.create_simple((n - 1, height, width), unlimited)
        virtual = h5py.h5s.create_simple((n - 1, height, width), unlimited)
        virtual.select_hyperslab((0, 0, 0), (1, 1, 1), block=(h5py.h5s.UNLIMITED, height, width))
        source_space = h5py.h5s.create_simple((n + 1, height, width), unlimited)
        source_space.select_hyperslab((1, 0, 0), (1, 1, 1), block=(h5py.h5s.UNLIMITED, height, width))
        dcpl.set_virtual(virtual, b"growing.h5", b"/entry/data/data", source_space)
        h5py.h5d.create(store.id, b"data", h5py.h5t.py_create(vtype), space, dcpl=dcpl)
    elif kind == "unlimited":
        unlimited_vds(store, vtype, frames.shape, args.frames_per_file, args.vds_fill)
    else:
        layout = h5py.VirtualLayout(shape=frames.shape, dtype=vtype)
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
        elif kind == "pixels":
            # Every pixel a mapping of its own, from the mirrored source.
            (name, data), = sources
            whole = source(name, data)
            for r in range(height):
                for c in range(width):
                    layout[:, r, c] = whole[:, r, width - 1 - c]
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
