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

The front end's bill of materials, "res/_sbom-frontend.json", is made here
too, from the npm lock file, so that it lists exactly the libraries the
bundle was made of: every locked package that is not only for development,
with its version, licence, the lock's SHA-512 of its tarball and what it
depends on.
"""
import base64
import datetime
import gzip
import json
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


def npm_purl(name, version):
    return "pkg:npm/" + name.replace("@", "%40", 1) + "@" + version


def locked_package(lock, at, dep):
    """The lock's entry of a dependency of the package at `at`, found as
    node finds it: the nearest node_modules on the way up."""
    path = at
    while True:
        key = (path + "/" if path else "") + "node_modules/" + dep
        if key in lock:
            return key
        if not path:
            return None
        cut = path.rfind("/node_modules/")
        path = path[:cut] if cut >= 0 else ""


def frontend_sbom(source):
    """A CycloneDX 1.6 document of the npm libraries the bundle holds."""
    with open(os.path.join(source, "package-lock.json"), encoding="utf-8") as f:
        lock = json.load(f)["packages"]
    with open(os.path.join(source, "package.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    components, dependencies = [], []
    refs = {}
    for key, entry in sorted(lock.items()):
        if key and not entry.get("dev") and "version" in entry:
            name = key.rsplit("node_modules/", 1)[1]
            refs[key] = npm_purl(name, entry["version"])
    app_ref = "quintovale-webapp@" + manifest.get("version", "0")
    for key in sorted(refs):
        entry = lock[key]
        name = key.rsplit("node_modules/", 1)[1]
        c = {"type": "library", "version": entry["version"], "scope": "required", "bom-ref": refs[key],
             "purl": refs[key]}
        if name.startswith("@"):
            c["group"], c["name"] = name.split("/", 1)
        else:
            c["name"] = name
        lic = entry.get("license")
        if isinstance(lic, str) and lic:
            is_expression = any(op in lic for op in (" OR ", " AND ", " WITH ", "("))
            c["licenses"] = [{"expression": lic}] if is_expression else [{"license": {"id": lic}}]
        integrity = entry.get("integrity", "")
        if integrity.startswith("sha512-"):
            c["hashes"] = [{"alg": "SHA-512", "content": base64.b64decode(integrity[7:]).hex()}]
        if entry.get("resolved"):
            c["externalReferences"] = [{"type": "distribution", "url": entry["resolved"]}]
        components.append(c)
        needs = sorted({refs[k] for k in (locked_package(lock, key, d) for d in entry.get("dependencies", {}))
                        if k in refs})
        if needs:
            dependencies.append({"ref": refs[key], "dependsOn": needs})
    direct = sorted({refs[k] for k in (locked_package(lock, "", d) for d in lock[""].get("dependencies", {}))
                     if k in refs})
    dependencies.insert(0, {"ref": app_ref, "dependsOn": direct})
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    when = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch else \
        datetime.datetime.now(datetime.timezone.utc)
    document = {
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "version": 1,
        "metadata": {
            "timestamp": when.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "lifecycles": [{"phase": "build"}],
            "component": {"type": "application", "name": manifest.get("name", "quintovale-webapp"),
                          "version": manifest.get("version", "0"), "bom-ref": app_ref},
        },
        "components": components,
        "dependencies": dependencies,
    }
    return json.dumps(document, indent=1, sort_keys=True).encode("utf-8") + b"\n"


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
    out["res/_sbom-frontend.json"] = frontend_sbom(source)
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
