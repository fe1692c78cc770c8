"""Blosc (filter 32001) chunks, compressed by Debian's c-blosc library and
written as they are: the HDF5 filter of Blosc is not installed, so datasets
name the filter as optional and their chunks go in with write_direct_chunk."""

import ctypes
import itertools

import numpy as np

FILTER = 32001
CODECS = ("blosclz", "lz4", "zlib", "zstd")
# The filter's numbers of the compressors (its client data)
COMPRESSORS = {"blosclz": 0, "lz4": 1, "lz4hc": 2, "snappy": 3, "zlib": 4, "zstd": 5}
SHUFFLES = {"": 1, "-bitshuffle": 2, "-noshuffle": 0}  # Blosc's own shuffles
NAMES = ["blosc-%s%s" % (cname, suffix) for cname in CODECS for suffix in SHUFFLES]
# Blocks of 4000 bytes where the library takes the size (bitshuffle): a frame
# of several blocks and a shorter last one.
BLOCK_SIZE = 4000
LEVEL = 5

_library = None


def library():
    global _library
    if _library is None:
        _library = ctypes.CDLL("libblosc.so.1")
        _library.blosc_compress_ctx.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_size_t, ctypes.c_size_t,
                                                ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                                ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
    return _library


def kind(name):
    """(codec, shuffle) of a filter name such as "blosc-lz4-bitshuffle"."""
    rest = name[len("blosc-"):]
    cname, _, suffix = rest.partition("-")
    return cname, SHUFFLES["-" + suffix if suffix else ""]


def filter_options(name, dtype, chunk_shape):
    """The filter's client data as the HDF5 filter sets them: its revision, the
    Blosc version, the type size, the chunk's bytes, level, shuffle, compressor."""
    cname, shuffle = kind(name)
    nbytes = int(np.prod(chunk_shape)) * np.dtype(dtype).itemsize
    return (2, 2, np.dtype(dtype).itemsize, nbytes, LEVEL, shuffle, COMPRESSORS[cname])


def compress(name, values):
    cname, shuffle = kind(name)
    data = np.ascontiguousarray(values)
    out = ctypes.create_string_buffer(data.nbytes + 16)
    size = library().blosc_compress_ctx(LEVEL, shuffle, data.dtype.itemsize, data.nbytes, data.ctypes.data, out,
                                        len(out), cname.encode(), BLOCK_SIZE, 1)
    if size <= 0:
        raise RuntimeError("blosc_compress_ctx failed: %d" % size)
    return out.raw[:size]


def write_chunks(dataset, name, values):
    """Every chunk of `values` into `dataset`, Blosc-compressed (edge chunks
    padded to the chunk shape with zeros)."""
    chunk = dataset.chunks
    for offset in itertools.product(*(range(0, n, c) for n, c in zip(values.shape, chunk))):
        part = values[tuple(slice(o, o + c) for o, c in zip(offset, chunk))]
        padded = np.zeros(chunk, dtype=values.dtype)
        padded[tuple(slice(0, n) for n in part.shape)] = part
        dataset.id.write_direct_chunk(offset, compress(name, padded))
