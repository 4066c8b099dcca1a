#!/usr/bin/python3
# An MCP client as outside programs build it, on Debian's authlib: sent
# away from the resource, it finds the metadata, registers itself, signs in
# through the authorization page with the S256 challenge, exchanges the code,
# uses and refreshes the token, and tries what an attacker would. Prints one
# JSON object of what it saw; the test judges it.
#
# Usage: oauth_client.py SERVER_URL PREFIX LOGIN PASSWORD

import json
import re
import sys
from urllib.parse import urlencode

import requests
from authlib.common.security import generate_token
from authlib.integrations.requests_client import OAuth2Session
from authlib.oauth2.rfc7636 import create_s256_code_challenge

server, prefix, login, password = sys.argv[1:5]
REDIRECT = "http://127.0.0.1:9/callback"
# RFC 7636, Appendix B.
RFC_VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"
RFC_CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
JSON = {"Accept": "application/json"}
seen = {}


def detail(resp):
    try:
        return resp.json().get("detail", resp.text)
    except ValueError:
        return resp.text


def page_data(html):
    m = re.search(r"window\.\$QV = Object\.freeze\((.*)\);</script>", html)
    return json.loads(m.group(1)) if m else None


def authorize(client_id, verifier, state, downgrade=False):
    session = OAuth2Session(client_id, redirect_uri=REDIRECT, code_challenge_method="S256",
                            token_endpoint_auth_method="none")
    url, session.state = session.create_authorization_url(meta["authorization_endpoint"], state=state,
                                                          code_verifier=verifier, resource=resource)
    if downgrade:
        # authlib offers only S256; a downgrade sends the verifier itself.
        url = url.replace("code_challenge_method=S256", "code_challenge_method=plain")
        url = re.sub(r"code_challenge=[^&]*", "code_challenge=" + verifier, url)
    return session, requests.get(url, headers=JSON if downgrade else {})


# Sent away from the resource with the bearer challenge.
mcp_url = server + prefix + "/mcp"
r = requests.post(mcp_url, json={"jsonrpc": "2.0", "id": 1, "method": "initialize"})
seen["unauthenticated"] = r.status_code
m = re.match(r'Bearer resource_metadata="([^"]+)"', r.headers.get("WWW-Authenticate", ""))
prm = requests.get(m.group(1)).json()
resource = prm["resource"]
seen["resource"] = resource
meta = requests.get(prm["authorization_servers"][0] + "/.well-known/oauth-authorization-server").json()
seen["methods"] = meta["code_challenge_methods_supported"]

reg = requests.post(meta["registration_endpoint"], json={
    "client_name": "Peer Calendar Sync Tool", "redirect_uris": [REDIRECT],
    "grant_types": ["authorization_code", "refresh_token"], "token_endpoint_auth_method": "none"})
seen["registered"] = reg.status_code
client_id = reg.json()["client_id"]

# The peer's own S256 agrees with RFC 7636, and the flow runs on that pair.
seen["rfc_challenge"] = create_s256_code_challenge(RFC_VERIFIER) == RFC_CHALLENGE
session, page = authorize(client_id, RFC_VERIFIER, "st-" + generate_token(8))
oauth = page_data(page.text)["oauth"]
seen["page_challenge"] = oauth["code_challenge"]
seen["state_back"] = oauth["state"] == session.state

login_url = server + prefix + "/app/login"
code = requests.post(login_url, json={"login": login, "passwd": password, "oauth": oauth}).json()["id"]
callback = REDIRECT + "?" + urlencode({"code": code, "state": oauth["state"]})
token = session.fetch_token(meta["token_endpoint"], authorization_response=callback, code_verifier=RFC_VERIFIER)
seen["token_type"] = token["token_type"]
seen["expires_in"] = token["expires_in"]

use = requests.post(mcp_url, json={"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
                    headers={"Authorization": "Bearer " + token["access_token"]})
seen["use"] = [use.status_code, use.json()]

# The same code again, as a thief who saw the redirect would try.
again = requests.post(meta["token_endpoint"], headers=JSON, data={
    "grant_type": "authorization_code", "code": code, "redirect_uri": REDIRECT, "client_id": client_id,
    "code_verifier": RFC_VERIFIER})
seen["second_exchange"] = [again.status_code, detail(again)]

# The replay took the tokens of that code along.
seen["after_replay"] = requests.post(mcp_url, json={}, headers={
    "Authorization": "Bearer " + token["access_token"]}).status_code

# A second flow for the refresh.
session, page = authorize(client_id, RFC_VERIFIER, "st3")
code = requests.post(login_url, json={"login": login, "passwd": password,
                                      "oauth": page_data(page.text)["oauth"]}).json()["id"]
callback = REDIRECT + "?" + urlencode({"code": code, "state": "st3"})
token = session.fetch_token(meta["token_endpoint"], authorization_response=callback, code_verifier=RFC_VERIFIER)
fresh = session.refresh_token(meta["token_endpoint"], refresh_token=token["refresh_token"])
seen["refreshed"] = fresh["access_token"] != token["access_token"]
seen["old_access"] = requests.post(mcp_url, json={}, headers={
    "Authorization": "Bearer " + token["access_token"]}).status_code
seen["new_access"] = requests.post(mcp_url, json={}, headers={
    "Authorization": "Bearer " + fresh["access_token"]}).status_code
old = requests.post(meta["token_endpoint"], headers=JSON,
                    data={"grant_type": "refresh_token", "refresh_token": token["refresh_token"],
                          "client_id": client_id})
seen["old_refresh"] = [old.status_code, detail(old)]
# The rotated token came back: the grant's live pair is revoked.
seen["after_old_refresh"] = requests.post(mcp_url, json={}, headers={
    "Authorization": "Bearer " + fresh["access_token"]}).status_code

# A code whose exchange names a verifier of another flow.
session2, page2 = authorize(client_id, generate_token(48), "st2")
code2 = requests.post(login_url, json={"login": login, "passwd": password,
                                       "oauth": page_data(page2.text)["oauth"]}).json()["id"]
wrong = requests.post(meta["token_endpoint"], headers=JSON, data={
    "grant_type": "authorization_code", "code": code2, "redirect_uri": REDIRECT, "client_id": client_id,
    "code_verifier": RFC_VERIFIER})
seen["wrong_verifier"] = [wrong.status_code, detail(wrong)]

# A downgrade to "plain", with the verifier as its own challenge.
_, plain = authorize(client_id, RFC_VERIFIER, "st3", downgrade=True)
seen["plain"] = [plain.status_code, detail(plain)]

print(json.dumps(seen))
