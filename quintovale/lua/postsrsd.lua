-- PostSRSd: the sender rewriting (SRS) of the mail this server forwards,
-- asked by Postfix's canonical maps over its two TCP lookup tables on
-- loopback (postfix.lua). Files under the root (see qvconf.lua):
--   /etc/postsrsd.secret      the key that signs the rewritten addresses,
--                             root's alone
--   /etc/default/postsrsd     what Debian's unit and init script start it
--                             with: the rewriting domain, ports, secret
--   /var/lib/postsrsd         the directory it is jailed in
-- Debian's package makes a secret as it is installed; one that is missing
-- or empty is made here from openssl's random bytes, on the host, and
-- never comes from the panel: a known key would let anyone make addresses
-- that this server sends on as its own bounces.

local conf = require("qvconf")

local M = {}

M.binary = "/usr/sbin/postsrsd"
M.FORWARD_PORT = 10001
M.REVERSE_PORT = 10002

function M.secretPath()
    return conf.path("/etc/postsrsd.secret")
end

function M.defaultsPath()
    return conf.path("/etc/default/postsrsd")
end

function M.installed()
    return QV.fs.is_file(M.binary)
end

-- The version it reports ("1.10"), or nil when it is not installed.
function M.version()
    if not M.installed() then
        return nil
    end
    local code, out = QV.exec({ M.binary, "-v" })
    if code ~= 0 or not out then
        return nil
    end
    return out:match("(%d+%.%d+[%w%.]*)")
end

-- Postfix's names of the two tables.
function M.forwardMap()
    return "tcp:127.0.0.1:" .. string.format("%d", conf.port(M.FORWARD_PORT))
end

function M.reverseMap()
    return "tcp:127.0.0.1:" .. string.format("%d", conf.port(M.REVERSE_PORT))
end

local function defaultsText(domain)
    return table.concat({
        "# Written by quintovale; changes here are overwritten.",
        "SRS_DOMAIN=" .. domain,
        "SRS_EXCLUDE_DOMAINS=",
        "SRS_SEPARATOR==",
        "SRS_SECRET=" .. M.secretPath(),
        "SRS_HASHLENGTH=4",
        "SRS_HASHMIN=4",
        "SRS_FORWARD_PORT=" .. string.format("%d", conf.port(M.FORWARD_PORT)),
        "SRS_REVERSE_PORT=" .. string.format("%d", conf.port(M.REVERSE_PORT)),
        "RUN_AS=postsrsd",
        "SRS_LISTEN_ADDR=127.0.0.1",
        "CHROOT=" .. conf.path("/var/lib/postsrsd"),
    }, "\n") .. "\n"
end

-- Makes the secret when there is none worth the name; true when it did.
local function ensureSecret()
    local text = conf.read(M.secretPath())
    if text and text:match("%S") then
        return false
    end
    local code, out = QV.exec({ "/usr/bin/openssl", "rand", "-base64", "33" })
    out = out and out:match("^%s*([%w+/=]+)%s*$")
    if code ~= 0 or not out or #out < 40 then
        conf.fail("cannot make the SRS secret: openssl rand failed")
    end
    conf.mkdir(M.secretPath():match("^(.*)/[^/]*$"))
    local ok, err = conf.replace({ { path = M.secretPath(), content = out .. "\n", mode = "0600",
        owner = "root:root" } }, {})
    if not ok then
        conf.fail(err)
    end
    return true
end

-- What Postfix's own table client gets for an address from the forward
-- table: the daemon answers only when it runs with a secret.
function M.probe(postfixDir)
    local code, out = QV.exec({ "/usr/sbin/postmap", "-c", postfixDir, "-q", "probe@srs-check.invalid",
        M.forwardMap() })
    out = out or ""
    if code == 0 and out:find("^SRS0[=+-]") then
        return true
    end
    return false, (out:gsub("%s+$", ""))
end

local function answers(postfixDir)
    for _ = 1, 100 do
        if M.probe(postfixDir) then
            return true
        end
        QV.exec({ "/bin/sleep", "0.05" })
    end
    return M.probe(postfixDir)
end

-- Makes PostSRSd rewrite into `domain` and checks that it answers, before
-- Postfix is told to ask it: a canonical map that cannot be reached
-- defers every mail. A feature switched on that is not installed or does
-- not run fails the configuration with that text.
function M.ensure(domain, postfixDir)
    if not M.installed() then
        conf.fail("SRS is switched on, but postsrsd is not installed")
    end
    local made = ensureSecret()
    local text = defaultsText(domain)
    local changed = conf.read(M.defaultsPath()) ~= text
    if changed then
        conf.mkdir(conf.path("/etc/default"))
        conf.mkdir(conf.path("/var/lib/postsrsd"))
        local ok, err = conf.replace({ { path = M.defaultsPath(), content = text, mode = "0644" } }, {})
        if not ok then
            conf.fail(err)
        end
    end
    -- It reads its files only as it starts.
    if made or changed or not M.probe(postfixDir) then
        local ok, err = conf.restart("postsrsd", "postsrsd.service")
        if not ok then
            conf.fail("SRS is switched on, but " .. err)
        end
    end
    local ok, err = answers(postfixDir)
    if not ok then
        conf.fail("SRS is switched on, but postsrsd does not answer on " .. M.forwardMap() .. ": " .. err:sub(1, 300))
    end
end

return M
