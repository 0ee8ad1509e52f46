#!/usr/bin/env python3
"""Every relative link in README.md and docs/*.md must lead somewhere: the
file (or folder) must exist, and a #fragment must name a heading of the
Markdown file it points into (as GitHub makes heading anchors).

    doc_links.py <repository root> [file.md ...]

With no files named, checks README.md and docs/*.md. Prints each broken link
with its file and line, and exits 1 if there is any.
"""

import os
import re
import sys
import unicodedata
from urllib.parse import unquote

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+).+?\1")
FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")


def prose_lines(text, keep_code_spans=False):
    """(line number, line) of the text outside fenced code blocks, with
    inline code spans blanked out unless asked to keep them."""
    fence = None
    for number, line in enumerate(text.split("\n"), start=1):
        match = FENCE.match(line)
        if match:
            if fence is None:
                fence = match.group(1)
            elif match.group(1) == fence:
                fence = None
            continue
        if fence is None:
            yield number, line if keep_code_spans else CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)


def slug(heading):
    """GitHub's anchor for a heading: the text without its markup,
    lower-cased, punctuation dropped, spaces turned into hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links: their text
    text = text.lower()
    kept = []
    for char in text:
        category = unicodedata.category(char)
        if char in " -_" or category[0] in "LN" or category == "Mn":
            kept.append("-" if char == " " else char)
    return "".join(kept)


def anchors(path):
    """Every heading anchor of a Markdown file, duplicates numbered as GitHub
    numbers them (-1, -2, ...)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    seen = {}
    result = set()
    for _, line in prose_lines(text, keep_code_spans=True):
        match = HEADING.match(line)
        if not match:
            continue
        base = slug(match.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else "%s-%d" % (base, count))
    return result


def broken_links(path):
    """(line number, target, why) of each link in the file that leads nowhere."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    folder = os.path.dirname(os.path.abspath(path))
    problems = []
    for number, line in prose_lines(text):
        for match in LINK.finditer(line):
            target = match.group(1)
            if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                continue  # https:, mailto: and the like
            file_part, _, fragment = target.partition("#")
            destination = os.path.normpath(os.path.join(folder, unquote(file_part))) if file_part else os.path.abspath(path)
            if not os.path.exists(destination):
                problems.append((number, target, "no such file"))
                continue
            if fragment:
                if not destination.endswith(".md") or os.path.isdir(destination):
                    problems.append((number, target, "an anchor into a file that is not Markdown"))
                elif unquote(fragment).lower() not in anchors(destination):
                    problems.append((number, target, "no such heading in " + os.path.basename(destination)))
    return problems


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = argv[1]
    files = argv[2:]
    if not files:
        docs = os.path.join(root, "docs")
        files = [os.path.join(root, "README.md")] + sorted(
            os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    broken = 0
    for path in files:
        for number, target, why in broken_links(path):
            print("%s:%d: %s: %s" % (os.path.relpath(path, root), number, target, why))
            broken += 1
    print("%d files, %d broken links" % (len(files), broken))
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
