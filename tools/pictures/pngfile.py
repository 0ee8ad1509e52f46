"""Byte-exact PNG output for the editor pictures.

Cairo's own PNG writer adds no pHYs/sRGB/gAMA and lets libpng pick the
chunk layout, so the pictures are written here: RGBA 8-bit, chunks IHDR,
pHYs, sRGB, gAMA, one IDAT, IEND. Same pixels in, same bytes out.
"""

import struct
import sys
import zlib

import cairo
import numpy as np

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PIXELS_PER_METRE = 5669  # 144 dpi: the pictures are drawn at double resolution
GAMMA = 45455
CHUNK_ORDER = [b"IHDR", b"pHYs", b"sRGB", b"gAMA", b"IDAT", b"IEND"]
ZLIB_LEVEL = 9


def _chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body))


def _filter_rows(rgba):
    """Adaptive filtering: per row the filter with the smallest sum of
    absolute signed residuals (ties go to the lower filter number)."""
    raw = rgba.astype(np.int16)
    h, w, _ = raw.shape
    raw = raw.reshape(h, w * 4)
    left = np.zeros_like(raw)
    left[:, 4:] = raw[:, :-4]
    up = np.zeros_like(raw)
    up[1:] = raw[:-1]
    upleft = np.zeros_like(raw)
    upleft[1:, 4:] = raw[:-1, :-4]

    p = left + up - upleft
    pa = np.abs(p - left)
    pb = np.abs(p - up)
    pc = np.abs(p - upleft)
    paeth = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, up, upleft))

    candidates = np.stack([
        raw,
        raw - left,
        raw - up,
        raw - (left + up) // 2,
        raw - paeth,
    ]) & 0xFF
    signed = np.where(candidates > 127, 256 - candidates, candidates)
    choice = np.argmin(signed.sum(axis=2), axis=0)

    out = np.empty((h, 1 + w * 4), dtype=np.uint8)
    out[:, 0] = choice
    out[:, 1:] = candidates[choice, np.arange(h)]
    return out.tobytes()


def encode_png(rgba):
    """rgba: uint8 array (height, width, 4), straight (not premultiplied) alpha."""
    rgba = np.ascontiguousarray(rgba, dtype=np.uint8)
    h, w, channels = rgba.shape
    assert channels == 4
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)
    phys = struct.pack(">IIB", PIXELS_PER_METRE, PIXELS_PER_METRE, 1)
    idat = zlib.compress(_filter_rows(rgba), ZLIB_LEVEL)
    return b"".join([
        PNG_SIGNATURE,
        _chunk(b"IHDR", ihdr),
        _chunk(b"pHYs", phys),
        _chunk(b"sRGB", b"\x00"),
        _chunk(b"gAMA", struct.pack(">I", GAMMA)),
        _chunk(b"IDAT", idat),
        _chunk(b"IEND", b""),
    ])


def surface_to_rgba(surface):
    """Cairo ARGB32 (premultiplied, native-endian) to straight-alpha RGBA."""
    surface.flush()
    w, h, stride = surface.get_width(), surface.get_height(), surface.get_stride()
    data = np.frombuffer(surface.get_data(), dtype=np.uint8).reshape(h, stride)
    px = data[:, : w * 4].reshape(h, w, 4).astype(np.int32)
    if sys.byteorder == "little":
        b, g, r, a = px[..., 0], px[..., 1], px[..., 2], px[..., 3]
    else:
        a, r, g, b = px[..., 0], px[..., 1], px[..., 2], px[..., 3]
    safe = np.maximum(a, 1)
    out = np.zeros((h, w, 4), dtype=np.uint8)
    for i, c in enumerate((r, g, b)):
        straight = np.minimum(255, (c * 255 + safe // 2) // safe)
        out[..., i] = np.where(a > 0, straight, 0)
    out[..., 3] = a
    return out


def rgba_to_surface(rgba):
    """Straight-alpha RGBA to a new cairo ARGB32 surface."""
    rgba = np.asarray(rgba, dtype=np.uint8)
    h, w, _ = rgba.shape
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, w, h)
    stride = surface.get_stride()
    data = np.ndarray((h, stride), dtype=np.uint8, buffer=surface.get_data())
    a = rgba[..., 3].astype(np.int32)
    pre = [(rgba[..., i].astype(np.int32) * a + 127) // 255 for i in range(3)]
    if sys.byteorder == "little":
        order = (pre[2], pre[1], pre[0], a)
    else:
        order = (a, pre[0], pre[1], pre[2])
    px = np.stack(order, axis=-1).astype(np.uint8)
    data[:, : w * 4] = px.reshape(h, w * 4)
    surface.mark_dirty()
    return surface


def read_chunks(blob):
    """List of (kind, payload) of a PNG file; raises on a bad signature or CRC."""
    if blob[:8] != PNG_SIGNATURE:
        raise ValueError("not a PNG file")
    pos, chunks = 8, []
    while pos < len(blob):
        (length,) = struct.unpack(">I", blob[pos: pos + 4])
        kind = blob[pos + 4: pos + 8]
        payload = blob[pos + 8: pos + 8 + length]
        (crc,) = struct.unpack(">I", blob[pos + 8 + length: pos + 12 + length])
        if crc != zlib.crc32(kind + payload):
            raise ValueError("bad CRC in %r" % kind)
        chunks.append((kind, payload))
        pos += 12 + length
    return chunks


def check_layout(blob):
    """Raises ValueError unless blob is an 8-bit RGBA, non-interlaced PNG with
    exactly the chunk layout written by encode_png; returns (width, height)."""
    chunks = read_chunks(blob)
    kinds = [k for k, _ in chunks]
    if kinds != CHUNK_ORDER:
        raise ValueError("chunk layout %r" % kinds)
    w, h, depth, colour, comp, filt, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    if (depth, colour, comp, filt, interlace) != (8, 6, 0, 0, 0):
        raise ValueError("not 8-bit RGBA non-interlaced")
    if chunks[1][1] != struct.pack(">IIB", PIXELS_PER_METRE, PIXELS_PER_METRE, 1):
        raise ValueError("pHYs")
    if chunks[2][1] != b"\x00" or chunks[3][1] != struct.pack(">I", GAMMA):
        raise ValueError("sRGB/gAMA")
    return w, h
