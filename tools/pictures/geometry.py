"""Where the editor draws each picture (logical editor pixels).

These numbers are fixed by the editor's paint code; the background has to
be painted so that every overlay lands on its painted counterpart.
"""

EDITOR_W, EDITOR_H = 180, 320
BG_SCALE = 0.5  # background is 2x the editor
BG_W, BG_H = 360, 640

KNOB_SIZE = 92
KNOB_PIVOT = (46.0, 46.0)
KNOB_SCALE = 0.48
KNOB_OFFSETS = {
    "SUSTAIN": (12.5, 38.0),
    "TONE": (67.5, 82.0),
    "LEVEL": (122.5, 38.0),
}

LAMP_SIZE = 60
LAMP_SCALE = 0.485
LAMP_OFFSET = (75.5, 163.5)
# visible part of the lamp picture: pixels 6..53 across, 4..51 down
LAMP_BOX = (6, 4, 54, 52)  # x0, y0, x1, y1 (exclusive)

CAP_SIZE = 44
CAP_SCALE = 0.5
CAP_X = (74.0, 81.0, 89.0)  # mode 0, 1, 2
CAP_Y = 29.0
# cap body: pixels 4..31 on both axes; only its shadow may reach further
CAP_BOX = (4, 4, 32, 32)

FOOTSWITCH_BOUNDS = (65, 240, 50, 50)  # x, y, w, h of the invisible button


def to_background(offset, scale, point):
    """Maps a point of an overlay picture (drawn at offset/scale in the
    editor) into background picture pixels."""
    return tuple((o + scale * p) / BG_SCALE for o, p in zip(offset, point))


def knob_centre(name):
    return to_background(KNOB_OFFSETS[name], KNOB_SCALE, KNOB_PIVOT)


def lamp_centre():
    x0, y0, x1, y1 = LAMP_BOX
    return to_background(LAMP_OFFSET, LAMP_SCALE, ((x0 + x1) / 2, (y0 + y1) / 2))


def cap_centre(mode):
    x0, y0, x1, y1 = CAP_BOX
    return to_background((CAP_X[mode], CAP_Y), CAP_SCALE, ((x0 + x1) / 2, (y0 + y1) / 2))


def knob_degrees(name, value):
    """Rotation of a knob for a parameter value in its natural range."""
    if name == "SUSTAIN":
        return value * 300.0 - 150.0
    if name == "TONE":
        return value * 300.0 / 10.0 - 150.0
    return (value + 18.0) * 300.0 / 36.0 - 150.0
