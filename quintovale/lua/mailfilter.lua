-- The mail server's filters beside Postfix (postfix.lua asks this module
-- while it configures the SMTP service): the virus scanner (clamd, reached
-- through clamav-milter), greylisting (postgrey, a policy service) and the
-- spam filter (spamd, reached through qvsam, this system's milter).
-- Files read under the root (see qvconf.lua), never written: each daemon
-- keeps the configuration its administrator gave it.
--   /etc/clamav/clamav-milter.conf   MilterSocket, ClamdSocket, OnInfected
--   /etc/default/postgrey            POSTGREY_OPTS (--inet= or --unix=)
--   /etc/default/spamd               OPTIONS (--listen=, else 127.0.0.1:783)
-- File written: /etc/postfix/quintovale/spamfilter, the mailboxes with the
-- spam filter on, which qvsam rereads when it changes: one line a mailbox,
-- "address TAB warn TAB reject TAB prefix as hex TAB allow,... TAB deny,...".
-- Every value is checked before it is written (a list pattern holds no
-- separator of the line, the prefix goes as hex), so no mailbox's value
-- can add a line or a field of its own.
--
-- A filter that is switched on must be installed and answering when the
-- configuration is applied: Postfix would otherwise defer every mail to a
-- milter that is not there, or take every mail unfiltered while the panel
-- shows the filter on. So each one is checked with a connection to the
-- daemon, and the configuration fails with the reason before any file of
-- Postfix changes.

local conf = require("qvconf")

local M = {}

M.CLAMD = "/usr/sbin/clamd"
M.CLAMAV_MILTER = "/usr/sbin/clamav-milter"
M.POSTGREY = "/usr/sbin/postgrey"

local function milterConf()
    return conf.path("/etc/clamav/clamav-milter.conf")
end

-- The last value of each key of a ClamAV configuration file ("Key value"
-- lines; clamd and clamav-milter take the last of a repeated key).
local function clamavSettings(path)
    local out = {}
    for line in (conf.read(path) or ""):gmatch("[^\n]+") do
        local k, v = line:match("^%s*(%a+)%s+(.-)%s*$")
        if k and v ~= "" then
            out[k] = v
        end
    end
    return out
end

-- A path below Postfix's queue directory, relative to it, or nil.
local function belowQueue(path, queueDir)
    if not path or path:find("/../", 1, true) or path:find("/./", 1, true) then
        return nil
    end
    local below = path:sub(1, #queueDir + 1) == queueDir .. "/" and path:sub(#queueDir + 2)
    if below and below ~= "" then
        return below
    end
    return nil
end

-- One ClamAV socket setting ("unix:/path", "/path", "inet:port@host",
-- "tcp:host:port") as an address QV.sys.connects takes, or nil.
local function clamavAddress(value)
    local path = value:match("^unix:(/[%w_%.%-/]+)$") or value:match("^local:(/[%w_%.%-/]+)$")
        or value:match("^(/[%w_%.%-/]+)$")
    if path then
        return "unix:" .. path, path
    end
    local port, host = value:match("^inet6?:(%d+)@%[?([%x%.:]+)%]?$")
    if not port then
        host, port = value:match("^tcp:%[?([%x%.:]+)%]?:(%d+)$")
    end
    if not port then
        port = value:match("^inet:(%d+)$") or value:match("^tcp:(%d+)$")
        host = port and "127.0.0.1"
    end
    local n = tonumber(port)
    if n and n >= 1 and n <= 65535 then
        return "inet:" .. (host:find(":", 1, true) and ("[" .. host .. "]") or host) .. ":" .. port
    end
    return nil
end

local function answers(address, who)
    local ok, why = QV.sys.connects(address)
    if not ok then
        conf.fail(who .. " does not answer at " .. address .. " (" .. tostring(why) .. ")")
    end
end

-- Where Postfix reaches clamav-milter, in Postfix's milter syntax, once
-- both clamav-milter and the clamd it names answer. A UNIX socket must lie
-- below the queue directory: Debian's smtpd runs chrooted there and names
-- it relative to it. The mail of a scanner that stops answering later is
-- deferred, never taken unscanned (the milter's own default action).
function M.clamavMilter(queueDir)
    if not QV.fs.is_file(M.CLAMAV_MILTER) or not QV.fs.is_file(M.CLAMD) then
        conf.fail("the virus scanner is switched on, but ClamAV is not installed here (clamav-daemon and "
            .. "clamav-milter)")
    end
    local s = clamavSettings(milterConf())
    if not s.MilterSocket then
        conf.fail(milterConf() .. " names no MilterSocket for Postfix to reach the virus scanner")
    end
    local address, path = clamavAddress(s.MilterSocket)
    if not address then
        conf.fail("clamav-milter's MilterSocket is not one Postfix can reach: " .. conf.show(s.MilterSocket))
    end
    local milter = address
    if path then
        local below = belowQueue(path, queueDir)
        if not below then
            conf.fail("clamav-milter listens on " .. conf.show(s.MilterSocket) .. ", outside Postfix's queue "
                .. "directory " .. queueDir .. ", where its chrooted daemons cannot reach it: give it a "
                .. "MilterSocket inet:PORT@127.0.0.1 or " .. queueDir .. "/clamav/clamav-milter.ctl")
        end
        milter = "unix:" .. below
    end
    -- Quarantine (Debian's default) would hold an infected mail in
    -- Postfix's queue and tell its sender it was delivered.
    local onInfected = (s.OnInfected or "Quarantine"):lower()
    if onInfected ~= "reject" and onInfected ~= "blackhole" then
        conf.fail("clamav-milter takes infected mail (OnInfected " .. (s.OnInfected or "Quarantine")
            .. " in " .. milterConf() .. "): set OnInfected Reject")
    end
    answers(address, "clamav-milter")
    local clamd = s.ClamdSocket and clamavAddress(s.ClamdSocket)
    if not clamd then
        conf.fail(milterConf() .. " names no ClamdSocket the virus scanner can be reached at")
    end
    answers(clamd, "clamd")
    return "{ " .. milter .. ", default_action=tempfail }"
end

-- Where postgrey serves policy requests, from the options its Debian unit
-- starts it with, in Postfix's check_policy_service syntax.
function M.postgreyService(queueDir)
    if not QV.fs.is_file(M.POSTGREY) then
        conf.fail("greylisting is switched on, but postgrey is not installed here")
    end
    local opts = (conf.read(conf.path("/etc/default/postgrey")) or ""):match("\nPOSTGREY_OPTS=\"([^\"\n]*)\"")
        or (conf.read(conf.path("/etc/default/postgrey")) or ""):match("^POSTGREY_OPTS=\"([^\"\n]*)\"")
        or "--inet=10023"
    local inet = opts:match("%-%-inet=(%S+)")
    local unix = opts:match("%-%-unix=(%S+)")
    local address, service
    if inet then
        local host, port = inet:match("^%[?([%x%.:]+)%]?:(%d+)$")
        if not host then
            host, port = "127.0.0.1", inet:match("^(%d+)$")
        end
        if not port or tonumber(port) < 1 or tonumber(port) > 65535 then
            conf.fail("postgrey's --inet is not an address Postfix can reach: " .. conf.show(inet))
        end
        if host:find(":", 1, true) then
            host = "[" .. host .. "]"
        end
        address = "inet:" .. host .. ":" .. port
        service = address
    elseif unix then
        local below = belowQueue(unix, queueDir)
        if not below then
            conf.fail("postgrey listens on " .. conf.show(unix) .. ", outside Postfix's queue directory "
                .. queueDir .. ": give it --inet=127.0.0.1:10023 or --unix=" .. queueDir .. "/private/postgrey")
        end
        address = "unix:" .. unix
        service = "unix:" .. below
    else
        conf.fail("postgrey's options name neither --inet nor --unix: " .. conf.show(opts))
    end
    answers(address, "postgrey")
    return service
end

M.SPAMD = "/usr/sbin/spamd"
-- Where qvsam listens, relative to Postfix's queue directory (its unit
-- starts it with --socket unix:<queue directory>/private/qvsam).
M.QVSAM_SOCKET = "private/qvsam"

function M.spamSettingsPath()
    return conf.path("/etc/postfix/quintovale/spamfilter")
end

-- Where spamd takes connections, from the options of its Debian unit.
local function spamdAddress()
    local text = conf.read(conf.path("/etc/default/spamd")) or ""
    local opts = text:match("\nOPTIONS=\"([^\"\n]*)\"") or text:match("^OPTIONS=\"([^\"\n]*)\"") or ""
    local listen = opts:match("%-%-listen=(%S+)") or opts:match("%-i%s+(%S+)") or "127.0.0.1"
    local path = listen:match("^(/%S+)$")
    if path then
        return "unix:" .. path
    end
    local host, port = listen:match("^%[?([%x%.:]+)%]?:(%d+)$")
    if not host then
        host, port = listen:match("^([%x%.:]+)$"), "783"
    end
    if not host then
        conf.fail("spamd's --listen is not an address the spam filter can reach: " .. conf.show(listen))
    end
    if host == "0.0.0.0" or host == "*" then
        host = "127.0.0.1"
    end
    return "inet:" .. (host:find(":", 1, true) and ("[" .. host .. "]") or host) .. ":" .. port
end

-- Where Postfix reaches qvsam, once qvsam and spamd both answer.
function M.spamMilter(queueDir)
    if not QV.fs.is_file(M.SPAMD) then
        conf.fail("the spam filter is switched on, but SpamAssassin's spamd is not installed here")
    end
    answers(spamdAddress(), "spamd")
    answers("unix:" .. queueDir .. "/" .. M.QVSAM_SOCKET, "qvsam (the spam filter's milter)")
    return "{ unix:" .. M.QVSAM_SOCKET .. ", default_action=tempfail }"
end

-- A spam score level from the panel: hundredths from 0.01 to a million,
-- the panel's own rule (qvsam's file holds two decimals).
local function level(value, what)
    local n = tonumber(value)
    if type(value) ~= "number" or not n or n ~= n or n < 0.01 or n > 1e6 then
        conf.fail("the spam filter's " .. what .. " is not a positive score: " .. conf.show(value))
    end
    return n
end

-- A sender pattern of an allow or deny list, as the panel's rule allows
-- it ("user@domain", "*@domain", "*.domain"): nothing that could end the
-- field or the line it goes into.
local function senderPattern(value, what)
    if type(value) ~= "string" or #value == 0 or #value > 250 or not value:match("^[%w+_&%%=~.*@-]+$") then
        conf.fail("the spam filter's " .. what .. " entry is not a sender pattern: " .. conf.show(value))
    end
    return value:lower()
end

local function hex(text)
    return (text:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

-- The settings line of a mailbox request's "spamfilter" table (warn,
-- reject, subjprefix, whitelist, blacklist), or nil for none.
function M.spamLine(address, req)
    if req == nil or req == false then
        return nil
    end
    if type(req) ~= "table" then
        conf.fail("spamfilter is not a table: " .. conf.show(req))
    end
    local warn, reject = level(req.warn, "warn level"), level(req.reject, "reject level")
    local prefix = req.subjprefix or ""
    -- A control character would end the Subject header qvsam writes it into.
    if type(prefix) ~= "string" or #prefix > 128 or prefix:find("[%c\127]") then
        conf.fail("the spam filter's subject prefix is not one line of text: " .. conf.show(prefix))
    end
    local lists = {}
    for _, name in ipairs({ "whitelist", "blacklist" }) do
        local out = {}
        local v = req[name]
        if v ~= nil and type(v) ~= "table" then
            conf.fail("the spam filter's " .. name .. " is not a list: " .. conf.show(v))
        end
        for _, p in ipairs(v or {}) do
            out[#out + 1] = senderPattern(p, name)
        end
        lists[#lists + 1] = table.concat(out, ",")
    end
    return table.concat({ address, string.format("%.2f", warn), string.format("%.2f", reject), hex(prefix),
        lists[1], lists[2] }, "\t")
end

-- Replaces the settings lines of `addresses` (address -> line or false)
-- in qvsam's file; called under Postfix's lock with the mailbox's maps.
function M.setSpam(lines)
    local keep = {}
    for line in (conf.read(M.spamSettingsPath()) or ""):gmatch("[^\n]+") do
        local addr = line:match("^([^\t#]+)\t")
        if addr and lines[addr] == nil then
            keep[addr] = line
        end
    end
    for addr, line in pairs(lines) do
        if line then
            keep[addr] = line
        end
    end
    local out = { "# Written by quintovale; changes here are overwritten." }
    for _, addr in ipairs(conf.sortedKeys(keep)) do
        out[#out + 1] = keep[addr]
    end
    local text = table.concat(out, "\n") .. "\n"
    if text == conf.read(M.spamSettingsPath()) then
        return
    end
    -- The mailboxes' addresses and lists, as the maps: qvsam reads them
    -- as Postfix's user.
    local ok, err = conf.replace({ require("postfix_maps").file("spamfilter", M.spamSettingsPath(), text) })
    if not ok then
        conf.fail(err)
    end
end

-- The first version-looking word of a program's output.
local function versionOf(argv, pattern)
    if not QV.fs.is_file(argv[1]) then
        return nil
    end
    local code, out, err = QV.exec(argv)
    if code ~= 0 then
        return nil
    end
    return ((out or "") .. (err or "")):match(pattern)
end

-- The filters' software for the agent's report: each version, or nil when
-- the program that Postfix would talk to is not installed.
function M.detect()
    local found = {}
    if QV.fs.is_file(M.CLAMAV_MILTER) then
        found.clamav = versionOf({ M.CLAMD, "-V" }, "ClamAV ([%d][%w%.%-]*)")
    end
    found.postgrey = versionOf({ M.POSTGREY, "--version" }, "postgrey ([%d][%w%.]*)")
    found.spamassassin = versionOf({ M.SPAMD, "--version" }, "SpamAssassin Server version ([%d][%w%.]*)")
    return found
end

return M
