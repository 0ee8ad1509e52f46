"""The desktop icon: the pedal picture, scaled into a square with a clear
background (desktop icon folders are named after their square size).

    make_icon.py <pedal.png> <icon.png> <size>
"""

import sys

import cairo


def main():
    source_path, icon_path, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    pedal = cairo.ImageSurface.create_from_png(source_path)
    scale = size / max(pedal.get_width(), pedal.get_height())

    icon = cairo.ImageSurface(cairo.FORMAT_ARGB32, size, size)
    context = cairo.Context(icon)
    context.translate((size - pedal.get_width() * scale) / 2, (size - pedal.get_height() * scale) / 2)
    context.scale(scale, scale)
    context.set_source_surface(pedal, 0, 0)
    context.get_source().set_filter(cairo.FILTER_BEST)
    context.paint()
    icon.write_to_png(icon_path)


if __name__ == "__main__":
    main()
