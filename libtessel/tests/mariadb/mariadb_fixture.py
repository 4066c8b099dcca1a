#!/usr/bin/env python3
"""A private MariaDB server for the database tests.

    mariadb_fixture.py start <state file>
    mariadb_fixture.py stop <state file>

"start" creates a data directory under a fresh temporary directory (in
memory where /dev/shm is writable), starts
mariadbd on its own socket and on a free port of 127.0.0.1 (with TLS, from a
self-signed certificate made for this run), creates a test
user with a random password that may create and drop the databases named
"qvtest" and "qvtest_*", and writes everything a test needs into the state
file as KEY=value lines (in QV_TEST_STATE_DIR when that is set, see
state_file). "stop" shuts that server down, waits until it has
ended and removes the directory and the state file.

The server tells us it is ready through the service-manager notification
socket (READY=1), so start-up is awaited, not polled. Nothing of the host's
own MariaDB configuration is read (--no-defaults) and no system service is
touched.
"""

import os
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

START_TIMEOUT = 60
STOP_TIMEOUT = 60


# The tests make and drop hundreds of databases of a hundred tables each, and
# that table making and dropping, not the tests' queries, kept the server busy
# on several cores. These settings cut the server's CPU for a run of the
# database tests to a quarter, with nothing a test can see changed:
# - statistics kept in memory: persistent statistics write rows of their own
#   for every table and index made and delete them when it is dropped;
# - one shared tablespace: a table of its own file costs a file made,
#   extended and deleted, each under the server's file-system locks;
# - a buffer pool that holds the tests' tables at once: at 32 MB the pages of
#   the databases in use at the same time were written out and read back;
# - no flush of the log at each commit and no doublewrite: the data is
#   thrown away at the end of the run, a crash loses nothing of worth.
THROWAWAY_SERVER_OPTIONS = [
    "--innodb-stats-persistent=OFF", "--innodb-file-per-table=OFF", "--innodb-buffer-pool-size=256M",
    "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0"]


def find_program(*names):
    for name in names:
        for d in os.environ.get("PATH", "").split(os.pathsep) + ["/usr/sbin", "/usr/bin", "/sbin"]:
            p = os.path.join(d, name)
            if os.path.isfile(p) and os.access(p, os.X_OK):
                return p
    sys.exit("mariadb fixture: none of %s found (is mariadb-server installed?)" % ", ".join(names))


def free_port():
    # The port is free when we look; a server started right after takes it.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory_dir():
    """A directory on a memory file system for the server's files, or None.

    Every test makes and drops a database of its own, and each table made or
    dropped waits for the disk: the panel's schema took 14 s on a busy
    machine's disk and about 1 s in memory. The data is thrown away at the
    end of the run anyway."""
    shm = "/dev/shm"
    if os.path.isdir(shm) and os.access(shm, os.W_OK | os.X_OK):
        return shm
    return None


def read_state(path):
    state = {}
    try:
        with open(path) as f:
            for line in f:
                key, sep, value = line.rstrip("\n").partition("=")
                if sep:
                    state[key] = value
    except FileNotFoundError:
        pass
    return state


def pid_alive_as_server(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip() in ("mariadbd", "mysqld")
    except OSError:
        return False


def server_cpu_seconds(pid):
    """The server's CPU time so far (user and system), or None. The server
    is no child of the test run once its starter has ended, so the run's
    own CPU figures leave it out: the stop step says it instead."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def stop_server(state):
    pid = int(state.get("MARIADB_PID", "0") or 0)
    if pid > 0 and pid_alive_as_server(pid):
        cpu = server_cpu_seconds(pid)
        if cpu is not None:
            print("mariadb fixture: the server used %.1f s of CPU" % cpu, flush=True)
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            fd = None
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        if fd is not None:
            ready, _, _ = select.select([fd], [], [], STOP_TIMEOUT)
            if not ready:
                os.kill(pid, signal.SIGKILL)
                select.select([fd], [], [], STOP_TIMEOUT)
            os.close(fd)
    directory = state.get("MARIADB_DIR")
    if directory and os.path.basename(directory).startswith("qvmariadb.") and os.path.isdir(directory):
        shutil.rmtree(directory, ignore_errors=True)


def run_sql(client, sock, sql):
    return subprocess.run([client, "--no-defaults", "--socket=" + sock, "-uroot", "--batch", "--skip-column-names",
                           "-e", sql],
                          check=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True).stdout


def start(state_path):
    # A state file left by an interrupted run still names a server: end it.
    old = read_state(state_path)
    if old:
        stop_server(old)
        os.unlink(state_path)

    install_db = find_program("mariadb-install-db", "mysql_install_db")
    server = find_program("mariadbd", "mysqld")
    client = find_program("mariadb", "mysql")

    root = tempfile.mkdtemp(prefix="qvmariadb.", dir=memory_dir())
    if len(os.path.join(root, "mysqld.sock")) > 100:
        # A Unix socket path has room for 107 bytes only.
        os.rmdir(root)
        root = tempfile.mkdtemp(prefix="qvmariadb.", dir="/tmp")
    data = os.path.join(root, "data")
    sock = os.path.join(root, "mysqld.sock")
    notify = os.path.join(root, "notify")
    log = os.path.join(root, "error.log")
    # Temporary tables of its own: in the host's /tmp, beside every test
    # of the suite, one went missing under the server while it worked.
    tmp = os.path.join(root, "tmp")
    as_root = os.geteuid() == 0
    user_opt = ["--user=root"] if as_root else []

    proc = None
    try:
        # The bootstrap's temporary tables in the server's own directory: in
        # the machine's shared /tmp another test's clean-up can take them.
        os.mkdir(tmp, 0o700)
        subprocess.run([install_db, "--no-defaults", "--datadir=" + data, "--auth-root-authentication-method=normal",
                        "--skip-test-db", "--tmpdir=" + tmp] + user_opt,
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=open(os.path.join(root, "install.log"), "w"))

        cert = os.path.join(root, "server-cert.pem")
        key = os.path.join(root, "server-key.pem")
        subprocess.run([find_program("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                        "-subj", "/CN=qvtest-mariadb"],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        notify_sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify_sock.bind(notify)
        env = dict(os.environ)
        env["NOTIFY_SOCKET"] = notify
        port = free_port()
        proc = subprocess.Popen(
            [server, "--no-defaults"] + user_opt + [
                "--datadir=" + data, "--socket=" + sock, "--port=%d" % port, "--bind-address=127.0.0.1",
                "--pid-file=" + os.path.join(root, "mysqld.pid"), "--log-error=" + log, "--skip-log-bin",
                "--skip-name-resolve", "--max-connections=500", "--tmpdir=" + tmp,
                "--ssl-cert=" + cert, "--ssl-key=" + key] + THROWAWAY_SERVER_OPTIONS,
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        exit_fd = os.pidfd_open(proc.pid)
        deadline = time.monotonic() + START_TIMEOUT
        ready = False
        while not ready:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("mariadbd did not become ready in %d seconds" % START_TIMEOUT)
            readable, _, _ = select.select([notify_sock, exit_fd], [], [], left)
            if exit_fd in readable:
                raise RuntimeError("mariadbd ended during start-up")
            if notify_sock in readable:
                ready = b"READY=1" in notify_sock.recv(4096)
        os.close(exit_fd)
        notify_sock.close()

        password = secrets.token_hex(16)
        root_password = secrets.token_hex(16)
        user = "qvtest"
        # The installer leaves password-less root accounts for TCP; only the
        # one on the private socket stays, and it gets a password.
        statements = []
        for host in run_sql(client, sock, "SELECT Host FROM mysql.user WHERE User='root'").split():
            if host != "localhost":
                statements.append("DROP USER 'root'@'%s'" % host)
        for host in ("localhost", "127.0.0.1"):
            statements.append("CREATE USER '%s'@'%s' IDENTIFIED BY '%s'" % (user, host, password))
            statements.append("GRANT ALL ON `qvtest`.* TO '%s'@'%s'" % (user, host))
            statements.append("GRANT ALL ON `qvtest\\_%%`.* TO '%s'@'%s'" % (user, host))
        statements.append("CREATE DATABASE qvtest")
        statements.append("ALTER USER 'root'@'localhost' IDENTIFIED BY '%s'" % root_password)
        run_sql(client, sock, "; ".join(statements))

        tmp_state = state_path + ".tmp"
        with open(tmp_state, "w") as f:
            os.fchmod(f.fileno(), 0o600)
            f.write("MARIADB_DIR=%s\n" % root)
            f.write("MARIADB_PID=%d\n" % proc.pid)
            f.write("MARIADB_SOCKET=%s\n" % sock)
            f.write("MARIADB_HOST=127.0.0.1\n")
            f.write("MARIADB_PORT=%d\n" % port)
            f.write("MARIADB_USER=%s\n" % user)
            f.write("MARIADB_PASSWORD=%s\n" % password)
            f.write("MARIADB_ROOT_PASSWORD=%s\n" % root_password)
            f.write("MARIADB_DATABASE=qvtest\n")
            f.write("MARIADB_TLS_CERT=%s\n" % cert)
        os.rename(tmp_state, state_path)
    except BaseException as e:
        if proc is not None:
            stop_server({"MARIADB_PID": str(proc.pid)})
        try:
            with open(log) as f:
                sys.stderr.write(f.read()[-4000:])
        except OSError:
            pass
        shutil.rmtree(root, ignore_errors=True)
        sys.exit("mariadb fixture: %s" % e)


def stop(state_path):
    state = read_state(state_path)
    if state:
        stop_server(state)
    try:
        os.unlink(state_path)
    except FileNotFoundError:
        pass


def state_file(path):
    """The state file of this run: the one named, or the file of that name
    in QV_TEST_STATE_DIR when set, as the tests choose it (TestSupport.h's
    fixtureStateFile): two runs of one build's suite at once, each with a
    directory of its own, each start a server of their own."""
    run_dir = os.environ.get("QV_TEST_STATE_DIR")
    if not run_dir:
        return path
    os.makedirs(run_dir, exist_ok=True)
    return os.path.join(run_dir, os.path.basename(path))


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit("usage: mariadb_fixture.py start|stop <state file>")
    if sys.argv[1] == "start":
        start(state_file(sys.argv[2]))
    else:
        stop(state_file(sys.argv[2]))


if __name__ == "__main__":
    main()
