#!/usr/bin/env python3
"""One certificate issuance by certwright.vevi beside Debian's lego, against
the same local pebble that takes every challenge as answered
(PEBBLE_VA_ALWAYS_VALID=1), in one run; prints the CPU time of each per
issuance and the ratio. Goal: certwright.vevi <= 1.5x lego.

An issuance of certwright.vevi is the panel's sequence of runs: createAccount,
requestCertificate, checkValidation until "finalized", fetchCertificate until
the chain is there (five runs when nothing has to wait). lego does the same
in one process: a new account, the order, the http-01 answer, the CSR and the
download. The CSR that the panel hands to certwright.vevi is made before the
clock runs (lego's own key and CSR are in its figure, a few milliseconds).
Only the programs' own CPU is counted (user + system of the child
processes), not pebble's.

    bench/certwright_vs_lego.py [path of certwright.vevi] [rounds] [other builds...]

Other builds of certwright.vevi (an older one kept aside) are measured in the
same rounds, each with its own ratio to lego.

certwright.vevi trusts the test CA as a host trusts a root of its own: a
private copy of the system's hashed certificate directory (every system
root) with the test CA added and rehashed (openssl rehash), named by the
module's own setting "trustDirectory" of the configuration; the machine's
/etc/ssl is not touched. lego is measured both ways it can trust the test
CA: handed the test CA alone (LEGO_CA_CERTIFICATES), its cheapest way, and
handed the system's bundle with the test CA appended, the store a host
would give it (every root parsed at its start, as certwright.vevi once
did). Installs lego
from Debian when missing (which needs root). Not part of CI; everything
listens on loopback and is stopped at the end.
"""

import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "certwright", "tests", "vevi_fixture.py")
SYSTEM_TRUST_DIR = "/etc/ssl/certs"


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "libtessel", "tests"))
from testports import free_port  # noqa: E402


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run(binary, command, request):
    p = subprocess.run([binary, command], input=json.dumps(request).encode(), stdout=subprocess.PIPE, check=True)
    doc = json.loads(p.stdout.decode().split("\n", 1)[0])
    if not doc.get("success"):
        raise RuntimeError(f"{command} failed: {doc.get('detail')}")
    return doc


def csr_for(name, d):
    key, der = os.path.join(d, name + ".key"), os.path.join(d, name + ".der")
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-outform", "DER", "-out", der, "-subj", "/CN=" + name,
                    "-addext", "subjectAltName=DNS:" + name],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    import base64
    return base64.urlsafe_b64encode(open(der, "rb").read()).decode().rstrip("=")


def trust_directory(d, ca):
    """The system's certificate directory with the test CA added and
    rehashed, as a host adds a root of its own."""
    trust = os.path.join(d, "certs")
    shutil.copytree(SYSTEM_TRUST_DIR, trust, symlinks=True)
    shutil.copy(ca, os.path.join(trust, "quintovale-bench-root.pem"))
    with open(ca) as root, open(os.path.join(trust, "ca-certificates.crt"), "a") as bundle:
        bundle.write(root.read())
    # The bundle is one file of many roots: rehash warns and passes it over.
    subprocess.run(["openssl", "rehash", trust], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return trust


def certwright_issuance(binary, directory, trust, name, csr):
    """CPU seconds of one issuance, and the number of runs it took."""
    config = {"directory": directory, "trustDirectory": trust}
    before = children_cpu()
    account = run(binary, "createAccount",
                  {"configuration": config, "contact": ["bench@example.org"], "termsOfServiceAgreed": True})["account"]
    base = {"configuration": config, "account": account, "uniqueId": 1}
    placed = run(binary, "requestCertificate", dict(base, domains=[name]))
    runs = 2
    order = placed["order"]
    validations = {v["domain"]: "file" for v in placed.get("validations", [])}
    for _ in range(50):
        checked = run(binary, "checkValidation", dict(base, order=order, validations=validations, csr=csr))
        runs += 1
        order = checked["order"]
        if checked.get("final") and order["status"] == "finalized":
            break
    else:
        raise RuntimeError("the order was not finalized")
    for _ in range(50):
        fetched = run(binary, "fetchCertificate", dict(base, order=order))
        runs += 1
        if fetched.get("certs"):
            break
    else:
        raise RuntimeError("no certificate")
    return children_cpu() - before, runs


def lego_issuance(directory, ca, name, d):
    env = dict(os.environ, LEGO_CA_CERTIFICATES=ca)
    path = tempfile.mkdtemp(prefix="lego", dir=d)
    before = children_cpu()
    subprocess.run(["lego", "--accept-tos", "--email", "bench@example.org", "--server", directory,
                    "--domains", name, "--http", "--http.port", f"127.0.0.1:{free_port()}",
                    "--key-type", "ec256", "--path", path, "run"],
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return children_cpu() - before


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                             os.path.join(HERE, "..", "build", "certwright", "certwright.vevi"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    binaries = [binary] + [os.path.abspath(b) for b in sys.argv[3:]]
    if shutil.which("lego") is None:
        subprocess.run(["apt-get", "install", "-y", "lego"], check=True)

    d = tempfile.mkdtemp(prefix="qvbench")
    state = os.path.join(d, "state.env")
    env = dict(os.environ, PEBBLE_WFE_NONCEREJECT="0", QV_FIXTURE_OWNER=str(os.getpid()))
    subprocess.run([sys.executable, FIXTURE, "start", state, "-"], check=True, env=env)
    try:
        peers = dict(line.rstrip("\n").split("=", 1) for line in open(state) if "=" in line)
        ca, directory = peers["CA_BUNDLE"], peers["PEBBLE_VALID_DIRECTORY"]
        trust = trust_directory(d, ca)
        names = [f"c{b}-{i}.bench.test" for b in range(len(binaries)) for i in range(rounds + 1)]
        csrs = {n: csr_for(n, d) for n in names}
        # One of each first, unmeasured: page cache, pebble's first answers.
        for b, path in enumerate(binaries):
            certwright_issuance(path, directory, trust, f"c{b}-0.bench.test", csrs[f"c{b}-0.bench.test"])
        bundle = os.path.join(trust, "ca-certificates.crt")
        lego_issuance(directory, ca, "l0.bench.test", d)
        lego_issuance(directory, bundle, "s0.bench.test", d)
        ours, theirs, system, runs = [[] for _ in binaries], [], [], 0
        for i in range(1, rounds + 1):
            for b, path in enumerate(binaries):
                name = f"c{b}-{i}.bench.test"
                cpu, runs = certwright_issuance(path, directory, trust, name, csrs[name])
                ours[b].append(cpu)
            theirs.append(lego_issuance(directory, ca, f"l{i}.bench.test", d))
            system.append(lego_issuance(directory, bundle, f"s{i}.bench.test", d))
        theirs_ms = statistics.median(theirs) * 1000
        system_ms = statistics.median(system) * 1000
        print(f"issuance CPU, median of {rounds}: lego {theirs_ms:.1f} ms with the test CA alone, "
              f"{system_ms:.1f} ms with the system's bundle and the test CA")
        for b, path in enumerate(binaries):
            ours_ms = statistics.median(ours[b]) * 1000
            print(f"{path}: {ours_ms:.1f} ms ({runs} runs), "
                  f"ratio certwright.vevi / lego: {ours_ms / theirs_ms:.2f} (goal <= 1.5), "
                  f"against lego with the system's bundle: {ours_ms / system_ms:.2f}")
    finally:
        subprocess.run([sys.executable, FIXTURE, "stop", state], check=False)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
