#!/usr/bin/python3
"""Reads a mail from standard input with Python's email package and prints
what a mail program sees in it, as JSON."""

import base64
import json
import sys
from email import policy
from email.parser import BytesParser


def addresses(msg, name):
    header = msg[name]
    if header is None:
        return None
    return [[a.display_name, a.addr_spec] for a in header.addresses]


def part_doc(part):
    doc = {
        "content_type": part.get_content_type(),
        "params": {k: v for k, v in part.get_params(header="content-type") or [] if v},
        "disposition": part.get_content_disposition(),
        "filename": part.get_filename(),
        "content_id": part["Content-ID"],
        "cte": part["Content-Transfer-Encoding"],
        "defects": [type(d).__name__ for d in part.defects],
    }
    if part.is_multipart():
        doc["preamble"] = part.preamble
        doc["children"] = [part_doc(p) for p in part.iter_parts()]
    else:
        payload = part.get_payload(decode=True) or b""
        doc["payload_b64"] = base64.b64encode(payload).decode()
    return doc


def main():
    msg = BytesParser(policy=policy.default).parse(sys.stdin.buffer)
    out = {
        "headers": [[k, str(v)] for k, v in msg.items()],
        "from": addresses(msg, "From"),
        "to": addresses(msg, "To"),
        "cc": addresses(msg, "Cc"),
        "bcc": addresses(msg, "Bcc"),
        "subject": str(msg["Subject"]) if msg["Subject"] is not None else None,
        "organization": str(msg["Organization"]) if msg["Organization"] is not None else None,
        "body": part_doc(msg),
    }
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
