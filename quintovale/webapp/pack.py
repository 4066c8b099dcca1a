#!/usr/bin/env python3
"""Packs the browser application into its resource archive.

pack.py <source dir> <archive> [--bundle <dir>]... [<depfile>]

Every file below the source directory becomes the entry "res/" + its path,
except the application's module sources and its npm manifests, which reach
the archive only as the bundle that esbuild made of them: the files below
each bundle directory (the bundle, the generated API document), entered
the same way and over the plain files;
the fonts come from Debian's font packages (their style sheets rewritten to
the archive's layout). Text entries also get a gzip copy "<entry>.gz" that
the server hands to browsers which accept it. The archive is written by
tinycdb's "cdb -c" to a temporary file and renamed, so that a running panel
never sees it half written.
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile

MDI_CSS = "/usr/share/fonts-materialdesignicons-webfont/css/materialdesignicons.min.css"
MDI_FONTS = "/usr/share/fonts/woff/materialdesignicons-webfont"
HACK_FONTS = "/usr/share/fonts-hack/woff2"
OPEN_SANS = "/usr/share/fonts/truetype/open-sans"

# archive entry -> Debian file
DEBIAN_FILES = {
    "res/fonts/materialdesignicons-webfont.woff2": MDI_FONTS + "/materialdesignicons-webfont.woff2",
    "res/fonts/materialdesignicons-webfont.woff": MDI_FONTS + "/materialdesignicons-webfont.woff",
    "res/fonts/hack-regular-subset.woff2": HACK_FONTS + "/hack-regular-subset.woff2",
    "res/fonts/hack-bold-subset.woff2": HACK_FONTS + "/hack-bold-subset.woff2",
}
# archive entry -> Debian TrueType file, shipped as WOFF2 (woff2_compress of
# Debian's woff2): less than a third of the TrueType file's gzip copy, which
# kept the login page above 200 KB.
WOFF2_FROM_TTF = {
    "res/fonts/OpenSans-Regular.woff2": OPEN_SANS + "/OpenSans-Regular.ttf",
    "res/fonts/OpenSans-Semibold.woff2": OPEN_SANS + "/OpenSans-Semibold.ttf",
}

TEXT_SUFFIXES = (".js", ".css", ".json", ".svg", ".html")
SKIP = {"pack.py", "README.md", "package.json", "package-lock.json", "build-app.sh"}
SKIP_DIRS = {"app", "node_modules"}


def mdi_css():
    with open(MDI_CSS, encoding="utf-8") as f:
        css = f.read()
    # Only the woff2 and woff sources are shipped; the others would be 404s.
    start = css.index("@font-face{")
    end = css.index("}", start) + 1
    face = ('@font-face{font-family:"Material Design Icons";'
            'src:url("materialdesignicons-webfont.woff2") format("woff2"),'
            'url("materialdesignicons-webfont.woff") format("woff");'
            'font-weight:normal;font-style:normal}')
    return (css[:start] + face + css[end:]).encode("utf-8")


def entries(source, bundles):
    out = {}
    for root, dirs, files in os.walk(source):
        if root == source:
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
        dirs.sort()
        for name in sorted(files):
            rel = os.path.relpath(os.path.join(root, name), source)
            if rel in SKIP or name.startswith("."):
                continue
            with open(os.path.join(root, name), "rb") as f:
                out["res/" + rel.replace(os.sep, "/")] = f.read()
    for bundle in bundles:
        for root, dirs, files in os.walk(bundle):
            dirs.sort()
            for name in sorted(files):
                rel = os.path.relpath(os.path.join(root, name), bundle)
                with open(os.path.join(root, name), "rb") as f:
                    out["res/" + rel.replace(os.sep, "/")] = f.read()
    for key, path in DEBIAN_FILES.items():
        with open(path, "rb") as f:
            out[key] = f.read()
    with tempfile.TemporaryDirectory() as tmp:
        for key, path in WOFF2_FROM_TTF.items():
            copy = os.path.join(tmp, os.path.basename(path))
            shutil.copyfile(path, copy)
            r = subprocess.run(["woff2_compress", copy], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if r.returncode != 0:
                sys.exit("woff2_compress %s: %s" % (path, r.stdout.decode(errors="replace")))
            with open(copy[:-len(".ttf")] + ".woff2", "rb") as f:
                out[key] = f.read()
    out["res/fonts/materialdesignicons.min.css"] = mdi_css()
    for key in list(out):
        if key.endswith(TEXT_SUFFIXES):
            out[key + ".gz"] = gzip.compress(out[key], compresslevel=9, mtime=0)
    return out


def main():
    args = sys.argv[1:]
    bundles = []
    while "--bundle" in args:
        i = args.index("--bundle")
        bundles.append(args[i + 1])
        del args[i:i + 2]
    source, archive = args[0], args[1]
    data = entries(source, bundles)
    records = bytearray()
    for key in sorted(data):
        k = key.encode("utf-8")
        v = data[key]
        records += b"+%d,%d:" % (len(k), len(v)) + k + b"->" + v + b"\n"
    records += b"\n"
    subprocess.run(["cdb", "-c", "-t", archive + ".tmp", archive], input=bytes(records), check=True)
    if len(args) > 2:
        with open(args[2], "w", encoding="utf-8") as f:
            deps = [os.path.join(r, n) for r, _, fs in os.walk(source) for n in fs]
            f.write(archive + ": " + " ".join(sorted(deps) + sorted(DEBIAN_FILES.values()) +
                                               sorted(WOFF2_FROM_TTF.values()) + [MDI_CSS]) + "\n")


if __name__ == "__main__":
    main()
