-- OpenDKIM: the DKIM functions of the agent (QV.dkim.addDomain,
-- QV.dkim.deleteDomain). Files under the root (see qvconf.lua):
--   /etc/opendkim/quintovale/KeyTable       "<selector>._domainkey.<domain> <domain>:<selector>:<key file>"
--   /etc/opendkim/quintovale/SigningTable   "*@<domain> <selector>._domainkey.<domain>"
--   /etc/opendkim/quintovale/TrustedHosts   the hosts whose mail is not checked
--   /etc/opendkim/quintovale/InternalHosts  no host: no address's mail is signed for it
--   /etc/opendkim/quintovale/sender.lua      the sender check OpenDKIM runs for each mail
--                                            (opendkim_sender.lua)
--   /etc/opendkim/quintovale/keys/<domain>.private   the private key, the
--                                            opendkim user's alone (0600)
--   /etc/opendkim.conf                       checked with opendkim -n
--   /run/opendkim/opendkim.pid               whether OpenDKIM runs (it then
--                                            rereads its tables on USR1, else
--                                            it is started)

local conf = require("qvconf")
local maps = require("postfix_maps")

local M = {}

-- The PID file of the running daemon.
function M.pidFile()
    return conf.path("/run/opendkim/opendkim.pid")
end

M.lock = "qv-opendkim"

local function dir()
    return conf.path("/etc/opendkim/quintovale")
end

function M.checker()
    return { "/usr/sbin/opendkim", "-n", "-x", conf.path("/etc/opendkim.conf") }
end

function M.reload()
    -- SIGUSR1: OpenDKIM rereads its configuration and tables; one that is
    -- not running is started, or Postfix's milter would find no signer.
    return conf.reloadOrStart(M.pidFile(), 10, "opendkim")
end

M.binary = "/usr/sbin/opendkim"

-- The version OpenDKIM reports ("opendkim: OpenDKIM Filter v2.11.0"), or
-- nil when it is not installed.
function M.version()
    if not QV.fs.is_file(M.binary) then
        return nil
    end
    local code, out = QV.exec({ M.binary, "-V" })
    if code ~= 0 or not out then
        return nil
    end
    return out:match("OpenDKIM Filter v([%d%.]+)")
end

-- Where Postfix reaches OpenDKIM, from the Socket of opendkim.conf (the
-- Debian unit starts OpenDKIM with that file alone), in Postfix's milter
-- syntax. Postfix's daemons run in the queue directory, most of them
-- chrooted to it: a UNIX socket below it is named relative to it, which
-- holds in and out of the chroot; one elsewhere is out of their reach, so
-- it is refused rather than written as a milter that never signs.
function M.milter(queueDir)
    local socket
    for line in (conf.read(conf.path("/etc/opendkim.conf")) or ""):gmatch("[^\n]+") do
        local v = line:match("^%s*Socket%s+(%S+)%s*$")
        if v then
            socket = v
        end
    end
    if not socket then
        conf.fail("opendkim.conf names no Socket for Postfix to reach OpenDKIM")
    end
    local port, host = socket:match("^inet:(%d+)@%[?([%w%.%-]+)%]?$")
    if not port then
        port = socket:match("^inet:(%d+)$")
        host = port and "127.0.0.1"
    end
    if port and tonumber(port) >= 1 and tonumber(port) <= 65535 then
        return "inet:" .. host .. ":" .. port
    end
    local port6, host6 = socket:match("^inet6:(%d+)@%[?([%x:]+)%]?$")
    if port6 and tonumber(port6) >= 1 and tonumber(port6) <= 65535 then
        return "inet:[" .. host6 .. "]:" .. port6
    end
    local path = socket:match("^local:(/[%w_%.%-/]+)$") or socket:match("^unix:(/[%w_%.%-/]+)$")
        or socket:match("^(/[%w_%.%-/]+)$")
    if path and not path:find("/../", 1, true) then
        local below = path:sub(1, #queueDir + 1) == queueDir .. "/" and path:sub(#queueDir + 2)
        if below and below ~= "" then
            return "unix:" .. below
        end
        conf.fail("OpenDKIM listens on " .. conf.show(socket) .. ", outside Postfix's queue directory "
            .. queueDir .. ", where its chrooted daemons cannot reach it: give OpenDKIM a Socket inet:PORT@127.0.0.1 "
            .. "or local:" .. queueDir .. "/opendkim/opendkim.sock")
    end
    conf.fail("OpenDKIM's Socket is not one Postfix can reach: " .. conf.show(socket))
end

local function selectorName(value)
    if type(value) ~= "string" or #value > 63 or not value:match("^[%w][%w_%-]*$") then
        conf.fail("the selector is not a DNS label: " .. conf.show(value))
    end
    return value
end

-- The tables as a map domain -> selector, read from the signing table.
local function readDomains()
    local domains = {}
    for line in (conf.read(dir() .. "/SigningTable") or ""):gmatch("[^\n]+") do
        local d, s = line:match("^%*@(%S+) ([^.%s]+)%._domainkey%.")
        if d then
            domains[d] = s
        end
    end
    return domains
end

local MARK_BEGIN = "# BEGIN quintovale: written by quintovale; changes up to the END line are overwritten."
local MARK_END = "# END quintovale"
local OWN = { KeyTable = true, SigningTable = true, InternalHosts = true, ExternalIgnoreList = true,
    MacroList = true, SenderMacro = true, MTA = true, SetupPolicyScript = true }

-- opendkim.conf with our tables in a marked block; the settings the block
-- holds are taken out of the rest of the file.
--
-- What is signed: mail of a client that logged in to Postfix ({auth_type}
-- set), under the key of its envelope sender ({mail_addr}), or of its From
-- header when the sender is the null one. Postfix refuses an envelope
-- sender the login does not own (its senders map, postfix.lua) but judges
-- neither the null sender nor the header: the sender check (SetupPolicyScript)
-- refuses, before anything is signed, a logged-in client's mail whose
-- From, Sender or Resent- header names an address the same map does not
-- give its login. So a mailbox is signed for its own contract's domains
-- only. No host is internal, not even the server itself: a web space's
-- script could otherwise hand over mail from any sender on the server and
-- have it signed for another tenant's domain.
local function confText()
    local old = conf.read(conf.path("/etc/opendkim.conf")) or ""
    local out, inBlock = {}, false
    for line in (old .. "\n"):gmatch("([^\n]*)\n") do
        if line == MARK_BEGIN then
            inBlock = true
        elseif inBlock then
            inBlock = line ~= MARK_END
        elseif not OWN[line:match("^%s*(%w+)") or ""] then
            out[#out + 1] = line
        end
    end
    while #out > 0 and out[#out] == "" do
        out[#out] = nil
    end
    local d = dir()
    return table.concat(out, "\n") .. (#out > 0 and "\n\n" or "") .. MARK_BEGIN .. "\n"
        .. "KeyTable file:" .. d .. "/KeyTable\n"
        .. "SigningTable refile:" .. d .. "/SigningTable\n"
        .. "InternalHosts " .. d .. "/InternalHosts\n"
        .. "ExternalIgnoreList " .. d .. "/TrustedHosts\n"
        .. "MacroList auth_type\n"
        .. "SenderMacro {mail_addr}\n"
        .. "SetupPolicyScript " .. d .. "/sender.lua\n"
        .. MARK_END .. "\n"
end

local function tableFiles(domains)
    local keys, signing = { "# Written by quintovale; changes here are overwritten." },
        { "# Written by quintovale; changes here are overwritten." }
    for _, d in ipairs(conf.sortedKeys(domains)) do
        local s = domains[d]
        keys[#keys + 1] = s .. "._domainkey." .. d .. " " .. d .. ":" .. s .. ":" .. dir() .. "/keys/" .. d .. ".private" -- luacheck: no max line length
        signing[#signing + 1] = "*@" .. d .. " " .. s .. "._domainkey." .. d
    end
    local files = {
        { path = dir() .. "/KeyTable", content = table.concat(keys, "\n") .. "\n" },
        { path = dir() .. "/SigningTable", content = table.concat(signing, "\n") .. "\n" },
    }
    if not conf.exists(dir() .. "/TrustedHosts") then
        files[#files + 1] = { path = dir() .. "/TrustedHosts", content = "127.0.0.1\n::1\n" }
    end
    files[#files + 1] = { path = dir() .. "/InternalHosts",
        content = "# Written by quintovale: no host's mail is signed for being sent from it.\n" }
    files[#files + 1] = { path = dir() .. "/sender.lua",
        content = require("opendkim_sender").script(maps.sendersPath()) }
    files[#files + 1] = { path = conf.path("/etc/opendkim.conf"), content = confText() }
    return files
end

-- The macros Postfix hands the milters at MAIL FROM that the signer reads:
-- {auth_type}, by which it signs a logged-in client's mail (MacroList),
-- {mail_addr}, the sender it signs for, and {auth_authen}, the login the
-- sender check judges. Without the login the check refuses every such
-- mail (it cannot judge it), so the agent does not trust a main.cf to
-- hand it over.
local MAIL_MACROS = { "{auth_type}", "{auth_authen}", "{mail_addr}" }
-- Postfix's own default, where main.cf names none.
local POSTFIX_MAIL_MACROS = "i {auth_type} {auth_authen} {auth_author} {mail_addr} {mail_host} {mail_mailer}"

-- The value of milter_mail_macros for Postfix's main.cf `text`: what the
-- provider wrote (the last definition outside the agent's block; else the
-- block's, which holds what was merged before), with the macros above
-- added where they are missing. A macro may be written with or without
-- its braces.
function M.mailMacros(text)
    local own, provider, inBlock, cur
    for line in ((text or "") .. "\n"):gmatch("([^\n]*)\n") do
        if line == MARK_BEGIN then
            inBlock, cur = true, nil
        elseif inBlock and line == MARK_END then
            inBlock, cur = false, nil
        elseif line:match("^%s") and line:find("%S") and cur then
            cur.value = cur.value .. " " .. line
        else
            local v = line:match("^milter_mail_macros%s*=(.*)$")
            cur = nil
            if v then
                cur = { value = v }
                if inBlock then
                    own = cur
                else
                    provider = cur
                end
            end
        end
    end
    local value = (provider or own or { value = POSTFIX_MAIL_MACROS }).value
    local words, seen = {}, {}
    for w in value:gmatch("[^%s,]+") do
        words[#words + 1] = w
        seen[w:match("^{(.*)}$") or w] = true
    end
    for _, m in ipairs(MAIL_MACROS) do
        if not seen[m:match("^{(.*)}$")] then
            words[#words + 1] = m
        end
    end
    return table.concat(words, " ")
end

-- Whether the configuration in place has this version's sender check
-- (true where the module never wrote one, or OpenDKIM is gone): one an
-- older agent wrote signs the null sender's mail for whatever domain its
-- From header names.
function M.current()
    local text = conf.read(conf.path("/etc/opendkim.conf"))
    if not text or not text:find(MARK_BEGIN, 1, true) or not QV.fs.is_file(M.binary) then
        return true
    end
    return text:find("\nSetupPolicyScript " .. dir() .. "/sender.lua\n", 1, true) ~= nil
        and conf.read(dir() .. "/sender.lua") == require("opendkim_sender").script(maps.sendersPath())
end

-- The configuration and tables written again for the domains in place.
function M.refresh()
    return conf.locked(M.lock, function()
        return conf.replaceAndReload(M, tableFiles(readDomains()))
    end)
end

local function addDomain(domain, key, selector)
    domain = conf.domain(domain, "domain")
    selector = selectorName(selector)
    conf.pem(key, "the DKIM key")
    return conf.locked(M.lock, function()
        conf.mkdir(dir() .. "/keys")
        conf.chmod(dir() .. "/keys", "0750")
        conf.chown(dir() .. "/keys", "opendkim:opendkim")
        -- The sender check reads the senders map as the opendkim user.
        maps.secure()
        local domains = readDomains()
        domains[domain] = selector
        local keyFile = dir() .. "/keys/" .. domain .. ".private"
        local files = tableFiles(domains)
        files[#files + 1] = { path = keyFile, content = key, mode = "0600", owner = "opendkim:opendkim",
            staging = "hidden" }
        -- The key must be a private key, not only PEM.
        local checkers = { { "/usr/bin/openssl", "pkey", "-noout", "-in", keyFile, staged = true } }
        return conf.replaceAndReload(M, files, nil, checkers)
    end)
end

local function deleteDomain(domain)
    domain = conf.domain(domain, "domain")
    return conf.locked(M.lock, function()
        local domains = readDomains()
        if not domains[domain] then
            return true
        end
        domains[domain] = nil
        local files = tableFiles(domains)
        files[#files + 1] = { path = dir() .. "/keys/" .. domain .. ".private" }
        return conf.replaceAndReload(M, files)
    end)
end

-- What of the panel's documents this module reads (see apache_panel.lua's
-- members for the form): the agent's handler (DkimHandler) hands the key's
-- document on as arguments, the domain, its key and selector to addDomain
-- while "dkim" is true, the domain alone to deleteDomain otherwise.
M.members = {
    ["QV.dkim.update"] = { domain = true, dkim = true, key = true, selector = true },
}

function M.install(dkim)
    dkim.addDomain = function(...) return conf.guard(addDomain, ...) end
    dkim.deleteDomain = function(...) return conf.guard(deleteDomain, ...) end
end

return M
