#!/usr/bin/env python3
"""No source file of quintovale/src/ past 1,500 lines, no function past 250;
the same for the agent's Lua modules in quintovale/lua/.

    check-lengths.py <source tree>

A function is a body at namespace or class scope: a brace whose head (the
text since the last ";", "{" or "}") has a parameter list and ends as a
function's head does (")", "const", "override", "noexcept", a trailing
return type, "try", or a constructor's initialiser list). Its length runs
from the first line of its head to its closing brace, so lambdas and blocks
inside count to it. Comments, string and character literals (raw ones too)
and preprocessor lines are blanked before braces are matched, so a "{" in a
text or a macro opens nothing.

In Lua a function runs from its "function" to the "end" that closes it,
counting the blocks between ("do", "if", "repeat" ... "until"); comments,
strings and long brackets are blanked first, and a key or field named like
a keyword (t.end, a:do) opens nothing.

Each function or file past its limit is a line "<file>:<line>: ..." and
makes the check fail. Printed at the end: the longest function and file.
"""

import os
import re
import sys

SRC = "quintovale/src"
LUA = "quintovale/lua"
FUNCTION_LINES = 250
FILE_LINES = 1500

RAW_RE = re.compile(r'(?:u8|u|U|L)?R"([^()\\ \t\n]{0,16})\(')
SCOPE_RE = re.compile(r"^(template\s*<.*>\s*)?(inline\s+)?(namespace|class|struct|union|enum)\b|^extern\b", re.S)
NOT_FUNCTION_RE = re.compile(r"^(if|for|while|switch|catch|do|else|try)\b")
FUNCTION_TAIL_RE = re.compile(r"(\)|\}|\bconst|\boverride|\bfinal|\bnoexcept|\bmutable|\btry|->\s*[\w:<>,\s*&]+)$")
INIT_LIST_RE = re.compile(r"\)\s*:[^:]")
PREPROCESSOR_RE = re.compile(r"(?m)^[ \t]*#(?:[^\n]*\\\n)*[^\n]*")


def blank(text):
    return re.sub(r"[^\n]", " ", text)


def strip(text):
    """The text with comments and literals blanked; lines keep their numbers."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif c in "uULR" and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")) \
                and RAW_RE.match(text, i):
            m = RAW_RE.match(text, i)
            end = ")" + m.group(1) + '"'
            j = text.find(end, m.end())
            j = n if j < 0 else j + len(end)
        elif c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
            out.append(c)  # a digit separator: 1'000'000
            i += 1
            continue
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
        else:
            out.append(c)
            i += 1
            continue
        out.append(blank(text[i:j]))
        i = j
    return PREPROCESSOR_RE.sub(lambda m: blank(m.group(0)), "".join(out))


def name_of(head):
    before = head.split("(")[0]
    lam = re.search(r"(\w+)\s*=\s*\[[^\]]*\]\s*$", before)
    if lam:
        return lam.group(1)
    words = re.findall(r"[\w:~<>]+", before)
    return words[-1] if words else "?"


def functions(text):
    """[(first line, last line, name)] of the functions of a C++ text."""
    s = strip(text)
    found = []
    stack = []  # (kind, (head, brace) for a function)
    start = 0
    for i, c in enumerate(s):
        if c == ";":
            start = i + 1
        elif c == "{":
            head = s[start:i]
            h = " ".join(head.split())
            at_scope = all(kind == "scope" for kind, _ in stack)
            if at_scope and "(" not in h and SCOPE_RE.search(h):
                stack.append(("scope", None))
            elif at_scope and "(" in h and not NOT_FUNCTION_RE.match(h) and FUNCTION_TAIL_RE.search(h):
                stack.append(("function", (head, i)))
            elif at_scope and "(" in h and INIT_LIST_RE.search(h) and re.search(r"[\w>]$", h):
                stack.append(("init", None))  # m{x} of "A::A() : m{x} {": the head goes on
                continue
            else:
                stack.append(("block", None))
            start = i + 1
        elif c == "}":
            kind, info = stack.pop() if stack else ("block", None)
            if kind == "init":
                continue
            if kind == "function":
                head, brace = info
                head = re.sub(r"^\s*(public|protected|private)\s*:(?!:)", "", head)
                first = s.count("\n", 0, brace - len(head.lstrip())) + 1
                found.append((first, s.count("\n", 0, i) + 1, name_of(" ".join(head.split()))))
            start = i + 1
    return found


LUA_LONG_RE = re.compile(r"\[(=*)\[")
LUA_WORD_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def strip_lua(text):
    """A Lua text with comments, strings and long brackets blanked."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        m = None
        if text.startswith("--", i):
            m = LUA_LONG_RE.match(text, i + 2)
            if not m:
                j = text.find("\n", i)
                j = n if j < 0 else j
        elif c == "[":
            m = LUA_LONG_RE.match(text, i)
            if not m:
                out.append(c)
                i += 1
                continue
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
        else:
            out.append(c)
            i += 1
            continue
        if m:
            end = "]" + m.group(1) + "]"
            j = text.find(end, m.end())
            j = n if j < 0 else j + len(end)
        out.append(blank(text[i:j]))
        i = j
    return "".join(out)


def lua_functions(text):
    """[(first line, last line, name)] of the functions of a Lua text."""
    s = strip_lua(text)
    found = []
    stack = []  # (kind, first line, name)
    for m in LUA_WORD_RE.finditer(s):
        word = m.group(0)
        if m.start() > 0 and s[m.start() - 1] in ".:":
            continue  # a field or method named like a keyword
        line = s.count("\n", 0, m.start()) + 1
        if word == "function":
            paren = s.find("(", m.end())
            name = s[m.end():paren].strip() if paren >= 0 else ""
            if not name:
                before = re.search(r"([\w.\[\]\"]+)\s*=\s*$", s[:m.start()].split("\n")[-1])
                name = before.group(1) if before else "(function)"
            stack.append(("function", line, name))
        elif word in ("do", "if", "repeat"):
            stack.append((word, line, None))
        elif word in ("end", "until") and stack:
            kind, first, name = stack.pop()
            if kind == "function":
                found.append((first, line, name))
    return found


def sources(root):
    """(path, path below the tree, function finder) of every file checked."""
    for folder, exts, finder in ((SRC, (".h", ".hpp", ".cpp", ".cc"), functions), (LUA, (".lua",), lua_functions)):
        for top, dirs, files in os.walk(os.path.join(root, folder)):
            dirs.sort()
            for f in sorted(files):
                if f.endswith(exts):
                    path = os.path.join(top, f)
                    yield path, os.path.relpath(path, root).replace(os.sep, "/"), finder


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    problems = []
    longest_function = (0, "", "")
    longest_file = (0, "")
    for path, rel, finder in sources(root):
        with open(path, encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        lines = text.count("\n") + (0 if text.endswith("\n") or not text else 1)
        longest_file = max(longest_file, (lines, rel))
        if lines > FILE_LINES:
            problems.append("%s:1: %d lines, more than %d: split the file" % (rel, lines, FILE_LINES))
        for first, last, name in finder(text):
            length = last - first + 1
            longest_function = max(longest_function, (length, "%s:%d" % (rel, first), name))
            if length > FUNCTION_LINES:
                problems.append("%s:%d: %s has %d lines, more than %d: split it by its steps"
                                % (rel, first, name, length, FUNCTION_LINES))
    for line in problems:
        print(line)
    print("longest function: %s at %s, %d lines" % (longest_function[2], longest_function[1], longest_function[0]))
    print("longest file: %s, %d lines" % (longest_file[1], longest_file[0]))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
