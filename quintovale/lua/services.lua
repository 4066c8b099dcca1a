-- The services of a host that systemd does not run: their state and their
-- start, stop, restart and reload through Debian's init scripts, the way
-- conf.start starts a daemon the modules configure. The agent calls these
-- only when it has no systemd to ask.
--
-- A unit is named as systemd names it ("apache2.service", "postfix@-");
-- its daemon is the name without the type and the instance. A daemon that
-- a module of ours runs is judged by its PID file, which needs no program
-- started, and so is each of this system's own daemons; any other by its
-- init script's "status" (LSB exit codes).

local conf = require("qvconf")

local M = {}

-- The PID files of the daemons the modules configure, read when asked
-- (each module's own, so that both agree).
local PID_FILES = {
    apache2 = function() return require("apache").pidFile() end,
    ["php8.2-fpm"] = function() return require("phpfpm").pidFile() end,
    dovecot = function() return require("dovecot").pidFile() end,
    opendkim = function() return require("opendkim").pidFile() end,
    named = function() return require("bind").pidFile() end,
    proftpd = function() return require("proftpd").pidFile() end,
    postfix = function() return require("postfix").queueDir() .. "/pid/master.pid" end,
}

-- This system's own daemons have no init script: each keeps its PID file
-- where its unit and `make run` put it, below the root. Not running, a
-- daemon installed without its init script is stopped, not unknown.
local COMPANION_PID_FILES = {
    qvbackup = "/run/qvbackup/qvbackup.pid",
    qvlogparse = "/run/qvlogparse.pid",
    qvpolicyd = "/run/qvpolicyd.pid",
    qvsam = "/run/qvsam/qvsam.pid",
}

local ACTIONS = { start = true, stop = true, restart = true, reload = true }

-- The daemon of a unit name, or nil for a name that cannot be an init
-- script's (a path, a dot file, an empty or overlong name).
function M.daemon(unit)
    if type(unit) ~= "string" or #unit > 255 then
        return nil
    end
    local name = unit:gsub("%.service$", ""):gsub("@.*$", "")
    if #name == 0 or #name > 64 or not name:match("^[%w][%w.+_-]*$") then
        return nil
    end
    return name
end

local function initScript(name)
    return conf.path("/etc/init.d/" .. name)
end

-- LSB's exit codes of "status" as systemd's unit states.
local LSB_STATES = { [0] = "active", [1] = "failed", [2] = "failed", [3] = "inactive" }

-- The unit's state as systemd's states are named: "invalid" for a daemon
-- this host has neither a PID file rule nor an init script for.
function M.status(unit)
    local name = M.daemon(unit)
    if not name then
        return true, "invalid"
    end
    local companion = COMPANION_PID_FILES[name]
    if companion then
        return true, conf.runningPid(conf.path(companion)) and "active" or "inactive"
    end
    local pidFile = PID_FILES[name]
    if pidFile then
        if conf.runningPid(pidFile()) then
            return true, "active"
        end
        return true, QV.fs.is_file(initScript(name)) and "inactive" or "invalid"
    end
    local script = initScript(name)
    if not QV.fs.is_file(script) then
        return true, "invalid"
    end
    local code = conf.run({ script, "status" })
    return true, LSB_STATES[code] or "invalid"
end

-- Runs the init script's action; its output is the failure's reason.
-- A daemon without a script is refused with a reason that says so.
function M.control(unit, action)
    if not ACTIONS[action] then
        return false, "invalid action"
    end
    local name = M.daemon(unit)
    if not name then
        return false, "no init script for this unit"
    end
    local script = initScript(name)
    if not QV.fs.is_file(script) then
        return false, "no init script " .. script
    end
    QV.log.print(QV.log.INFO, "running " .. script .. " " .. action)
    local code, text = conf.run({ script, action })
    if code ~= 0 then
        if text == "" then
            text = script .. " exited with code " .. tostring(code)
        end
        return false, script .. " " .. action .. " failed: " .. text:sub(1, 2000)
    end
    return true
end

function M.install(service)
    service.status = M.status
    service.control = M.control
end

return M
