#!/usr/bin/env python3
"""No file of a lower floor includes a file of a higher one.

    check-floors.py <source tree>

The floors are the table of the section "Floors" of docs/architecture.md:
each row names a floor ("common", "panel 1", "agent 2", "programs") and the
folders or files on it. A file belongs to the row naming the longest path
that holds it. A file may include files of its own floor and of lower floors
of its own part; "common" lies beneath the panel and the agent, "programs"
above both, and the panel and the agent never include each other.

An include that runs back up fails the check, naming the file, line and
target, unless its pair of folders is a line of scripts/floors-allowed.txt
("<from folder> -> <to folder>: <reason>", paths below quintovale/src/).
A line whose pair no longer runs up fails too, so that the list only
shrinks. A pair runs up when any of its includes does, whichever file of
the folder is read last. A file under quintovale/src/ on no floor fails:
the table must place it.

A floor whose row says it holds "the records" (its third cell begins so)
lies beneath the services that read it, and a line cannot excuse its
includes up by their folder: a line of a pair from a records floor excuses
only the headers its reason names ("... (IpGroup.h)"), so that an include
of any other header of that folder fails as if the pair were not listed,
and a header it names that is no longer included from there fails too.
Each pair of a records folder and a folder above it that include each
other (a circle the floors hide, since the two lie on different floors) is
printed and counted.

Two folders of one floor that include each other (a two-way pair) are a
knot the floors cannot order. Each is printed; one not listed in the same
file as "<folder> <-> <folder>: <reason>" fails, and so does a listed one
that no longer runs both ways.

Printed at the end: for the panel and the agent, how many of their
folder-to-folder include pairs (distinct pairs of a file's folder and its
include's folder) run back up, and how many two-way pairs lie within a
floor.
"""

import os
import re
import sys

SRC = "quintovale/src"
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
FLOOR_RE = re.compile(r"^(common|programs|(panel|agent) ([0-9]+))$")
ALLOW_RE = re.compile(r"^(\S+)\s*(->|<->)\s*(\S+)\s*:\s*(\S.*)$")
HEADER_RE = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*\.h\b")
PART_OF = {"panel": "server", "agent": "agent"}


def read_floors(doc, records=None):
    """[(path, (part, rank, label))] from the Floors table; the labels of
    the records floors are added to records."""
    rows = []
    in_section = False
    with open(doc, encoding="utf-8") as fh:
        for line in fh:
            if line.startswith("## "):
                in_section = line.strip() == "## Floors"
                continue
            if not in_section or not line.startswith("|"):
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            m = FLOOR_RE.match(cells[0]) if cells else None
            if not m:
                continue
            label = cells[0]
            if m.group(1) == "common":
                floor = ("common", 0, label)
            elif m.group(1) == "programs":
                floor = ("programs", 1 << 20, label)
            else:
                floor = (m.group(2), int(m.group(3)), label)
            if records is not None and len(cells) > 2 and cells[2].startswith("the records"):
                records.add(label)
            for path in re.findall(r"`([^`]+)`", cells[1]):
                rows.append((path.rstrip("/"), floor))
    return rows


def floor_of(rel, rows):
    best = None
    for path, floor in rows:
        if rel == path or rel.startswith(path + "/"):
            if best is None or len(path) > len(best[0]):
                best = (path, floor)
    return best[1] if best else None


def runs_up(src, dst):
    spart, srank, _ = src
    dpart, drank, _ = dst
    if dpart == "common":
        return False
    if spart == "programs":
        return False
    if spart == "common" or dpart == "programs":
        return True
    if spart != dpart:
        return True
    return drank > srank


def read_allowed(path, problems, named=None):
    """({(from, to): line} of pairs up, {(a, b) sorted: line} of two-way
    pairs); the headers each pair's reason names go to named."""
    allowed = {}
    knots = {}
    if not os.path.isfile(path):
        return allowed, knots
    with open(path, encoding="utf-8") as fh:
        for n, line in enumerate(fh, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            m = ALLOW_RE.match(text)
            if not m:
                problems.append("%s:%d: not \"<from> -> <to>: <reason>\"" % (path, n))
                continue
            pair = (m.group(1).rstrip("/"), m.group(3).rstrip("/"))
            table = allowed
            if m.group(2) == "<->":
                pair = tuple(sorted(pair))
                table = knots
            if pair in table:
                problems.append("%s:%d: %s %s %s listed twice" % (path, n, pair[0], m.group(2), pair[1]))
            table[pair] = n
            if named is not None and table is allowed:
                named[pair] = set(HEADER_RE.findall(m.group(4)))
    return allowed, knots


def sources(root):
    base = os.path.join(root, SRC)
    for top, dirs, files in os.walk(base):
        dirs.sort()
        for f in sorted(files):
            if f.endswith((".h", ".hpp", ".cpp", ".cc")):
                yield os.path.relpath(os.path.join(top, f), base).replace(os.sep, "/")


def resolve(root, rel, target):
    base = os.path.join(root, SRC)
    if os.path.isfile(os.path.join(base, target)):
        return os.path.normpath(target).replace(os.sep, "/")
    beside = os.path.normpath(os.path.join(os.path.dirname(rel), target)).replace(os.sep, "/")
    if not beside.startswith("..") and os.path.isfile(os.path.join(base, beside)):
        return beside
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    records = set()
    rows = read_floors(os.path.join(root, "docs", "architecture.md"), records)
    problems = []
    if not rows:
        print("docs/architecture.md: no table of floors under \"## Floors\"")
        return 1
    allow_file = os.path.join(root, "scripts", "floors-allowed.txt")
    named = {}
    allowed, knots_allowed = read_allowed(allow_file, problems, named)

    pairs = {}  # (from folder, to folder) -> runs up
    up_from_records = {}  # (from folder, to folder) -> headers included up from a records floor
    records_folders = set()
    same_floor = set()  # (from folder, to folder) with an include within one floor
    unplaced = set()
    violations = []
    for rel in sources(root):
        src = floor_of(SRC + "/" + rel, rows)
        if src is None:
            unplaced.add(os.path.dirname(rel) or rel)
            continue
        if src[2] in records:
            records_folders.add(os.path.dirname(rel))
        with open(os.path.join(root, SRC, rel), encoding="utf-8", errors="replace") as fh:
            lines = fh.readlines()
        for n, line in enumerate(lines, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            target = resolve(root, rel, m.group(1))
            if target is None:
                continue  # another library's header, or a generated one
            dst = floor_of(SRC + "/" + target, rows)
            if dst is None:
                unplaced.add(os.path.dirname(target) or target)
                continue
            pair = (os.path.dirname(rel), os.path.dirname(target))
            if pair[0] == pair[1]:
                continue
            up = runs_up(src, dst)
            pairs[pair] = pairs.get(pair, False) or up
            if src == dst:
                same_floor.add(pair)
            header = os.path.basename(target)
            if up and src[2] in records:
                up_from_records.setdefault(pair, set()).add(header)
            if up and pair not in allowed:
                violations.append("%s/%s:%d: includes \"%s\": %s (%s) up to %s (%s)"
                                  % (SRC, rel, n, m.group(1), pair[0], src[2], pair[1], dst[2]))
            elif up and src[2] in records and header not in named.get(pair, set()):
                violations.append("%s/%s:%d: includes \"%s\": %s (%s, the records) up to %s (%s), "
                                  "and the line of that pair does not name %s"
                                  % (SRC, rel, n, m.group(1), pair[0], src[2], pair[1], dst[2], header))

    for folder in sorted(unplaced):
        problems.append("%s/%s: on no floor of docs/architecture.md" % (SRC, folder))
    for pair, n in sorted(allowed.items(), key=lambda item: item[1]):
        if not pairs.get(pair, False):
            problems.append("%s:%d: %s -> %s no longer runs up: remove the line"
                            % (os.path.relpath(allow_file, root), n, pair[0], pair[1]))

    for pair, headers in sorted(up_from_records.items()):
        if pair not in allowed:
            continue
        for header in sorted(named.get(pair, set()) - headers):
            problems.append("%s:%d: %s -> %s names %s, which the records no longer include from there: "
                            "take it out of the line"
                            % (os.path.relpath(allow_file, root), allowed[pair], pair[0], pair[1], header))
    circles = sorted((a, b) for (a, b) in up_from_records if pairs.get((b, a)) is not None)

    knots = sorted({tuple(sorted(p)) for p in same_floor if (p[1], p[0]) in same_floor})
    for a, b in knots:
        if (a, b) not in knots_allowed:
            problems.append("%s/%s <-> %s/%s: two folders of one floor include each other"
                            % (SRC, a, SRC, b))
    for pair, n in sorted(knots_allowed.items(), key=lambda item: item[1]):
        if pair not in knots:
            problems.append("%s:%d: %s <-> %s no longer runs both ways: remove the line"
                            % (os.path.relpath(allow_file, root), n, pair[0], pair[1]))

    for line in violations + problems:
        print(line)
    for a, b in knots:
        print("two-way: %s <-> %s" % (a, b))
    for a, b in circles:
        print("circle: %s -> %s -> %s" % (a, b, a))
    for part in ("server", "agent"):
        inside = [up for (a, b), up in pairs.items()
                  if a.split("/")[0] == part and b.split("/")[0] == part]
        print("%s/%s: %d of %d folder-to-folder include pairs run back up"
              % (SRC, part, sum(inside), len(inside)))
        print("%s/%s: %d two-way pairs within a floor"
              % (SRC, part, sum(1 for a, _ in knots if a.split("/")[0] == part)))
        if any(f.split("/")[0] == part for f in records_folders):
            print("%s/%s: %d folders above the records included from them, %d of those include them back"
                  % (SRC, part, sum(1 for a, _ in up_from_records if a.split("/")[0] == part),
                     sum(1 for a, _ in circles if a.split("/")[0] == part)))
    others = sum(1 for (a, b), up in pairs.items() if up and a.split("/")[0] != b.split("/")[0])
    print("%s: %d include pairs between its parts run back up or across" % (SRC, others))
    return 1 if violations or problems else 0


if __name__ == "__main__":
    sys.exit(main())
