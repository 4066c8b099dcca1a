#!/usr/bin/python3
"""A software WebAuthn authenticator together with the browser's part of the
ceremonies, independent of the panel's code: it makes registration answers
(attestation object and client data) and assertions with P-256 keys.

Input on stdin: one JSON object {"state": path, "ops": [op, ...]}. The keys
made by "create" are kept in the state file, so later runs can sign with
them. Output on stdout: a JSON array with one object per op. Binary values
travel as standard Base64 with padding, credential ids also as "rawId" in
URL-safe Base64 without padding (as a browser reports them).

op "create": cred (name of the key), challenge, origin, rpId, and optional
  flags (default 0x45: UP, UV, AT), counter, fmt ("none" or "packed"),
  credIdLength, type, coseAlg, curve ("P-256" or "P-384").
op "get": cred, challenge, origin, rpId, and optional flags (default 0x05),
  counter, type, userHandle, signOther (sign other bytes than the
  browser's), signWith (name of another key to sign with).
"""
import base64
import hashlib
import json
import os
import sys

import cbor2
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec


def b64(data):
    return base64.b64encode(data).decode()


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def client_data(kind, challenge, origin):
    # The browser's serialisation of CollectedClientData: type, challenge,
    # origin, crossOrigin in this order, compact.
    text = '{"type":%s,"challenge":%s,"origin":%s,"crossOrigin":false}' % (
        json.dumps(kind), json.dumps(b64url(challenge)), json.dumps(origin))
    return text.encode()


def load_state(path):
    if path and os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    return {}


def private_key(state, name):
    entry = state[name]
    return serialization.load_pem_private_key(entry["pem"].encode(), password=None)


def cose_key(public, alg, curve_id):
    numbers = public.public_numbers()
    size = (public.curve.key_size + 7) // 8
    return cbor2.dumps({1: 2, 3: alg, -1: curve_id,
                        -2: numbers.x.to_bytes(size, "big"),
                        -3: numbers.y.to_bytes(size, "big")})


def create(state, op):
    curve = ec.SECP384R1() if op.get("curve") == "P-384" else ec.SECP256R1()
    key = ec.generate_private_key(curve)
    cred_id = os.urandom(op.get("credIdLength", 16))
    state[op["cred"]] = {
        "pem": key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption()).decode(),
        "credId": b64(cred_id),
    }
    challenge = base64.b64decode(op["challenge"])
    cdj = client_data(op.get("type", "webauthn.create"), challenge, op["origin"])
    flags = op.get("flags", 0x45)
    auth_data = (hashlib.sha256(op["rpId"].encode()).digest() + bytes([flags]) +
                 op.get("counter", 0).to_bytes(4, "big") + bytes(16) +
                 len(cred_id).to_bytes(2, "big") + cred_id +
                 cose_key(key.public_key(), op.get("coseAlg", -7), 2 if op.get("curve") == "P-384" else 1))
    fmt = op.get("fmt", "none")
    if fmt == "packed":
        signed = auth_data + hashlib.sha256(cdj).digest()
        statement = {"alg": -7, "sig": key.sign(signed, ec.ECDSA(hashes.SHA256()))}
    else:
        statement = {}
    attestation = cbor2.dumps({"fmt": fmt, "attStmt": statement, "authData": auth_data})
    return {"clientDataJSON": b64(cdj), "attestationObject": b64(attestation), "rawId": b64url(cred_id),
            "credId": b64(cred_id), "authData": b64(auth_data)}


def get(state, op):
    key = private_key(state, op.get("signWith", op["cred"]))
    cred_id = base64.b64decode(state[op["cred"]]["credId"])
    challenge = base64.b64decode(op["challenge"])
    cdj = client_data(op.get("type", "webauthn.get"), challenge, op["origin"])
    auth_data = (hashlib.sha256(op["rpId"].encode()).digest() + bytes([op.get("flags", 0x05)]) +
                 op.get("counter", 1).to_bytes(4, "big"))
    signed = auth_data + hashlib.sha256(cdj).digest()
    if op.get("signOther"):
        signed = signed + b"\x00"
    signature = key.sign(signed, ec.ECDSA(hashes.SHA256()))
    out = {"authenticatorData": b64(auth_data), "clientDataJSON": b64(cdj), "signature": b64(signature),
           "rawId": b64url(cred_id), "credId": b64(cred_id)}
    if "userHandle" in op:
        out["userHandle"] = op["userHandle"]
    return out


def main():
    request = json.load(sys.stdin)
    state = load_state(request.get("state"))
    results = []
    for op in request["ops"]:
        results.append(create(state, op) if op["op"] == "create" else get(state, op))
    if request.get("state"):
        with open(request["state"], "w") as f:
            json.dump(state, f)
    json.dump(results, sys.stdout)


main()
