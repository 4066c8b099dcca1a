#!/usr/bin/python3
"""A browser's WebSocket to the panel, for tests (Debian's python3-websockets).

ws_client.py URL COOKIE [PROTOCOL]

Connects with the session cookie "id" (empty: none) and the User-Agent of
panel_client.py, and offers the
sub-protocol (default "qvws1"; "-" offers none). Prints "open <protocol>"
once connected, or "refused <status>" when the upgrade is refused, then one
line per message received. Every line read from standard input is sent as a
text message; at the end of the input the socket is closed and "closed" is
printed. When the panel closes the socket first, "server closed <code>" is
printed with the close frame's status code (and lines read after it are not
sent). Certificates are not verified: the service makes its own.
"""
import asyncio
import ssl
import sys

import requests.utils
import websockets


async def main():
    url, cookie = sys.argv[1], sys.argv[2]
    protocol = sys.argv[3] if len(sys.argv) > 3 else "qvws1"
    # A session is bound to the browser's User-Agent: the same as the HTTP
    # client's (panel_client.py), which opened it.
    headers = {"User-Agent": requests.utils.default_user_agent()}
    if cookie:
        headers["Cookie"] = "id=" + cookie
    ctx = None
    if url.startswith("wss:"):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    try:
        ws = await websockets.connect(url, ssl=ctx, extra_headers=headers,
                                      subprotocols=None if protocol == "-" else [protocol],
                                      open_timeout=60, max_size=2 ** 24)
    except websockets.exceptions.InvalidStatusCode as e:
        print("refused", e.status_code, flush=True)
        return
    print("open", ws.subprotocol, flush=True)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    ours = False

    async def receive():
        try:
            async for message in ws:
                print(message, flush=True)
        except websockets.exceptions.ConnectionClosed:
            pass
        if not ours:
            print("server closed", ws.close_code, flush=True)

    receiver = asyncio.create_task(receive())
    while True:
        line = await reader.readline()
        if not line:
            break
        line = line.decode().rstrip("\n")
        if line:
            try:
                await ws.send(line)
            except websockets.exceptions.ConnectionClosed:
                pass
    ours = True
    await ws.close()
    await receiver
    print("closed", flush=True)


if __name__ == "__main__":
    asyncio.run(main())
