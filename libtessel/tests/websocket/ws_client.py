"""An independent WebSocket client (the websockets library) against the
server of WebsocketPython_test: handshake with the sub-protocol, messages in
all three length forms, a fragmented message, binary frames, ping, the error
messages of failing handlers, the close for a refused command, a normal
close, and a handshake without the sub-protocol.

Usage: ws_client.py PORT. Prints one line per failed check; exits 1 when
any check failed."""

import asyncio
import json
import sys

import websockets
from websockets.exceptions import ConnectionClosed, InvalidStatusCode

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


async def main(uri):
    async with websockets.connect(uri, subprotocols=["qvws1"]) as ws:
        check(ws.subprotocol == "qvws1", "sub-protocol not selected")
        for n in (5, 300, 70000):
            data = "\u00e4" * n
            await ws.send(json.dumps({"cmd": "/echo", "data": data}))
            reply = json.loads(await ws.recv())
            check(reply == {"cmd": "/echo", "data": data}, "echo of %d characters" % n)

        # An iterable is sent as one message in several frames.
        await ws.send(iter(['{"cmd":"/ec', 'ho","data":', '"frag"}']))
        check(json.loads(await ws.recv()) == {"cmd": "/echo", "data": "frag"}, "fragmented message")

        await ws.send(b"\x00\x01\xff")
        check(await ws.recv() == b"\x00\x01\xff", "binary echo")

        pong = await ws.ping(b"hi")
        await asyncio.wait_for(pong, 5)

        await ws.send(json.dumps({"cmd": "/fail"}))
        got = await ws.recv()
        check(got == '{"cmd":"/fail/x","data":{"detail":"nope","success":false}}', "command error: " + got)

        await ws.send(json.dumps({"cmd": "/crash"}))
        got = json.loads(await ws.recv())
        check(got == {"cmd": "/exception", "data": {"detail": "boom", "success": False}}, "exception: %r" % got)

        await ws.send(json.dumps({"cmd": "/user/42"}))
        check(json.loads(await ws.recv()) == {"cmd": "/user", "data": "42"}, "command variable")

        await ws.send(json.dumps({"cmd": "/nope"}))
        try:
            await asyncio.wait_for(ws.recv(), 5)
            failures.append("unknown command did not close the connection")
        except ConnectionClosed as e:
            check(e.rcvd is not None and e.rcvd.code == 1008, "close after unknown command: %s" % e)

    async with websockets.connect(uri, subprotocols=["qvws1"]) as ws:
        await ws.close()
        # The server answers the close with an empty payload: no status.
        check(ws.close_code == 1005, "normal close gave %r" % ws.close_code)

    try:
        async with websockets.connect(uri):
            failures.append("handshake without sub-protocol accepted")
    except InvalidStatusCode as e:
        check(e.status_code == 400, "handshake without sub-protocol: %d" % e.status_code)


asyncio.run(asyncio.wait_for(main("ws://127.0.0.1:%s/app/ws" % sys.argv[1]), 60))
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
