#!/usr/bin/env python3
"""Every name the README and docs/ give in backquotes still exists.

    check-docs.py <source tree>

The docs walk a newcomer through real files and functions; a file that moved
or a function renamed leaves them pointing at nothing. Checked:

- a path of the tree (`quintovale/src/server/Rest/FtpAccounts.cpp`, a folder
  `quintovale/tests/`, or a shorter tail such as `Rest/Domains.cpp` that
  some file of the tree ends with);
- a qualified name (`FtpAccount::checkPendingOperations`,
  `Objects::Server::send`): each of its parts is a word of some source file,
  and the last two stand together in one (`Server::send`, or the member
  after its class's name in a header's declaration).

Host paths (`/etc/...`), build outputs (`build/...`), URLs, placeholders and
shell text are not names of the tree and are skipped. Exits 1 with one line
per missing name.
"""

import os
import re
import sys

SKIP_DIRS = {".git", "var", "node_modules", "__pycache__"}
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".c", ".lua", ".py", ".cmake", ".txt", ".sh", ".sql", ".js")


def tree_files(root):
    out = []
    for base, dirs, files in os.walk(root):
        rel = os.path.relpath(base, root)
        top = rel.split(os.sep)[0]
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not (rel == "." and d.startswith("build"))]
        if top.startswith("build") or top in SKIP_DIRS:
            continue
        for f in files:
            out.append(os.path.normpath(os.path.join(rel, f)))
    return out


def doc_files(root):
    docs = [os.path.join(root, "README.md")]
    folder = os.path.join(root, "docs")
    if os.path.isdir(folder):
        docs += [os.path.join(folder, f) for f in sorted(os.listdir(folder)) if f.endswith(".md")]
    return [d for d in docs if os.path.isfile(d)]


def spans(text):
    # Inline code only: fenced and indented blocks hold commands, whose
    # words are the shell's, not names of the tree.
    lines = []
    fenced = False
    for line in text.splitlines():
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if fenced or line.startswith("    "):
            continue
        lines.append(line)
    return re.findall(r"`([^`\n]+)`", "\n".join(lines))


PATH_RE = re.compile(r"^[A-Za-z0-9_.][A-Za-z0-9_./*-]*/?$")
QUALIFIED_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)+(\(\))?$")


def is_tree_path(token):
    if "/" not in token or not PATH_RE.match(token):
        return False
    # A REST path is written with its leading "/" or its "..." ("/servers",
    # ".../exec"), so a relative token is the tree's.
    if token.startswith(("build", ".")) or "*" in token:
        return False
    return True


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    files = tree_files(root)
    paths = set(files)
    dirs = set()
    for f in files:
        parts = f.split(os.sep)
        for i in range(1, len(parts)):
            dirs.add("/".join(parts[:i]))
    sources = {}
    for f in files:
        if f.endswith(SOURCE_EXT):
            try:
                with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
                    sources[f] = fh.read()
            except OSError:
                pass
    words = set()
    for text in sources.values():
        words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", text))

    def path_exists(token):
        t = token.rstrip("/")
        if t in paths or t in dirs:
            return True
        tail = "/" + t
        return any(p.endswith(tail) for p in paths) or any(d.endswith(tail) for d in dirs)

    def qualified_exists(token):
        parts = token.rstrip("()").split("::")
        if not all(p in words for p in parts):
            return False
        owner, member = parts[-2], parts[-1]
        joined = re.compile(r"\b%s::%s\b" % (owner, member))
        declared = re.compile(r"\b(class|struct|namespace)\s+%s\b[\s\S]*?\b%s\b" % (owner, member))
        if any(joined.search(t) for t in sources.values()):
            return True
        return any(declared.search(t) for f, t in sources.items() if f.endswith((".h", ".hpp")))

    missing = []
    for doc in doc_files(root):
        with open(doc, encoding="utf-8") as fh:
            text = fh.read()
        name = os.path.relpath(doc, root)
        for token in spans(text):
            token = token.strip()
            if is_tree_path(token) and not path_exists(token):
                missing.append("%s: no file or folder `%s`" % (name, token))
            elif QUALIFIED_RE.match(token) and not qualified_exists(token):
                missing.append("%s: no name `%s` in the sources" % (name, token))
    for line in missing:
        print(line)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
