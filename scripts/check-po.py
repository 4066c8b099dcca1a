#!/usr/bin/python3
"""Every text a catalogue of quintovale/po/ translates is still a text of the
sources, as a C++ string literal: a text changed in the code and not in the
catalogues would silently be shown in English again.

check-po.py <source dir>
"""
import glob
import os
import re
import sys


def po_msgids(path):
    """The catalogue's msgids (the header's empty one left out)."""
    ids, current, reading = [], None, False
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("msgid "):
                current, reading = [line[6:]], True
            elif line.startswith("msgstr"):
                if current is not None:
                    ids.append("".join(current))
                current, reading = None, False
            elif reading and line.startswith('"'):
                current.append(line)
    return [m for m in (decode(i) for i in ids) if m]


def decode(quoted):
    """The text between the quotes, escapes left as written: a catalogue and
    a C++ literal escape alike."""
    return "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', quoted))


def literals(root):
    found = set()
    for pattern in ("quintovale/src/**/*.cpp", "quintovale/src/**/*.h", "libtessel/src/**/*.cpp"):
        for path in glob.glob(os.path.join(root, pattern), recursive=True):
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            # Adjacent literals are one text, as the compiler joins them.
            for m in re.finditer(r'"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*', text):
                found.add(decode(m.group(0)))
    return found


def main():
    root = sys.argv[1]
    known = literals(root)
    stale = []
    for po in sorted(glob.glob(os.path.join(root, "quintovale/po/*.po"))):
        stale += ["%s: %s" % (os.path.basename(po), m) for m in po_msgids(po) if m not in known]
    for line in stale:
        print("not a text of the sources any more:", line)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
