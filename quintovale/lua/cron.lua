-- cron: the crontab of a web space's user (QV.cron.update), written to
-- /var/spool/cron/crontabs/<user> under the root (see qvconf.lua), owned by
-- the user and the group crontab, mode 0600. cron notices the directory's
-- new time and reads the file again; there is no checker to run, so every
-- field is held to the crontab syntax here.
--
-- A job is a table in the panel's form: "min", "hour", "day", "month",
-- "dow" (absent means "*"), "cmd" (required), "email" (the address that
-- gets the job's output, else the account's), "active" (false skips it).
-- A suspended account's crontab keeps no job.

local conf = require("qvconf")

local M = {}

local function field(value, what)
    if value == nil or value == "" then
        return "*"
    end
    if type(value) == "number" then
        value = tostring(math.floor(value))
    end
    if type(value) ~= "string" or #value > 64 or not value:match("^[%w%*/,%-]+$") then
        conf.fail("cron " .. what .. " is not allowed: " .. conf.show(value))
    end
    return value
end

local function mailAddress(value, what)
    if type(value) ~= "string" or #value > 254 or not value:match("^[%w%.%+_%-]+@[%w%.%-]+$") then
        conf.fail(what .. " is not a mail address: " .. conf.show(value))
    end
    return value
end

-- The command as cron reads it: one line, and "%" (which cron turns into
-- a line feed of the command's input) escaped.
local function command(value)
    if type(value) ~= "string" or value == "" or #value > 4096 or value:find("%c") then
        conf.fail("cron command is not allowed: " .. conf.show(value))
    end
    return (value:gsub("%%", "\\%%"))
end

local function crontabText(account, mailto, crontab, suspended)
    local lines = {
        "# Written by quintovale for " .. account .. "; changes here are overwritten.",
        "SHELL=/bin/sh",
    }
    local base = mailto and mailAddress(mailto, "mailto") or ""
    local current = base
    lines[#lines + 1] = 'MAILTO="' .. base .. '"'
    if crontab ~= nil and type(crontab) ~= "table" then
        conf.fail("crontab is not a list")
    end
    local jobs = {}
    for _, job in ipairs(crontab or {}) do
        if type(job) ~= "table" then
            conf.fail("a cron job is not a table")
        end
        -- The panel admits an empty command; cron has nothing to run.
        if job.active ~= false and job.cmd ~= "" then
            local mail = (job.email ~= nil and job.email ~= "") and mailAddress(job.email, "job mail address") or base
            local line = table.concat({ field(job.min, "minute"), field(job.hour, "hour"), field(job.day, "day"),
                field(job.month, "month"), field(job.dow, "weekday"), command(job.cmd) }, " ")
            jobs[#jobs + 1] = { mail = mail, line = line }
        end
    end
    if suspended then
        lines[#lines + 1] = "# The account is suspended: its jobs do not run."
        jobs = {}
    end
    for _, job in ipairs(jobs) do
        if job.mail ~= current then
            lines[#lines + 1] = 'MAILTO="' .. job.mail .. '"'
            current = job.mail
        end
        lines[#lines + 1] = job.line
    end
    return table.concat(lines, "\n") .. "\n"
end

local function update(account, mailto, crontab, suspended)
    account = conf.name(account, "account")
    if not QV.sys.user_exists(account) then
        conf.fail("no system user " .. account)
    end
    local text = crontabText(account, mailto, crontab, suspended == true)
    local dir = conf.path("/var/spool/cron/crontabs")
    local group = QV.sys.group_exists("crontab") and "crontab" or "root"
    -- The new file is written under a name cron skips (a leading dot)
    -- and renamed over the old one.
    local ok, err = conf.replace({ { path = dir .. "/" .. account, content = text, mode = "0600",
        owner = account .. ":" .. group, staging = "hidden" } }, {})
    if not ok then
        return false, err
    end
    return true
end

function M.install(cron)
    cron.update = function(...) return conf.guard(update, ...) end
end

return M
