"""The values a collection holds: the pixel mask, the frames and the scalar
metadata, all derived from the options."""

import numpy as np

PIXEL_TYPES = {"u8": "<u1", "u16": "<u2", "u32": "<u4", "i32": "<i4", "u64": "<u8", "i64": "<i8",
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
    if args.mask_values is None and args.pattern == "diffraction":
        return diffraction_mask(args, kind)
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
    if args.constant_frames is not None:
        return np.full((args.frames, args.height, args.width), args.constant_frames, dtype=kind)
    rng = np.random.default_rng(args.seed)
    count = args.width * args.height
    if kind.kind == "f":
        np.seterr(over="ignore")  # the extremes do not all fit a 16-bit float
        frames, extremes = float_values(kind, rng, (args.frames, count))
    else:
        info = np.iinfo(kind)
        top = min(int(info.max), 60000)
        if args.pattern == "diffraction":
            frames = diffraction_counts(args, rng, top).astype(kind)
        else:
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
    for n in range(args.frames if not args.no_extremes else 0):
        for s, value in enumerate(extremes):
            frames[n, free[(n * len(extremes) + s) % len(free)]] = value
    return frames.reshape(args.frames, args.height, args.width)


def diffraction_mask(args, kind):
    """Module gaps (1: two columns every 128, two rows every 96) and one dead
    pixel (2) in 5000, as a detector's mask marks them."""
    mask = np.zeros((args.height, args.width), dtype=kind)
    mask[:, np.arange(args.width) % 128 >= 126] = 1
    mask[np.arange(args.height) % 96 >= 94, :] = 1
    dead = np.random.default_rng(args.seed + 1).choice(mask.size, size=max(1, mask.size // 5000), replace=False)
    mask.reshape(-1)[dead] = 2
    return mask


def diffraction_counts(args, rng, top):
    """Frames that look like diffraction: Poisson counts of a background that
    falls off from the beam centre, a diffuse ring, and sharp spots (one per
    2000 pixels, of exponentially spread intensity), at most `top`."""
    height, width = args.height, args.width
    centre = args.beam_centre if args.geometry else (width / 2, height / 2)
    y, x = np.mgrid[0:height, 0:width]
    radius = np.hypot(x + 0.5 - centre[0], y + 0.5 - centre[1]).reshape(-1)
    size = max(width, height)
    mean = 1.5 + 25 * np.exp(-radius / (0.05 * size)) + 4 * np.exp(-((radius - 0.3 * size) / (0.01 * size)) ** 2)
    window = np.arange(-3, 4)
    dy, dx = [a.reshape(-1) for a in np.meshgrid(window, window, indexing="ij")]
    profile = np.exp(-(dx ** 2 + dy ** 2) / (2 * 0.8 ** 2))
    spots = max(1, width * height // 2000)
    frames = np.empty((args.frames, width * height), dtype=np.int64)
    for n in range(args.frames):
        expected = mean.copy()
        sy = rng.integers(3, max(4, height - 3), size=spots)
        sx = rng.integers(3, max(4, width - 3), size=spots)
        peak = rng.exponential(300.0, size=spots)
        at = ((sy[:, None] + dy[None, :]) % height) * width + (sx[:, None] + dx[None, :]) % width
        np.add.at(expected, at.reshape(-1), (peak[:, None] * profile[None, :]).reshape(-1))
        frames[n] = np.minimum(rng.poisson(expected), top)
    return frames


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
