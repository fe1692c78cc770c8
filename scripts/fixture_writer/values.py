"""The values a collection holds: the pixel mask, the frames and the scalar
metadata, all derived from the options."""

import numpy as np

PIXEL_TYPES = {"u8": "<u1", "u16": "<u2", "u32": "<u4", "i32": "<i4", "u64": "<u8",
               "i8": "<i1", "i16": "<i2", "f16": "<f2", "f32": "<f4", "f64": "<f8"}
MASK_TYPES = {"u8": "<u1", "u16": "<u2", "u32": "<u4", "u64": "<u8",
              "i8": "<i1", "i16": "<i2", "i32": "<i4", "i64": "<i8", "f32": "<f4"}
# A mask of 3-byte unsigned integers: held as u4 in memory, stored in 3 bytes.
MASK_U24 = "u24"


def mask_values(args):
    """The mask as an array of its values (a 3-byte mask held as u4)."""
    kind = np.dtype(MASK_TYPES.get(args.mask, "<u4"))
    info = np.finfo(kind) if kind.kind == "f" else np.iinfo(kind)
    low, high = (0, (1 << 24) - 1) if args.mask == MASK_U24 else (info.min, info.max)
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
    rng = np.random.default_rng(args.seed)
    count = args.width * args.height
    if kind.kind == "f":
        np.seterr(over="ignore")  # the extremes do not all fit a 16-bit float
        frames, extremes = float_values(kind, rng, (args.frames, count))
    else:
        info = np.iinfo(kind)
        top = min(int(info.max), 60000)
        frames = rng.integers(0, top, size=(args.frames, count), endpoint=True, dtype=np.uint64)
        frames = frames.astype(kind)
        if kind.kind == "u":
            extremes = [0, info.max, info.max - 1, info.max >> 1, (info.max >> 1) + 1]
        else:
            extremes = [0, -1, -2, info.max, info.min, info.min + 1, -100]
        if kind.itemsize == 8:
            extremes += [0x7FFFFFFF, 0x80000000 if kind.kind == "u" else -0x80000000]
    if mask is not None:
        rejecting = 0xFFFF if args.nxmx else 31  # the bits that mark a pixel
        free = np.flatnonzero((mask.reshape(-1).astype(np.int64) & rejecting) == 0)
    else:
        free = np.arange(count)
    if len(free) == 0:
        free = np.arange(count)
    for n in range(args.frames):
        for s, value in enumerate(extremes):
            frames[n, free[(n * len(extremes) + s) % len(free)]] = value
    return frames.reshape(args.frames, args.height, args.width)


def float_values(kind, rng, shape):
    """Counts in quarters, and the values at the edges of rounding to an int:
    halves (rounded to even), negative values, the largest values that round
    into the 32-bit range and the smallest that do not, infinities and NaN."""
    frames = (rng.integers(0, 60000 * 4, size=shape, endpoint=True) / 4).astype(kind)
    inside = float(np.nextafter(kind.type(2.0 ** 31), kind.type(0)))
    extremes = [0.0, -0.0, 0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 0.49999997, 473.25, -3.75, 65535.0, -1.0,
                inside, -inside, 2.0 ** 31, -2.0 ** 31, 1e30, np.inf, -np.inf, np.nan]
    if kind.itemsize == 8:
        extremes += [2147483647.4, 2147483647.5, -2147483646.5, -2147483647.5, 8388609.5, 4503599627370497.0]
    return frames, extremes


def stored_scalar(value, kind):
    if kind.kind == "f":
        return np.array(value, dtype=kind)
    if value != int(value):
        value = round(value * 1e6)
    return np.array(int(value), dtype=kind)
