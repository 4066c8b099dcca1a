#!/usr/bin/env python3
"""The peers of the certwright.vevi tests, started once per ctest run and
shared by every test that needs them: Debian's pebble and our own small
RFC 8555 test server, both on 127.0.0.1 with free ports and a certificate of
a test CA made here. The CA is never put into the machine's trust store: the
fixture makes a copy of the system's hashed certificate directory with the
test CA added ("TRUST_DIR"), and the tests bind-mount it over the system's
inside a private mount namespace of their own.

  vevi_fixture.py start <state file> <test server binary, or - for none>
  vevi_fixture.py stop <state file>

Nothing outlives the test run, whatever becomes of it: every process is
recorded in the state file as soon as it runs, so that "stop" (CTest's
clean-up, which also runs after a failed start) finds it; a "start" that
finds a state file left by an interrupted run stops those peers first; and a
watchdog ends the peers when the ctest process that started them is gone
without a clean-up (interrupted, killed). "stop" ends only processes that are
still the ones it started (checked by their command line), each with its
process group.
"""

import json
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_pki(d):
    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", ca_key, "-out", ca, "-subj", "/CN=certwright test CA", "-days", "3",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    key, csr, cert = (os.path.join(d, n) for n in ("server.key", "server.csr", "server.pem"))
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    ext = os.path.join(d, "server.ext")
    with open(ext, "w") as f:
        # Only the address: a redirect to "localhost" must fail verification.
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-set_serial", "4711",
            "-days", "3", "-extfile", ext, "-out", cert)
    return ca, cert, key


SYSTEM_TRUST_DIR = "/etc/ssl/certs"


def make_trust_dir(d, ca):
    """The system's hashed certificate directory with the test CA added the
    way a host adds a root of its own: a link named by its subject hash, and
    the root appended to the bundle. Links point at what they resolve to and
    files are copied, so that the copy still holds once it is mounted over
    the directory it copies."""
    trust = os.path.join(d, "certs")
    os.mkdir(trust)
    for name in os.listdir(SYSTEM_TRUST_DIR):
        path = os.path.join(SYSTEM_TRUST_DIR, name)
        if os.path.islink(path):
            os.symlink(os.path.realpath(path), os.path.join(trust, name))
        elif os.path.isfile(path):
            shutil.copy2(path, os.path.join(trust, name))
    with open(ca) as root, open(os.path.join(trust, "ca-certificates.crt"), "a") as bundle:
        bundle.write(root.read())
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca], check=True,
                                  stdout=subprocess.PIPE, text=True).stdout.strip()
    # A system root may share the hash: the next free suffix, as rehash does.
    n = 0
    while os.path.lexists(os.path.join(trust, f"{subject_hash}.{n}")):
        n += 1
    os.symlink(ca, os.path.join(trust, f"{subject_hash}.{n}"))
    return trust


def read_state(path):
    try:
        with open(path) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except FileNotFoundError:
        return {}


def write_state(path, state):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        for k, v in state.items():
            f.write(f"{k}={v}\n")
    os.rename(tmp, path)


def still_ours(pid, program):
    """The pid still runs what we started (pids are reused)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
    except OSError:
        return False
    return any(os.path.basename(a.decode(errors="replace")) == program for a in argv[:2])


def end_processes(procs, timeout=10):
    """procs: (pid, program) pairs. SIGTERM to each process group, then
    SIGKILL to what has not ended in time."""
    waiting = []
    for pid, program in procs:
        if not still_ours(pid, program):
            continue
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            continue
        try:
            os.killpg(pid, signal.SIGTERM)
        except OSError:
            os.kill(pid, signal.SIGTERM)
        waiting.append((pid, fd))
    deadline = time.monotonic() + timeout
    for pid, fd in waiting:
        ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
            select.select([fd], [], [], 5)
        os.close(fd)


def procs_of(state):
    out = []
    for item in state.get("PROCS", "").split():
        pid, _, program = item.partition(":")
        out.append((int(pid), program))
    # A state file of the earlier form named the pids alone.
    for pid in state.get("PIDS", "").split():
        for program in ("pebble", "pebble-challtestsrv", "vevi_test_server"):
            if still_ours(int(pid), program):
                out.append((int(pid), program))
    return out


def stop_state(state):
    end_processes(procs_of(state))
    d = state.get("DIR", "")
    if d and os.path.basename(d).startswith("qvvevi") and os.path.isdir(d):
        shutil.rmtree(d, ignore_errors=True)


def wait_for(url, ctx, deadline, proc, what):
    while True:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} ended with status {proc.returncode}")
        try:
            with urllib.request.urlopen(url, context=ctx, timeout=5) as r:
                r.read()
                return
        except urllib.error.HTTPError:
            return  # it answers
        except Exception:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what} does not answer at {url}")
            time.sleep(0.05)


def start(state_file, server_binary):
    # A state file left by an interrupted or repeated run still names peers.
    old = read_state(state_file)
    if old:
        stop_state(old)
        os.remove(state_file)
    d = tempfile.mkdtemp(prefix="qvvevi")
    procs = []
    state = {"DIR": d, "PROCS": ""}

    def started(proc, program):
        procs.append(proc)
        state["PROCS"] = (state["PROCS"] + f" {proc.pid}:{program}").strip()
        write_state(state_file, state)

    try:
        ca, cert, key = make_pki(d)
        trust = make_trust_dir(d, ca)
        ctx = ssl.create_default_context(cafile=ca)
        deadline = time.monotonic() + 60
        # Names resolve to 127.0.0.1 through pebble's own DNS test server, so
        # that pebble validates http-01 against the test's responder.
        dns, dns_mgmt = free_port(), free_port()
        clog = open(os.path.join(d, "challtestsrv.log"), "w")
        challsrv = subprocess.Popen(
            ["pebble-challtestsrv", "-dns01", f"127.0.0.1:{dns}", "-http01", "", "-https01", "",
             "-tlsalpn01", "", "-management", f"127.0.0.1:{dns_mgmt}",
             "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""],
            stdout=clog, stderr=subprocess.STDOUT, cwd=d, start_new_session=True)
        started(challsrv, "pebble-challtestsrv")
        wait_for(f"http://127.0.0.1:{dns_mgmt}/", ctx, deadline, challsrv, "pebble-challtestsrv")

        def start_pebble(name, extra_env):
            acme, mgmt, http01, tlsalpn = free_port(), free_port(), free_port(), free_port()
            config = {"pebble": {
                "listenAddress": f"127.0.0.1:{acme}",
                "managementListenAddress": f"127.0.0.1:{mgmt}",
                "certificate": cert, "privateKey": key,
                "httpPort": http01, "tlsPort": tlsalpn,
                "ocspResponderURL": "", "externalAccountBindingRequired": False}}
            path = os.path.join(d, name + ".json")
            with open(path, "w") as f:
                json.dump(config, f)
            log = open(os.path.join(d, name + ".log"), "w")
            env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", **extra_env)
            proc = subprocess.Popen(["pebble", "-config", path, "-dnsserver", f"127.0.0.1:{dns}"],
                                    stdout=log, stderr=subprocess.STDOUT, env=env, cwd=d,
                                    start_new_session=True)
            started(proc, "pebble")
            return proc, acme, mgmt, http01

        # One that validates for real, one that takes every challenge as
        # answered (dns-01 and runs that measure issuance alone).
        pebble, acme, mgmt, http01 = start_pebble("pebble", {})
        # The always-valid authority also always hands an account's new order
        # the authorizations its earlier orders made valid, as real
        # authorities often do (pebble does so at random by default).
        lax, lax_acme, lax_mgmt, _ = start_pebble("pebble-valid", {"PEBBLE_VA_ALWAYS_VALID": "1",
                                                                   "PEBBLE_AUTHZREUSE": "100"})
        server_url = ""
        if server_binary != "-":
            port_file = os.path.join(d, "server.port")
            slog = open(os.path.join(d, "server.log"), "w")
            server = subprocess.Popen([server_binary, cert, key, port_file, ca,
                                       os.path.join(d, "ca.key")], stdout=slog,
                                      stderr=subprocess.STDOUT, cwd=d, start_new_session=True)
            started(server, os.path.basename(server_binary))
            while not os.path.exists(port_file):
                if server.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("test server did not start")
                time.sleep(0.02)
            with open(port_file) as f:
                server_url = f"https://127.0.0.1:{int(f.read())}"
            wait_for(server_url + "/ctl/ping", ctx, deadline, server, "test server")
        pebble_dir = f"https://127.0.0.1:{acme}/dir"
        wait_for(pebble_dir, ctx, deadline, pebble, "pebble")
        lax_dir = f"https://127.0.0.1:{lax_acme}/dir"
        wait_for(lax_dir, ctx, deadline, lax, "pebble (always valid)")

        # The watchdog for a run that ends without its clean-up.
        # Its owner is ctest, our parent, unless a caller that starts us
        # through a shell names itself (QV_FIXTURE_OWNER, a pid).
        owner = os.environ.get("QV_FIXTURE_OWNER") or str(os.getppid())
        watchdog = subprocess.Popen([sys.executable, os.path.abspath(__file__), "watch", state_file,
                                     owner, d],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
        started(watchdog, os.path.basename(__file__))
        state.update({
            "DIR": d,
            "CA_BUNDLE": ca,
            "TRUST_DIR": trust,
            "PEBBLE_DIRECTORY": pebble_dir,
            "PEBBLE_MANAGEMENT": f"https://127.0.0.1:{mgmt}",
            "PEBBLE_HTTP_PORT": str(http01),
            "PEBBLE_VALID_DIRECTORY": lax_dir,
            "PEBBLE_VALID_MANAGEMENT": f"https://127.0.0.1:{lax_mgmt}",
            "TEST_SERVER": server_url,
        })
        write_state(state_file, state)
    except BaseException:
        for p in procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                pass
            p.wait()
        if os.path.exists(state_file):
            os.remove(state_file)
        for name in ("pebble.log", "pebble-valid.log", "challtestsrv.log", "server.log"):
            path = os.path.join(d, name)
            if os.path.exists(path):
                sys.stderr.write(f"--- {name}\n" + open(path).read())
        shutil.rmtree(d, ignore_errors=True)
        raise


def stop(state_file):
    state = read_state(state_file)
    if not state:
        return
    stop_state(state)
    try:
        os.remove(state_file)
    except FileNotFoundError:
        pass


def watch(state_file, runner_pid, d):
    """Ends the peers when the test run that started them is gone, unless
    its clean-up has already done so (the state file no longer names d)."""
    try:
        fd = os.pidfd_open(runner_pid)
    except OSError:
        fd = None
    while read_state(state_file).get("DIR") == d:
        if fd is None:
            break
        ready, _, _ = select.select([fd], [], [], 2)
        if ready:
            break
    else:
        return
    state = read_state(state_file)
    if state.get("DIR") == d:
        # Not this process itself: it is in the list.
        state["PROCS"] = " ".join(i for i in state.get("PROCS", "").split()
                                  if not i.startswith(f"{os.getpid()}:"))
        stop_state(state)
        try:
            os.remove(state_file)
        except FileNotFoundError:
            pass


def state_file(path):
    """The state file of this run: the one named, or the file of that name
    in QV_TEST_STATE_DIR when set, as the tests choose it (TestSupport.h's
    fixtureStateFile): two runs of one build's suite at once, each with a
    directory of its own, each start peers of their own."""
    run_dir = os.environ.get("QV_TEST_STATE_DIR")
    if not run_dir:
        return path
    os.makedirs(run_dir, exist_ok=True)
    return os.path.join(run_dir, os.path.basename(path))


if __name__ == "__main__":
    if sys.argv[1] == "start":
        start(state_file(sys.argv[2]), sys.argv[3])
    elif sys.argv[1] == "watch":
        # Started by "start" with the path it chose already.
        watch(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        stop(state_file(sys.argv[2]))
