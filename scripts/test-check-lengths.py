#!/usr/bin/env python3
"""Cases of check-lengths.py over a small tree of its own: one row per case."""

import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-lengths.py")


def fn(head, lines, inside=(), indent=""):
    """A function of exactly `lines` lines: its head (one line or more),
    "{", filler with the lines of `inside` first, "}"."""
    body = list(inside) + ["    step();"] * (lines - 2 - head.count("\n") - 1 - len(inside))
    return "\n".join([indent + head, indent + "{"] + [indent + b for b in body] + [indent + "}"]) + "\n"


LITERALS = ['    auto s = "{";', "    char c = '{';", "    // {", "    /* { */",
            '    auto r = R"x({ ")" {)x";', "    auto u = u8R\"({)\";", "    int n = 1'000'000;"]
CLOSERS = [l.replace("{", "}") for l in LITERALS]


def lua_fn(head, lines, inside=()):
    """A Lua function of exactly `lines` lines: its head, filler with the
    lines of `inside` first, "end"."""
    body = list(inside) + ["    step()"] * (lines - 2 - len(inside))
    return "\n".join([head] + body + ["end"]) + "\n"


# Lines that hold a block's word without opening or closing one.
LUA_QUIET = ['    local s = "function if do end"', "    local c = 'end'", "    -- if x then do end",
             "    --[==[ function", "    end ]==]", "    local t = [[ repeat ]]", "    x.end_ = t.do", "    obj:end()"]

# (what, files {path below the tree: text}, exit code, texts the output holds, texts it must not hold)
CASES = [
    ("a function of 250 lines passes", {"quintovale/src/server/a.cpp": fn("void f()", 250)}, 0,
     ["longest function: f at quintovale/src/server/a.cpp:1, 250 lines"], []),
    ("one of 251 fails with its file, first line and name",
     {"quintovale/src/server/a.cpp": "#include <x>\n\n" + fn("int Objects::Thing::save(int a,\n                          int b)", 251)},
     1, ["quintovale/src/server/a.cpp:3: Objects::Thing::save has 251 lines, more than 250"], []),
    ("a brace in a literal, comment or raw string opens nothing",
     {"quintovale/src/server/a.cpp": "namespace {\n" + fn("void f()", 210, LITERALS) + "}\n" + fn("void g()", 200)},
     0, ["longest function: f at quintovale/src/server/a.cpp:2, 210 lines"], []),
    ("a brace in a literal, comment or raw string closes nothing",
     {"quintovale/src/server/a.cpp": fn("void f()", 251, CLOSERS)}, 1, ["f has 251 lines"], []),
    ("a macro's brace opens nothing",
     {"quintovale/src/server/a.cpp": fn("void f()", 200, ["#define OPEN {", "#define LONG \\", "    {"]) + fn("void g()", 200)},
     0, ["200 lines"], ["more than"]),
    ("a constructor with brace initialisers is one function",
     {"quintovale/src/server/a.cpp": fn("A::A(int x)\n    : m{x}, n(x), o{}", 252)}, 1, ["a.cpp:1: A::A has 252 lines"], []),
    ("a member defined in its class counts, not the class",
     {"quintovale/src/server/a.h": "class C : public B {\npublic:\n" + fn("void g() const override", 120, indent="    ")
      + fn("int h() noexcept", 251, indent="    ") + "};\n"},
     1, ["a.h:123: h has 251 lines"], ["C has", "g has"]),
    ("a lambda inside counts to its function only",
     {"quintovale/src/server/a.cpp": fn("void f()", 260, ["    auto cb = [&](int x) {", "        use(x);", "    };"])},
     1, ["f has 260 lines"], ["cb has"]),
    ("a lambda at namespace scope is a function",
     {"quintovale/src/server/a.cpp": fn("const auto table = [](int x) -> int", 251)}, 1, ["table has 251 lines"], []),
    ("a function try block is one function",
     {"quintovale/src/server/a.cpp": fn("void f() try", 251) + "catch (...)\n{\n}\n"}, 1, ["f has 251 lines"], []),
    ("a file of 1,500 lines passes", {"quintovale/src/agent/a.h": "int x;\n" * 1500}, 0,
     ["longest file: quintovale/src/agent/a.h, 1500 lines"], []),
    ("a file of 1,501 lines fails", {"quintovale/src/agent/a.h": "int x;\n" * 1501}, 1,
     ["quintovale/src/agent/a.h:1: 1501 lines, more than 1500"], []),
    ("a Lua function of 250 lines passes, its nested blocks inside it",
     {"quintovale/lua/m.lua": lua_fn("local function f(a)", 250,
                                      ["    if a then", "        for i = 1, 2 do", "        end", "    end",
                                       "    repeat", "    until a", "    local g = function() end"])}, 0,
     ["longest function: f at quintovale/lua/m.lua:1, 250 lines"], []),
    ("a Lua function of 251 lines fails with its file, first line and name",
     {"quintovale/lua/m.lua": "local M = {}\n" + lua_fn("function M.configure(req)", 251)}, 1,
     ["quintovale/lua/m.lua:2: M.configure has 251 lines, more than 250"], []),
    ("a block's word in a Lua string, comment, long bracket or field opens and closes nothing",
     {"quintovale/lua/m.lua": lua_fn("local function f()", 200, LUA_QUIET) + lua_fn("local function g()", 60)}, 0,
     ["longest function: f at quintovale/lua/m.lua:1, 200 lines"], ["more than"]),
    ("a Lua function given to a name is named for it",
     {"quintovale/lua/m.lua": lua_fn("web.configure = function(req)", 251)}, 1, ["web.configure has 251 lines"], []),
    ("a Lua file of 1,501 lines fails", {"quintovale/lua/m.lua": "x = 1\n" * 1501}, 1,
     ["quintovale/lua/m.lua:1: 1501 lines, more than 1500"], []),
    ("only quintovale/src and quintovale/lua are read", {"libtessel/src/a.cpp": fn("void f()", 300), "quintovale/tests/a.cpp": "int x;\n" * 2000},
     0, [], ["more than"]),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "quintovale", "src"))
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as fh:
                fh.write(text)
        done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


def main():
    failed = 0
    for what, files, code, texts, absent in CASES:
        rc, out = run(files)
        missing = [t for t in texts if t not in out]
        present = [t for t in absent if t in out]
        if rc != code or missing or present:
            failed += 1
            print("FAIL %s: exit %d (want %d), missing %s, unwanted %s\n%s" % (what, rc, code, missing, present, out))
    print("%d of %d cases failed" % (failed, len(CASES)) if failed else "all cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
