#!/usr/bin/python3
"""The test scripts' ports: two scripts running at once are handed ports of
blocks of their own, below the kernel's range for outgoing connections, and
a port someone listens on is passed over."""

import os
import errno
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testports  # noqa: E402

# Prints its block's first port and four ports, then holds the block until
# its input ends.
HOLDER = r"""
import sys
sys.path.insert(0, sys.argv[1])
import testports
ports = [testports.free_port() for _ in range(4)]
print(testports._first, *ports, flush=True)
sys.stdin.read()
"""


class TestPorts(unittest.TestCase):
    def test_scripts_at_once_get_blocks_of_their_own_below_the_kernel_range(self):
        here = os.path.dirname(os.path.abspath(__file__))
        holders = [subprocess.Popen([sys.executable, "-c", HOLDER, here], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True) for _ in range(3)]
        try:
            lines = [[int(x) for x in h.stdout.readline().split()] for h in holders]
        finally:
            for h in holders:
                h.stdin.close()
                h.wait(timeout=30)
        firsts = [line[0] for line in lines]
        self.assertEqual(len(set(firsts)), 3, lines)
        low = testports._kernel_range_start()
        for first, *ports in lines:
            self.assertEqual(len(set(ports)), 4)
            for port in ports:
                self.assertTrue(first <= port < first + testports.SIZE, lines)
                self.assertLess(port, low)

    def test_a_port_someone_listens_on_is_passed_over(self):
        testports.free_port()
        taken = testports._first + testports._turn
        with socket.socket() as listener:
            try:
                listener.bind(("127.0.0.1", taken))
                listener.listen()
            except OSError as e:
                # Someone on the host holds it already (a server another
                # test left to its own end): that is the case itself.
                if e.errno != errno.EADDRINUSE:
                    raise
            port = testports.free_port()
            self.assertNotEqual(port, taken)
            self.assertTrue(testports.bindable(port))


if __name__ == "__main__":
    unittest.main()
