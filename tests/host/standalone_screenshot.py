#!/usr/bin/python3
"""Starts the Standalone app on its own Xvfb display, takes a screenshot of
its window and checks what a guitarist sees: a window wide enough for the
title "Vask Grun" and the whole muted-input notice with its Settings button,
the pedal face at its fixed size, centred below the notice, and the input
meter to its right, showing no level (no audio device, so silence). Then stops it
(SIGTERM, as logging out does) and checks that the settings (muted input,
the plug-in's state, the window's place) were kept, and that a second start
follows them: with the input unmuted there and a new place, the window opens
there without the notice. A third start, from a plug-in state saved with the
face at 150 %, opens a window that holds the larger face.

    standalone_screenshot.py <Standalone executable> <screenshot.png>

Exits with 0 on success, 1 on failure, 77 when Xvfb or xwd is missing.
"""

import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
FACE_WIDTH, FACE_HEIGHT = 180, 320
NOTICE = (0xFA, 0xFA, 0xD2)  # lightgoldenrodyellow
NOTICE_HEIGHT = 40
METER_TROUGH = (0x0B, 0x0F, 0x0D)  # InputMeter's colours
METER_LEVEL = (0x57, 0xD4, 0x68)
WIDEST_TEXT = 340  # the notice's text and its button, and the title with the Options button


def stop(process):
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def read_xwd(data):
    """Width, height and rows of (r, g, b) from a 24/32-bit ZPixmap XWD dump."""
    fields = struct.unpack(">25I", data[:100])
    header_size, _, pixmap_format, _, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14:17]
    colours = fields[19]
    if pixmap_format != 2 or bits_per_pixel != 32:
        raise ValueError(f"unexpected XWD format {pixmap_format}, {bits_per_pixel} bits")
    start = header_size + 12 * colours
    order = "<" if byte_order == 0 else ">"

    def channel(pixel, mask):
        shift = (mask & -mask).bit_length() - 1
        return (pixel & mask) >> shift

    rows = []
    for y in range(height):
        line = struct.unpack_from(f"{order}{width}I", data, start + y * bytes_per_line)
        rows.append([(channel(p, red_mask), channel(p, green_mask), channel(p, blue_mask)) for p in line])
    return width, height, rows


def write_png(path, width, height, rows):
    raw = b"".join(b"\0" + bytes(value for pixel in row for value in pixel) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as png:
        png.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def find_window(env, process):
    """The top-level window titled "Vask Grun" (JUCE names it in _NET_WM_NAME,
    which xwininfo's tree shows): its id and its x, y, width and height."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and process.poll() is None:
        tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True).stdout
        for line in tree.splitlines():
            if '"Vask Grun"' in line:
                size, x, y = line.split()[-2].replace("+", " ").split()
                width, height = size.split("x")
                return line.split()[0], (int(x), int(y), int(width), int(height))
        time.sleep(0.2)
    return None, None


BASE64_TABLE = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def from_juce_base64(text):
    """JUCE's MemoryBlock::fromBase64Encoding: "<size>." then 6-bit groups, least significant bits first."""
    size, digits = text.split(".", 1)
    bits = sum(BASE64_TABLE.index(c) << (6 * i) for i, c in enumerate(digits))
    return bits.to_bytes(int(size), "little")


def to_juce_base64(data):
    bits = int.from_bytes(data, "little")
    count = (len(data) * 8 + 5) // 6
    return f"{len(data)}." + "".join(BASE64_TABLE[(bits >> (6 * i)) & 63] for i in range(count))


def with_face_scale(state, scale):
    """The plug-in's state (JUCE's binary XML: "VC2!", length, text, NUL) with the face's size set."""
    text = state[8:].split(b"\0")[0].decode()
    text = re.sub(r'<VaskGrunState version="1"', f'<VaskGrunState version="1" editorScale="{scale}"', text)
    body = text.encode() + b"\0"
    return b"VC2!" + len(body).to_bytes(4, "little") + body


def near(a, b, tolerance=12):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2

    app, screenshot = sys.argv[1:]
    missing = [tool for tool in ("Xvfb", "xwd", "xwininfo") if shutil.which(tool) is None]
    if missing:
        print("skipped: not installed: " + ", ".join(missing) + " (scripts/setup --tests installs them)")
        return SKIP

    failures = []
    with tempfile.TemporaryDirectory(prefix="vaskgrun-standalone-") as home:
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as display:
            env = dict(os.environ, DISPLAY=":" + display.readline().strip(), HOME=home)

        standalone = None
        try:
            log = open(os.path.join(home, "standalone.log"), "w")
            standalone = subprocess.Popen([app], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

            window, _ = find_window(env, standalone)
            if window is None:
                print("FAIL: no window titled 'Vask Grun' appeared")
                return 1

            time.sleep(1.5)  # the first paint
            dump = subprocess.run(["xwd", "-silent", "-id", window], env=env, capture_output=True, check=True).stdout
            width, height, rows = read_xwd(dump)
            write_png(screenshot, width, height, rows)
            print(f"screenshot: {screenshot} ({width} x {height})")

            if width < WIDEST_TEXT:
                failures.append(f"the window is {width} pixels wide, too narrow for the title and the notice ({WIDEST_TEXT})")

            # The notice: a band of its colour across the whole window under the title bar.
            notice_rows = [y for y, row in enumerate(rows) if near(row[2], NOTICE) and near(row[width - 3], NOTICE)]
            if not notice_rows:
                failures.append("no muted-input notice across the window")
                face_top = 0
            else:
                face_top = notice_rows[-1] + 2
                # Its Settings button, drawn in the notice near the right end.
                middle = rows[(notice_rows[0] + notice_rows[-1]) // 2]
                if all(near(pixel, NOTICE, 40) for pixel in middle[width - 90:width - 5]):
                    failures.append("no Settings button in the notice")

            # The face: whatever differs from the board's colour below the
            # notice, left of the meter's column.
            board = rows[height - 2][2]
            face_columns = width // 2 + FACE_WIDTH // 2 + 10
            inside = [(x, y) for y in range(face_top, height) for x, pixel in enumerate(rows[y][:face_columns])
                      if not near(pixel, board, 6)]
            if not inside:
                failures.append("no pedal face below the notice")
            else:
                left, right = min(x for x, _ in inside), max(x for x, _ in inside)
                top, bottom = min(y for _, y in inside), max(y for _, y in inside)
                face = (right - left + 1, bottom - top + 1)
                print(f"face: {face[0]} x {face[1]} at ({left}, {top}); board colour {board}")
                if face != (FACE_WIDTH, FACE_HEIGHT):
                    failures.append(f"the face is {face[0]} x {face[1]}, not {FACE_WIDTH} x {FACE_HEIGHT}")
                if abs(left - (width - 1 - right)) > 1:
                    failures.append(f"the face is not centred: {left} pixels on the left, {width - 1 - right} on the right")

            # The meter: its dark trough right of the face, no level lit.
            trough = [(x, y) for y in range(face_top, height) for x, pixel in enumerate(rows[y]) if x >= face_columns
                      and near(pixel, METER_TROUGH, 3)]
            lit = sum(1 for y in range(face_top, height) for pixel in rows[y][face_columns:] if near(pixel, METER_LEVEL))
            if len(trough) < 2000:
                failures.append(f"no input meter right of the face ({len(trough)} pixels of its trough)")
            else:
                print(f"meter: trough {max(x for x, _ in trough) - min(x for x, _ in trough) + 1} x "
                      f"{max(y for _, y in trough) - min(y for _, y in trough) + 1} at "
                      f"({min(x for x, _ in trough)}, {min(y for _, y in trough)}), {lit} pixels lit")
            if lit:
                failures.append(f"the input meter shows a level with no audio device ({lit} pixels lit)")

            # Stopped from outside, it quits as if closed and keeps the settings.
            standalone.send_signal(signal.SIGTERM)
            try:
                standalone.wait(timeout=15)
            except subprocess.TimeoutExpired:
                failures.append("the app did not quit on SIGTERM")
            settings = os.path.join(home, ".config", "Vask Grun.settings")
            content = open(settings).read() if os.path.isfile(settings) else ""
            if not content:
                failures.append(f"no settings at {settings} after quitting")
            for key in ("windowX", "windowY", "shouldMuteInput", "filterState"):
                if content and f'name="{key}"' not in content:
                    failures.append(f"the settings keep no {key}")

            # Started again with the input unmuted and another place: it follows them.
            if content:
                content = re.sub(r'name="windowX" val="-?\d+"', 'name="windowX" val="40"', content)
                content = re.sub(r'name="windowY" val="-?\d+"', 'name="windowY" val="30"', content)
                content = re.sub(r'name="shouldMuteInput" val="\d"', 'name="shouldMuteInput" val="0"', content)
                with open(settings, "w") as text:
                    text.write(content)
                standalone = subprocess.Popen([app], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
                window, again = find_window(env, standalone)
                if window is None:
                    failures.append("no window on the second start")
                elif again[:2] != (40, 30) or again[2] != width or again[3] != height - NOTICE_HEIGHT:
                    failures.append(f"second start at {again}: expected ({40}, {30}, {width}, {height - NOTICE_HEIGHT}), "
                                    "the kept place and no notice")
                stop(standalone)

                # The face at 150 %: the window grows with it (the board keeps
                # its margins and the meter's room, and is as wide as before
                # while that is wider).
                state = re.search(r'name="filterState" val="([^"]+)"', content)
                if state is None:
                    failures.append("no filterState to start from at 150 %")
                else:
                    larger = with_face_scale(from_juce_base64(state.group(1)), "1.5")
                    with open(settings, "w") as text:
                        text.write(content.replace(state.group(1), to_juce_base64(larger)))
                    standalone = subprocess.Popen([app], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
                    window, at150 = find_window(env, standalone)
                    # (the window's frame is what it is wider than the 380-pixel board)
                    expected = (max(width, width - 380 + 270 + 2 * (24 + 40)), height - NOTICE_HEIGHT + 160)
                    if window is None:
                        failures.append("no window on the start at 150 %")
                    elif at150[2:] != expected:
                        failures.append(f"at 150 % the window is {at150[2]} x {at150[3]}, not {expected[0]} x {expected[1]}")
                    else:
                        print(f"at 150 %: window {at150[2]} x {at150[3]}")
        finally:
            stop(standalone)
            stop(xvfb)

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
