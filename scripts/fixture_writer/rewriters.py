"""The other writers (--writer): every file h5py wrote written anew by h5wasm
or repacked by h5repack, and the check that h5py reads back what was
written."""

import json
import os
import shlex
import shutil
import subprocess
import tempfile

import h5py
import numpy as np

from fixture_writer.collection import DETECTOR, SPECIFIC

H5WASM_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "h5wasm")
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


def run_h5wasm(job, scratch):
    if not os.path.isdir(os.path.join(H5WASM_DIR, "node_modules", "h5wasm")):
        raise SystemExit("make_fixture.py: h5wasm is not installed in %s (scripts/install-deps.sh installs it)"
                         % H5WASM_DIR)
    with open(os.path.join(scratch, "job.json"), "w") as f:
        json.dump(job, f)
    subprocess.run(["node", os.path.join(H5WASM_DIR, "make_fixture_h5wasm.mjs"),
                    os.path.join(scratch, "job.json")], check=True)


def read_with_h5wasm(out, paths, dtype):
    """The frames h5wasm reads from /entry/data/data of each of `paths`, as `dtype`."""
    scratch = tempfile.mkdtemp(prefix=".h5wasm-", dir=out)
    try:
        reads = [{"path": os.path.join(out, path), "dataset": "/entry/data/data",
                  "out": os.path.join(scratch, "%d.bin" % k)} for k, path in enumerate(paths)]
        run_h5wasm({"read": reads}, scratch)
        return [np.fromfile(read["out"], dtype=dtype.newbyteorder("<")) for read in reads]
    finally:
        shutil.rmtree(scratch)


def rewrite_with_h5wasm(args, out, written):
    scratch = tempfile.mkdtemp(prefix=".h5wasm-", dir=out)
    try:
        job = {"files": []}
        for number, relative in enumerate(written):
            path = os.path.join(out, relative)
            with h5py.File(path, "r") as f:
                job["files"].append({"path": path + ".h5wasm", "track_order": tracks_order(f),
                                     "items": h5wasm_items(f, os.path.join(scratch, "%d-" % number))})
        run_h5wasm(job, scratch)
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


def check_read_back(args, out, mask, frames, data_files):
    """What the writer's library (h5wasm for its files, h5py for the others)
    reads from the files is what was written."""
    paths = [target for _, target in data_files or [(0, "master.h5")]]
    if args.writer == "h5wasm":
        parts = read_with_h5wasm(out, paths, frames.dtype)
    else:
        parts = []
        for path in paths:
            # External raw files are named from their data file's folder,
            # which the library takes from the current directory.
            previous = os.getcwd()
            os.chdir(os.path.dirname(os.path.join(out, path)))
            try:
                with h5py.File(os.path.join(out, path), "r") as f:
                    parts.append(f["/entry/data/data"][()])
            finally:
                os.chdir(previous)
    if not np.array_equal(np.concatenate(parts).reshape(frames.shape), frames, equal_nan=frames.dtype.kind == "f"):
        raise SystemExit("make_fixture.py: the frames %s reads differ from those written" % args.writer)
    # (h5py reads no Blosc: its filter is not installed)
    if mask is not None and not args.channel_masks and args.mask_filter != "blosc":
        with h5py.File(os.path.join(out, "master.h5"), "r") as f:
            stored = f[(SPECIFIC if SPECIFIC in f else DETECTOR) + "/pixel_mask"][()]
        if not np.array_equal(stored, mask):
            raise SystemExit("make_fixture.py: the pixel mask h5py reads differs from the one written")


REWRITERS = {"h5wasm": rewrite_with_h5wasm, "h5repack": rewrite_with_h5repack}
