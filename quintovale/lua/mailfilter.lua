-- The mail server's filters beside Postfix (postfix.lua asks this module
-- while it configures the SMTP service): the virus scanner (clamd, reached
-- through clamav-milter) and greylisting (postgrey, a policy service).
-- Files read under the root (see qvconf.lua), never written: each daemon
-- keeps the configuration its administrator gave it.
--   /etc/clamav/clamav-milter.conf   MilterSocket, ClamdSocket, OnInfected
--   /etc/default/postgrey            POSTGREY_OPTS (--inet= or --unix=)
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
    return found
end

return M
