-- The certificate files the services share: a certificate with its chain
-- and its key written side by side, the check that the two belong
-- together, and a self-signed pair for a daemon that cannot start without
-- one. Apache, Postfix, Dovecot and ProFTPD take their pairs through here,
-- so that every service refuses the same mismatched or malformed PEM text.

local conf = require("qvconf")

local M = {}

-- A checker that certificate and key belong together: a daemon would
-- otherwise take them and fail every TLS handshake, or end at its reload.
-- what names the certificate in the refusal ("the certificate").
function M.pairChecker(crt, key, what)
    return { "/bin/sh", "-c",
        'a=$(/usr/bin/openssl x509 -noout -pubkey -in "$1") && b=$(/usr/bin/openssl pkey -pubout -in "$2") '
            .. '&& [ -n "$a" ] && [ "$a" = "$b" ] || { echo "$3 and key do not match" >&2; exit 1; }',
        "sh", crt, key, what or "the certificate", staged = true }
end

-- PEM text of whole blocks and nothing else, ending in a line feed.
local function pem(text, what)
    text = conf.pem(text, what)
    if not text:find("\n$") then
        text = text .. "\n"
    end
    return text
end

-- The certificate files <base>.crt (with the chain) and <base>.key of a
-- request holding ssl_key, ssl_crt and ssl_ca, and their pair checker.
-- The key's directory is root's alone.
function M.filesAt(base, req)
    local chain = ""
    if req.ssl_ca ~= nil and req.ssl_ca ~= "" then
        chain = pem(req.ssl_ca, "the CA chain")
    end
    local dirPath = base:match("^(.*)/[^/]*$")
    conf.mkdir(dirPath)
    conf.chmod(dirPath, "0700")
    return {
        { path = base .. ".crt", content = pem(req.ssl_crt, "the certificate") .. chain, mode = "0644" },
        { path = base .. ".key", content = pem(req.ssl_key, "the key"), mode = "0600" },
    }, M.pairChecker(base .. ".crt", base .. ".key")
end

-- A self-signed pair for the host name (P-256, ten years) made beside crt
-- and key and renamed into place, the key first and root's alone; what
-- names the daemon in a failure. Nothing is left behind when it fails.
function M.selfSigned(crt, key, hostname, what)
    local tmpCrt, tmpKey = crt .. ".qvnew", key .. ".qvnew"
    local function drop()
        os.remove(tmpCrt)
        os.remove(tmpKey)
    end
    local code, out, err = QV.exec({ "/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:P-256", "-nodes", "-days", "3650", "-subj", "/CN=" .. (hostname or "localhost"),
        "-keyout", tmpKey, "-out", tmpCrt })
    if code ~= 0 then
        drop()
        conf.fail("cannot make " .. what .. "'s certificate: " .. tostring(err or out))
    end
    for _, m in ipairs({ { tmpKey, "0600" }, { tmpCrt, "0644" } }) do
        local set, setErr = QV.fs.chmod(m[1], m[2])
        if not set then
            drop()
            conf.fail(tostring(setErr))
        end
    end
    local ok, renameErr = os.rename(tmpKey, key)
    if ok then
        ok, renameErr = os.rename(tmpCrt, crt)
    end
    if not ok then
        drop()
        conf.fail("cannot put " .. what .. "'s certificate in place: " .. tostring(renameErr))
    end
end

return M
