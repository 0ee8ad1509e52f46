#!/usr/bin/python3
"""Draws the four editor pictures into resources/.

    /usr/bin/python3 tools/pictures/make_pictures.py           # write them
    /usr/bin/python3 tools/pictures/make_pictures.py --check   # verify only

Everything is drawn at double resolution. Overlays (knob, unlit lamp) are
drawn by the same functions that paint their counterparts on the face, under
the editor's own transforms, so they land exactly on top of each other.
Output is deterministic: seeded noise, unhinted text, fixed zlib level.
"""

import argparse
import math
import os
import subprocess
import sys

import cairo
import numpy as np

import geometry as geo
from pngfile import check_layout, encode_png, rgba_to_surface, surface_to_rgba

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
RESOURCES = os.path.join(REPO, "resources")

DISPLAY_FONT = ("Bebas Neue", "BebasNeue-Bold", "fonts-bebas-neue")

SEED = 1917

# palette
INK = (0.93, 0.89, 0.79)          # cream silk-screen print
PAINT = np.array([0.07, 0.25, 0.17])  # deep green hammertone
LAMP_BLUE = (0.16, 0.55, 1.0)

CORNER_RADIUS = 30.0
DIMPLE_DEPTH = 1.15
SPEC_POWER = 20
SPEC_GAIN = 0.20
BEVEL = 11.0

KNOB_R = 45.0
LAMP_R = 24.0
CAP_R = 14.0


# ----------------------------------------------------------------- fonts ---

def _font_face(font, weight=cairo.FONT_WEIGHT_BOLD):
    family, expected_file, package = font
    pattern = "%s:%s" % (family, "bold" if weight == cairo.FONT_WEIGHT_BOLD else "regular")
    try:
        found = subprocess.run(["fc-match", "-f", "%{file}", pattern],
                               capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        found = ""
    if expected_file not in found:
        sys.exit("font %r not found (got %r); apt-get install %s" % (family, found, package))
    return cairo.ToyFontFace(family, cairo.FONT_SLANT_NORMAL, weight)


def _unhinted(ctx):
    opts = cairo.FontOptions()
    opts.set_hint_style(cairo.HINT_STYLE_NONE)
    opts.set_hint_metrics(cairo.HINT_METRICS_OFF)
    opts.set_antialias(cairo.ANTIALIAS_GRAY)
    ctx.set_font_options(opts)


def text_centered(ctx, face, size, text, cx, baseline, tracking=0.0):
    """Fills text centred on cx as a path (no hinting, no glyph cache)."""
    ctx.save()
    _unhinted(ctx)
    ctx.set_font_face(face)
    ctx.set_font_size(size)
    widths = [ctx.text_extents(ch).x_advance for ch in text]
    total = sum(widths) + tracking * (len(text) - 1)
    x = cx - total / 2
    ctx.new_path()
    for ch, w in zip(text, widths):
        ctx.move_to(x, baseline)
        ctx.text_path(ch)
        x += w + tracking
    ctx.fill()
    ctx.restore()


# ----------------------------------------------------------- helpers ---

def circle(ctx, cx, cy, r):
    ctx.new_sub_path()
    ctx.arc(cx, cy, r, 0, 2 * math.pi)


def radial(cx, cy, r0, r1, stops, fx=None, fy=None):
    g = cairo.RadialGradient(cx if fx is None else fx, cy if fy is None else fy, r0, cx, cy, r1)
    for off, col in stops:
        g.add_color_stop_rgba(off, *col)
    return g


def linear(x0, y0, x1, y1, stops):
    g = cairo.LinearGradient(x0, y0, x1, y1)
    for off, col in stops:
        g.add_color_stop_rgba(off, *col)
    return g


def soft_shadow(ctx, cx, cy, r, blur, alpha):
    """Round shadow with a soft edge of width 2*blur around radius r."""
    ctx.set_source(radial(cx, cy, max(r - blur, 0.0), r + blur,
                          [(0, (0, 0, 0, alpha)), (0.5, (0, 0, 0, alpha * 0.45)),
                           (1, (0, 0, 0, 0))]))
    circle(ctx, cx, cy, r + blur)
    ctx.fill()


def blur(a, radius):
    """Separable box blur, three passes (close to a Gaussian); edge-clamped."""
    out = a.astype(np.float64)
    k = 2 * radius + 1
    for _ in range(3):
        for axis in (0, 1):
            pad = [(0, 0), (0, 0)]
            pad[axis] = (radius + 1, radius)
            c = np.cumsum(np.pad(out, pad, mode="edge"), axis=axis)
            if axis == 0:
                out = (c[k:] - c[:-k]) / k
            else:
                out = (c[:, k:] - c[:, :-k]) / k
    return out


# -------------------------------------------------------------- knob ---

def draw_knob(ctx):
    """Knob seen from above in its 92 x 92 picture, centre (46, 46), pointer
    at 12 o'clock. All shading is radial so it reads right at any angle."""
    cx, cy = geo.KNOB_PIVOT
    r = KNOB_R

    # black skirt with a soft rim
    ctx.set_source(radial(cx, cy, 0, r, [
        (0.0, (0.16, 0.16, 0.17, 1)), (0.80, (0.10, 0.10, 0.11, 1)),
        (0.94, (0.13, 0.13, 0.14, 1)), (1.0, (0.03, 0.03, 0.03, 1))]))
    circle(ctx, cx, cy, r)
    ctx.fill()

    # knurled flutes on the skirt: identical wedges, they turn with the knob
    flutes = 36
    inner = 34.5
    for i in range(flutes):
        a0 = 2 * math.pi * i / flutes
        a1 = a0 + 2 * math.pi / flutes * 0.5
        ctx.new_path()
        ctx.arc(cx, cy, r - 1.6, a0, a1)
        ctx.arc_negative(cx, cy, inner, a1, a0)
        ctx.close_path()
        ctx.set_source_rgba(1, 1, 1, 0.055)
        ctx.fill()
        ctx.new_path()
        ctx.arc(cx, cy, r - 1.6, a1, a1 + 0.035)
        ctx.arc_negative(cx, cy, inner, a1 + 0.035, a1)
        ctx.close_path()
        ctx.set_source_rgba(0, 0, 0, 0.35)
        ctx.fill()

    # step between skirt and cap
    ctx.set_source_rgba(0, 0, 0, 0.55)
    circle(ctx, cx, cy, inner)
    ctx.fill()

    # machined aluminium cap with concentric rings
    cap = inner - 1.4
    ctx.set_source(radial(cx, cy, 0, cap, [
        (0.0, (0.80, 0.81, 0.82, 1)), (0.55, (0.70, 0.71, 0.73, 1)),
        (0.88, (0.58, 0.59, 0.61, 1)), (1.0, (0.42, 0.43, 0.45, 1))]))
    circle(ctx, cx, cy, cap)
    ctx.fill()
    ring = 1.2
    i = 0
    while ring < cap - 1.0:
        ctx.set_line_width(0.55)
        ctx.set_source_rgba(1, 1, 1, 0.10) if i % 2 else ctx.set_source_rgba(0, 0, 0, 0.07)
        circle(ctx, cx, cy, ring)
        ctx.stroke()
        ring += 1.05 + 0.25 * ((i * 7) % 3)
        i += 1
    ctx.set_line_width(1.2)
    ctx.set_source_rgba(1, 1, 1, 0.35)
    circle(ctx, cx, cy, cap - 0.9)
    ctx.stroke()

    # pointer: engraved line on the cap, cream line on the skirt
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.set_line_width(2.8)
    ctx.set_source_rgba(0.10, 0.10, 0.11, 1)
    ctx.move_to(cx, cy - 9.0)
    ctx.line_to(cx, cy - cap + 3.0)
    ctx.stroke()
    ctx.set_line_width(4.0)
    ctx.set_source_rgba(*INK, 1)
    ctx.move_to(cx, cy - inner - 1.5)
    ctx.line_to(cx, cy - r + 2.8)
    ctx.stroke()


def make_knob():
    s = cairo.ImageSurface(cairo.FORMAT_ARGB32, geo.KNOB_SIZE, geo.KNOB_SIZE)
    ctx = cairo.Context(s)
    draw_knob(ctx)
    return s


# -------------------------------------------------------------- lamp ---

def draw_lamp(ctx, lit):
    """Lamp with chrome bezel in the 60 x 60 lamp picture's coordinates."""
    x0, y0, x1, y1 = geo.LAMP_BOX
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    r = LAMP_R

    # bezel: chrome ring lit from the top
    ctx.set_source(linear(cx, cy - r, cx, cy + r, [
        (0.0, (0.97, 0.97, 0.98, 1)), (0.45, (0.66, 0.67, 0.70, 1)),
        (0.55, (0.42, 0.43, 0.46, 1)), (1.0, (0.80, 0.81, 0.83, 1))]))
    circle(ctx, cx, cy, r)
    ctx.fill()
    ctx.set_line_width(1.0)
    ctx.set_source_rgba(0, 0, 0, 0.55)
    circle(ctx, cx, cy, r - 0.5)
    ctx.stroke()
    # inner chamfer, lit from below
    ctx.set_source(linear(cx, cy - 17, cx, cy + 17, [
        (0.0, (0.30, 0.31, 0.34, 1)), (1.0, (0.93, 0.94, 0.95, 1))]))
    circle(ctx, cx, cy, 17.5)
    ctx.fill()
    if lit:
        # the lit lens tints its own chamfer
        ctx.set_source(radial(cx, cy, 14.0, 17.5, [
            (0.0, (*LAMP_BLUE, 0.55)), (1.0, (*LAMP_BLUE, 0.0))]))
        circle(ctx, cx, cy, 17.5)
        ctx.fill()

    lens = 15.5
    if lit:
        ctx.set_source(radial(cx, cy, 0, lens, [
            (0.0, (0.93, 0.98, 1.0, 1)), (0.28, (0.55, 0.82, 1.0, 1)),
            (0.65, (*LAMP_BLUE, 1)), (1.0, (0.03, 0.22, 0.70, 1))]))
    else:
        ctx.set_source(radial(cx, cy, 0, lens, [
            (0.0, (0.16, 0.24, 0.36, 1)), (0.7, (0.08, 0.12, 0.20, 1)),
            (1.0, (0.03, 0.04, 0.08, 1))]))
    circle(ctx, cx, cy, lens)
    ctx.fill()
    # faceted lens ring
    ctx.set_line_width(1.0)
    ctx.set_source_rgba(1, 1, 1, 0.22 if lit else 0.10)
    circle(ctx, cx, cy, lens * 0.62)
    ctx.stroke()
    ctx.set_source_rgba(0, 0, 0, 0.5)
    circle(ctx, cx, cy, lens - 0.4)
    ctx.stroke()
    # glass reflection (same on and off, so only the glow changes)
    ctx.save()
    ctx.translate(cx - 5.0, cy - 6.5)
    ctx.scale(1.0, 0.62)
    ctx.set_source(radial(0, 0, 0, 7.0, [
        (0.0, (1, 1, 1, 0.85)), (1.0, (1, 1, 1, 0))]))
    circle(ctx, 0, 0, 7.0)
    ctx.fill()
    ctx.restore()


def make_lamp_off():
    s = cairo.ImageSurface(cairo.FORMAT_ARGB32, geo.LAMP_SIZE, geo.LAMP_SIZE)
    ctx = cairo.Context(s)
    draw_lamp(ctx, lit=False)
    return s


# --------------------------------------------------------------- cap ---

def draw_cap(ctx):
    """Selector cap: domed nickel cap at (18, 18), shadow to the lower right."""
    x0, y0, x1, y1 = geo.CAP_BOX
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    r = CAP_R
    ctx.set_source(radial(cx + 3.2, cy + 4.0, 6.0, r + 4.2, [
        (0.0, (0, 0, 0, 0.62)), (0.55, (0, 0, 0, 0.30)), (1.0, (0, 0, 0, 0))]))
    circle(ctx, cx + 3.2, cy + 4.0, r + 4.2)
    ctx.fill()

    ctx.set_source(radial(cx, cy, 0.0, r, [
        (0.0, (1.0, 1.0, 1.0, 1)), (0.35, (0.86, 0.87, 0.89, 1)),
        (0.80, (0.50, 0.51, 0.55, 1)), (1.0, (0.22, 0.22, 0.25, 1))],
        fx=cx - 3.5, fy=cy - 4.0))
    circle(ctx, cx, cy, r)
    ctx.fill()
    ctx.set_line_width(1.0)
    ctx.set_source_rgba(0, 0, 0, 0.6)
    circle(ctx, cx, cy, r - 0.5)
    ctx.stroke()
    ctx.set_line_width(0.8)
    ctx.set_source_rgba(1, 1, 1, 0.35)
    circle(ctx, cx, cy, r * 0.55)
    ctx.stroke()


def make_cap():
    s = cairo.ImageSurface(cairo.FORMAT_ARGB32, geo.CAP_SIZE, geo.CAP_SIZE)
    ctx = cairo.Context(s)
    x0, y0, _, _ = geo.CAP_BOX
    # the shadow falls lower right only: nothing above or left of the cap box
    ctx.rectangle(x0, y0, geo.CAP_SIZE - x0, geo.CAP_SIZE - y0)
    ctx.clip()
    draw_cap(ctx)
    return s


# -------------------------------------------------------- enclosure ---

def rounded_rect_sdf(w, h, inset, radius):
    """Signed distance (negative inside) to a rounded rectangle, sampled at
    pixel centres."""
    ys, xs = np.mgrid[0:h, 0:w] + 0.5
    hx, hy = w / 2 - inset - radius, h / 2 - inset - radius
    qx = np.abs(xs - w / 2) - hx
    qy = np.abs(ys - h / 2) - hy
    outside = np.hypot(np.maximum(qx, 0), np.maximum(qy, 0))
    inside = np.minimum(np.maximum(qx, qy), 0)
    return outside + inside - radius


def hammertone(w, h, rng):
    """Height field of hammered paint: shallow dimples from a jittered cell
    grid (distance to the nearest cell point), plus fine grain."""
    cell = 12.0
    gx, gy = int(w / cell) + 3, int(h / cell) + 3
    px = (np.arange(gx)[None, :] - 1 + rng.uniform(0.1, 0.9, (gy, gx))) * cell
    py = (np.arange(gy)[:, None] - 1 + rng.uniform(0.1, 0.9, (gy, gx))) * cell
    ys, xs = np.mgrid[0:h, 0:w] + 0.5
    ci = (xs / cell).astype(int) + 1
    cj = (ys / cell).astype(int) + 1
    best = np.full((h, w), np.inf)
    for dj in (-1, 0, 1):
        for di in (-1, 0, 1):
            jj, ii = cj + dj, ci + di
            d = (xs - px[jj, ii]) ** 2 + (ys - py[jj, ii]) ** 2
            best = np.minimum(best, d)
    dimples = np.sqrt(best) / cell
    dimples = blur(dimples, 1)
    grain = blur(rng.normal(0, 1, (h, w)), 1)
    return dimples * DIMPLE_DEPTH + grain * 0.10


def enclosure():
    """Die-cast lid: rounded bevel and hammertone paint, shaded with a light
    from the top left. Returns straight RGBA uint8."""
    w, h = geo.BG_W, geo.BG_H
    rng = np.random.default_rng(SEED)
    d = rounded_rect_sdf(w, h, 0.5, CORNER_RADIUS)
    t = np.clip(-d, 0, None)                       # depth into the lid
    u = np.clip(t / BEVEL, 0, 1)
    height = BEVEL * np.sqrt(1 - (1 - u) ** 2)    # quarter-round edge
    bump = hammertone(w, h, rng)
    height = height + bump * (0.35 + 0.65 * u)

    gy, gx = np.gradient(height)
    n = np.stack([-gx, -gy, np.ones_like(gx)], axis=-1)
    n /= np.linalg.norm(n, axis=-1, keepdims=True)
    light = np.array([-0.35, -0.65, 0.68])
    light /= np.linalg.norm(light)
    half = light + np.array([0, 0, 1.0])
    half /= np.linalg.norm(half)
    diffuse = np.clip(n @ light, 0, None) / light[2]
    specular = np.clip(n @ half, 0, None) ** SPEC_POWER

    # faint wear on the edges and a broad sheen across the face
    ys, xs = np.mgrid[0:h, 0:w] + 0.5
    sheen = 0.06 * np.exp(-(((xs - 0.3 * w) / (0.9 * w)) ** 2 + ((ys - 0.25 * h) / (0.7 * h)) ** 2))
    flake = blur(rng.normal(0, 1, (h, w)), 0) * 0.025

    base = PAINT[None, None, :] * (0.30 + 0.70 * diffuse[..., None] + flake[..., None])
    rgb = base + (SPEC_GAIN * specular + sheen)[..., None] * np.array([0.85, 0.95, 0.90])
    # dark line where the lid meets the air
    rim = np.clip(1 - t / 1.6, 0, 1)[..., None]
    rgb = rgb * (1 - 0.65 * rim)

    alpha = np.clip(0.5 - d, 0, 1)
    out = np.zeros((h, w, 4), dtype=np.uint8)
    out[..., :3] = np.clip(np.rint(rgb * 255), 0, 255)
    out[..., 3] = np.rint(alpha * 255)
    out[out[..., 3] == 0] = 0
    return out


# ------------------------------------------------------- background ---

def overlay_transform(ctx, offset, scale):
    """Puts ctx into an overlay picture's coordinates, as the editor draws it,
    but on the 2x background."""
    ctx.scale(1 / geo.BG_SCALE, 1 / geo.BG_SCALE)
    ctx.translate(*offset)
    ctx.scale(scale, scale)


def paint_knob_scale(ctx, cx, cy):
    """Printed dial: eleven ticks over the knob's 300 degree sweep."""
    ctx.set_source_rgba(*INK, 1)
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    for i in range(11):
        a = math.radians(-150 + 30 * i)
        long_tick = i in (0, 5, 10)
        r0, r1 = 50.5, 57.0 if long_tick else 54.5
        ctx.set_line_width(2.4 if long_tick else 1.8)
        ctx.move_to(cx + r0 * math.sin(a), cy - r0 * math.cos(a))
        ctx.line_to(cx + r1 * math.sin(a), cy - r1 * math.cos(a))
        ctx.stroke()


def paint_slot(ctx, display):
    """Mode selector: a slot in a small black plate, digits above, MODE below."""
    centres = [geo.cap_centre(m) for m in range(3)]
    y = centres[0][1]
    xl, xr = centres[0][0], centres[2][0]
    half = 6.0

    # recessed plate
    pad_x, pad_y = 19.0, 13.0
    ctx.new_path()
    rr(ctx, xl - pad_x, y - pad_y, xr - xl + 2 * pad_x, 2 * pad_y, pad_y)
    ctx.set_source(linear(0, y - pad_y, 0, y + pad_y, [
        (0.0, (0.02, 0.04, 0.03, 1)), (1.0, (0.10, 0.13, 0.11, 1))]))
    ctx.fill_preserve()
    ctx.set_line_width(1.4)
    ctx.set_source(linear(0, y - pad_y, 0, y + pad_y, [
        (0.0, (0, 0, 0, 0.6)), (1.0, (1, 1, 1, 0.22))]))
    ctx.stroke()

    # the slot itself
    ctx.new_path()
    rr(ctx, xl - 9.0, y - half, xr - xl + 18.0, 2 * half, half)
    ctx.set_source_rgba(0, 0, 0, 1)
    ctx.fill()
    ctx.new_path()
    rr(ctx, xl - 9.0, y - half, xr - xl + 18.0, 2 * half, half)
    ctx.set_line_width(1.0)
    ctx.set_source(linear(0, y - half, 0, y + half, [
        (0.0, (0, 0, 0, 0)), (1.0, (1, 1, 1, 0.25))]))
    ctx.stroke()

    ctx.set_source_rgba(*INK, 1)
    for m, (cx, _) in enumerate(centres):
        text_centered(ctx, display, 19.0, str(m + 1), cx, y - pad_y - 7.0)
    text_centered(ctx, display, 17.0, "MODE", (xl + xr) / 2, y + pad_y + 19.0, tracking=1.5)


def rr(ctx, x, y, w, h, r):
    r = min(r, w / 2, h / 2)
    ctx.new_sub_path()
    ctx.arc(x + w - r, y + r, r, -math.pi / 2, 0)
    ctx.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
    ctx.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
    ctx.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
    ctx.close_path()


def paint_footswitch(ctx):
    bx, by, bw, bh = [v / geo.BG_SCALE for v in geo.FOOTSWITCH_BOUNDS]
    cx, cy = bx + bw / 2, by + bh / 2

    soft_shadow(ctx, cx + 2.0, cy + 5.0, 40.0, 6.0, 0.55)

    # hex nut
    nut = 41.0
    ctx.new_path()
    for i in range(6):
        a = math.radians(30 + 60 * i)
        ctx.line_to(cx + nut * math.cos(a), cy + nut * math.sin(a))
    ctx.close_path()
    ctx.set_source(linear(cx - nut, cy - nut, cx + nut, cy + nut, [
        (0.0, (0.95, 0.95, 0.96, 1)), (0.5, (0.60, 0.61, 0.64, 1)),
        (1.0, (0.32, 0.33, 0.36, 1))]))
    ctx.fill_preserve()
    ctx.set_line_width(1.2)
    ctx.set_source_rgba(0, 0, 0, 0.6)
    ctx.stroke()
    # facet edges of the nut
    for i in range(6):
        a = math.radians(30 + 60 * i)
        ctx.move_to(cx + nut * math.cos(a), cy + nut * math.sin(a))
        ctx.line_to(cx + 33.0 * math.cos(a), cy + 33.0 * math.sin(a))
    ctx.set_line_width(0.8)
    ctx.set_source_rgba(1, 1, 1, 0.25)
    ctx.stroke()
    ctx.set_source(linear(cx, cy - 34, cx, cy + 34, [
        (0.0, (0.78, 0.79, 0.81, 1)), (1.0, (0.40, 0.41, 0.44, 1))]))
    circle(ctx, cx, cy, 34.0)
    ctx.fill()

    # threaded bushing ring
    ctx.set_source(radial(cx, cy, 24, 31, [
        (0.0, (0.25, 0.25, 0.27, 1)), (1.0, (0.55, 0.56, 0.58, 1))]))
    circle(ctx, cx, cy, 30.5)
    ctx.fill()
    ctx.set_line_width(0.7)
    for k in range(5):
        ctx.set_source_rgba(0, 0, 0, 0.35)
        circle(ctx, cx, cy, 25.8 + 1.0 * k)
        ctx.stroke()

    # domed plunger
    soft_shadow(ctx, cx + 1.0, cy + 3.0, 23.5, 3.0, 0.6)
    ctx.set_source(radial(cx, cy, 0, 24.0, [
        (0.0, (1.0, 1.0, 1.0, 1)), (0.30, (0.88, 0.89, 0.91, 1)),
        (0.75, (0.55, 0.56, 0.60, 1)), (1.0, (0.25, 0.26, 0.29, 1))],
        fx=cx - 7.0, fy=cy - 9.0))
    circle(ctx, cx, cy, 24.0)
    ctx.fill()
    ctx.set_line_width(1.0)
    ctx.set_source_rgba(0, 0, 0, 0.5)
    circle(ctx, cx, cy, 23.6)
    ctx.stroke()
    ctx.set_source_rgba(1, 1, 1, 0.30)
    circle(ctx, cx, cy, 15.0)
    ctx.stroke()


def make_background():
    w, h = geo.BG_W, geo.BG_H
    display = _font_face(DISPLAY_FONT)
    s = rgba_to_surface(enclosure())
    ctx = cairo.Context(s)

    # nothing is printed or mounted outside the lid
    ctx.new_path()
    rr(ctx, 0.5, 0.5, w - 1, h - 1, CORNER_RADIUS)
    ctx.clip()

    # knobs: dial print, shadow, then the very knob picture under the overlay
    for name in ("SUSTAIN", "TONE", "LEVEL"):
        cx, cy = geo.knob_centre(name)
        paint_knob_scale(ctx, cx, cy)
        soft_shadow(ctx, cx + 1.5, cy + 5.0, KNOB_R * 0.96, 5.0, 0.7)
        ctx.set_source_rgba(*INK, 1)
        text_centered(ctx, display, 21.0, name, cx, cy + 76.0, tracking=1.6)
        ctx.save()
        overlay_transform(ctx, geo.KNOB_OFFSETS[name], geo.KNOB_SCALE)
        draw_knob(ctx)
        ctx.restore()

    paint_slot(ctx, display)

    # lamp: shadow, then the lit lamp exactly under the unlit overlay
    lx, ly = geo.lamp_centre()
    lamp_r = LAMP_R * geo.LAMP_SCALE / geo.BG_SCALE
    soft_shadow(ctx, lx + 1.0, ly + 3.0, lamp_r, 3.0, 0.6)
    ctx.save()
    overlay_transform(ctx, geo.LAMP_OFFSET, geo.LAMP_SCALE)
    draw_lamp(ctx, lit=True)
    ctx.restore()

    # name
    ctx.set_source_rgba(*INK, 1)
    text_centered(ctx, display, 74.0, "VASK GRUN", w / 2, 452.0, tracking=3.0)

    paint_footswitch(ctx)
    return s


# ------------------------------------------------------------ output ---

PICTURES = [
    ("background.png", make_background, (geo.BG_W, geo.BG_H)),
    ("knob.png", make_knob, (geo.KNOB_SIZE, geo.KNOB_SIZE)),
    ("lightOff.png", make_lamp_off, (geo.LAMP_SIZE, geo.LAMP_SIZE)),
    ("switchTop.png", make_cap, (geo.CAP_SIZE, geo.CAP_SIZE)),
]


def alpha_box(rgba):
    """x0, y0, x1, y1 (exclusive) of the non-transparent pixels."""
    ys, xs = np.nonzero(rgba[..., 3])
    return int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1


def check_picture(name, blob, size):
    """Format and layout checks; returns a list of problems."""
    problems = []
    try:
        if check_layout(blob) != size:
            problems.append("%s: size is not %dx%d" % (name, *size))
    except ValueError as e:
        return ["%s: %s" % (name, e)]
    rgba = _decode(blob)
    w, h = size
    if name == "lightOff.png" and alpha_box(rgba) != geo.LAMP_BOX:
        problems.append("lightOff.png: visible box %r, want %r" % (alpha_box(rgba), geo.LAMP_BOX))
    if name == "switchTop.png":
        x0, y0, x1, y1 = geo.CAP_BOX
        body = rgba[..., 3] >= 250
        ys, xs = np.nonzero(body)
        if xs.min() < x0 or ys.min() < y0 or xs.max() >= x1 or ys.max() >= y1:
            problems.append("switchTop.png: cap body outside pixels 4..31")
        bx0, by0, _, _ = alpha_box(rgba)
        if bx0 < x0 or by0 < y0:
            problems.append("switchTop.png: something visible above or left of the cap")
    if name == "knob.png":
        ys, xs = np.mgrid[0:h, 0:w] + 0.5
        r = np.hypot(xs - geo.KNOB_PIVOT[0], ys - geo.KNOB_PIVOT[1])
        if (rgba[..., 3][r > KNOB_R + 1.0] > 0).any():
            problems.append("knob.png: visible outside its circle")
        if (rgba[..., 3][r < KNOB_R - 1.0] < 255).any():
            problems.append("knob.png: not opaque inside its circle")
    if name == "background.png":
        if any(rgba[y, x, 3] for y in (0, h - 1) for x in (0, w - 1)):
            problems.append("background.png: corners are not transparent")
    return problems


def _decode(blob):
    """Straight RGBA via libpng (through cairo)."""
    import io
    s = cairo.ImageSurface.create_from_png(io.BytesIO(blob))
    return surface_to_rgba(s)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="verify that resources/ holds exactly what this script draws")
    parser.add_argument("--out", default=RESOURCES, help="output folder")
    args = parser.parse_args()

    problems = []
    for name, make, size in PICTURES:
        surface = make()
        blob = encode_png(surface_to_rgba(surface))
        # the written bytes must decode to what was drawn
        if bytes(_decode(blob).tobytes()) != bytes(surface_to_rgba(surface).tobytes()):
            problems.append("%s: PNG round trip changed pixels" % name)
        problems += check_picture(name, blob, size)
        path = os.path.join(args.out, name)
        if args.check:
            with open(path, "rb") as f:
                if f.read() != blob:
                    problems.append("%s: differs from a fresh drawing" % name)
        else:
            os.makedirs(args.out, exist_ok=True)
            with open(path, "wb") as f:
                f.write(blob)
            print("%-15s %4d x %-4d %7d bytes" % (name, size[0], size[1], len(blob)))
    for p in problems:
        print("problem:", p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
