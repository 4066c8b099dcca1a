-- The system's Lua main script: the agent's QV.<module>.<command> calls.
--
-- The web functions (QV.web.configureVHost and vhostConfig,
-- disableVhostConfig, configure, updatePasswd, addValidation,
-- delValidation, deleteTls, and the reports detect and getPHP: apache.lua,
-- apache_validation.lua and phpfpm.lua) and the crontab (QV.cron.update: cron.lua) configure the
-- host's services for real, and so do the web space's logins
-- (QV.web.addAccount, updateAccount, deleteAccount and the virtual FTP
-- accounts QV.ftp.add, update, del: accounts.lua), and so do the host's
-- web system configuration steps (QV.web.updateSysconfig: the cron access
-- list and the sites' error logs with their rotation, sysconfig.lua, whose
-- version getSysconfig reports as "sysconfig.web"), and so do the mail
-- functions: Postfix with its maps, TLS and the policy service
-- (QV.smtp.addMailbox, editMailbox, deleteMailbox, configure, updateSSL,
-- fixAliases, updateDomain, detect: postfix.lua) and Dovecot with its
-- users, maildirs and quota (QV.popimap.addMailbox, editMailbox,
-- deleteMailbox, configure, updateSSL, detect: dovecot.lua), and so do
-- the name server (QV.dns.configure, QV.dns.update for zones and keys,
-- detect: bind.lua) and the DKIM signer (QV.dkim.addDomain, deleteDomain:
-- opendkim.lua), and so does the FTP server those accounts log in to
-- (QV.ftp.configure, updateSSL, detect: proftpd.lua), under the root
-- directory
-- QV.quintovale.root ("/" unless QV_LUA_ROOT names another; ports as
-- QV_LUA_PORTS moves them; see qvconf.lua). A command that no module
-- provides (of the backup module there is only the check QV.backup.install
-- that the backup daemon is logged in) answers false with "unknown command
-- QV.<module>.<command>" rather than success; the detect functions of
-- modules that configure nothing on this host find nothing.
--
-- The call journal is a test option: when QV_LUA_JOURNAL names a file,
-- every function the agent calls only records the call, with its
-- arguments, as one JSON line in that file, and answers as if the work had
-- been done; nothing on the host changes, the web and cron modules
-- included.
--
-- The mail services' detect functions report the host's services in
-- journal mode as well, and QV.db.socket names the database server's
-- socket.
--
-- In journal mode a request table whose member "_fail" is "raise" makes
-- the call raise a Lua error, "false" makes it report failure, "nothing"
-- makes it return nothing at all: so a developer and the tests
-- see how the agent takes a failing script. "_sleep" (seconds) makes the
-- call take that long; "_gate", the path of a named pipe, holds the call
-- (after its journal line) until a writer of that pipe closes it.

QV = QV or {}
QV.quintovale = QV.quintovale or {}
QVS = QVS or {}

-- The service modules lie beside this script, wherever the agent found it
-- (the library directory, or QV_LUA_PATH).
do
    local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$")
    if here then
        package.path = here .. "/?.lua;" .. package.path
    end
end

local journalPath = os.getenv("QV_LUA_JOURNAL")
if journalPath == "" then
    journalPath = nil
end
if not QV.quintovale.root then
    local root = os.getenv("QV_LUA_ROOT")
    QV.quintovale.root = (root and root ~= "") and root or "/"
end

-- JSON text of a Lua value; tables nest at most 32 deep.
local function encode(value, depth)
    depth = depth or 0
    local t = type(value)
    if t == "nil" then
        return "null"
    elseif t == "boolean" then
        return value and "true" or "false"
    elseif t == "number" then
        if value ~= value or value == math.huge or value == -math.huge then
            return "null"
        end
        if value == math.floor(value) and math.abs(value) < 2^53 then
            return string.format("%d", value)
        end
        return string.format("%.17g", value)
    elseif t == "string" then
        return '"' .. value:gsub('[%c"\\]', function(c)
            local map = { ['"'] = '\\"', ['\\'] = '\\\\', ['\n'] = '\\n', ['\r'] = '\\r', ['\t'] = '\\t' }
            return map[c] or string.format("\\u%04x", c:byte())
        end) .. '"'
    elseif t == "table" then
        if depth >= 32 then
            return '"(too deep)"'
        end
        local n = #value
        local isArray = true
        local count = 0
        for k in pairs(value) do
            count = count + 1
            if type(k) ~= "number" or k < 1 or k > n or k ~= math.floor(k) then
                isArray = false
            end
        end
        local parts = {}
        if isArray and count == n then
            for i = 1, n do
                parts[#parts + 1] = encode(value[i], depth + 1)
            end
            return "[" .. table.concat(parts, ",") .. "]"
        end
        local keys = {}
        for k in pairs(value) do
            keys[#keys + 1] = tostring(k)
        end
        table.sort(keys)
        for _, k in ipairs(keys) do
            local v = value[k]
            if v == nil then
                v = value[tonumber(k)]
            end
            parts[#parts + 1] = encode(k) .. ":" .. encode(v, depth + 1)
        end
        return "{" .. table.concat(parts, ",") .. "}"
    end
    return '"' .. t .. '"'
end

-- The tests read the modules' declared document members in this form.
QV.quintovale.json = encode

local function journal(name, ...)
    if not journalPath then
        return
    end
    local args = { n = select("#", ...), ... }
    local list = {}
    for i = 1, args.n do
        list[i] = encode(args[i])
    end
    local line = '{"fn":' .. encode(name) .. ',"args":[' .. table.concat(list, ",") .. "]}\n"
    local f = io.open(journalPath, "a")
    if f then
        f:write(line)
        f:close()
    end
end

-- The request table among the arguments, if any.
local function requestOf(...)
    for i = 1, select("#", ...) do
        local a = select(i, ...)
        if type(a) == "table" then
            return a
        end
    end
    return nil
end

local function recorded(name, result)
    return function(...)
        journal(name, ...)
        local req = requestOf(...)
        if req then
            if tonumber(req._sleep) then
                os.execute("sleep " .. tonumber(req._sleep))
            end
            if type(req._gate) == "string" then
                -- Opening a pipe for reading waits for its writer; the read
                -- ends when the writer closes it.
                local gate = io.open(req._gate, "r")
                if gate then
                    gate:read("*a")
                    gate:close()
                end
            end
            if req._fail == "raise" then
                error(name .. ": asked to fail")
            elseif req._fail == "false" then
                return false, name .. ": asked to fail"
            elseif req._fail == "nothing" then
                return
            end
        end
        if result ~= nil then
            return result
        end
        return true
    end
end

-- Every function of a module that this script does not define itself is
-- recorded and reports success.
local function module(name)
    local m = QV[name] or {}
    setmetatable(m, {
        __index = function(t, key)
            if type(key) ~= "string" then
                return nil
            end
            local fn = recorded("QV." .. name .. "." .. key)
            rawset(t, key, fn)
            return fn
        end,
    })
    QV[name] = m
    return m
end

local modules = { "web", "dns", "smtp", "popimap", "db", "ftp", "backup", "cron", "dkim", "ssh", "mail", "panel" }
for _, name in ipairs(modules) do
    module(name)
end

-- Until a service module installs its own, detect finds nothing.
for _, name in ipairs({ "web", "dns", "smtp", "popimap", "db", "ftp" }) do
    QV[name].detect = recorded("QV." .. name .. ".detect", {})
end
QV.web.getPHP = recorded("QV.web.getPHP", {})
-- The database server's socket is looked up in the journal too, as the
-- agent's own connection to it needs: reading its configuration changes
-- nothing.
do
    local record = recorded("QV.db.socket")
    QV.db.socket = function(...)
        local answer = record(...)
        local found, mariadb = pcall(require, "mariadb")
        if not found then
            return answer
        end
        return mariadb.socket()
    end
end
-- The PHP command-line interpreter the application installers run under:
-- Debian's php-cli, by the name its alternatives keep.
QV.web.PHPCLI = "/usr/bin/php"
-- The mail services are reported as the host has them, in the journal too:
-- looking changes nothing, and the panel serves a server's mailboxes only
-- while its agent reports their services.
for _, m in ipairs({ { "smtp", "postfix" }, { "popimap", "dovecot" } }) do
    local record = recorded("QV." .. m[1] .. ".detect")
    QV[m[1]].detect = function(...)
        record(...)
        return require(m[2]).detect()
    end
end
do
    -- In the journal the system user's creation answers the home it would
    -- have made, as accounts.lua does, so that the panel learns the web
    -- space's place.
    local record = recorded("QV.web.addAccount")
    QV.web.addAccount = function(name, ...)
        local ok, msg = record(name, ...)
        if ok == true and type(name) == "string" then
            local root = QV.quintovale.root:gsub("/+$", "")
            return true, root .. "/var/www/" .. name
        end
        return ok, msg
    end
end
QV.backup.detect = recorded("QV.backup.detect", {})
-- The panel asks at every change of the backup service. The backup daemon
-- makes its run and cache directories itself and reads no file of the
-- host's configuration, so nothing is written; what makes the service work
-- is the daemon logged in to this agent as "backup", through which every
-- backup command goes. The answer says whether it is.
do
    local record = recorded("QV.backup.install")
    QV.backup.install = function(...)
        if journalPath then
            return record(...)
        end
        if not (QV.agent and QV.agent.connected) then
            return false, "the backup service is set up by the agent only"
        end
        if not QV.agent.connected("backup") then
            return false, "the backup daemon qvbackup is not connected to the agent's local socket"
        end
        return true
    end
end

-- What the host is, read from the kernel and os-release.
local function firstLine(path)
    local f = io.open(path, "r")
    if not f then
        return nil, path .. ": cannot be read"
    end
    local line = f:read("*l")
    f:close()
    return line
end

QV.sys = QV.sys or {}
if not QV.sys.get_name then
    QV.sys.get_name = function() return firstLine("/proc/sys/kernel/ostype") end
end
if not QV.sys.get_release then
    QV.sys.get_release = function() return firstLine("/proc/sys/kernel/osrelease") end
end

QV.distribution = {}
do
    local f = io.open("/etc/os-release", "r")
    if f then
        for line in f:lines() do
            local key, value = line:match("^([%w_]+)=(.*)$")
            if key then
                value = value:gsub('^"(.*)"$', "%1")
                if key == "ID" then
                    QV.distribution.name = value
                    QV.distribution.family = QV.distribution.family or value
                elseif key == "ID_LIKE" then
                    -- A derivative names the distributions it follows;
                    -- the first is its package family.
                    QV.distribution.family = value:match("^(%S+)") or value
                elseif key == "VERSION_CODENAME" then
                    QV.distribution.codename = value
                elseif key == "VERSION_ID" then
                    QV.distribution.version = value
                elseif key == "PRETTY_NAME" then
                    QV.distribution.description = value
                end
            end
        end
        f:close()
    end
end

-- The configuration the scripts keep for the host: their version, and the
-- web server's system configuration steps taken so far.
QV.quintovale.getSysconfig = function(key)
    journal("QV.quintovale.getSysconfig", key)
    if key == "sysconfig.web" and not journalPath then
        -- The web server's steps taken so far (sysconfig.lua).
        return require("sysconfig").report()
    end
    if key ~= nil then
        return {}
    end
    return { version = 1 }
end
-- The agent asks at every start that the host be brought to the scripts'
-- newest configuration version. This build knows one version, the one
-- getSysconfig reports; what an earlier version left that no longer holds
-- is mended at every start, whatever the version: the web spaces' host
-- files of another writer are written again (apache_hosts.lua), and mail
-- maps left readable to anyone are closed (postfix_maps.lua). A step that
-- fails is logged, the others still run, and the answer is false.
do
    local record = recorded("QV.quintovale.updateSysconfig")
    local steps = {
        { "the web spaces' host files", function() return require("apache_hosts").rewrite() end },
        { "the mail maps' owners", function()
            require("postfix_maps").secure()
            return true
        end },
    }
    QV.quintovale.updateSysconfig = function(...)
        if journalPath then
            return record(...)
        end
        local done = true
        for _, step in ipairs(steps) do
            local ok, answer, why = pcall(step[2])
            if not ok or not answer then
                done = false
                QV.log.print(QV.log.WARNING, "the start's step for " .. step[1] .. " failed: "
                    .. tostring(ok and why or answer):sub(1, 4000))
            end
        end
        return done and QV.quintovale.getSysconfig().version == 1
    end
end

QVS.web = QVS.web or {}
-- The mailbox changes waiting for the SMTP module's lock, and the answers
-- the worker that took them leaves for their own workers (postfix.lua).
-- Made by the first state only: assigning what a later state reads back
-- would store a copy of that state's view, an empty table.
if QVS.postfix == nil then
    QVS.postfix = { waiting = {}, answers = {} }
end

if not journalPath then
    -- A command no module provides fails instead of answering success;
    -- the detect functions stay, since finding nothing is a true answer.
    for _, name in ipairs(modules) do
        setmetatable(QV[name], {
            __index = function(t, key)
                if type(key) ~= "string" then
                    return nil
                end
                local fn = function()
                    return false, "unknown command QV." .. name .. "." .. key
                end
                rawset(t, key, fn)
                return fn
            end,
        })
    end
    -- A replace that an agent killed half-way left is undone before any
    -- module reads or writes the files it named.
    local recovered, err = pcall(require("qvconf").recover)
    if not recovered then
        QV.log.print(QV.log.WARNING, "cannot undo an unfinished replace: " .. tostring(err))
    end
    require("apache").install(QV.web)
    require("apache_validation").install(QV.web)
    require("accounts").install(QV.web, QV.ftp)
    require("cron").install(QV.cron)
    require("sysconfig").install(QV.web)
    require("postfix").install(QV.smtp)
    require("dovecot").install(QV.popimap)
    require("bind").install(QV.dns)
    require("opendkim").install(QV.dkim)
    require("proftpd").install(QV.ftp)
    require("mariadb").install(QV.db)
    require("panel").install(QV.panel)
    QV.service = QV.service or {}
    require("services").install(QV.service)
end

-- Named after its Lua path so that QV.timeout can schedule it: records
-- that a scheduled function ran.
QV.quintovale.tick = recorded("QV.quintovale.tick")
