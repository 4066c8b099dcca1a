#!/usr/bin/python3
"""A browser that reads a web terminal slowly, for tests.

ws_terminal_flood.py URL COOKIE NAME CONTEXT TARGET BYTES

Opens the panel's WebSocket with the session cookie "id", starts the
terminal NAME (context CONTEXT, target TARGET), has it print BYTES letters
"x" and a closing mark, and reads its output while pausing after each of the
first messages, so that the panel has to hold its relay back. Prints one
JSON line: {"id": terminal id, "x": letters received, "done": mark seen}.
"""
import asyncio
import json
import ssl
import sys

import requests.utils
import websockets


async def main():
    url, cookie, name, context, target, count = sys.argv[1:7]
    count = int(count)
    headers = {"User-Agent": requests.utils.default_user_agent(), "Cookie": "id=" + cookie}
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    # A small queue: what is not read stays in the panel's buffers.
    ws = await websockets.connect(url, ssl=ctx, extra_headers=headers, subprotocols=["qvws1"],
                                  open_timeout=60, max_size=2 ** 24, max_queue=2)
    await ws.send(json.dumps({"cmd": "/term/%s/new" % name, "data": {"context": context, "name": target}}))
    term_id = None
    while term_id is None:
        msg = json.loads(await asyncio.wait_for(ws.recv(), 60))
        if msg["cmd"] == "/term/%s/new/response" % name:
            if not msg["data"].get("success"):
                print(json.dumps({"error": msg["data"]}), flush=True)
                return
            term_id = msg["data"]["id"]
    prefix = "/term/%s/%s/" % (name, term_id)
    # The mark is built by the shell, so the echoed command line never
    # carries it.
    command = "head -c %d /dev/zero | tr '\\0' x; echo; echo FLOOD-$((6*7))-END\n" % count
    await ws.send(json.dumps({"cmd": prefix + "input", "data": command}))
    xs = 0
    tail = b""
    messages = 0
    done = False
    while not done:
        try:
            # A relay that stalls shows as a time-out, not as a hang.
            msg = json.loads(await asyncio.wait_for(ws.recv(), 120))
        except asyncio.TimeoutError:
            break
        if msg["cmd"] == prefix + "closed":
            break
        if msg["cmd"] != prefix + "output":
            continue
        messages += 1
        data = bytes(msg["data"])
        xs += data.count(b"x")
        tail = (tail + data)[-64:]
        done = b"FLOOD-42-END" in tail
        if messages < 400:
            await asyncio.sleep(0.01)
    await ws.send(json.dumps({"cmd": prefix + "close"}))
    await ws.close()
    print(json.dumps({"id": term_id, "x": xs, "done": done}), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
