#!/usr/bin/python3
"""Paints the pedal face from resources/ the way the editor does, for a few
settings, at 1x (180 x 320) and 2x (360 x 640), into docs/.

    /usr/bin/python3 tools/pictures/composite.py

docs/pedal.png        defaults at 2x (the README's picture)
docs/composite-1x.png defaults | off, mode 2, knobs at the ends | mode 3, mixed
docs/composite-2x.png the last two of those at 2x, controls only
"""

import argparse
import os
import sys

import cairo
import numpy as np

import geometry as geo
from pngfile import encode_png, surface_to_rgba

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))

DEG_TO_RAD = 0.017453299835324287  # the editor's single-precision constant

# name, on, mode, sustain, tone, level
SETTINGS = [
    ("default", True, 0, 0.5, 5.0, 0.0),
    ("off-ends", False, 1, 0.0, 10.0, -18.0),
    ("mode3-mixed", True, 2, 1.0, 2.5, 18.0),
]


def load(name):
    return cairo.ImageSurface.create_from_png(os.path.join(REPO, "resources", name))


def paint(pictures, on, mode, values, zoom):
    """One editor paint at the given zoom (1 = logical pixels)."""
    w, h = int(geo.EDITOR_W * zoom), int(geo.EDITOR_H * zoom)
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, w, h)
    ctx = cairo.Context(surface)

    def draw(image, setup):
        ctx.save()
        ctx.scale(zoom, zoom)
        setup()
        ctx.set_source_surface(image, 0, 0)
        ctx.get_source().set_filter(cairo.FILTER_GOOD)
        ctx.paint()
        ctx.restore()

    bg = pictures["background"]
    draw(bg, lambda: ctx.scale(geo.EDITOR_W / bg.get_width(), geo.EDITOR_H / bg.get_height()))

    if not on:
        def lamp():
            ctx.translate(*geo.LAMP_OFFSET)
            ctx.scale(geo.LAMP_SCALE, geo.LAMP_SCALE)
        draw(pictures["lightOff"], lamp)

    for name in ("SUSTAIN", "TONE", "LEVEL"):
        radians = float(np.float32(geo.knob_degrees(name, values[name]) * DEG_TO_RAD))

        def knob(name=name, radians=radians):
            ctx.translate(*geo.KNOB_OFFSETS[name])
            ctx.scale(geo.KNOB_SCALE, geo.KNOB_SCALE)
            ctx.translate(*geo.KNOB_PIVOT)
            ctx.rotate(radians)  # y down: positive turns clockwise
            ctx.translate(-geo.KNOB_PIVOT[0], -geo.KNOB_PIVOT[1])
        draw(pictures["knob"], knob)

    if mode in (0, 1, 2):
        def cap():
            ctx.translate(geo.CAP_X[mode], geo.CAP_Y)
            ctx.scale(geo.CAP_SCALE, geo.CAP_SCALE)
        draw(pictures["switchTop"], cap)
    return surface


def strip(surfaces, gap):
    """Side by side on a neutral grey."""
    h = max(s.get_height() for s in surfaces)
    w = sum(s.get_width() for s in surfaces) + gap * (len(surfaces) + 1)
    out = cairo.ImageSurface(cairo.FORMAT_ARGB32, w, h + 2 * gap)
    ctx = cairo.Context(out)
    ctx.set_source_rgb(0.82, 0.82, 0.80)
    ctx.paint()
    x = gap
    for s in surfaces:
        ctx.set_source_surface(s, x, gap)
        ctx.paint()
        x += s.get_width() + gap
    return out


CONTROLS_BOTTOM = 196  # editor y below the lamp: knobs, selector, lamp


def crop(surface, height):
    out = cairo.ImageSurface(cairo.FORMAT_ARGB32, surface.get_width(), height)
    ctx = cairo.Context(out)
    ctx.set_source_surface(surface, 0, 0)
    ctx.paint()
    return out


def write(surface, path):
    with open(path, "wb") as f:
        f.write(encode_png(surface_to_rgba(surface)))
    print(os.path.relpath(path, REPO))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", default=os.path.join(REPO, "docs"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    pictures = {n: load(n + ".png") for n in ("background", "knob", "lightOff", "switchTop")}
    renders = {}
    for name, on, mode, sustain, tone, level in SETTINGS:
        values = {"SUSTAIN": sustain, "TONE": tone, "LEVEL": level}
        for zoom in (1, 2):
            renders[name, zoom] = paint(pictures, on, mode, values, zoom)

    write(renders["default", 2], os.path.join(args.out, "pedal.png"))
    write(strip([renders[s[0], 1] for s in SETTINGS], 10), os.path.join(args.out, "composite-1x.png"))
    write(strip([crop(renders[s[0], 2], 2 * CONTROLS_BOTTOM) for s in SETTINGS[1:]], 16),
          os.path.join(args.out, "composite-2x.png"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
