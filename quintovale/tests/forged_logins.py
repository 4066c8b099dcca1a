#!/usr/bin/python3
"""Forged agent logins that go while the panel refuses them, for tests.

forged_logins.py HOST PORT CERT KEY CA HOST_ID COUNT THREADS

Each of THREADS threads opens COUNT control-protocol connections in turn
with TLS and the client certificate CERT/KEY (checking the panel's against
the PEM file CA, not its name), sends one AUTH packet for HOST_ID and resets
the connection within a few milliseconds, so that its end reaches the panel
while the login is being refused. A thread stops at its first connection
that fails. Prints "cycles N" (the connections made) and exits 0.
"""
import json
import random
import socket
import ssl
import struct
import sys
import threading
import time


def main():
    host, port, cert, key, ca, host_id = sys.argv[1:7]
    count, threads = int(sys.argv[7]), int(sys.argv[8])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(ca)
    ctx.check_hostname = False
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["qvcp/1"])
    cmd, data = b"AUTH", json.dumps({"host_id": host_id}).encode()
    # Version 1, final; JSON data.
    packet = struct.pack("<BBHIIB3x", 0x0C, 0, len(cmd), len(data), 0, 0x02) + cmd + data
    made = []

    def forge():
        for _ in range(count):
            try:
                conn = ctx.wrap_socket(socket.create_connection((host, int(port)), timeout=5))
                conn.sendall(packet)
                time.sleep(random.random() * 0.004)
                # A linger of 0: the close resets the connection.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
            except OSError:
                return
            made.append(1)

    workers = [threading.Thread(target=forge) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print("cycles", len(made))


if __name__ == "__main__":
    main()
