-- The web server's system configuration steps (QV.web.updateSysconfig) and
-- the version the host has reached, which QV.quintovale.getSysconfig
-- reports to the panel as "sysconfig.web". Files under the root (see
-- qvconf.lua):
--   /etc/cron.allow                          who may have a crontab
--   /etc/logrotate.d/quintovale-web          rotation of the sites' logs
--   /var/log/apache2/quintovale/<user>/      a web space's error and access logs
--                                            (apache.lua), which the agent's
--                                            log view shows read-only
--   /var/lib/quintovale/sysconfig.web        the version reached
--
-- Version 1: the host's cron access list is managed. Exactly root and the
-- web spaces' system users may use cron; Debian's cron ignores
-- /etc/cron.deny while /etc/cron.allow exists, so the host's own deny list
-- is left as it is. A web space made or removed later joins or leaves the
-- list (accounts.lua).
-- Version 2: every web space's sites log their errors (and their requests)
-- to files of the web space's own, which its user cannot change (Apache
-- opens them as root, so they must not lie in a directory the user could
-- plant a link in, nor below its home, whose entries the user may rename),
-- and those files are rotated.

local conf = require("qvconf")

local M = {}

M.newest = 2
M.logBase = "/var/log/apache2/quintovale"

local function stateFile()
    return conf.path("/var/lib/quintovale/sysconfig.web")
end

local function allowFile()
    return conf.path("/etc/cron.allow")
end

local function rotateFile()
    return conf.path("/etc/logrotate.d/quintovale-web")
end

-- The version reached, 0 when no step was ever taken.
function M.current()
    local f = io.open(stateFile(), "r")
    if not f then
        return 0
    end
    local text = f:read("*a") or ""
    f:close()
    return tonumber(text:match("^%s*(%d+)%s*$")) or 0
end

local function record(version)
    if version <= M.current() then
        return
    end
    conf.replace({ { path = stateFile(), content = tostring(version) .. "\n", mode = "0644" } })
end

-- The directory of a web space's logs (apache.lua writes ErrorLog and
-- CustomLog into it).
function M.logDir(user)
    return conf.path(M.logBase .. "/" .. conf.name(user, "user"))
end

local function allowText(users)
    local seen, list = { root = true }, { "root" }
    for _, user in ipairs(users) do
        if not seen[user] then
            seen[user] = true
            list[#list + 1] = user
        end
    end
    table.sort(list, function(a, b)
        if a == "root" or b == "root" then
            return a == "root" and b ~= "root"
        end
        return a < b
    end)
    return "# Written by quintovale: who may use cron; changes here are overwritten.\n" ..
        table.concat(list, "\n") .. "\n"
end

-- The logins of the request, every one checked before anything is written.
local function logins(value)
    if type(value) ~= "table" then
        conf.fail("users is not a list of system logins")
    end
    if #value > 100000 then
        conf.fail("users holds too many logins")
    end
    local out = {}
    for k, user in pairs(value) do
        if type(k) ~= "number" then
            conf.fail("users is not a list of system logins")
        end
        out[#out + 1] = conf.name(user, "user")
    end
    return out
end

local function readAllowed()
    local f = io.open(allowFile(), "r")
    if not f then
        return nil
    end
    local list = {}
    for line in f:lines() do
        if line:match("^[a-z_][a-z0-9_.-]*$") then
            list[#list + 1] = line
        end
    end
    f:close()
    return list
end

local function writeAllowed(users)
    conf.replace({ { path = allowFile(), content = allowText(users), mode = "0644" } })
end

-- A web space's user joins (or leaves) the cron access list once the list
-- is managed; before that the host's own rules stand.
function M.allowCron(user, allowed)
    user = conf.name(user, "user")
    return conf.locked("qv-sysconfig", function()
        -- Read under the lock: a first step running meanwhile either
        -- finds this user's change or is followed by it.
        if M.current() < 1 then
            return true
        end
        local list = readAllowed() or {}
        local out = {}
        for _, u in ipairs(list) do
            if u ~= user then
                out[#out + 1] = u
            end
        end
        if allowed then
            out[#out + 1] = user
        end
        writeAllowed(out)
        return true
    end)
end

local function rotateText()
    local root = conf.root():gsub("/+$", "")
    -- The paths go between quotes, in the configuration and in the shell.
    if root:find("'", 1, true) then
        conf.fail("the root directory holds a quote: " .. conf.show(root))
    end
    conf.text(root, "root directory")
    local pidFile = root .. "/run/apache2/apache2.pid"
    return table.concat({
        "# Written by quintovale: the sites' error and access logs; changes here are overwritten.",
        '"' .. root .. M.logBase .. '/*/*.log" {',
        "\tweekly",
        "\trotate 14",
        "\tmissingok",
        "\tnotifempty",
        "\tcompress",
        "\tdelaycompress",
        "\tsharedscripts",
        "\tpostrotate",
        "\t\tif [ -f '" .. pidFile .. "' ]; then kill -USR1 \"$(cat '" .. pidFile .. "')\"; fi",
        "\tendscript",
        "}",
    }, "\n") .. "\n"
end

local function rotateChecker()
    -- Debug mode reads and checks the file and rotates nothing; its state
    -- file is a throw-away one so that the host's is not touched.
    return { "/usr/sbin/logrotate", "-d", "-s", conf.path("/var/lib/quintovale/logrotate.check"), rotateFile() }
end

local function updateSysconfig(req)
    conf.request(req)
    local version = tonumber(req.cfgversion)
    if version == 1 then
        local users = logins(req.users)
        return conf.locked("qv-sysconfig", function()
            writeAllowed(users)
            record(1)
            return true
        end)
    elseif version == 2 then
        conf.mkdir(conf.path(M.logBase))
        conf.mkdir(conf.path("/var/lib/quintovale"))
        return conf.locked("qv-sysconfig", function()
            local ok, text = conf.replace({ { path = rotateFile(), content = rotateText(), mode = "0644" } },
                { rotateChecker() })
            os.remove(conf.path("/var/lib/quintovale/logrotate.check"))
            if not ok then
                return false, "logrotate refuses the configuration: " .. text
            end
            record(2)
            return true
        end)
    end
    conf.fail("system configuration version " .. conf.show(req.cfgversion) .. " is not known")
end

-- What getSysconfig reports for "sysconfig.web": empty before the first step.
function M.report()
    local version = M.current()
    if version == 0 then
        return {}
    end
    return { QV_CFGVERSION = version }
end

-- What of the panel's documents this module reads (see apache_panel.lua's
-- members for the form): the step and, for the first, the contracts'
-- system users. The agent's handler copies "cfgversion" into its answer.
M.members = {
    ["QV.web.updateSysconfig"] = { cfgversion = true, users = true },
}

function M.install(web)
    web.updateSysconfig = function(req) return conf.guard(updateSysconfig, req) end
    -- The agent's log view reads a web space's logs here (as root, read
    -- only): true and the directory.
    web.logDir = function(user) return conf.guard(function(u) return true, M.logDir(u) end, user) end
end

return M
