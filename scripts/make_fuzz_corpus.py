#!/usr/bin/python3
"""Writes the fuzzers' seed corpora and their fixed collection from the
fixture writer's small files (run with Debian's python3, which has h5py).

  tests/fuzz/collection/      master.h5 and data_000001.h5 of one valid
                              collection, and every other file a master seed
                              links to (module_1.h5, data/data_000001.h5, ...):
                              the files a fuzz target keeps fixed
  tests/fuzz/corpus/master/   master files of many kinds (fuzz_master)
  tests/fuzz/corpus/datafile/ data files of many kinds (fuzz_datafile)
  tests/fuzz/corpus/structures/  master and data files (fuzz_structures)
  tests/fuzz/corpus/decoders/ stored chunks of every filter behind the
                              decoder target's selector bytes
                              (tests/fuzz/structures_driver.h)

With the argument "decoders" only the decoders' seeds are written anew.

Every collection has 6 x 4 pixels and 2 frames per data file, like the fixed
one, so that a fuzzed master finds a data file it fits and a fuzzed data file
a master it fits; beside the fixed master lie the files of every master seed,
so that each seed reaches its frames. Run it again after changing the fixture writer (the files
differ from run to run in the object headers' time stamps).
"""

import os
import shutil
import subprocess
import sys
import tempfile

import h5py

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WRITER = os.path.join(ROOT, "scripts", "make_fixture.py")
FUZZ = os.path.join(ROOT, "tests", "fuzz")
# Options given later override these.
GEOMETRY = ["--width", "6", "--height", "4", "--frames", "2", "--frames-per-file", "2"]

FIXED = ["--filter", "lz4"]
# Masters of the fixture writer's --layout kinds, for fuzz_structures, by the seed's name.
LAYOUT_SEEDS = {"renamed-groups": "dense-attributes-nx-classes.h5"}

# name: writer options
MASTERS = {
    "sb3-compact": [],
    "sb2": ["--superblock", "2"],
    "sb0-symbol-tables": ["--superblock", "0"],
    "dense-links": ["--links", "dense"],
    "soft-links": ["--soft-links"],
    "continuation": ["--continuation"],
    "sb0-continuation": ["--superblock", "0", "--continuation"],
    "in-master-lz4": ["--in-master", "--filter", "lz4"],
    "in-master-bitshuffle": ["--in-master", "--filter", "bitshuffle", "--index", "fixed"],
    "in-master-contiguous": ["--in-master", "--contiguous"],
    "in-master-sb0": ["--in-master", "--superblock", "0"],
    "mask-chunked-i8": ["--mask", "i8", "--mask-chunked"],
    "mask-u64-f8-sizes": ["--mask", "u64", "--pixel-size-type", "f8"],
    "ntrigger-3-i2": ["--ntrigger", "3", "--nimages-type", "i2"],
    "no-ntrigger": ["--no-ntrigger"],
    "subdir": ["--external", "subdir"],
    "sb0-tracked-nested": ["--superblock", "0", "--group-kinds", "plain,tracked,plain,tracked,plain", "--soft-links",
                           "--pixel-size-links"],
    "sb3-user-block": ["--user-block", "512", "--group-kinds", "tracked,plain,dense"],
    "nxmx-vds-data-files": ["--nxmx", "--vds", "data-files"],
    "nxmx-vds-modules": ["--nxmx", "--vds", "modules", "--no-mask"],
    "nxmx-vds-unlimited": ["--nxmx", "--vds", "unlimited", "--frames-per-file", "1"],
    "vds-same-file-detector": ["--vds", "same-file", "--frames-per-file", "1"],
    "vds-strided": ["--vds", "strided"],
    "nxmx-vds-pixels": ["--nxmx", "--vds", "pixels"],
    "vds-growing": ["--vds", "growing"],
    "nxmx-channels-in-master": ["--nxmx", "--in-master", "--channels", "2", "--channel-masks"],
}

DATAFILES = {
    "btree1-lz4": ["--filter", "lz4", "--index", "btree1"],
    "fixed-bitshuffle": ["--filter", "bitshuffle", "--index", "fixed"],
    "extensible-bitshuffle-u32": ["--filter", "bitshuffle", "--index", "extensible", "--pixel", "u32"],
    "btree2-lz4-i32": ["--filter", "lz4", "--index", "btree2", "--pixel", "i32"],
    "single-none": ["--index", "single", "--frames-per-file", "1"],
    "implicit-u8": ["--index", "implicit", "--pixel", "u8"],
    "extensible-none": ["--index", "extensible"],
    "contiguous": ["--contiguous"],
    "sb0-btree1": ["--superblock", "0"],
    "sb2-bitshuffle": ["--superblock", "2", "--filter", "bitshuffle"],
    "dense-links": ["--links", "dense"],
    "continuation": ["--continuation", "--filter", "lz4"],
    "unwritten-frame": ["--index", "fixed", "--unwritten-frames", "2", "--filter", "lz4"],
    "two-frames-per-chunk": ["--frames-per-chunk", "2", "--filter", "bitshuffle"],
    "two-frames-per-chunk-lz4": ["--frames-per-chunk", "2", "--filter", "lz4"],
    "two-frames-per-chunk-deflate": ["--frames-per-chunk", "2", "--filter", "shuffle-deflate"],
    "two-frames-per-chunk-bitshuffle-none": ["--frames-per-chunk", "2", "--filter", "bitshuffle-none"],
    "tiles-of-two-frames-lz4": ["--frames-per-chunk", "2", "--tile", "2", "4", "--filter", "lz4"],
    "sb0-user-block-tracked": ["--superblock", "0", "--user-block", "512", "--group-kinds", "tracked,plain"],
    "external-raw": ["--external-raw", "relative"],
}

# The first selector byte of the decoder target for each filter (the second
# is the element size); the pipelines of deflate have the chunk's element
# count after them.
DECODER_FILTER = {"lz4": 0x00, "bitshuffle": 0x01, "bitshuffle-zstd": 0x10, "bitshuffle-none": 0x20,
                  "zstd": 0x30, "deflate": 0x40, "shuffle-deflate": 0x50, "shuffle-deflate-fletcher32": 0x60,
                  "fletcher32": 0x70}
DECODER_FILTER.update({name: 0x02 for name in ("blosc-blosclz", "blosc-lz4", "blosc-zlib-bitshuffle",
                                                "blosc-zstd-noshuffle")})
COUNTED = {"deflate", "shuffle-deflate", "shuffle-deflate-fletcher32"}
H5WASM = ["--writer", "h5wasm", "--superblock", "0"]
DECODERS = {
    "lz4-u16": ["--filter", "lz4"],
    "lz4-u32": ["--filter", "lz4", "--pixel", "u32"],
    "bitshuffle-u16": ["--filter", "bitshuffle"],
    "bitshuffle-u8": ["--filter", "bitshuffle", "--pixel", "u8"],
    "bitshuffle-u32-large": ["--filter", "bitshuffle", "--pixel", "u32", "--width", "100", "--height", "90"],
    "lz4-u16-large": ["--filter", "lz4", "--width", "40", "--height", "30"],
    "bitshuffle-zstd-u16": ["--filter", "bitshuffle-zstd"] + H5WASM,
    "bitshuffle-zstd-u32-large": ["--filter", "bitshuffle-zstd", "--pixel", "u32", "--width", "100",
                                  "--height", "90"] + H5WASM,
    "bitshuffle-none-u16": ["--filter", "bitshuffle-none", "--width", "101", "--height", "90"],
    "zstd-u16": ["--filter", "zstd"] + H5WASM,
    "zstd-u32-large": ["--filter", "zstd", "--pixel", "u32", "--width", "100", "--height", "90"] + H5WASM,
    "deflate-u16": ["--filter", "deflate", "--width", "40", "--height", "30"],
    "shuffle-deflate-u32": ["--filter", "shuffle-deflate", "--pixel", "u32"],
    "shuffle-deflate-fletcher32-u16": ["--filter", "shuffle-deflate-fletcher32", "--width", "40", "--height", "30"],
    "fletcher32-u8": ["--filter", "fletcher32", "--pixel", "u8", "--width", "13", "--height", "7"],
    "blosc-blosclz-u16": ["--filter", "blosc-blosclz", "--width", "40", "--height", "30"],
    "blosc-lz4-u32": ["--filter", "blosc-lz4", "--pixel", "u32"],
    "blosc-zlib-bitshuffle-u16": ["--filter", "blosc-zlib-bitshuffle", "--width", "100", "--height", "90"],
    "blosc-zstd-noshuffle-u16": ["--filter", "blosc-zstd-noshuffle", "--width", "40", "--height", "30"],
}


def write(scratch, name, options):
    out = os.path.join(scratch, name)
    subprocess.run([sys.executable, WRITER, "--out", out] + GEOMETRY + options,
                   check=True, stdout=subprocess.DEVNULL)
    return out


# What the writer puts beside the files of a collection.
WRITER_FILES = {"manifest.txt", "frames.bin", "mask.bin"}


def linked_files(out):
    """The files of the collection written into `out` besides its master,
    relative to `out`."""
    found = []
    for folder, _, files in os.walk(out):
        for name in files:
            relative = os.path.relpath(os.path.join(folder, name), out)
            if relative != "master.h5" and relative not in WRITER_FILES:
                found.append(relative)
    return sorted(found)


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def write_decoder_seeds(scratch, folder):
    for name, options in DECODERS.items():
        out = write(scratch, "c-" + name, options)
        with h5py.File(os.path.join(out, "data_000001.h5"), "r") as data:
            dataset = data["/entry/data/data"]
            _, chunk = dataset.id.read_direct_chunk((0, 0, 0))
            selector = bytes([DECODER_FILTER[options[1]], dataset.dtype.itemsize])
            if options[1] in COUNTED:
                selector += (dataset.shape[1] * dataset.shape[2]).to_bytes(2, "little")
        with open(os.path.join(folder, name), "wb") as seed:
            seed.write(selector + chunk)


def main(only_decoders):
    corpus = os.path.join(FUZZ, "corpus")
    if only_decoders:
        with tempfile.TemporaryDirectory() as scratch:
            write_decoder_seeds(scratch, fresh(os.path.join(corpus, "decoders")))
        return
    folders = {name: fresh(os.path.join(corpus, name))
               for name in ("master", "datafile", "structures", "decoders")}
    collection = fresh(os.path.join(FUZZ, "collection"))
    with tempfile.TemporaryDirectory() as scratch:
        fixed = write(scratch, "fixed", FIXED)
        for name in ("master.h5", "data_000001.h5"):
            shutil.copy(os.path.join(fixed, name), collection)
        for name, options in MASTERS.items():
            out = write(scratch, "m-" + name, options)
            for target in ("master", "structures"):
                shutil.copy(os.path.join(out, "master.h5"), os.path.join(folders[target], name + ".h5"))
            # The fixed data file stands in for the seed's own.
            for relative in linked_files(out):
                if relative == "data_000001.h5":
                    continue
                kept = os.path.join(collection, relative)
                if os.path.exists(kept):
                    raise SystemExit("make_fuzz_corpus.py: two master seeds write %s" % relative)
                os.makedirs(os.path.dirname(kept), exist_ok=True)
                shutil.copy(os.path.join(out, relative), kept)
        # NeXus groups found by NX_class, attributes in dense storage.
        for layout in LAYOUT_SEEDS:
            out = os.path.join(scratch, "l-" + layout)
            subprocess.run([sys.executable, WRITER, "--layout", layout, "--out", out], check=True)
            shutil.copy(os.path.join(out, "master.h5"), os.path.join(folders["structures"], LAYOUT_SEEDS[layout]))
        for name, options in DATAFILES.items():
            out = write(scratch, "d-" + name, options)
            for target in ("datafile", "structures"):
                shutil.copy(os.path.join(out, "data_000001.h5"),
                            os.path.join(folders[target], "data-" + name + ".h5"))
        write_decoder_seeds(scratch, folders["decoders"])


if __name__ == "__main__":
    main(sys.argv[1:] == ["decoders"])
