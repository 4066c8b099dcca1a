#!/usr/bin/python3
"""A hostile client of the panel for tests: a list of raw HTTPS requests,
sent one after the other on fresh connections, each answered with its
status, its "detail" (the error answer's text) and the seconds it took.

Standard input: {"port": N, "requests": [{"method", "path", "body" (the
bytes in hexadecimal, so that any byte can be sent),
"type" (content type, default JSON), "headers" (object)}...]}.
Standard output: a JSON array, one object per request: "status", "detail",
"seconds", or "error" when no answer came. Certificates are not verified:
the service under test makes its own self-signed one.
"""
import http.client
import json
import ssl
import sys
import time


def main():
    req = json.load(sys.stdin)
    ctx = ssl._create_unverified_context()
    out = []
    for r in req["requests"]:
        headers = {"Accept": "application/json", "Content-Type": r.get("type", "application/json")}
        headers.update(r.get("headers", {}))
        body = bytes.fromhex(r.get("body", ""))
        start = time.monotonic()
        try:
            c = http.client.HTTPSConnection("127.0.0.1", req["port"], context=ctx, timeout=60)
            c.request(r.get("method", "POST"), r["path"], body=body, headers=headers)
            a = c.getresponse()
            text = a.read()
            c.close()
        except (OSError, http.client.HTTPException) as e:
            out.append({"error": str(e), "seconds": time.monotonic() - start})
            continue
        try:
            parsed = json.loads(text)
            detail = parsed.get("detail", "") if isinstance(parsed, dict) else ""
        except ValueError:
            detail = ""
        out.append({"status": a.status, "detail": detail, "seconds": time.monotonic() - start,
                    "frameOptions": a.getheader("X-Frame-Options", "")})
    print(json.dumps(out))


if __name__ == "__main__":
    main()
