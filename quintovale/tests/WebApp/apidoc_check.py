#!/usr/bin/env python3
"""Checks the REST API document the build made.

apidoc_check.py <document> <OpenAPI 3.1 schema>

The document must be a valid OpenAPI 3.1 document, every schema in it a
valid JSON Schema (draft 2020-12, the dialect of 3.1), every "$ref" must
resolve, and the body schemas made from the objects' field rules must take
a body the panel takes and refuse one it refuses.
"""
import json
import sys

import jsonschema


def refs(node):
    if isinstance(node, dict):
        for k, v in node.items():
            if k == "$ref":
                yield v
            else:
                yield from refs(v)
    elif isinstance(node, list):
        for v in node:
            yield from refs(v)


def schemas(document):
    for path, item in document["paths"].items():
        for method, op in item.items():
            where = method.upper() + " " + path
            for p in op.get("parameters", []):
                yield where + " parameter " + p["name"], p["schema"]
            body = op.get("requestBody", {}).get("content", {}).get("application/json")
            if body:
                yield where + " body", body["schema"]
            for status, answer in op["responses"].items():
                for content in answer.get("content", {}).values():
                    yield where + " " + status, content["schema"]


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        document = json.load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        meta = json.load(f)
    failures = []
    validator = jsonschema.Draft202012Validator(meta)
    for e in sorted(validator.iter_errors(document), key=lambda e: list(e.path)):
        failures.append("document at %s: %s" % ("/".join(map(str, e.path)), e.message[:300]))
    for where, schema in schemas(document):
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.SchemaError as e:
            failures.append("%s: %s" % (where, e.message[:300]))
    for ref in set(refs(document)):
        node = document
        for part in ref.lstrip("#/").split("/"):
            node = node.get(part) if isinstance(node, dict) else None
        if node is None:
            failures.append("unresolved $ref " + ref)
    if not document["paths"]:
        failures.append("no paths")
    # The body of a new FTP account, as the panel's field rules read it.
    op = document["paths"].get("/webspace/{account}/ftp", {}).get("post")
    if not op:
        failures.append("POST /webspace/{account}/ftp is not documented")
    else:
        body = op["requestBody"]["content"]["application/json"]["schema"]
        v = jsonschema.Draft202012Validator(body)
        good = {"login": "upload", "password": "Secret-Pass-1", "baseDir": "/"}
        if not v.is_valid(good):
            failures.append("the FTP account body refuses a body the panel takes")
        for missing in ("login", "password", "baseDir"):
            if v.is_valid({k: x for k, x in good.items() if k != missing}):
                failures.append("the FTP account body takes one without " + missing)
        if v.is_valid(dict(good, baseDir=7)):
            failures.append("the FTP account body takes a number as its directory")
    for f in failures:
        print(f)
    print("%d operations checked, %d failures" % (sum(len(i) for i in document["paths"].values()), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
