"""Loopback ports for the test scripts, handed out as freePort() in
TestSupport.h hands them to the C++ tests.

A port the kernel picks lies in its range for outgoing connections: between
our bind and the daemon's, any connection made on the host may take it as
its local port, and another test may be handed it too. So a script claims
one of the blocks below that range that the C++ tests claim, through the
same lock files (held as long as the process lives), and hands out its
ports in turn, each one bindable at the time.
"""

import fcntl
import os
import socket
import threading

BASE = 10000
SIZE = 128
LOCK_DIR = "/tmp/qvtest-ports"

_lock = threading.Lock()
_first = None
_fd = None
_turn = 0


def _kernel_range_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _claim():
    global _first, _fd
    blocks = (_kernel_range_start() - BASE) // SIZE
    try:
        os.mkdir(LOCK_DIR, 0o1777)
    except FileExistsError:
        pass
    for i in range(max(blocks, 0)):
        block = (os.getpid() + i) % blocks
        fd = os.open(os.path.join(LOCK_DIR, str(block)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        _first, _fd = BASE + block * SIZE, fd
        return
    _first = 0


def bindable(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _kernel_pick():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port():
    """A loopback port nobody listens on right now, and that no other test
    process is handed."""
    global _turn
    with _lock:
        if _first is None:
            _claim()
        if _first:
            for _ in range(SIZE):
                port = _first + _turn
                _turn = (_turn + 1) % SIZE
                if bindable(port):
                    return port
    return _kernel_pick()
