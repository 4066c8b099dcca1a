#!/usr/bin/python3
"""Writes the back end's bill of materials at build time: every shared
library the built programs load (as the dynamic linker resolves them, with
ldd), the Debian package that installed each one (dpkg-query -S) with that
package's version, summary, home page, licence and dependencies among the
others, the SHA-512 of the library file itself, and the compilers that
built the programs. The panel answers it as a CycloneDX document.

Usage: sbom.py OUTPUT COMPILER_ID COMPILER_VERSION BUILD_DIR PROGRAM... [--loaded LIBRARY...]
Libraries below BUILD_DIR are the build's own and are not listed. A
library after --loaded is one the programs open at run time (dlopen), which
ldd cannot see in them: it is listed with what ldd resolves for it."""

import datetime
import hashlib
import json
import os
import re
import subprocess
import sys


def run(args):
    return subprocess.run(args, capture_output=True, text=True, check=False)


def resolved(program):
    """Paths of the libraries ldd resolves for a program."""
    out = run(["ldd", program])
    if out.returncode != 0:
        raise SystemExit("ldd " + program + ": " + out.stderr.strip())
    paths = []
    for line in out.stdout.splitlines():
        m = re.match(r"\s*\S+ => (/\S+) \(0x", line) or re.match(r"\s*(/\S+) \(0x", line)
        if m:
            paths.append(m.group(1))
    return paths


def variants(path):
    """The path as given and the forms a merged /usr gives it."""
    real = os.path.realpath(path)
    out = [path, real]
    for p in (path, real):
        if p.startswith("/usr/lib/"):
            out.append(p[len("/usr"):])
        elif p.startswith("/lib/"):
            out.append("/usr" + p)
    return list(dict.fromkeys(out))


def owners(paths):
    """The package that installed each file, from one dpkg-query run."""
    wanted = {}
    for path in paths:
        for v in variants(path):
            wanted.setdefault(v, path)
    out = run(["dpkg-query", "-S"] + sorted(wanted))
    found = {}
    for line in out.stdout.splitlines():
        package, sep, file = line.partition(": ")
        # "diversion by ..." lines name no owner; a file that several
        # packages share (multi-arch) is listed under the first.
        if not sep or package.startswith("diversion ") or file not in wanted:
            continue
        found.setdefault(wanted[file], package.split(",")[0].strip())
    return found


FIELDS = ["Version", "Architecture", "binary:Summary", "source:Package", "Homepage", "Depends", "Pre-Depends"]
_fields = {}


def load_fields(packages):
    """Every field of every package in one dpkg-query run."""
    fmt = "\\x1e".join("${" + f + "}" for f in FIELDS) + "\\x1d"
    out = run(["dpkg-query", "-W", "-f", fmt.encode().decode("unicode_escape")] + sorted(packages))
    for record, package in zip(out.stdout.split("\x1d"), sorted(packages)):
        _fields[package] = dict(zip(FIELDS, record.split("\x1e")))


def field(package, name):
    return _fields.get(package, {}).get(name, "").strip()


def licence(package):
    """The first licence named in a machine-readable copyright file."""
    base = package.split(":", 1)[0]
    try:
        with open("/usr/share/doc/" + base + "/copyright", encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.match(r"License:\s*(\S+)", line)
                if m:
                    return m.group(1)
    except OSError:
        pass
    return None


def sha512(path):
    h = hashlib.sha512()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()


def main():
    out, compiler_id, compiler_version, build_dir = sys.argv[1:5]
    programs = sys.argv[5:]
    loaded = []
    if "--loaded" in programs:
        at = programs.index("--loaded")
        programs, loaded = programs[:at], programs[at + 1:]
    build_dir = os.path.realpath(build_dir)
    paths = []
    for library in loaded:
        if not os.path.exists(library):
            raise SystemExit("no library " + library)
        paths.append(os.path.realpath(library))
    for program in programs + loaded:
        for path in resolved(program):
            if not os.path.realpath(path).startswith(build_dir + "/"):
                paths.append(path)
    found = owners(paths)
    packages = {}
    for path in paths:
        if path not in found:
            raise SystemExit("no package owns " + path)
        entry = packages.setdefault(found[path], {"files": {}})
        entry["files"][os.path.realpath(path)] = True
    load_fields(packages)
    components, dependencies = [], []
    refs = {}
    for package in sorted(packages):
        version = field(package, "Version")
        name = package.split(":", 1)[0]
        refs[name] = name + "@" + version
    for package in sorted(packages):
        name = package.split(":", 1)[0]
        version = field(package, "Version")
        arch = field(package, "Architecture")
        files = sorted(packages[package]["files"])
        c = {
            "type": "library",
            "name": name,
            "version": version,
            "description": field(package, "binary:Summary"),
            "scope": "required",
            "bom-ref": refs[name],
            "purl": "pkg:deb/debian/" + name + "@" + version + ("?arch=" + arch if arch else ""),
            "hashes": [{"alg": "SHA-512", "content": sha512(files[0])}],
            "properties": [{"name": "file", "value": f} for f in files],
        }
        source = field(package, "source:Package")
        if source:
            c["properties"].append({"name": "source", "value": source})
        lic = licence(package)
        if lic:
            c["licenses"] = [{"license": {"name": lic}}]
        home = field(package, "Homepage")
        if home:
            c["externalReferences"] = [{"type": "website", "url": home}]
        components.append(c)
        needs = set()
        for alt in re.split(r",", field(package, "Depends") + "," + field(package, "Pre-Depends")):
            for dep in alt.split("|"):
                dep = re.sub(r"\(.*?\)|\[.*?\]", "", dep).strip().split(":", 1)[0]
                if dep in refs and dep != name:
                    needs.add(refs[dep])
        if needs:
            dependencies.append({"ref": refs[name], "dependsOn": sorted(needs)})
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    when = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch else \
        datetime.datetime.now(datetime.timezone.utc)
    document = {
        "timestamp": when.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "tools": [{"vendor": compiler_id, "name": compiler_id, "version": compiler_version}],
        "components": components,
        "dependencies": dependencies,
    }
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
