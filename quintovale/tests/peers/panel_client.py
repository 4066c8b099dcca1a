#!/usr/bin/python3
"""A browser's side of the panel's web application, for tests: one HTTP(S)
request with python3-requests, described by the JSON object on standard
input, answered on standard output as one JSON object.

Request keys: "method", "url", and optionally "json" (the body), "data" (a
form as an object, or a text body), "params", "headers", "cookie" (the value
of the session cookie "id").
Answer keys: "status", "body" (parsed JSON, or the text), "setCookie",
"location" (empty when absent), "contentType", "text" (the body as sent),
or "error" when no answer came.

Certificates are not verified: the service under test makes its own
self-signed one. Redirects are not followed, so that they can be checked.
"""
import json
import sys

import requests
import urllib3

urllib3.disable_warnings(urllib3.exceptions.InsecureRequestWarning)


def main():
    req = json.load(sys.stdin)
    headers = {"Accept": "application/json"}
    headers.update(req.get("headers", {}))
    if req.get("cookie"):
        headers["Cookie"] = "id=" + req["cookie"]
    kwargs = {}
    if "json" in req:
        kwargs["json"] = req["json"]
    if "data" in req:
        kwargs["data"] = req["data"].encode() if isinstance(req["data"], str) else req["data"]
    try:
        r = requests.request(req["method"], req["url"], params=req.get("params"), headers=headers,
                             verify=False, allow_redirects=False, timeout=60, **kwargs)
    except requests.RequestException as e:
        print(json.dumps({"error": str(e)}))
        return
    try:
        body = r.json()
    except ValueError:
        body = r.text
    print(json.dumps({"status": r.status_code, "body": body,
                      "setCookie": r.headers.get("Set-Cookie", ""),
                      "location": r.headers.get("Location", ""),
                      "contentType": r.headers.get("Content-Type", ""),
                      "text": r.text}))


if __name__ == "__main__":
    main()
