#!/usr/bin/env python3
"""Cases of check-floors.py over a small tree of its own: one row per case."""

import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-floors.py")

DOC = """# Architecture

## Floors

| floor | folders | what lives there |
|---|---|---|
| common | `quintovale/src/common/` | shared |
| panel 0 | `quintovale/src/server/Rec/` | the records the others read |
| panel 1 | `quintovale/src/server/Low/`, `quintovale/src/server/Side/` | low |
| panel 2 | `quintovale/src/server/High/`, `quintovale/src/server/Top.cpp`, `quintovale/src/server/Low/z.cpp` | high |
| agent 1 | `quintovale/src/agent/` | agent |
| programs | `quintovale/src/main/` | main |

## Threads
"""

# (what, files {path below quintovale/src: text}, allow-list text, exit code, texts the output holds)
CASES = [
    ("an include down passes", {"server/High/h.cpp": '#include "server/Low/l.h"\n'}, "", 0,
     ["quintovale/src/server: 0 of 1 folder-to-folder include pairs run back up"]),
    ("an include up fails with its file and line",
     {"server/Low/l.cpp": '// x\n#include "server/High/h.h"\n'}, "", 1,
     ['quintovale/src/server/Low/l.cpp:2: includes "server/High/h.h"', "1 of 1"]),
    ("a listed pair passes and still counts",
     {"server/Low/l.cpp": '#include "server/High/h.h"\n'}, "server/Low -> server/High: why\n", 0,
     ["1 of 1 folder-to-folder"]),
    ("a listed pair that no longer runs up fails",
     {"server/High/h.cpp": '#include "server/Low/l.h"\n'}, "server/Low -> server/High: why\n", 1,
     ["server/Low -> server/High no longer runs up"]),
    ("a line without a reason fails", {}, "server/Low -> server/High\n", 1, ["not \"<from> -> <to>: <reason>\""]),
    ("the panel includes the agent", {"server/High/h.cpp": '#include "agent/a.h"\n'}, "", 1,
     ['includes "agent/a.h"']),
    ("common includes the panel", {"common/c.cpp": '#include "server/Low/l.h"\n'}, "", 1,
     ['common/c.cpp:1: includes "server/Low/l.h"']),
    ("main includes anything, everyone includes common",
     {"main/m.cpp": '#include "server/High/h.h"\n#include "agent/a.h"\n', "server/Low/l.cpp": '#include "common/c.h"\n'},
     "", 0, []),
    ("a file beside its folder's includes is resolved there",
     {"server/Low/l.cpp": '#include "../High/h.h"\n'}, "", 1, ['includes "../High/h.h"']),
    ("a folder on no floor fails", {"server/Stray/s.cpp": ""}, "", 1,
     ["quintovale/src/server/Stray: on no floor"]),
    ("a file listed by name has its floor", {"server/Top.cpp": '#include "server/Low/l.h"\n'}, "", 0, []),
    ("a pair runs up when any of its includes does, not only the last one read",
     {"server/Low/a.cpp": '#include "server/High/h.h"\n', "server/Low/z.cpp": '#include "server/High/h.h"\n'},
     "server/Low -> server/High: why\n", 0, ["1 of 1 folder-to-folder"]),
    ("two folders of one floor that include each other fail, naming both",
     {"server/Low/l.cpp": '#include "server/Side/s.h"\n', "server/Side/s.cpp": '#include "server/Low/l.h"\n'},
     "", 1, ["quintovale/src/server/Low <-> quintovale/src/server/Side: two folders of one floor",
             "two-way: server/Low <-> server/Side", "1 two-way pairs within a floor"]),
    ("a listed two-way pair passes, in either order, and is still printed",
     {"server/Low/l.cpp": '#include "server/Side/s.h"\n', "server/Side/s.cpp": '#include "server/Low/l.h"\n'},
     "server/Side <-> server/Low: why\n", 0, ["two-way: server/Low <-> server/Side"]),
    ("a listed two-way pair that runs one way only fails",
     {"server/Low/l.cpp": '#include "server/Side/s.h"\n'}, "server/Low <-> server/Side: why\n", 1,
     ["server/Low <-> server/Side no longer runs both ways", "0 two-way pairs within a floor"]),
    ("folders of two floors that include each other are an include up, not a two-way pair",
     {"server/Low/l.cpp": '#include "server/High/h.h"\n', "server/High/h.cpp": '#include "server/Low/l.h"\n'},
     "server/Low -> server/High: why\n", 0, ["0 two-way pairs within a floor"]),
    ("the records' include up that its pair's line does not name fails, though the pair is listed",
     {"server/Rec/r.cpp": '#include "server/Low/l.h"\n#include "server/Low/m.h"\n', "server/Low/m.h": ""},
     "server/Rec -> server/Low: reads l (l.h)\n", 1,
     ['quintovale/src/server/Rec/r.cpp:2: includes "server/Low/m.h"', "does not name m.h"]),
    ("the records' line excuses the headers it names, and the records' pairs up are counted",
     {"server/Rec/r.cpp": '#include "server/Low/l.h"\n'}, "server/Rec -> server/Low: reads l (l.h)\n", 0,
     ["1 folders above the records included from them, 0 of those include them back"]),
    ("a header the records' line names that they no longer include fails",
     {"server/Rec/r.cpp": '#include "server/Low/l.h"\n', "server/Low/m.h": ""},
     "server/Rec -> server/Low: reads l and m (l.h, m.h)\n", 1,
     ["server/Rec -> server/Low names m.h, which the records no longer include"]),
    ("the records and a folder above them that include each other are a circle, printed and counted",
     {"server/Rec/r.cpp": '#include "server/Low/l.h"\n', "server/Low/l.cpp": '#include "server/Rec/r.h"\n'},
     "server/Rec -> server/Low: reads l (l.h)\n", 0,
     ["circle: server/Rec -> server/Low -> server/Rec", "1 of those include them back"]),
    ("a line of a pair not from the records still excuses its folder as a whole",
     {"server/Low/l.cpp": '#include "server/High/h.h"\n#include "server/High/g.h"\n', "server/High/g.h": ""},
     "server/Low -> server/High: why\n", 0, ["1 of 1 folder-to-folder"]),
]

BASE = {"server/Rec/r.h": "", "common/c.h": "", "server/Low/l.h": "", "server/Side/s.h": "", "server/High/h.h": "", "agent/a.h": "", "main/m.h": ""}


def run(files, allowed):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs", "architecture.md"), "w") as fh:
            fh.write(DOC)
        os.makedirs(os.path.join(root, "scripts"))
        with open(os.path.join(root, "scripts", "floors-allowed.txt"), "w") as fh:
            fh.write(allowed)
        for rel, text in {**BASE, **files}.items():
            path = os.path.join(root, "quintovale", "src", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as fh:
                fh.write(text)
        done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


def main():
    failed = 0
    for what, files, allowed, code, texts in CASES:
        rc, out = run(files, allowed)
        missing = [t for t in texts if t not in out]
        if rc != code or missing:
            failed += 1
            print("FAIL %s: exit %d (want %d), missing %s\n%s" % (what, rc, code, missing, out))
    print("%d of %d cases failed" % (failed, len(CASES)) if failed else "all cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
